// Plinth base runtime: the node and the files in its storage.
#include <kApi/kNode.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include <kApi/kXml.h>

#include "kNodeInternal.h"

kType xxkNode_type = kNULL;

namespace
{

kNodeClass* CastNode(kNode node)
{
    return static_cast<kNodeClass*>(xkObject_Cast(node, xxkNode_type, "kNode", __FILE__, __LINE__));
}

bool IsPlainFileName(const kChar* name)
{
    return name && name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

} // namespace

kStatus xkNode_VRelease(kObject object)
{
    kNodeClass* obj = CastNode(object);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    kCheck(kAlloc_FreeRef(obj->base.alloc, &obj->storagePath));
    return kObject_VRelease(object);
}

kFx(kStatus) kNode_Construct(kNode* node, const kChar* storagePath, kAlloc alloc)
{
    kFAULT_POINT();
    if (!node || !storagePath)
    {
        return kERROR_PARAMETER;
    }
    struct stat info;
    if (::stat(storagePath, &info) != 0 || !S_ISDIR(info.st_mode))
    {
        return kERROR_NOT_FOUND;
    }
    kAlloc a = kAlloc_Fallback(alloc);
    kNodeClass* obj = kNULL;
    kCheck(kAlloc_GetObject(a, xxkNode_type, &obj));
    kSize length = std::strlen(storagePath);
    kStatus status = kObject_Init(obj, xxkNode_type, a);
    if (kSuccess(status))
    {
        status = kAlloc_Get(a, length + 1, &obj->storagePath);
    }
    if (!kSuccess(status))
    {
        kAlloc_FreeRef(a, &obj);
        return status;
    }
    std::memcpy(obj->storagePath, storagePath, length + 1);
    *node = obj;
    return kOK;
}

kFx(const kChar*) kNode_StoragePath(kNode node)
{
    kNodeClass* obj = CastNode(node);
    return obj ? obj->storagePath : kNULL;
}

kFx(kStatus) kStorageStream_Construct(kStream* stream, kNode node, k32u storage, const kChar* fileName, k32u flags,
                                      kAlloc alloc)
{
    kFAULT_POINT();
    kNodeClass* obj = CastNode(node);
    if (!stream || !obj || storage != 0 || !IsPlainFileName(fileName))
    {
        return kERROR_PARAMETER;
    }
    std::string path = std::string(obj->storagePath) + "/" + fileName;
    k32s mode = (flags & kSTORAGE_STREAM_READ) ? kFILE_MODE_READ : kFILE_MODE_WRITE;
    // A file stream gives what the storage needs: a missing file is kERROR_NOT_FOUND, and written
    // bytes replace the file through a durable rename at the flush.
    return kFile_Construct(stream, path.c_str(), mode, alloc);
}
