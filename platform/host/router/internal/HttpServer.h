// Host framework, router: the HTTP server under the router, on GNU libmicrohttpd. It reads
// requests on two event-driven threads, answers documents and files on them, runs commands on
// threads of their own while the connection waits suspended, and holds event streams as
// suspended connections. Its limits are the router's options.
#pragma once

#include <cstddef>
#include <memory>

#include <VxRouter/ResourceRouter.h>

namespace VxApi
{
namespace Internal
{

class EventHub;
class Routes;

class HttpServer
{
public:
    // routes and hub are borrowed and must outlive the server.
    HttpServer(Routes& routes, EventHub& hub);
    // Stops when still serving.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the options' address without taking connections yet (a client is refused until
    // Listen); returns the bound port. Throws Vx::Exception kERROR_OS when the address cannot be
    // bound, kERROR_STATE when bound already.
    int Bind(const RouterOptions& options);
    // Listens on the bound address and serves. Throws Vx::Exception kERROR_STATE when not bound
    // or serving already, kERROR_OS when the server cannot start.
    void Listen();
    // Takes no more connections, ends the event streams, waits for the commands under way and
    // closes every connection. Does nothing when not bound.
    void Stop();

    bool IsServing() const;
    int Port() const;
    // Connections open now (for tests that wait until the server let go of a request).
    size_t OpenConnections() const;
    // Serves a connection accepted elsewhere (the fuzz target's socket pair) as if it came from
    // 127.0.0.1; the server owns fd from here on. False when not serving.
    bool AddConnection(int fd);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Internal
} // namespace VxApi
