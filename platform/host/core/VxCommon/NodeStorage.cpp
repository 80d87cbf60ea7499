// Host framework: the files of a node's storage.
#include <VxCommon/NodeStorage.h>

#include <cstring>

#include <Vx/Exception.h>

namespace VxCommon
{

namespace
{

bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

NodeStorage::NodeStorage(kNode nodeHandle) : node(nodeHandle) {}

bool NodeStorage::FileExists(const std::string& name) const
{
    if (!IsPlainFileName(name))
    {
        return false;
    }
    std::string path = std::string(kNode_StoragePath(node)) + "/" + name;
    return kFile_Exists(path.c_str()) == kTRUE;
}

Vx::Object<void*> NodeStorage::ReadXml(const std::string& name) const
{
    Vx::Object<void*> stream;
    Vx::Object<void*> xml;
    kStatus status = kStorageStream_Construct(stream.Ref(), node, 0, name.c_str(), kSTORAGE_STREAM_READ, kAlloc_App());
    if (status == kOK)
    {
        status = kXml_Read(xml.Ref(), stream.Get(), kAlloc_App());
    }
    if (status != kOK)
    {
        // Say which file: the caller's message is often all an operator sees.
        VxThrow(status, "Cannot read \"%s\" in node storage %s.", name.c_str(), kNode_StoragePath(node));
    }
    return xml;
}

void NodeStorage::WriteXml(const std::string& name, kXml xml) const
{
    // The storage stream writes beside the file and renames over it at the flush; a stream
    // released without the flush leaves the old file.
    Vx::Object<void*> stream;
    kStatus status = kStorageStream_Construct(stream.Ref(), node, 0, name.c_str(), 0, kAlloc_App());
    if (status == kOK)
    {
        status = kXml_Write(xml, stream.Get());
    }
    if (status == kOK)
    {
        status = kStream_Flush(stream.Get());
    }
    if (status != kOK)
    {
        VxThrow(status, "Cannot write \"%s\" in node storage %s.", name.c_str(), kNode_StoragePath(node));
    }
}

} // namespace VxCommon
