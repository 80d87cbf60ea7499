// Host framework: resource bases.
#include <VxRouter/Resource.h>

#include <Vx/Exception.h>
#include <VxHost/Properties/VxDataTreeSerializer.h>

namespace VxApi
{

// Supplies the event names used in notifications and the behaviour resource classes inherit. Nodes
// are written as documents through VxDataTreeSerializer, a document refuses changes unless its
// class overrides UpdateDocument, and the upload hooks of a command do nothing until overridden.
const char* EventTypeName(EventType type)
{
    switch (type)
    {
    case EventType::CREATED: return "CREATED";
    case EventType::UPDATED: return "UPDATED";
    case EventType::DELETED: return "DELETED";
    case EventType::EMBEDDED_UPDATED: return "EMBEDDED_UPDATED";
    }
    return "UNKNOWN";
}

void ResourceBase::NodeToVxDataTree(const Vx::Properties::Node& node, const RequestInfo&, VxDataTree& reply,
                                    bool withSchema)
{
    Vx::Properties::VxDataTreeSerializer::SerializeDocument(node, reply, withSchema);
}

void ResourceBase::NodeToVxDataTree(const Vx::Properties::Node& node, const RequestInfo&, VxDataTree& reply,
                                    Vx::Properties::DocumentSchemas& schemas)
{
    Vx::Properties::VxDataTreeSerializer::SerializeDocument(node, reply, schemas);
}

void DocumentResourceBase::UpdateDocument(const RequestInfo&, const VxDataTree&)
{
    // HttpStatusOf has no case for this status, so ExceptionReply turns it into a 500.
    VxThrow(kERROR_UNIMPLEMENTED, nullptr);
}

VxDataTree CommandResourceBase::Invoke(const RequestInfo& request, const VxDataTree& args, Vx::Properties::ByteVector&,
                                       StreamFunction&, BinarySizeFunction&)
{
    // The call is virtual and reaches the derived command's two-argument form. The byte vector,
    // stream and size stay untouched, which fits ExpectsFileArgUpload returning false: an uploaded
    // file is then a member of args.
    return Invoke(request, args);
}

void CommandResourceBase::AcceptUpload(const RequestInfo&) {}

void CommandResourceBase::UploadEnded(const RequestInfo&) {}

void CommandResourceBase::UploadReceived(const RequestInfo&, k64u, k64u) {}

void CommandResourceBase::CheckUploadHead(const RequestInfo&, const k8u*, kSize) {}

std::string CommandResourceBase::UploadSpool(const RequestInfo&)
{
    return std::string();
}

} // namespace VxApi
