// Plinth base runtime: kPropertyList, an ordered list of name -> text.
#include "kPlinthInternal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

namespace
{

// Keeps name and text pairs in the order they were first added, in one array that grows by
// doubling. The list owns copies of both strings, taken from its object's allocator. Setters turn
// their value into text and pass through Set, while the typed getters parse the stored text again
// on each call. Public functions first pass the handle through CastList and treat null as a bad
// handle.
kPropertyListClass* CastList(kPropertyList list)
{
    return static_cast<kPropertyListClass*>(
        xkObject_Cast(list, xxkPropertyList_type, "kPropertyList", __FILE__, __LINE__));
}

// Linear search with an exact, case-sensitive comparison. Set appends only names that are not
// found here, so a name occurs at most once. The result points into the entries array and is stale
// after a Grow that reallocates or a Remove.
xkPropertyEntry* Find(kPropertyListClass* obj, const kChar* name)
{
    for (kSize i = 0; i < obj->count; ++i)
    {
        if (std::strcmp(obj->entries[i].name, name) == 0)
        {
            return &obj->entries[i];
        }
    }
    return nullptr;
}

// Makes room for one more entry without changing count. Capacity goes from 0 to 8, then 16, 32 and
// so on.
kStatus Grow(kPropertyListClass* obj)
{
    if (obj->count < obj->capacity)
    {
        return kOK;
    }
    kSize capacity = obj->capacity ? obj->capacity * 2 : 8;
    // Without this test the byte count below could wrap and yield a block too small for the
    // entries.
    if (capacity > std::numeric_limits<kSize>::max() / sizeof(xkPropertyEntry))
    {
        return kERROR_MEMORY;
    }
    xkPropertyEntry* entries = nullptr;
    // The new block is obtained before the old one is freed, so a failure here leaves the list
    // intact. Only the records move later; the strings stay at their addresses.
    kCheck(kAlloc_Get(obj->base.alloc, capacity * sizeof(xkPropertyEntry), &entries));
    if (obj->entries)
    {
        std::memcpy(entries, obj->entries, obj->count * sizeof(xkPropertyEntry));
        kAlloc_Free(obj->base.alloc, obj->entries);
    }
    obj->entries = entries;
    obj->capacity = capacity;
    return kOK;
}

// Frees the strings but keeps the array and its capacity, so a cleared list can be refilled
// without growing again.
void FreeEntries(kPropertyListClass* obj)
{
    for (kSize i = 0; i < obj->count; ++i)
    {
        kAlloc_Free(obj->base.alloc, obj->entries[i].name);
        kAlloc_Free(obj->base.alloc, obj->entries[i].text);
    }
    obj->count = 0;
}

// Replaces the text of an existing name in place, or appends the pair. The list is unchanged
// when an allocation fails.
kStatus Set(kPropertyListClass* obj, const kChar* name, const kChar* text)
{
    kAlloc alloc = obj->base.alloc;
    kChar* textCopy = nullptr;
    // Copying comes before the old text is freed, so a caller may pass text that this same entry
    // holds.
    kCheck(xkStrDup(alloc, text, &textCopy));
    xkPropertyEntry* entry = Find(obj, name);
    if (entry)
    {
        kAlloc_Free(alloc, entry->text);
        entry->text = textCopy;
        return kOK;
    }
    kChar* nameCopy = nullptr;
    kStatus status = xkStrDup(alloc, name, &nameCopy);
    if (kSuccess(status))
    {
        // Growing is the last step that can fail. Both copies are still local at this point, so
        // the error path can free them and the list never shows a half-filled entry.
        status = Grow(obj);
    }
    if (!kSuccess(status))
    {
        kAlloc_Free(alloc, textCopy);
        if (nameCopy)
        {
            kAlloc_Free(alloc, nameCopy);
        }
        return status;
    }
    obj->entries[obj->count].name = nameCopy;
    obj->entries[obj->count].text = textCopy;
    obj->count++;
    return kOK;
}

}  // namespace

kBEGIN_C

kStatus xkPropertyList_VRelease(kObject object)
{
    kPropertyListClass* obj = static_cast<kPropertyListClass*>(object);
    // The strings are reached through the array, so they must go before it.
    FreeEntries(obj);
    if (obj->entries)
    {
        kAlloc_Free(obj->base.alloc, obj->entries);
        obj->entries = nullptr;
    }
    return kObject_VRelease(object);
}

kFx(kStatus) kPropertyList_Construct(kPropertyList* list, kAlloc alloc)
{
    kFAULT_POINT();
    if (!list)
    {
        return kERROR_PARAMETER;
    }
    auto init = [](kObject object, kType type, kAlloc a, void*) { return kObject_Init(object, type, a); };
    return xkObject_Construct(list, xxkPropertyList_type, alloc, init, nullptr);
}

kFx(kStatus) kPropertyList_SetText(kPropertyList list, const kChar* name, const kChar* text)
{
    kFAULT_POINT();
    kPropertyListClass* obj = CastList(list);
    if (!obj || !name)
    {
        return kERROR_PARAMETER;
    }
    // A null text is stored as an empty one, so kPropertyList_Text gives null for a missing name
    // but never for a stored entry.
    return Set(obj, name, text ? text : "");
}

