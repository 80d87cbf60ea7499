// Host framework: serves registered resources over HTTP, with their notifications as
// Server-Sent Events on "/events".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <Vx/VxHostDef.h>
#include <VxRouter/Resource.h>

namespace VxApi
{

struct RouterOptions
{
    // Address to listen on; the default keeps the server on this machine.
    std::string bindAddress = "127.0.0.1";
    // 0 picks a free port (ResourceRouter::Port tells which).
    int port = 0;
    // Worker threads. Every open connection holds one while it is served, an event stream for
    // as long as it is open.
    size_t threads = 64;
    // Event streams open at once; more are refused with 503 so that the workers stay free for
    // requests.
    size_t maxEventStreams = 16;
    // Request bodies larger than this are refused with 413.
    size_t maxBodyBytes = 512u * 1024u * 1024u;
    // Longest wait for a client's next bytes, or for it to take ours.
    int readTimeoutMs = 5000;
    int writeTimeoutMs = 5000;
    // Idle time after which an event stream sends a comment line.
    int keepAliveMs = 15000;
    // Longest wait for a kept-alive connection's next request.
    int keepAliveTimeoutS = 2;
};

class VxHostExport ResourceRouter
{
public:
    ResourceRouter();
    // Stops the server when it still runs.
    ~ResourceRouter();
    ResourceRouter(const ResourceRouter&) = delete;
    ResourceRouter& operator=(const ResourceRouter&) = delete;

    // Serves resource at path (absolute, no query, not "/events"); the resource is borrowed and
    // must stay alive while the router can reach it, i.e. until Stop. Throws Vx::Exception kERROR_PARAMETER
    // for a malformed path and kERROR_ALREADY_EXISTS for a path already registered.
    void Register(const std::string& path, IResource& resource);
    // Stops serving path; an unknown path is ignored.
    void Unregister(const std::string& path);

    // Serves content as a fixed file at path (GET only), e.g. the node's web page. Throws
    // Vx::Exception kERROR_PARAMETER for a malformed path and kERROR_ALREADY_EXISTS for a path already taken.
    void ServeFile(const std::string& path, const std::string& contentType, std::string content);
    // Sends an event of this name with the JSON text data to every open event stream. With
    // replay, the event is also kept (the latest REPLAYED_EVENTS of them) and sent first to every
    // stream that opens later, so that a client that connects after a restart still learns
    // what the node reported while it started.
    void PublishEvent(const std::string& name, const std::string& jsonData, bool replay);
    static constexpr size_t REPLAYED_EVENTS = 64;

    // Binds and starts serving on the router's own threads; returns the bound port. Throws
    // Vx::Exception kERROR_OS when the address cannot be bound, kERROR_STATE when already started.
    int Start(const RouterOptions& options = RouterOptions());
    // Ends the event streams, lets requests under way finish and joins every thread. Does
    // nothing when not started.
    void Stop();

    bool IsRunning() const;
    // The bound port, or 0 when not started.
    int Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace VxApi
