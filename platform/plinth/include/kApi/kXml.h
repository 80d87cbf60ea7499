// Plinth base runtime: XML documents (over pugixml) and streams.
#pragma once

#include <kApi/kObject.h>

kBEGIN_C

// ---- Streams ----------------------------------------------------------------------------------

// Reads up to size bytes; *read receives the count (0 at the end). Null read: exactly size or
// kERROR_STREAM.
kFx(kStatus) kStream_Read(kStream stream, void* buffer, kSize size, kSize* read);
kFx(kStatus) kStream_Write(kStream stream, const void* buffer, kSize size);
kFx(kStatus) kStream_Flush(kStream stream);

// Memory stream over caller-owned bytes (no copy) or over its own growing buffer.
kFx(kStatus) kMemory_Construct(kMemory* memory, kAlloc alloc);
kFx(kStatus) kMemory_Attach(kMemory memory, void* buffer, kSize position, kSize length, kSize capacity);
// Attaches for reading to bytes that owner holds (a byte array, say): the stream shares owner until
// it is released or attached again, and refuses writes (kERROR_STATE). kArchive_Read over such a
// stream keeps the bytes where they are (see kArchive_Read).
kFx(kStatus) kMemory_AttachShared(kMemory memory, kObject owner, const void* buffer, kSize position, kSize length);
kFx(void*) kMemory_At(kMemory memory, kSize offset);
kFx(kSize) kMemory_Length(kMemory memory);
kFx(kSize) kMemory_Position(kMemory memory);
kFx(kStatus) kMemory_Seek(kMemory memory, kSize position);

#define kFILE_MODE_READ 0x1
#define kFILE_MODE_WRITE 0x2
// File stream; kERROR_NOT_FOUND when a file to read (or the folder) does not exist,
// kERROR_STORAGE when the storage is full, kERROR_OS otherwise. Write mode writes into a temporary
// beside path; kStream_Flush makes the bytes durable and moves them in place, and a file released
// without a flush leaves the old file as it was. Read and write together edit the file in place.
kFx(kStatus) kFile_Construct(kFile* file, const kChar* path, k32s mode, kAlloc alloc);
// True for an existing regular file.
kFx(kBool) kFile_Exists(const kChar* path);
// Reads the whole file into a new allocation (*data, free with kAlloc_Free) of *size bytes plus
// one zero byte beyond them; kERROR_NOT_FOUND for a missing file.
kFx(kStatus) kFile_Load(const kChar* path, void* data, kSize* size, kAlloc alloc);
// Writes the whole file through a temporary and a rename, so readers see old or new bytes.
kFx(kStatus) kFile_Save(const kChar* path, const void* data, kSize size);
// SHA-256 of the whole file, read in pieces (never held whole); kERROR_NOT_FOUND for a missing
// file, kERROR_OS for one that cannot be read.
kFx(kStatus) kFile_Sha256(const kChar* path, k8u digest[32]);

// ---- kXml -------------------------------------------------------------------------------------

kFx(kStatus) kXml_Construct(kXml* xml, kAlloc alloc);
// kERROR_NOT_FOUND for a missing file, kERROR_FORMAT for a document that does not parse or does not
// have exactly one root element.
kFx(kStatus) kXml_Load(kXml* xml, const kChar* path, kAlloc alloc);
kFx(kStatus) kXml_Save(kXml xml, const kChar* path);
kFx(kStatus) kXml_LoadBytes(kXml* xml, const void* data, kSize size, kAlloc alloc);
// Serialises into a new allocation of *size bytes owned by the caller (free with kAlloc_Free).
kFx(kStatus) kXml_SaveBytes(kXml xml, void* data, kSize* size, kAlloc alloc);
kFx(kStatus) kXml_Read(kXml* xml, kStream stream, kAlloc alloc);
kFx(kStatus) kXml_Write(kXml xml, kStream stream);
kFx(kStatus) kXml_Clear(kXml xml);

// Root element, or null for an empty document.
kFx(kXmlItem) kXml_Root(kXml xml);
// Appends an element under parent (null parent: the root; kERROR_ALREADY_EXISTS when there is
// one). kERROR_PARAMETER for a name that is not an XML name or a parent of another document.
kFx(kStatus) kXml_AddItem(kXml xml, kXmlItem parent, const kChar* name, kXmlItem* item);
kFx(kStatus) kXml_DeleteItem(kXml xml, kXmlItem item);
// Children are elements only (text, comments are skipped); a null parent stands for the document.
// First child element called name (exact comparison), or null.
kFx(kXmlItem) kXml_Child(kXml xml, kXmlItem parent, const kChar* name);
kFx(kBool) kXml_ChildExists(kXml xml, kXmlItem parent, const kChar* name);
kFx(kSize) kXml_ChildCount(kXml xml, kXmlItem parent);
kFx(kXmlItem) kXml_ChildAt(kXml xml, kXmlItem parent, kSize index);
kFx(kXmlItem) kXml_FirstChild(kXml xml, kXmlItem parent);
kFx(kXmlItem) kXml_NextSibling(kXml xml, kXmlItem item);
kFx(kXmlItem) kXml_Parent(kXml xml, kXmlItem item);
kFx(const kChar*) kXml_ItemName(kXml xml, kXmlItem item);

