// Plinth base runtime: growable text object, typed lists and ordered property lists.
#pragma once

#include <stdarg.h>

#include <kApi/kObject.h>

kBEGIN_C

// ---- kString ----------------------------------------------------------------------------------

// Creates a string holding initial (null: empty) with the allocator (null: application).
kFx(kStatus) kString_Construct(kString* str, const kChar* initial, kAlloc alloc);
kFx(kStatus) kString_Set(kString str, const kChar* text);
kFx(kStatus) kString_Setf(kString str, const kChar* format, ...) __attribute__((format(printf, 2, 3)));
kFx(kStatus) kString_Setv(kString str, const kChar* format, va_list args);
kFx(kStatus) kString_Add(kString str, const kChar* text);
kFx(kStatus) kString_Addf(kString str, const kChar* format, ...) __attribute__((format(printf, 2, 3)));
kFx(kStatus) kString_Clear(kString str);
// Always a terminated text; valid until the string changes.
kFx(const kChar*) kString_Chars(kString str);
kFx(kSize) kString_Length(kString str);
// strcmp-style comparison of two texts (null compares as empty).
kFx(k32s) kString_Compare(const kChar* a, const kChar* b);
kFx(kBool) kString_Equals(kString a, kString b);
// Removes leading and trailing white space.
kFx(kStatus) kString_Trim(kString str);
// Splits at any of the delimiter characters into a new list of new kString items.
// With extended set, empty tokens are dropped; otherwise every token, empty ones too, is kept
// ("a,,b" gives three tokens, "" one empty token). Tokens are not trimmed.
kFx(kStatus) kString_SplitEx(kString str, const kChar* delimiters, kArrayList* tokens, kBool extended, kAlloc alloc);
// kString_SplitEx with extended off.
kFx(kStatus) kString_Split(kString str, const kChar* delimiters, kArrayList* tokens, kAlloc alloc);

// ---- kArrayList -------------------------------------------------------------------------------

// A list of items of one type, held by value (object handles for reference types).
kFx(kStatus) kArrayList_Construct(kArrayList* list, kType itemType, kSize initialCapacity, kAlloc alloc);
// A list of k8u kept in a file instead of memory, for bytes that arrive in pieces (an upload): a
// new temporary beside path ("<path>.tmp<pid>.<n>", removed by the start of a node over its folder
// once the process that wrote it is gone). kArrayList_Add and kArrayList_AddItems append to the
// file (kERROR_STORAGE when the disk is full); the first request for the items (kArrayList_Data,
// kArrayList_At, kArrayList_Item) maps the file read-only, removes its name and freezes the list;
// every other change gives kERROR_STATE. Destroying the list unmaps it, or removes the file when it
// was never mapped. The status of open otherwise.
kFx(kStatus) kArrayList_ConstructSpool(kArrayList* list, const kChar* path, kAlloc alloc);
// Drops the items (without disposing them) and sets a new item type and capacity.
kFx(kStatus) kArrayList_Allocate(kArrayList list, kType itemType, kSize initialCapacity);
// Appends a copy of the item's bytes (for reference types: the handle at item).
kFx(kStatus) kArrayList_Add(kArrayList list, const void* item);
// Appends copies of count items (for reference types: the handles) read from items; unlike
// kArrayList_Resize the new items are not zeroed first.
kFx(kStatus) kArrayList_AddItems(kArrayList list, const void* items, kSize count);
kFx(kStatus) kArrayList_Insert(kArrayList list, kSize before, const void* item);
// Removes the item at index, copying it to item when not null.
kFx(kStatus) kArrayList_Remove(kArrayList list, kSize index, void* item);
// Grows or shrinks the count; new items are zeroed.
kFx(kStatus) kArrayList_Resize(kArrayList list, kSize count);
kFx(kStatus) kArrayList_Reserve(kArrayList list, kSize capacity);
// Sets the count to 0 without disposing items.
kFx(kStatus) kArrayList_Clear(kArrayList list);
// Disposes reference-type items, then sets the count to 0; the item type stays.
kFx(kStatus) kArrayList_Purge(kArrayList list);
kFx(kStatus) kArrayList_SetItem(kArrayList list, kSize index, const void* item);
kFx(kStatus) kArrayList_Item(kArrayList list, kSize index, void* item);
// Address of the item at index; an index at or beyond the count is reported by the assertion
// handler (as a cast failure) and null is returned.
kFx(void*) kArrayList_At(kArrayList list, kSize index);
kFx(void*) kArrayList_Data(kArrayList list);
kFx(kSize) kArrayList_Count(kArrayList list);
kFx(kSize) kArrayList_Capacity(kArrayList list);
kFx(kType) kArrayList_ItemType(kArrayList list);
kFx(kSize) kArrayList_ItemSize(kArrayList list);

#define kArrayList_AtT(LIST, INDEX, TYPE) ((TYPE*)kArrayList_At(LIST, INDEX))
#define kArrayList_AsT(LIST, INDEX, TYPE) (*(TYPE*)kArrayList_At(LIST, INDEX))

// ---- kPropertyList ----------------------------------------------------------------------------

// An ordered list of name -> text. Setting an existing name replaces its text in place.
kFx(kStatus) kPropertyList_Construct(kPropertyList* list, kAlloc alloc);
kFx(kStatus) kPropertyList_SetText(kPropertyList list, const kChar* name, const kChar* text);
kFx(kStatus) kPropertyList_SetInt(kPropertyList list, const kChar* name, k64s value);
kFx(kStatus) kPropertyList_SetVersion(kPropertyList list, const kChar* name, kVersion version);
kFx(kBool) kPropertyList_Exists(kPropertyList list, const kChar* name);
// Text of the property, or null when absent.
kFx(const kChar*) kPropertyList_Text(kPropertyList list, const kChar* name);
// kERROR_NOT_FOUND when absent, kERROR_FORMAT when the text is not an integer / a version.
kFx(kStatus) kPropertyList_Int(kPropertyList list, const kChar* name, k64s* value);
kFx(kStatus) kPropertyList_Version(kPropertyList list, const kChar* name, kVersion* version);
kFx(kStatus) kPropertyList_Remove(kPropertyList list, const kChar* name);
kFx(kStatus) kPropertyList_Clear(kPropertyList list);
kFx(kSize) kPropertyList_Count(kPropertyList list);
kFx(const kChar*) kPropertyList_NameAt(kPropertyList list, kSize index);
kFx(const kChar*) kPropertyList_TextAt(kPropertyList list, kSize index);

kEND_C
