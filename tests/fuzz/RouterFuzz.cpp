// libFuzzer target: any bytes as what one client sends on one connection to the resource router.
// The router's own HTTP server (libmicrohttpd, over a socket pair) reads them: request
// lines, headers, Content-Length and chunked bodies, several requests in a row; multipart forms
// and JSON bodies become a command's arguments; documents, files, the event stream and the
// one-upload-at-a-time gate answer. Whatever arrives, the server keeps serving, answers only
// with well-formed HTTP, and once it has closed the connection nothing may leak.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <kApi/kApi.h>

#include <Vx/Exception.h>
#include <VxRouter/ResourceRouter.h>

#include "internal/EventHub.h"
#include "internal/HttpServer.h"
#include "internal/Routes.h"

namespace
{

void Require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

class StatusDocument : public VxApi::DocumentResourceBase
{
public:
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo&, VxApi::VxDataTree& reply) override
    {
        reply.AddMember("query").SetUInt(request.query.size());
        reply.AddMember("language").SetString(request.language);
    }
};

// Takes one upload at a time, as the upgrade command does, and looks at what it was given.
class Command : public VxApi::CommandResourceBase
{
public:
    void AcceptUpload(const VxApi::RequestInfo&) override
    {
        if (receiving.exchange(true))
        {
            throw Vx::Exception(kERROR_STATE);
        }
    }
    void UploadEnded(const VxApi::RequestInfo&) override { receiving = false; }
    bool ExpectsFileArgUpload(const VxApi::RequestInfo& request) override { return request.query.count("file") != 0; }
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo&, const VxApi::VxDataTree& args, Vx::Properties::ByteVector& file,
                             StreamFunction&, BinarySizeFunction&) override
    {
        Require(args.IsNull() || args.IsObject(), "arguments are an object");
        VxApi::VxDataTree result;
        result.AddMember("members").SetUInt(args.IsObject() ? args.MemberCount() : 0);
        result.AddMember("file").SetUInt(file.Count());
        for (size_t i = 0; args.IsObject() && i < args.MemberCount(); ++i)
        {
            if (args.MemberAt(i).IsBinary())
            {
                Vx::Properties::ByteVector bytes = args.MemberAt(i).GetBinary();
                Require(bytes.Count() == 0 || bytes.Data() != nullptr, "binary arguments hold their bytes");
            }
        }
        if (args.IsObject() && args.HasMember("fail"))
        {
            throw Vx::Exception(kERROR_VALIDATION);
        }
        return result;
    }
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo&, const VxApi::VxDataTree&) override { return {}; }

    std::atomic<bool> receiving{false};
};

void Quiet(void*, const kChar*) {}

// The server under test, started once for the whole run.
struct Server
{
    Server() : http(routes, hub)
    {
        // Refusals are logged as warnings; a run logs millions of them.
        kLog_SetHandler(&Quiet, nullptr);
        routes.AddResource("/internal/platform/upgradeStatus", document, {});
        routes.AddResource("/internal/platform/commands/upgrade", command, {});
        routes.AddFile("/", "text/html", "<!doctype html><title>node</title>");
        VxApi::RouterOptions options;
        options.bindAddress = "127.0.0.1";
        // Small limits, so that short inputs reach every refusal.
        options.maxBodyBytes = 4096;
        options.maxChunkedBodyBytes = 2048;
        options.maxHeaderBytes = 2048;
        options.connectionMemoryBytes = 4096;
        options.maxEventStreams = 2;
        options.keepAliveMs = 50;
        // A connection the library has not seen closing is cut soon all the same.
        options.requestHeaderTimeoutMs = 300;
        options.requestBodyTimeoutMs = 300;
        // Bound for the server's sake; the runs come in through socket pairs.
        http.Bind(options);
        http.Listen();
    }

    VxApi::Internal::Routes routes;
    VxApi::Internal::EventHub hub;
    VxApi::Internal::HttpServer http;
    StatusDocument document;
    Command command;
};

// Sends the bytes, reads what comes back while it keeps coming, and closes.
// Over a socket pair handed to the server, as a connection it accepted: no TCP ports, so that
// millions of runs do not use up the loopback's.
std::string Exchange(VxApi::Internal::HttpServer& http, const uint8_t* data, size_t size)
{
    int pair[2];
    Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "a socket pair");
    int fd = pair[0];
    Require(http.AddConnection(pair[1]), "the server takes connections");
    std::string answer;
    size_t sent = 0;
    char buffer[16384];
    while (sent < size)
    {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        {
            break;
        }
        // The server stopped reading for now: take what it says meanwhile.
        pollfd wait{fd, POLLIN | POLLOUT, 0};
        if (poll(&wait, 1, 1000) <= 0)
        {
            break;
        }
        if ((wait.revents & POLLIN) != 0)
        {
            ssize_t r = recv(fd, buffer, sizeof(buffer), 0);
            if (r <= 0)
            {
                break;
            }
            answer.append(buffer, static_cast<size_t>(r));
        }
    }
    shutdown(fd, SHUT_WR);
    for (;;)
    {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 20) <= 0)
        {
            break;
        }
        ssize_t r = recv(fd, buffer, sizeof(buffer), 0);
        if (r <= 0)
        {
            break;
        }
        answer.append(buffer, static_cast<size_t>(r));
    }
    close(fd);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Server* server = new Server();
    const kSize outstanding = kAlloc_Outstanding(kAlloc_App());
    std::string answer = Exchange(server->http, data, size);
    Require(answer.empty() || answer.rfind("HTTP/1.", 0) == 0, "answers are HTTP");
    // The server lets go of the connection on its own (bounded: a hang is a finding).
    for (int i = 0; server->http.OpenConnections() != 0; ++i)
    {
        Require(i < 5000, "the server closes a connection its client closed");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Require(kAlloc_Outstanding(kAlloc_App()) == outstanding, "runtime allocations leaked");
    return 0;
}
