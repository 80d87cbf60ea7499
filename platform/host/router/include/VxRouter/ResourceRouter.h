// Host framework: serves registered resources over HTTP, with their notifications as
// Server-Sent Events on "/events".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Vx/VxHostDef.h>
#include <VxRouter/Resource.h>

namespace Vx
{
namespace Properties
{
class Node;
} // namespace Properties
} // namespace Vx

namespace VxApi
{

// What a route says of itself beyond its path and methods, for the route table and the API
// description.
struct RouteDescription
{
    // One line: what the route serves or does.
    std::string summary;
    // A fresh node of the route's document (GET) or of its command's arguments (POST), whose
    // schema the API description carries; empty: none (a command without arguments).
    std::function<std::unique_ptr<Vx::Properties::Node>()> model;
    // Arguments of a command that are files (binary members, a multipart file part), each required.
    std::vector<std::string> files;
    // The statuses the route's resource refuses a request with, each answered with its HTTP
    // status; any other status it throws is a 500.
    std::vector<kStatus> refusals;
};

// One row of the route table: a method that a path answers.
struct RouteEntry
{
    enum class Kind
    {
        DOCUMENT,
        COMMAND,
        FILE,
        EVENTS,
        SESSION,
    };
    Kind kind = Kind::DOCUMENT;
    // "GET" or "POST" (HEAD is answered as GET).
    std::string method;
    std::string path;
    // What a successful answer carries: "application/json" for a document or a command,
    // "text/event-stream" for the event stream, a file's own type, "" for the session's 204.
    std::string contentType;
    RouteDescription description;
};

// The API description's own texts.
struct ApiInfo
{
    std::string title;
    std::string version;
    std::string description;
};

// The server's limits; README lists them with the answer each one gives.
struct RouterOptions
{
    // Address to listen on; the default keeps the server on this machine.
    std::string bindAddress = "127.0.0.1";
    // 0 picks a free port (ResourceRouter::Port tells which).
    int port = 0;
    // Event threads reading requests and answering documents, files and event streams.
    size_t threads = 2;
    // Threads running commands; a command's connection waits suspended meanwhile.
    size_t commandThreads = 2;
    // Event streams open at once; more are refused with 503.
    size_t maxEventStreams = 16;
    // Request bodies declaring more than this are refused with 413 before they are read.
    size_t maxBodyBytes = 512u * 1024u * 1024u;
    // Bodies without a declared length (chunked) are cut with 413 beyond this.
    size_t maxChunkedBodyBytes = 1024u * 1024u;
    // The request line and headers: a longer line is refused with 414, longer headers with 431.
    size_t maxHeaderBytes = 16u * 1024u;
    // Memory of one connection: its read buffer (a body is read in pieces of about half of it)
    // and the headers it holds; the server stops reading a request line or headers that do not
    // fit and refuses them (414/431) without reading more.
    size_t connectionMemoryBytes = 64u * 1024u;
    // Connections open at once, and from one address; beyond them a connection waits in the
    // listen queue (total) or is closed at once (per address).
    size_t maxConnections = 512;
    size_t maxConnectionsPerAddress = 256;
    // Connections waiting to be accepted.
    size_t listenBacklog = 256;
    // A request line and headers must arrive within this, counted from the connection's start or
    // its previous answer; else the connection is closed.
    int requestHeaderTimeoutMs = 10000;
    // A body must arrive within this plus the time its bytes take at minBodyBytesPerSecond; else
    // it is answered 408 and the connection closed.
    int requestBodyTimeoutMs = 10000;
    size_t minBodyBytesPerSecond = 64u * 1024u;
    // A connection on which nothing moves for this long is closed (also while answering).
    int idleTimeoutS = 30;
    // Idle time after which an event stream sends a comment line.
    int keepAliveMs = 15000;
    // At Stop, answers already being sent may finish for this long (a client that has read a
    // document's values gets them whole even when the process stops right after, as at a reset).
    int stopDrainMs = 2000;