// Text content (the element's own text and CDATA, joined) into a buffer; kERROR_INCOMPLETE when it
// does not fit (the buffer then holds the text cut to fit, terminated, never inside a UTF-8
// character).
kFx(kStatus) kXml_ItemText(kXml xml, kXmlItem item, kChar* text, kSize capacity);
// Whole text content into a kString.
kFx(kStatus) kXml_ItemString(kXml xml, kXmlItem item, kString str);
kFx(kStatus) kXml_SetItemText(kXml xml, kXmlItem item, const kChar* text);
kFx(kStatus) kXml_Item16u(kXml xml, kXmlItem item, k16u* value);
kFx(kStatus) kXml_Item32s(kXml xml, kXmlItem item, k32s* value);
kFx(kStatus) kXml_Item32u(kXml xml, kXmlItem item, k32u* value);
kFx(kStatus) kXml_Item64s(kXml xml, kXmlItem item, k64s* value);
kFx(kStatus) kXml_Item64u(kXml xml, kXmlItem item, k64u* value);
kFx(kStatus) kXml_Item64f(kXml xml, kXmlItem item, k64f* value);
kFx(kStatus) kXml_ItemBool(kXml xml, kXmlItem item, kBool* value);
kFx(kStatus) kXml_SetItem32s(kXml xml, kXmlItem item, k32s value);
kFx(kStatus) kXml_SetItem32u(kXml xml, kXmlItem item, k32u value);
kFx(kStatus) kXml_SetItem64f(kXml xml, kXmlItem item, k64f value);
kFx(kStatus) kXml_SetItemBool(kXml xml, kXmlItem item, kBool value);

// Typed child readers: kERROR_NOT_FOUND when the child is absent, kERROR_FORMAT when its text
// does not convert (the value is then untouched); text readers give kERROR_INCOMPLETE when cut.
// Text forms: the whole text but surrounding white space must convert and fit the type; integers
// are decimal with an optional sign ("-" for signed types only); doubles in C notation (written
// with the fewest digits that read back exactly); Booleans read "true", "false", "1", "0" in any
// case and are written "true" / "false".
kFx(kStatus) kXml_ChildText(kXml xml, kXmlItem parent, const kChar* name, kChar* text, kSize capacity);
kFx(kStatus) kXml_ChildString(kXml xml, kXmlItem parent, const kChar* name, kString str);
kFx(kStatus) kXml_Child16u(kXml xml, kXmlItem parent, const kChar* name, k16u* value);
kFx(kStatus) kXml_Child32s(kXml xml, kXmlItem parent, const kChar* name, k32s* value);
kFx(kStatus) kXml_Child32u(kXml xml, kXmlItem parent, const kChar* name, k32u* value);
kFx(kStatus) kXml_Child64s(kXml xml, kXmlItem parent, const kChar* name, k64s* value);
kFx(kStatus) kXml_Child64u(kXml xml, kXmlItem parent, const kChar* name, k64u* value);
kFx(kStatus) kXml_Child64f(kXml xml, kXmlItem parent, const kChar* name, k64f* value);
kFx(kStatus) kXml_ChildBool(kXml xml, kXmlItem parent, const kChar* name, kBool* value);

// Typed child writers: set the text of the first child called name, adding it when absent.
kFx(kStatus) kXml_SetChildText(kXml xml, kXmlItem parent, const kChar* name, const kChar* text);
kFx(kStatus) kXml_SetChild16u(kXml xml, kXmlItem parent, const kChar* name, k16u value);
kFx(kStatus) kXml_SetChild32s(kXml xml, kXmlItem parent, const kChar* name, k32s value);
kFx(kStatus) kXml_SetChild32u(kXml xml, kXmlItem parent, const kChar* name, k32u value);
kFx(kStatus) kXml_SetChild64s(kXml xml, kXmlItem parent, const kChar* name, k64s value);
kFx(kStatus) kXml_SetChild64u(kXml xml, kXmlItem parent, const kChar* name, k64u value);
kFx(kStatus) kXml_SetChild64f(kXml xml, kXmlItem parent, const kChar* name, k64f value);
kFx(kStatus) kXml_SetChildBool(kXml xml, kXmlItem parent, const kChar* name, kBool value);

// Attributes: same failure rules as the child readers and writers.
kFx(kBool) kXml_AttrExists(kXml xml, kXmlItem item, const kChar* name);
kFx(kStatus) kXml_AttrText(kXml xml, kXmlItem item, const kChar* name, kChar* text, kSize capacity);
kFx(kStatus) kXml_Attr32s(kXml xml, kXmlItem item, const kChar* name, k32s* value);
kFx(kStatus) kXml_Attr32u(kXml xml, kXmlItem item, const kChar* name, k32u* value);
kFx(kStatus) kXml_Attr64f(kXml xml, kXmlItem item, const kChar* name, k64f* value);
kFx(kStatus) kXml_AttrBool(kXml xml, kXmlItem item, const kChar* name, kBool* value);
kFx(kStatus) kXml_AttrSize(kXml xml, kXmlItem item, const kChar* name, kSize* value);
kFx(kStatus) kXml_SetAttrText(kXml xml, kXmlItem item, const kChar* name, const kChar* text);
kFx(kStatus) kXml_SetAttr32s(kXml xml, kXmlItem item, const kChar* name, k32s value);
kFx(kStatus) kXml_SetAttr32u(kXml xml, kXmlItem item, const kChar* name, k32u value);
kFx(kStatus) kXml_SetAttr64f(kXml xml, kXmlItem item, const kChar* name, k64f value);
kFx(kStatus) kXml_SetAttrBool(kXml xml, kXmlItem item, const kChar* name, kBool value);
kFx(kStatus) kXml_SetAttrSize(kXml xml, kXmlItem item, const kChar* name, kSize value);

kEND_C
