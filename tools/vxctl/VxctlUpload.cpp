// vxctl: an upload that asks before it sends its body.
#include "VxctlUpload.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Vxctl
{

namespace
{

using Clock = std::chrono::steady_clock;

const auto CONTINUE_WAIT = std::chrono::seconds(3);
// The most that is read from the file at a time, so a large package is never held in memory whole.
const size_t PIECE = 64 * 1024;

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller must close, or -1. Judge success by the return value, since error may still hold an
// earlier address's failure.
int Connect(const std::string& host, int port, std::string& error)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0)
    {
        error = gai_strerror(resolved);
        return -1;
    }
    int fd = -1;
    for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next)
    {
        fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd >= 0 && connect(fd, address->ai_addr, address->ai_addrlen) != 0)
        {
            // Taken before close, which may change errno.
            error = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// Reads what the node sends; false when the connection ended or nothing came within the wait.
bool ReadSome(int fd, std::string& into, std::chrono::milliseconds wait)
{
    pollfd peer{fd, POLLIN, 0};
    if (poll(&peer, 1, static_cast<int>(wait.count())) != 1)
    {
        return false;
    }
    char buffer[16384];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    // 0 means that the peer closed its side, a negative value that the read failed; callers treat
    // both like a timeout.
    if (n <= 0)
    {
        return false;
    }
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

struct Head
{
    bool complete = false;
    int status = 0;
    size_t headEnd = 0;
    long long length = -1;
    std::string retryAfter;
};

Head ParseHead(const std::string& data)
{
    Head head;
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos || data.compare(0, 5, "HTTP/") != 0)
    {
        return head;
    }
    head.complete = true;
    head.headEnd = end + 4;
    size_t space = data.find(' ');
    head.status = space != std::string::npos ? std::atoi(data.c_str() + space + 1) : 0;
    std::string lower = data.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos)
    {
        head.length = std::atoll(lower.c_str() + at + 17);
    }
    at = lower.find("\r\nretry-after:");
    if (at != std::string::npos)
    {
        const size_t start = lower.find_first_not_of(" \t", at + 14);
        const size_t stop = lower.find("\r\n", at + 2);
        if (start != std::string::npos && start < end)
        {
            head.retryAfter = data.substr(start, std::min(stop, end) - start);
        }
    }
    return head;
}

// Reads a final answer (interim 1xx answers skipped) from what came so far and what follows.
bool ReadAnswer(int fd, std::string& data, UploadResult& result, std::chrono::seconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;)
    {
        Head head = ParseHead(data);
        if (head.complete && head.status >= 100 && head.status < 200)
        {
            data.erase(0, head.headEnd);
            continue;
        }
        if (head.complete && head.length >= 0 && data.size() >= head.headEnd + static_cast<size_t>(head.length))
        {
            result.answered = true;
            result.status = head.status;
            result.retryAfter = head.retryAfter;
            result.body = data.substr(head.headEnd, static_cast<size_t>(head.length));
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !ReadSome(fd, data, left))
        {
            if (head.complete && head.length < 0)
            {
                // No length: the body ends with the connection.
                result.answered = true;
                result.status = head.status;
                result.retryAfter = head.retryAfter;
                result.body = data.substr(head.headEnd);
                return true;
            }
            return false;
        }
    }
}

} // namespace

UploadResult Upload(const UploadRequest& request, int waitSeconds, const std::function<void(unsigned, size_t, size_t)>& progress)
{
    UploadResult result;
    std::ifstream file(request.file, std::ios::binary | std::ios::ate);
    if (!file)
    {
        result.error = "cannot open " + request.file + ": " + std::strerror(errno);
        return result;
    }
    const size_t fileSize = static_cast<size_t>(file.tellg());
    file.seekg(0);
    result.total = request.head.size() + fileSize + request.tail.size();

    int fd = Connect(request.host, request.port, result.error);
    if (fd < 0)
    {
        return result;
    }
    result.connected = true;
    std::string head = "POST " + request.path + " HTTP/1.1\r\nHost: " + request.host + ":" +
                       std::to_string(request.port) + "\r\nContent-Type: " + request.contentType +
                       "\r\nContent-Length: " + std::to_string(result.total) +
                       "\r\nExpect: 100-continue\r\nConnection: close\r\n";
    for (const auto& header : request.headers)
    {
        head += header.first + ": " + header.second + "\r\n";
    }
    head += "\r\n";
    std::string answer;
    const auto wait = std::chrono::seconds(waitSeconds > 0 ? waitSeconds : 24 * 3600);
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
    {
        result.error = std::strerror(errno);
        close(fd);
        return result;
    }
    // The node's go-ahead or its refusal; a node that says nothing gets the body after a while.
    const auto asked = Clock::now();
    while (Clock::now() - asked < CONTINUE_WAIT)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(CONTINUE_WAIT - (Clock::now() - asked));
        if (!ReadSome(fd, answer, left))
        {
            break;
        }
        Head interim = ParseHead(answer);
        if (interim.complete)
        {
            if (interim.status == 100)
            {
                answer.erase(0, interim.headEnd);
                break;
            }
            ReadAnswer(fd, answer, result, wait);
            close(fd);
            return result;
        }
    }

    progress(0, 0, result.total);
    std::string piece;
    std::vector<char> buffer(PIECE);
    bool early = false;
    while (result.sent < result.total && !early)
    {
        // The node may answer before it has read everything (a refusal from the first bytes).
        pollfd peer{fd, POLLIN | POLLOUT, 0};
        if (poll(&peer, 1, 30000) != 1)
        {
            result.error = "the node took nothing for 30 s";
            break;
        }
        if ((peer.revents & POLLIN) != 0)
        {
            early = true;
            break;
        }
        if (piece.empty())
        {
            const size_t at = result.sent;
            if (at < request.head.size())
            {
                piece = request.head.substr(at);
            }
            else if (at < request.head.size() + fileSize)
            {
                const size_t want = std::min(buffer.size(), request.head.size() + fileSize - at);
                file.read(buffer.data(), static_cast<std::streamsize>(want));
                if (static_cast<size_t>(file.gcount()) != want)
                {
                    result.error = "cannot read " + request.file;
                    break;
                }
                piece.assign(buffer.data(), want);
            }
            else
            {
                piece = request.tail.substr(at - request.head.size() - fileSize);
            }
        }
        ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
        {
            continue;
        }
        if (n <= 0)
        {
            // Broken: an answer the node sent before it closed is still to be read.
            result.error = std::strerror(errno);
            early = true;
            break;
        }
        piece.erase(0, static_cast<size_t>(n));
        result.sent += static_cast<size_t>(n);
        progress(static_cast<unsigned>(result.sent * 100 / std::max<size_t>(result.total, 1)), result.sent, result.total);
    }
    if (result.sent == result.total || early)
    {
        ReadAnswer(fd, answer, result, early ? std::chrono::seconds(5) : wait);
    }
    close(fd);
    return result;
}

} // namespace Vxctl
