// libFuzzer target: any bytes as an HTTP request to a command of the resource router. The request
// goes through cpp-httplib's own request reader (a server fed from memory instead of a socket, as
// the router's server reads a connection: headers, Content-Length or chunked body, multipart
// parts), then through the router's argument reading (multipart form or JSON object, "$binary"
// members). Bad input must end as a Vx::Exception (the router answers 400); anything else thrown
// would reach the client as 500. Nothing may leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <httplib.h>

#include <kApi/kApi.h>
#include <Vx/Exception.h>
#include "internal/ResourceRouterInternal.h"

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

// The request's bytes as a connection that then closes; replies go nowhere.
class MemoryStream : public httplib::Stream
{
public:
    MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override
    {
        size_t length = std::min(size, size_ - at_);
        std::memcpy(ptr, data_ + at_, length);
        at_ += length;
        return static_cast<ssize_t>(length);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A server whose request processing is driven from memory.
class MemoryServer : public httplib::Server
{
public:
    MemoryServer()
    {
        // The upgrade command takes its package as the request's binary; other commands get every
        // file part as an argument. A small body limit lets short inputs reach the 413 path.
        Post(".*",
             [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
             {
                 Vx::Properties::ByteVector file;
                 bool tooLarge = false;
                 try
                 {
                     VxApi::VxDataTree args = VxApi::ReadRequestArguments(
                         req, reader, 4096, req.path == "/internal/platform/commands/upgrade", file, tooLarge);
                     Require(tooLarge || args.IsNull() || args.IsObject(), "arguments are an object");
                     res.set_content(args.ToJson(), "application/json");
                 }
                 catch (const Vx::Exception& e)
                 {
                     Require(!e.Describe().empty(), "a refusal has a text");
                     res.status = 400;
                 }
                 catch (const std::bad_alloc&)
                 {
                     res.status = 507;
                 }
                 catch (const std::exception& e)
                 {
                     std::fprintf(stderr, "not a Vx::Exception: %s\n", e.what());
                     std::abort();
                 }
             });
    }

    void Process(const uint8_t* data, size_t size)
    {
        MemoryStream stream(data, size);
        bool closed = false;
        process_request(stream, true, closed, [](httplib::Request&) {});
    }
};

void Quiet(void*, const kChar*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MemoryServer* server = []
    {
        // Refusals are logged as warnings; a run logs millions of them.
        kLog_SetHandler(&Quiet, nullptr);
        return new MemoryServer();
    }();
    const kSize outstanding = kAlloc_Outstanding(kAlloc_App());
    server->Process(data, size);
    Require(kAlloc_Outstanding(kAlloc_App()) == outstanding, "runtime allocations leaked");
    return 0;
}
