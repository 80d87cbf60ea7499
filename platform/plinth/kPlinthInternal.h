// Plinth base runtime, private: instance records of the container, XML and stream classes and the
// methods that the runtime's own type records install in their virtual tables.
#pragma once

#include <kApi/kApi.h>

kBEGIN_C

// ---- Instance records (kType_Size of each class is the sizeof of its record) -----------------

typedef struct kStringClass
{
    kObjectClass base;
    kChar* chars;    // null while nothing was ever stored; kString_Chars then gives ""
    kSize length;    // without the terminating zero
    kSize capacity;  // bytes at chars, terminating zero included
} kStringClass;

typedef struct kArrayListClass
{
    kObjectClass base;
    kType itemType;
    kSize itemSize;  // kType_Size, or the size of a handle for reference types
    kByte* items;
    kSize count;
    kSize capacity;  // in items
    kBool frozen;    // set for good when an archive holds the items as its package bytes
    struct xkSpool* spool; // a byte array kept in a file (kArrayList_ConstructSpool), or null
} kArrayListClass;

// For a spooled byte array whose items are exactly bytes/size: its CRC-32, computed as the bytes
// were written. kFALSE for any other object or range.
kBool xkArrayList_SpoolCrc(kObject owner, const void* bytes, kSize size, k32u* crc);

typedef struct xkPropertyEntry
{
    kChar* name;
    kChar* text;
} xkPropertyEntry;

typedef struct kPropertyListClass
{
    kObjectClass base;
    xkPropertyEntry* entries;
    kSize count;
    kSize capacity;
} kPropertyListClass;

typedef struct kXmlClass
{
    kObjectClass base;
    void* document;  // pugi::xml_document, constructed in memory from the object's allocator
} kXmlClass;

// Streams: kStream is an abstract class whose table adds three slots after the object slots.
typedef struct kStreamVTable
{
    kObjectVTable base;
    kStatus (*VRead)(kStream stream, void* buffer, kSize size, kSize* read);
    kStatus (*VWrite)(kStream stream, const void* buffer, kSize size);
    kStatus (*VFlush)(kStream stream);
} kStreamVTable;

#define kSTREAM_VTABLE_SLOTS (kOBJECT_VTABLE_SLOTS + 3)
#define kSTREAM_SLOT_VREAD (kOBJECT_VTABLE_SLOTS + 0)
#define kSTREAM_SLOT_VWRITE (kOBJECT_VTABLE_SLOTS + 1)
#define kSTREAM_SLOT_VFLUSH (kOBJECT_VTABLE_SLOTS + 2)

typedef struct kStreamClass
{
    kObjectClass base;
} kStreamClass;

typedef struct kMemoryClass
{
    kStreamClass base;
    kByte* buffer;
    kSize position;
    kSize length;
    kSize capacity;
    kBool owned;  // buffer came from the object's allocator (grows); otherwise attached, fixed
    kObject owner; // shared holder of an attached buffer (kMemory_AttachShared); read only then
} kMemoryClass;

typedef struct kFileClass
{
    kStreamClass base;
    k32s fd;          // -1 when closed
    k32s mode;        // kFILE_MODE_*
    kChar* path;      // target path (object's allocator)
    kChar* tempPath;  // write mode: the temporary beside path until a flush moves it in place
} kFileClass;

// ---- Virtual methods installed by the runtime's type records ---------------------------------

// kString: slot 0 VRelease, slot 5 VHashCode, slot 6 VEquals.
kStatus xkString_VRelease(kObject object);
kSize xkString_VHashCode(kObject object);
kBool xkString_VEquals(kObject object, kObject other);

// kArrayList: slot 0 VRelease (frees the storage only), slot 1 VDisposeItems (disposes
// reference-type items; run by kObject_Dispose before VRelease).
kStatus xkArrayList_VRelease(kObject object);
kStatus xkArrayList_VDisposeItems(kObject object);

kStatus xkPropertyList_VRelease(kObject object);
kStatus xkXml_VRelease(kObject object);

// kStream (abstract): VRelease is kObject_VRelease; the three stream slots give
// kERROR_UNIMPLEMENTED.
kStatus xkStream_VRead(kStream stream, void* buffer, kSize size, kSize* read);
kStatus xkStream_VWrite(kStream stream, const void* buffer, kSize size);
kStatus xkStream_VFlush(kStream stream);

kStatus xkMemory_VRelease(kObject object);
kStatus xkMemory_VRead(kStream stream, void* buffer, kSize size, kSize* read);
kStatus xkMemory_VWrite(kStream stream, const void* buffer, kSize size);
kStatus xkMemory_VFlush(kStream stream);

// kFile. A file opened for writing writes into a temporary beside its path; VFlush makes the
// bytes durable and renames the temporary over the path. A file released without a flush leaves
// the old file untouched (the temporary is removed).
kStatus xkFile_VRelease(kObject object);
kStatus xkFile_VRead(kStream stream, void* buffer, kSize size, kSize* read);
kStatus xkFile_VWrite(kStream stream, const void* buffer, kSize size);
kStatus xkFile_VFlush(kStream stream);
// Opens a file in an object of type (kFile or a subclass) obtained from alloc with
// kAlloc_GetObject; for subclasses such as a node's storage stream. On failure the object is not
// initialised and its memory stays with the caller.
kStatus xkFile_Init(kFile file, kType type, const kChar* path, k32s mode, kAlloc alloc);

// Makes a list refuse every change from now on (kERROR_STATE); an archive freezes the byte array
// whose bytes it holds as its package.
void xkArrayList_Freeze(kArrayList list);

// ---- Helpers shared by the runtime's sources -------------------------------------------------

// Copies length bytes of text plus a terminating zero into a new allocation from alloc.
kStatus xkStrDupN(kAlloc alloc, const kChar* text, kSize length, kChar** copy);
kStatus xkStrDup(kAlloc alloc, const kChar* text, kChar** copy);
// Creates a kString from length bytes of text.
kStatus xkString_ConstructN(kString* str, const kChar* text, kSize length, kAlloc alloc);

// Strict text conversions: the whole text, apart from surrounding white space, must convert and
// fit the type; otherwise kERROR_FORMAT and *value is untouched. Integers are decimal with an
// optional sign ('-' only for signed types); Booleans are "true", "false", "1" or "0" in any case.
kStatus xkText_To64s(const kChar* text, kSize length, k64s minimum, k64s maximum, k64s* value);
kStatus xkText_To64u(const kChar* text, kSize length, k64u maximum, k64u* value);
kStatus xkText_To64f(const kChar* text, kSize length, k64f* value);
kStatus xkText_ToBool(const kChar* text, kSize length, kBool* value);
// Shortest text that reads back as the same double; buffer of at least 32 bytes.
void xkText_From64f(k64f value, kChar* buffer, kSize capacity);

// Defines a class of the runtime derived from kObject with the given release method; called from
// a constructor with priority above 101 (after the root types).
kType xkType_DefineRuntimeClass(kType* handle, const kChar* name, kSize size, kStatus (*release)(kObject));

kEND_C
