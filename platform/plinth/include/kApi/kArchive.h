// Plinth base runtime: archives (tar, tar.gz, tar.xz, tar.zst, zip) over package bytes held, not copied.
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

#define kARCHIVE_SHA256_SIZE 32

// Reads the archive from the stream's current position to its end; the format is found from the
// content, not from a name. The archive keeps the package bytes and never copies a member out of
// them: a member of an uncompressed tar is the place in the package where its bytes lie; a member
// of a compressed package (or a zip) is decompressed again whenever it is asked for. The bytes are
// held this way:
// - a kMemory attached with kMemory_AttachShared: the archive shares the owner (a byte array is
//   frozen: it refuses every change from then on), so nothing is copied;
//   When the owner is a spooled byte array (kArrayList_ConstructSpool) and the bytes are all of
//   it, the checksum is the one the spool took as the bytes arrived, and every read of the bytes
//   (the headers, a member's SHA-256, kArchive_ReadData) goes a piece at a time and drops the
//   pages it read from the process, so the package costs no memory of its size;
// - any other stream (a file, a plain kMemory_Attach): its bytes are read once into the archive.
// Member bytes of streamed members are hashed (SHA-256) during the read. kERROR_STREAM for bytes
// that are not an archive, a truncated archive, or one beyond the limits above; nothing is kept on
// failure.
kFx(kStatus) kArchive_Read(kArchive* archive, kStream stream, kAlloc alloc);
// Same over bytes the caller owns for the duration of the call (the archive keeps a copy).
kFx(kStatus) kArchive_ReadBytes(kArchive* archive, const void* data, kSize size, kAlloc alloc);

// Number of members (directories and links included).
kFx(kSize) kArchive_Count(kArchive archive);
// Name of the member as stored (relative path with '/'), or null for an index out of range.
kFx(const kChar*) kArchive_FileName(kArchive archive, kSize index);
// Bytes of a regular member (null for an empty one, for other kinds, or an index out of range).
// In place for a member of an uncompressed tar. A streamed member is decompressed on this first
// request into a copy the archive keeps until it is destroyed (null when that copy cannot be
// made); the upgrader asks only for the small members this way and streams the payload with
// kArchive_ReadData.
kFx(const void*) kArchive_FileData(kArchive archive, kSize index);
kFx(kSize) kArchive_FileSize(kArchive archive, kSize index);
// kTRUE when the member's bytes lie in place in the package bytes (kArchive_FileData costs nothing).
kFx(kBool) kArchive_FileInPlace(kArchive archive, kSize index);
// kARCHIVE_KIND_*, or 0 for an index out of range.
kFx(k32s) kArchive_FileKind(kArchive archive, kSize index);
// Permission bits as stored (0 for an index out of range).
kFx(k32u) kArchive_FileMode(kArchive archive, kSize index);
// SHA-256 of a regular member's bytes, computed once per member (at the read for a streamed
// member, at the first request for one in place). kERROR_PARAMETER for another kind or an index
// out of range.
kFx(kStatus) kArchive_FileSha256(kArchive archive, kSize index, k8u digest[kARCHIVE_SHA256_SIZE]);
// First member whose name ends in suffix (byte comparison), in archive order; kERROR_NOT_FOUND
// when none does.
kFx(kStatus) kArchive_FindSuffix(kArchive archive, const kChar* suffix, kSize* index);

// Receives the bytes of one regular member piece by piece, in order (a member without bytes
// once, with size 0). Any status but kOK stops the walk, which returns it.
typedef kStatus (*kArchiveDataFx)(void* receiver, kSize index, const void* data, kSize size);
// Hands every regular member's bytes to fx in archive order, without holding a member whole:
// members in place as they lie, streamed members decompressed piece by piece (at most a
// decompression buffer at a time). kERROR_STREAM if the package bytes no longer read as they did.
kFx(kStatus) kArchive_ReadData(kArchive archive, kArchiveDataFx fx, void* receiver);

// CRC-32 (zlib's crc32, the polynomial of zip and PNG) of the package bytes exactly as they were
// read, compressed form included; the checksum of an empty input is 0.
kFx(k32u) kArchive_Crc(kArchive archive);
// Size of the package bytes as they were read.
kFx(kSize) kArchive_PackageSize(kArchive archive);

kEND_C