kFx(kStatus) kPropertyList_SetInt(kPropertyList list, const kChar* name, k64s value)
{
    kFAULT_POINT();
    kPropertyListClass* obj = CastList(list);
    if (!obj || !name)
    {
        return kERROR_PARAMETER;
    }
    kText32 text;
    // The longest result, "-9223372036854775808", takes 21 bytes with its terminating zero.
    std::snprintf(text, sizeof(text), "%" PRId64, value);
    return Set(obj, name, text);
}

kFx(kStatus) kPropertyList_SetVersion(kPropertyList list, const kChar* name, kVersion version)
{
    kFAULT_POINT();
    kPropertyListClass* obj = CastList(list);
    if (!obj || !name)
    {
        return kERROR_PARAMETER;
    }
    kText32 text;
    kCheck(kVersion_Format(version, text, sizeof(text)));
    return Set(obj, name, text);
}

kFx(kBool) kPropertyList_Exists(kPropertyList list, const kChar* name)
{
    kPropertyListClass* obj = CastList(list);
    return (obj && name && Find(obj, name)) ? kTRUE : kFALSE;
}

// The returned text still belongs to the list. It is valid until that name is set again or
// removed, or the list is cleared or released.
kFx(const kChar*) kPropertyList_Text(kPropertyList list, const kChar* name)
{
    kPropertyListClass* obj = CastList(list);
    xkPropertyEntry* entry = (obj && name) ? Find(obj, name) : nullptr;
    return entry ? entry->text : nullptr;
}

kFx(kStatus) kPropertyList_Int(kPropertyList list, const kChar* name, k64s* value)
{
    kFAULT_POINT();
    kPropertyListClass* obj = CastList(list);
    if (!obj || !name || !value)
    {
        return kERROR_PARAMETER;
    }
    xkPropertyEntry* entry = Find(obj, name);
    if (!entry)
    {
        return kERROR_NOT_FOUND;
    }
    // Works on any entry whose text is an integer, however it was set: "42" converts, "4x" gives
    // kERROR_FORMAT and leaves *value untouched.
    return xkText_To64s(entry->text, std::strlen(entry->text), std::numeric_limits<k64s>::min(),
                        std::numeric_limits<k64s>::max(), value);
}

kFx(kStatus) kPropertyList_Version(kPropertyList list, const kChar* name, kVersion* version)
{
    kFAULT_POINT();
    kPropertyListClass* obj = CastList(list);
    if (!obj || !name || !version)
    {
        return kERROR_PARAMETER;
    }
    xkPropertyEntry* entry = Find(obj, name);
    if (!entry)
    {
        return kERROR_NOT_FOUND;
    }
    // Parsing into a local keeps *version unchanged on failure, and every parse failure is
    // reported as kERROR_FORMAT.
    kVersion parsed = 0;
    if (!kSuccess(kVersion_Parse(&parsed, entry->text)))
    {
        return kERROR_FORMAT;
    }
    *version = parsed;
    return kOK;
}

kFx(kStatus) kPropertyList_Remove(kPropertyList list, const kChar* name)
{
    kFAULT_POINT();
    kPropertyListClass* obj = CastList(list);
    if (!obj || !name)
    {
        return kERROR_PARAMETER;
    }
    xkPropertyEntry* entry = Find(obj, name);
    if (!entry)
    {
        return kERROR_NOT_FOUND;
    }
    // The name argument is not read after this point, so it may be the pointer
    // kPropertyList_NameAt returned for this entry.
    kAlloc_Free(obj->base.alloc, entry->name);
    kAlloc_Free(obj->base.alloc, entry->text);
    kSize index = static_cast<kSize>(entry - obj->entries);
    // Closes the gap and keeps the order. With count 5 and index 1, three records move down; for
    // the last entry the size is 0.
    std::memmove(entry, entry + 1, (obj->count - index - 1) * sizeof(xkPropertyEntry));
    obj->count--;
    return kOK;
}

kFx(kStatus) kPropertyList_Clear(kPropertyList list)
{
    kFAULT_POINT();
    kPropertyListClass* obj = CastList(list);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    FreeEntries(obj);
    return kOK;
}

kFx(kSize) kPropertyList_Count(kPropertyList list)
{
    kPropertyListClass* obj = CastList(list);
    return obj ? obj->count : 0;
}

// Indexes follow list order and shift down after a removal, so a loop that removes entry i must
// look at i again. An index at or past count gives null.
kFx(const kChar*) kPropertyList_NameAt(kPropertyList list, kSize index)
{
    kPropertyListClass* obj = CastList(list);
    return (obj && index < obj->count) ? obj->entries[index].name : nullptr;
}

kFx(const kChar*) kPropertyList_TextAt(kPropertyList list, kSize index)
{
    kPropertyListClass* obj = CastList(list);
    return (obj && index < obj->count) ? obj->entries[index].text : nullptr;
}

kEND_C
