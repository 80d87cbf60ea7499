// Plinth base runtime: the node and the files in its storage.
#pragma once

#include <kApi/kObject.h>

kBEGIN_C

kEXPORT extern kType xxkNode_type;

// A node whose storage is the folder storagePath on disk; kERROR_NOT_FOUND when it is not a
// folder.
kFx(kStatus) kNode_Construct(kNode* node, const kChar* storagePath, kAlloc alloc);
// Folder of the node's storage.
kFx(const kChar*) kNode_StoragePath(kNode node);

// Flags of kStorageStream_Construct.
#define kSTORAGE_STREAM_READ 0x1

// Opens the file fileName in storage 0 of the node (the only one) as a stream. Reading:
// kERROR_NOT_FOUND when the file does not exist. Writing (read flag clear): the bytes replace the
// file whole at kStream_Flush; a stream released without a flush leaves the old file as it was.
// kERROR_PARAMETER for another storage or a name that is not a plain file name ("", ".", "..",
// or one holding a '/').
kFx(kStatus) kStorageStream_Construct(kStream* stream, kNode node, k32u storage, const kChar* fileName, k32u flags,
                                      kAlloc alloc);

kEND_C
