// Host framework: an HTTP(S) client for the node's outgoing requests (a fleet server), with a
// bound on every wait and on every body it reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kApi/kApiDef.h>

#include <Vx/VxHostDef.h>

namespace VxHost
{

struct HttpClientOptions
{
    // PEM file of the certificate authorities a server's certificate must chain to; empty: the
    // system's store.
    std::string caFile;
    long connectTimeoutMs = 10000;
    // Whole request, body included (downloads: see Download).
    long requestTimeoutMs = 30000;
    // A transfer slower than this many bytes per second for stallSeconds is ended.
    long stallBytesPerSecond = 1;
    long stallSeconds = 20;
    // Largest answer body Request reads; more ends the transfer (HttpResult::tooLarge).
    size_t maxBodyBytes = 1024 * 1024;
    // Read while any transfer runs: set, it ends the transfer (error "stopped").
    const std::atomic<bool>* stop = nullptr;
};

struct HttpResult
{
    // HTTP status of the answer; 0 when none arrived.
    long status = 0;
    std::string body;
    // The transport's reason when no usable answer arrived (connection, TLS, timeout); empty
    // otherwise.
    std::string error;
    // The body went beyond the limit: it is cut and the transfer ended.
    bool tooLarge = false;
    // Download only: bytes written to the file by this call.
    k64u written = 0;

    bool Ok() const { return error.empty() && status >= 200 && status < 300; }
};

// One client per thread: a client is used by one thread at a time. Header lines may carry
// secrets (tokens): the client never logs them.
class VxHostExport HttpClient
{
public:
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // method "GET", "POST", "PUT"; body sent as is (with a Content-Type header line of the
    // caller's). Never throws: failures are in the result.
    HttpResult Request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                       const std::string& body = std::string());

    // Appends to the file at path from its current size (a Range request when it is not empty),
    // at most maxBytes more (0: no limit beyond the stall and the time limit of timeoutMs, 0 for
    // none). A server that ignores the range (200 to a ranged request) starts the file again.
    // stop is read while the transfer runs: set, it ends the transfer (error "stopped").
    // progress is called with the file's size as it grows, and about once a second while it does
    // not (it may set stop). Never throws.
    HttpResult Download(const std::string& url, const std::vector<std::string>& headers, const std::string& path,
                        k64u maxBytes, long timeoutMs, const std::atomic<bool>* stop,
                        const std::function<void(k64u fileSize)>& progress);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Size of the file at path, 0 when it does not exist.
VxHostExport k64u HttpFileSize(const std::string& path);

} // namespace VxHost
