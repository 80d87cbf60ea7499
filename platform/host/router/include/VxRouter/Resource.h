// Host framework: the resources a ResourceRouter serves, their requests, replies and
// notifications, and the bases a readable document or a callable command derives from.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include <kApi/kApiDef.h>

#include <VxHost/Properties/ByteVector.h>
#include <Vx/VxHostDef.h>
#include <Vx/Event.h>
#include <VxHost/VxDataTree.h>

namespace Vx
{
namespace Properties
{
class Node;
class DocumentSchemas;
} // namespace Properties
} // namespace Vx

namespace VxApi
{

enum class EventType : k32s
{
    CREATED = 1,
    UPDATED = 2,
    DELETED = 3,
    EMBEDDED_UPDATED = 4,
};

// "CREATED", "UPDATED", ...; "UNKNOWN" for a value outside the enumeration.
VxHostExport const char* EventTypeName(EventType type);

// What the router knows of a request when it calls a resource.
struct RequestInfo
{
    std::string method;
    // The resource's registered path.
    std::string path;
    // Query parameters (the last value of a repeated name).
    std::map<std::string, std::string> query;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
    // Catalogue language picked from Accept-Language ("de", "en"), empty for the process default.
    std::string language;
    std::string remoteAddress;
    // The node's address the request reached (where it listens; one of the machine's addresses
    // when it listens on all of them).
    std::string localAddress;

    // The value of the header lowerName ("" when the request has none).
    std::string Header(const char* lowerName) const
    {
        auto found = headers.find(lowerName);
        return found != headers.end() ? found->second : std::string();
    }
};

// What a resource may say about its reply beyond the data tree.
struct ResponseInfo
{
    // 0 lets the router choose (200 for a success).
    int httpStatus = 0;
    std::map<std::string, std::string> headers;
};

class IResource;
class IDocumentResource;
class ICallableResource;
// Containers of child resources and byte streams: slots of the host's resource interface that
// resources and callers rely on; no resource here implements them and this router serves neither.
class IParentResource;
class IStreamableResource;

// Raised by a resource with itself, what happened and the path it happened at.
using NotificationEventType = Vx::Event<IResource&, EventType, const std::string&>;

class VxHostExport IResource
{
public:
    virtual ~IResource() = default;

    virtual NotificationEventType& NotificationEvent() = 0;
    // The resource's faces, or null for a face it does not have.
    virtual IParentResource* ParentProvider() = 0;
    virtual IDocumentResource* DocumentProvider() = 0;
    virtual ICallableResource* CallableProvider() = 0;
    virtual IStreamableResource* StreamableProvider() = 0;
};

class VxHostExport IDocumentResource
{
public:
    virtual ~IDocumentResource() = default;

    // Fills reply (an empty object) with the document; throws Vx::Exception on failure.
    virtual void Document(const RequestInfo& request, ResponseInfo& response, VxDataTree& reply) = 0;
    // Applies a client's document; throws Vx::Exception on failure.
    virtual void UpdateDocument(const RequestInfo& request, const VxDataTree& document) = 0;
};

class VxHostExport ICallableResource
{
public:
    // Fills buffer with up to capacity bytes of a streamed result; 0 ends the stream.
    using StreamFunction = std::function<kSize(k8u* buffer, kSize capacity)>;
    // Size of a streamed result in bytes.
    using BinarySizeFunction = std::function<kSize()>;

    virtual ~ICallableResource() = default;

    // Runs the command with its arguments and returns its result tree; throws Vx::Exception.
    virtual VxDataTree Invoke(const RequestInfo& request, const VxDataTree& args) = 0;
    // Binary results and separate file uploads: slots of the host's interface; every command here
    // keeps the defaults of CommandResourceBase (none), so the router's binary paths are unused.
    virtual bool WillReturnBinary() = 0;
    virtual bool WillReturnBinary(const RequestInfo& request) = 0;
    // True when the uploaded file comes as the binary argument of the five-argument Invoke
    // rather than as a member of the argument tree.
    virtual bool ExpectsFileArgUpload(const RequestInfo& request) = 0;
    // A command with a binary result sets binary, or stream and binarySize, and returns the tree
    // it answers with otherwise.
    virtual VxDataTree Invoke(const RequestInfo& request, const VxDataTree& args, Vx::Properties::ByteVector& binary,
                              StreamFunction& stream, BinarySizeFunction& binarySize) = 0;
};

// Owns a resource's notification event.
class VxHostExport ResourceBase : public IResource
{
public:
    ResourceBase() = default;
    ResourceBase(const ResourceBase&) = delete;
    ResourceBase& operator=(const ResourceBase&) = delete;

