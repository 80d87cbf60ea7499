// Plinth base runtime: archives read whole into memory (tar, tar.gz, tar.xz, tar.zst, zip).
#pragma once

#include <kApi/kObject.h>

kBEGIN_C

    kEXPORT extern kType xxkArchive_type;

// Kinds of archive members. Only regular files carry data; the others are recorded so that a
// caller can refuse them.
#define kARCHIVE_KIND_REGULAR 1
#define kARCHIVE_KIND_DIRECTORY 2
#define kARCHIVE_KIND_LINK 3   // symbolic or hard link
#define kARCHIVE_KIND_DEVICE 4 // character or block device
#define kARCHIVE_KIND_OTHER 5  // fifo, socket or anything else

// Limits of what kArchive_Read accepts; beyond them it gives kERROR_STREAM.
#define kARCHIVE_MAX_MEMBERS 10000
#define kARCHIVE_MAX_BYTES ((k64u)2 << 30) // sum of the members' unpacked sizes

// Reads the whole archive from the stream's current position to its end; the format is found
// from the content, not from a name. The archive keeps copies of every member, so the stream may
// go away afterwards. A kMemory stream is read in place (no copy of the package bytes).
// kERROR_STREAM for bytes that are not an archive, a truncated archive, or one beyond the limits
// above; nothing is kept on failure.
kFx(kStatus) kArchive_Read(kArchive* archive, kStream stream, kAlloc alloc);
// Same over bytes the caller owns for the duration of the call.
kFx(kStatus) kArchive_ReadBytes(kArchive* archive, const void* data, kSize size, kAlloc alloc);

// Number of members (directories and links included).
kFx(kSize) kArchive_Count(kArchive archive);
// Name of the member as stored (relative path with '/'), or null for an index out of range.
kFx(const kChar*) kArchive_FileName(kArchive archive, kSize index);
// Bytes of a regular member (null for an empty one, for other kinds, or an index out of range).
kFx(const void*) kArchive_FileData(kArchive archive, kSize index);
kFx(kSize) kArchive_FileSize(kArchive archive, kSize index);
// kARCHIVE_KIND_*, or 0 for an index out of range.
kFx(k32s) kArchive_FileKind(kArchive archive, kSize index);
// Permission bits as stored (0 for an index out of range).
kFx(k32u) kArchive_FileMode(kArchive archive, kSize index);
// CRC-32 (zlib's crc32, the polynomial of zip and PNG) of the package bytes exactly as they were
// read, compressed form included; the checksum of an empty input is 0.
kFx(k32u) kArchive_Crc(kArchive archive);
// Size of the package bytes as they were read.
kFx(kSize) kArchive_PackageSize(kArchive archive);

kEND_C