    // Operators. A command (every POST, POST /session too) must be addressed to the node: its Host
    // (port aside) is "localhost", a loopback address, the address the request reached, or one
    // of allowedHosts (names or address literals, case aside); any other Host, or none, is
    // refused with 421, so that a page whose name was rebound to the node's address cannot post
    // to it. Bind throws kERROR_PARAMETER for an entry that is no host name or address.
    std::vector<std::string> allowedHosts;
    // A command sent by a page of another origin is refused with 403 (Origin, Sec-Fetch-Site);
    // clients that are no page send neither and pass. With a token hash
    // (kToken_Hash's form) a command also needs the token, as "Authorization: Bearer TOKEN" or as
    // the cookie the node's page gets for it from POST /session; else it is refused with 401.
    std::string operatorTokenHash;
    // Wrong tokens one address may send before it must wait: the wait starts at operatorDelayS and
    // doubles with each further wrong token up to maxOperatorDelayS; meanwhile its commands are
    // refused with 429 and Retry-After, unchecked.
    size_t operatorFailuresAllowed = 5;
    int operatorDelayS = 1;
    int maxOperatorDelayS = 60;
    // Addresses whose wrong tokens are remembered; beyond, the least recent one is forgotten.
    size_t maxOperatorAddresses = 1024;
};

class VxHostExport ResourceRouter
{
public:
    ResourceRouter();
    // Stops the server when it still runs.
    ~ResourceRouter();
    ResourceRouter(const ResourceRouter&) = delete;
    ResourceRouter& operator=(const ResourceRouter&) = delete;

    // Serves resource at path (absolute, no query, not "/events" or "/session"); the resource is borrowed and
    // must stay alive while the router can reach it, i.e. until Stop. Throws Vx::Exception kERROR_PARAMETER
    // for a malformed path and kERROR_ALREADY_EXISTS for a path already registered.
    void Register(const std::string& path, IResource& resource);
    // Register with what the route table and the API description say of the route.
    void Register(const std::string& path, IResource& resource, RouteDescription description);
    // Stops serving path; an unknown path is ignored.
    void Unregister(const std::string& path);

    // What the router serves: every resource's methods, every file, the event stream and the
    // session, ordered by path, GET before POST.
    std::vector<RouteEntry> RouteTable() const;
    // The route table as an OpenAPI 3.1 description (JSON text) in the calling thread's catalogue
    // language: each route's answers with their schemas (a document's from its model), the error
    // document with the statuses each route may answer, and the operator token as a security
    // scheme on the changes when the bound options require it. Throws Vx::Exception when a model
    // cannot be described.
    std::string DescribeApi(const ApiInfo& info) const;
    // Serves DescribeApi(info) at path (GET), made afresh in the language of each request. Throws
    // like ServeFile.
    void ServeApiDescription(const std::string& path, ApiInfo info);

    // Serves content as a fixed file at path (GET only), e.g. the node's web page. Throws
    // Vx::Exception kERROR_PARAMETER for a malformed path and kERROR_ALREADY_EXISTS for a path already taken.
    void ServeFile(const std::string& path, const std::string& contentType, std::string content);
    // Sends an event of this name with the JSON text data to every open event stream. With
    // replay, the event is also kept (the latest REPLAYED_EVENTS of them) and sent first to every
    // stream that opens later, so that a client that connects after a restart still learns
    // what the node reported while it started.
    void PublishEvent(const std::string& name, const std::string& jsonData, bool replay);
    // Sends like PublishEvent, and keeps for later streams only the latest event of this name: a
    // state that each event tells whole.
    void PublishState(const std::string& name, const std::string& jsonData);
    static constexpr size_t REPLAYED_EVENTS = 64;

    // Binds the address without taking connections: a client is refused until Listen, so that
    // none is answered before the resources are registered. Returns the bound port. Throws
    // Vx::Exception kERROR_OS when the address cannot be bound, kERROR_STATE when bound already.
    int Bind(const RouterOptions& options = RouterOptions());
    // Serves on the bound address with the router's own threads. Throws Vx::Exception kERROR_STATE
    // when not bound or serving already, kERROR_OS when the server cannot start.
    void Listen();
    // Bind and Listen in one; returns the bound port.
    int Start(const RouterOptions& options = RouterOptions());
    // Takes no more connections, ends the event streams, lets the commands under way finish and
    // closes every connection. Does nothing when not started.
    void Stop();

    bool IsRunning() const;
    // The bound port, or 0 when not bound.
    int Port() const;

private:
    enum class Kept
    {
        NONE,
        ALL,
        LATEST,
    };
    void Publish(const std::string& name, const std::string& jsonData, Kept kept);

    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace VxApi