    NotificationEventType& NotificationEvent() override { return notificationEvent; }
    IParentResource* ParentProvider() override { return nullptr; }
    IDocumentResource* DocumentProvider() override { return nullptr; }
    ICallableResource* CallableProvider() override { return nullptr; }
    IStreamableResource* StreamableProvider() override { return nullptr; }

    // Writes node into reply as a document: {"value": ...} and, with withSchema, "schema".
    // Throws Vx::Exception when a value cannot be written.
    static void NodeToVxDataTree(const Vx::Properties::Node& node, const RequestInfo& request, VxDataTree& reply,
                                 bool withSchema);
    // The same with the schema from schemas, for a document whose schema is the same in every
    // instance for a given language (see Vx::Properties::DocumentSchemas).
    static void NodeToVxDataTree(const Vx::Properties::Node& node, const RequestInfo& request, VxDataTree& reply,
                                 Vx::Properties::DocumentSchemas& schemas);

protected:
    NotificationEventType notificationEvent;
};

class VxHostExport DocumentResourceBase : public ResourceBase, public IDocumentResource
{
public:
    IDocumentResource* DocumentProvider() override { return this; }
    // A document that clients may not change: throws Vx::Exception kERROR_UNIMPLEMENTED.
    void UpdateDocument(const RequestInfo& request, const VxDataTree& document) override;
};

class VxHostExport CommandResourceBase : public ResourceBase, public ICallableResource
{
public:
    ICallableResource* CallableProvider() override { return this; }

    using ICallableResource::Invoke;
    bool WillReturnBinary() override { return false; }
    bool WillReturnBinary(const RequestInfo&) override { return WillReturnBinary(); }
    bool ExpectsFileArgUpload(const RequestInfo&) override { return false; }
    // Forwards to the two-argument Invoke.
    VxDataTree Invoke(const RequestInfo& request, const VxDataTree& args, Vx::Properties::ByteVector& binary,
                      StreamFunction& stream, BinarySizeFunction& binarySize) override;

    // Asked with a request's headers before its body is read, on one of the router's threads:
    // a command that cannot take an upload now throws Vx::Exception, and the router answers with
    // that status and closes the connection without reading the body. The default takes every
    // upload.
    virtual void AcceptUpload(const RequestInfo& request);
    // Told once that an upload AcceptUpload took has ended: after Invoke, or when the request
    // failed or its client went away before. The default does nothing.
    virtual void UploadEnded(const RequestInfo& request);
    // Told, on one of the router's threads, how many bytes of an upload AcceptUpload took have
    // arrived so far, and the length its headers announced (0: none). Called for every piece of
    // the body, so it must be cheap. The default does nothing.
    virtual void UploadReceived(const RequestInfo& request, k64u received, k64u announced);
    // Asked with the first UPLOAD_HEAD_BYTES bytes of the upload's first file part (a shorter file
    // is never asked about), once, as soon as they are in: a command that can tell from
    // them that it will refuse the file throws Vx::Exception, and the router answers with that
    // status and reads no more of the body. The default takes every file.
    virtual void CheckUploadHead(const RequestInfo& request, const k8u* head, kSize size);
    static constexpr kSize UPLOAD_HEAD_BYTES = 512;
    // Asked after AcceptUpload took an upload: the path beside which the upload's first file part
    // is kept in a file while it arrives (its binary argument is then that file, mapped), or empty
    // to keep it in memory. The default keeps it in memory.
    virtual std::string UploadSpool(const RequestInfo& request);
};

} // namespace VxApi
