// vxctl: an upload that asks before it sends its body ("Expect: 100-continue"), so that a node that
// refuses it from its headers (no token, an upload under way, too large) says so at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Vxctl
{

struct UploadRequest
{
    std::string host;
    int port = 80;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType;
    // The body: head, then the file's bytes, then tail.
    std::string head;
    std::string file;
    std::string tail;
};

struct UploadResult
{
    // False: no answer came (connect failed, or the connection broke without one).
    bool answered = false;
    int status = 0;
    std::string body;
    // The answer's Retry-After, "" when it has none.
    std::string retryAfter;
    // Bytes of the body sent, of total.
    size_t sent = 0;
    size_t total = 0;
    // Why there was no answer.
    std::string error;
    // Connected: the node was reached.
    bool connected = false;
};

// Sends the request and returns the node's final answer, read even when the node answered before
// the body was sent whole; progress gets the share of the body sent (0..100), the bytes sent and
// the body's size. Waits at most
// waitSeconds for the answer after the body, and at most 3 s for the go-ahead before sending it
// anyway.
UploadResult Upload(const UploadRequest& request, int waitSeconds, const std::function<void(unsigned, size_t, size_t)>& progress);

} // namespace Vxctl
