// Host framework: the HTTP client's resumed downloads against a one-file server on the loopback
// interface that honours a range or ignores it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kApi/kApi.h>
#include <VxHost/HttpClient.h>

namespace
{

namespace fs = std::filesystem;

// Serves one file at every path, one request per connection. honourRange false: every answer is
// 200 with the whole file, whatever the request's Range says, as some servers and proxies do.
class OneFileServer
{
public:
    OneFileServer(std::string body, bool honourRange) : file(std::move(body)), ranges(honourRange)
    {
        // Port 0 from the zeroed address lets the kernel pick a free port; getsockname then reads
        // back which one, so servers of several cases never compete for a fixed number.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
            return;
        }
        port = ntohs(address.sin_port);
        // Started last, in the constructor's body: by then mutex and seenRanges, though declared
        // after thread, exist. A client may connect even before Serve reaches its accept, as the
        // listening socket queues it.
        thread = std::thread([this] { Serve(); });
    }

    // The order matters: shutdown ends the blocked accept, join waits for Serve to leave, and only
    // then is the descriptor closed, so the thread never works on a closed or reused number.
    ~OneFileServer()
    {
        if (listener >= 0)
        {
            // Wakes the accept.
            ::shutdown(listener, SHUT_RDWR);
        }
        if (thread.joinable())
        {
            thread.join();
        }
        if (listener >= 0)
        {
            ::close(listener);
        }
    }

    OneFileServer(const OneFileServer&) = delete;
    OneFileServer& operator=(const OneFileServer&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/package.bin"; }

    // The Range header of each request so far ("" for none).
    std::vector<std::string> Ranges() const
    {
        // Serve's thread may be adding an entry, so the list is copied under the lock.
        std::lock_guard<std::mutex> guard(mutex);
        return seenRanges;
    }

private:
    void Serve()
    {
        for (;;)
        {
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is the loop's only way out, and the destructor's shutdown brings it
            // about.
            if (connection < 0)
            {
                return;
            }
            Answer(connection);
            ::close(connection);
        }
    }

    void Answer(int connection)
    {
        // A client that sends no whole request head is left after a while, not waited for.
        timeval limit{30, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string head;
        char buffer[4096];
        // The whole head is searched after each read, since the blank line that ends it may be
        // split between two reads.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536)
        {
            ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
            if (n <= 0)
            {
                // Closed by the client, timed out or failed: the connection gets no answer and
                // leaves no entry in seenRanges.
                return;
            }
            head.append(buffer, static_cast<size_t>(n));
        }
        std::string range;
        // The leading line break ties the match to the start of a header line; the spelling must
        // match exactly, case included.
        const size_t at = head.find("\r\nRange: bytes=");
        if (at != std::string::npos)
        {
            const size_t from = at + std::strlen("\r\nRange: bytes=");
            range = head.substr(from, head.find("\r\n", from) - from);
        }
        {
            // Recorded before the answer is sent, so a client that has its answer finds its
            // request in Ranges().
            std::lock_guard<std::mutex> guard(mutex);
            seenRanges.push_back(range);
        }
        size_t start = 0;
        // Inclusive, as in a Range header, hence the + 1 wherever a length is made from it.
        size_t end = file.size() - 1;
        std::string status = "200 OK";
        std::string extra;
        if (ranges && !range.empty())
        {
            // Parsing stops at the dash: "102403-307216" gives 102403.
            start = std::strtoull(range.c_str(), nullptr, 10);
            const size_t dash = range.find('-');
            // An open range such as "500-" has nothing after the dash and keeps the file's last
            // byte as its end.
            if (dash + 1 < range.size())
            {
                end = std::min<size_t>(end, std::strtoull(range.c_str() + dash + 1, nullptr, 10));
            }
            status = "206 Partial Content";
            extra = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                    std::to_string(file.size()) + "\r\n";
        }
        const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n" + extra +
                                   "Content-Length: " + std::to_string(end - start + 1) +
                                   "\r\nConnection: close\r\n\r\n" + file.substr(start, end - start + 1);
        size_t sent = 0;
        while (sent < answer.size())
        {
            // send may take only part of the answer, so the loop goes on from what was sent.
            // MSG_NOSIGNAL turns a client that hung up into an error here instead of a SIGPIPE
            // that would end the test process.
            ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
            {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    const std::string file;
    const bool ranges;
    int listener = -1;
    int port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> seenRanges;
};

// A temporary folder, removed at the end.
class TempFolder
{
public:
    TempFolder()
    {
        char pattern[] = "/tmp/vxhttptest.XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string path;
};

void WriteFile(const std::string& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Sha256Of(const std::string& path)
{
    k8u digest[32] = {};
    EXPECT_EQ(kOK, kFile_Sha256(path.c_str(), digest)) << path;
    std::string hex;
    for (k8u byte : digest)
    {
        // High half first: byte 0xA7 becomes "a7".
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    return hex;
}

struct ResumeCase
{
    const char* name;
    bool honourRange;
    // What the file holds before the download: the artifact's first bytes, or bytes that are not.
    bool partialIsArtifact;
    long status;
};

TEST(HttpClient, AResumedDownloadEndsAsTheArtifactWhetherTheRangeIsHonouredOrNot)
{
    std::string artifact(300 * 1024 + 17, '\0');
    for (size_t i = 0; i < artifact.size(); ++i)
    {
        // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 but
        // byte 256 is 1. A piece written at the wrong offset therefore shows up in the comparison.
        artifact[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    // 102403 of 307217 bytes, leaving 204814 to fetch; neither size is a multiple of 1024.
    const size_t have = 100 * 1024 + 3;
    const ResumeCase cases[] = {
        {"the server sends the rest (206): it is appended", true, true, 206},
        {"the server ignores the range (200): the file starts again", false, true, 200},
        {"the same with a partial file that is not the artifact's start", false, false, 200},
    };
    for (const ResumeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Destroyed in reverse order: the client goes first, then the server, then the folder.
        TempFolder folder;
        OneFileServer server(artifact, c.honourRange);
        const std::string expected = folder.path + "/expected.bin";
        const std::string path = folder.path + "/download.bin";
        WriteFile(expected, artifact);
        // The wrong partial file has the same length, so the client asks for the same range in
        // every case.
        WriteFile(path, c.partialIsArtifact ? artifact.substr(0, have) : std::string(have, 'x'));

        VxHost::HttpClient client(VxHost::HttpClientOptions{});
        k64u lastSize = 0;
        std::atomic<bool> stop{false};
        const VxHost::HttpResult result = client.Download(server.Url(), {}, path, artifact.size() - have, 30000,
                                                          &stop, [&lastSize](k64u size) { lastSize = size; });

        EXPECT_TRUE(result.Ok()) << result.error;
        EXPECT_EQ(c.status, result.status);
        // Exactly one request, for "102403-307216": an ignored range must be dealt with from that
        // same answer, without asking again.
        EXPECT_EQ(std::vector<std::string>{std::to_string(have) + "-" + std::to_string(artifact.size() - 1)},
                  server.Ranges());
        // written counts this download's bytes only: 204814 when appended to the partial file,
        // 307217 when the file starts again.
        EXPECT_EQ(c.status == 206 ? artifact.size() - have : artifact.size(), result.written);
        // The callback's figure is the file's size, including what was there before, so it ends at
        // 307217 even after a 206.
        EXPECT_EQ(artifact.size(), lastSize);
        // What the fleet client checks before it installs: the size and the SHA-256.
        EXPECT_EQ(artifact.size(), VxHost::HttpFileSize(path));
        EXPECT_EQ(Sha256Of(expected), Sha256Of(path));
        // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 300 KB.
        EXPECT_TRUE(ReadFile(path) == artifact);
    }
}

} // namespace
