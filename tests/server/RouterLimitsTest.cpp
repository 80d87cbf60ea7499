// The router's limits, each tried from outside by a hostile client on the loopback interface:
// what it answers, that it closes the connection where it must, and that a normal request is
// still served meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

#include <Vx/Exception.h>
#include <VxRouter/ResourceRouter.h>

namespace
{

class SmallDocument : public VxApi::DocumentResourceBase
{
public:
    void Document(const VxApi::RequestInfo&, VxApi::ResponseInfo&, VxApi::VxDataTree& reply) override
    {
        reply.AddMember("ok").SetBool(true);
    }
};

// Takes one upload at a time, as the upgrade command does; counts what reached Invoke.
class OneUploadCommand : public VxApi::CommandResourceBase
{
public:
    void AcceptUpload(const VxApi::RequestInfo&) override
    {
        ++accepted;
        if (receiving.exchange(true))
        {
            throw Vx::Exception(kERROR_STATE);
        }
    }
    void UploadEnded(const VxApi::RequestInfo&) override { receiving = false; }
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo&, const VxApi::VxDataTree&) override
    {
        ++calls;
        return VxApi::VxDataTree();
    }

    std::atomic<bool> receiving{false};
    std::atomic<int> accepted{0};
    std::atomic<int> calls{0};
};

// A client socket with bounded waits in both directions.
class Client
{
public:
    explicit Client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client() { close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False once the server closed or stopped taking bytes for 5 s.
    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
            {
                stalled = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                return false;
            }
            sent += static_cast<size_t>(n);
            total += static_cast<size_t>(n);
        }
        return true;
    }

    // What the server sent until it closed (closed true) or 5 s passed without a byte.
    std::string Receive()
    {
        std::string answer;
        char buffer[4096];
        for (;;)
        {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
            {
                closed = true;
                break;
            }
            if (n < 0)
            {
                break;
            }
            answer.append(buffer, static_cast<size_t>(n));
        }
        return answer;
    }

    int fd;
    bool connected = false;
    bool closed = false;
    bool stalled = false;
    size_t total = 0;
};

int StatusOf(const std::string& answer)
{
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12)
    {
        return 0;
    }
    return std::atoi(answer.c_str() + 9);
}

std::string Get(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: node\r\n\r\n";
}

class RouterLimits : public ::testing::Test
{
protected:
    void SetUp() override
    {
        router.Register("/doc", document);
        router.Register("/upload", upload);
    }
    void TearDown() override { router.Stop(); }

    void Start(VxApi::RouterOptions options = VxApi::RouterOptions())
    {
        options.bindAddress = "127.0.0.1";
        options.port = 0;
        options.maxBodyBytes = 1u << 20;
        options.maxChunkedBodyBytes = 64u * 1024u;
        port = router.Start(options);
    }

    // A normal request on a connection of its own: its status.
    int Normal()
    {
        Client client(port);
        if (!client.connected || !client.Send("GET /doc HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"))
        {
            return 0;
        }
        return StatusOf(client.Receive());
    }

    SmallDocument document;
    OneUploadCommand upload;
    VxApi::ResourceRouter router;
    int port = 0;
};

struct Attack
{
    const char* name;
    // Sent first.
    std::string head;
    // Sent again and again after it (empty: nothing more), at most 256 MiB in all.
    std::string filler;
    int status;
};

TEST_F(RouterLimits, HostileRequestsAreRefusedEarlyClosedAndOthersStillServed)
{
    Start();
    const std::string tib = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: 1099511627776\r\n\r\n";
    std::string manyHeaders = "GET /doc HTTP/1.1\r\nHost: n\r\n";
    for (int i = 0; i < 10000; ++i)
    {
        manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    }
    manyHeaders += "\r\n";
    const Attack attacks[] = {
        {"endless request line", "GET /", std::string(64 * 1024, 'a'), 414},
        {"huge header", "GET /doc HTTP/1.1\r\nHost: n\r\nX-Big: ", std::string(64 * 1024, 'h'), 431},
        {"10,000 headers", manyHeaders, "", 431},
        // Complete, but over the limit of the request line and headers.
        {"20 KiB request line", Get("/doc?" + std::string(20 * 1024, 'q')), "", 414},
        {"20 KiB of headers", "GET /doc HTTP/1.1\r\nHost: n\r\nX-A: " + std::string(10 * 1024, 'a') +
                                  "\r\nX-B: " + std::string(10 * 1024, 'b') + "\r\n\r\n", "", 431},
        // The body hides a request: it must never be read as one.
        {"1 TiB Content-Length", tib + Get("/doc"), "", 413},
        {"endless chunked body",
         "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         "4000\r\n" + std::string(0x4000, ' ') + "\r\n", 413},
    };
    for (const Attack& attack : attacks)
    {
        Client client(port);
        ASSERT_TRUE(client.connected) << attack.name;
        std::atomic<bool> sending{true};
        std::thread sender(
            [&]
            {
                if (client.Send(attack.head))
                {
                    while (!attack.filler.empty() && client.total < (256u << 20) && client.Send(attack.filler))
                    {
                    }
                }
                sending = false;
            });
        // While the attack goes on, the server still serves others.
        EXPECT_EQ(Normal(), 200) << attack.name;
        std::string answer = client.Receive();
        sender.join();
        EXPECT_EQ(StatusOf(answer), attack.status) << attack.name << ": " << answer.substr(0, 120);
        EXPECT_TRUE(client.closed) << attack.name;
        // Refused before the rest was read: the sender met a closed connection, not a full one,
        // well before it sent everything.
        EXPECT_FALSE(client.stalled) << attack.name;
        EXPECT_LT(client.total, 64u << 20) << attack.name;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << attack.name << ": a second answer";
    }
    EXPECT_EQ(upload.calls, 0);
    EXPECT_EQ(Normal(), 200);
}

TEST_F(RouterLimits, SlowClientIsCutAtItsDeadlineWithoutHoldingAThread)
{
    VxApi::RouterOptions options;
    options.requestHeaderTimeoutMs = 500;
    options.requestBodyTimeoutMs = 500;
    options.threads = 1;
    Start(options);
    // More slow clients than threads: each costs a connection, not a worker.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 8; ++i)
    {
        slow.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(slow.back()->Send("GET /doc HTTP/1.1\r\nHo"));
    }
    Client slowBody(port);
    ASSERT_TRUE(slowBody.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 100\r\n\r\n{"));
    EXPECT_EQ(Normal(), 200);
    // One byte every 100 ms never completes the request before its deadline.
    bool cut = false;
    for (int i = 0; i < 100 && !cut; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cut = !slow.front()->Send("s");
    }
    EXPECT_TRUE(cut);
    for (auto& client : slow)
    {
        EXPECT_EQ(client->Receive(), "");
        EXPECT_TRUE(client->closed);
    }
    std::string answer = slowBody.Receive();
    EXPECT_EQ(StatusOf(answer), 408) << answer;
    EXPECT_TRUE(slowBody.closed);
    EXPECT_EQ(upload.calls, 0);
    EXPECT_EQ(Normal(), 200);
}

TEST_F(RouterLimits, SecondUploadIsRefusedFromItsHeadersWhileTheFirstIsReceived)
{
    Start();
    const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Connection: close\r\nContent-Length: 20\r\n\r\n";
    Client first(port);
    ASSERT_TRUE(first.Send(head + "{\"a\": "));
    // Waits (bounded) until the server has the first request's headers and took its upload.
    for (int i = 0; i < 100 && !upload.receiving; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(upload.receiving);
    Client second(port);
    ASSERT_TRUE(second.Send(head));
    std::string refused = second.Receive();
    EXPECT_EQ(StatusOf(refused), 409) << refused;
    EXPECT_NE(refused.find("\"status\":-1000"), std::string::npos) << refused;
    EXPECT_TRUE(second.closed);
    EXPECT_EQ(Normal(), 200);

    ASSERT_TRUE(first.Send("\"b\"}          "));
    std::string accepted = first.Receive();
    EXPECT_EQ(StatusOf(accepted), 200) << accepted;
    EXPECT_EQ(upload.calls, 1);
    EXPECT_FALSE(upload.receiving);
}

// A client that ends its side of the connection in the middle of a body (chunked or not) gets
// 400 and the connection closes, and the upload it held is free for the next one, long before the
// body's deadline (a minute here).
TEST_F(RouterLimits, BodyEndedByTheClientFreesTheUpload)
{
    VxApi::RouterOptions options;
    options.requestBodyTimeoutMs = 60000;
    Start(options);
    const std::string post =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=xxxxxxxx\r\n";
    const struct
    {
        const char* name;
        std::string request;
    } cases[] = {
        {"chunked, headers only", post + "Transfer-Encoding: chunked\r\n\r\n"},
        {"chunked, one chunk", post + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"a\": 1234567890\r\n"},
        {"chunked, in a chunk", post + "Transfer-Encoding: chunked\r\n\r\n100\r\n{\"a\": "},
        {"length", post + "Content-Length: 100\r\n\r\n{\"a\": "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int acceptedBefore = upload.accepted;
        Client client(port);
        // The end right behind the request: the server reads both at once.
        ASSERT_TRUE(client.Send(c.request));
        shutdown(client.fd, SHUT_WR);
        std::string answer = client.Receive();
        EXPECT_TRUE(client.closed);
        if (!answer.empty())
        {
            EXPECT_EQ(StatusOf(answer), 400) << answer;
        }
        EXPECT_EQ(upload.accepted, acceptedBefore + 1);
        for (int i = 0; i < 100 && upload.receiving; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(upload.receiving);
        EXPECT_EQ(upload.calls, 0);
    }
    EXPECT_EQ(Normal(), 200);
}

// The server answers the 200 in whatever order its two event threads take them: the answers are
// read as they come, from all connections at once, for as long as the server makes progress (a
// connection read in turn could wait behind all the others, longer than a loaded machine allows).
TEST_F(RouterLimits, TwoHundredConnectionsAtOnceAreAllServed)
{
    Start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 200; ++i)
    {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->connected) << i;
    }
    for (auto& client : clients)
    {
        ASSERT_TRUE(client->Send("GET /doc HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n"));
    }
    std::vector<std::string> answers(clients.size());
    std::vector<pollfd> open;
    for (auto& client : clients)
    {
        open.push_back({client->fd, POLLIN, 0});
    }
    // Ends when every connection is closed by the server, or when none moved for 30 s.
    while (!open.empty() && poll(open.data(), open.size(), 30000) > 0)
    {
        for (size_t i = open.size(); i-- > 0;)
        {
            if (open[i].revents == 0)
            {
                continue;
            }
            size_t index = 0;
            while (clients[index]->fd != open[i].fd)
            {
                ++index;
            }
            char buffer[4096];
            ssize_t n = recv(open[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0)
            {
                answers[index].append(buffer, static_cast<size_t>(n));
            }
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    EXPECT_TRUE(open.empty()) << open.size() << " connections neither answered nor closed";
    int served = 0;
    for (const std::string& answer : answers)
    {
        served += StatusOf(answer) == 200 ? 1 : 0;
    }
    EXPECT_EQ(served, 200);
}

TEST_F(RouterLimits, ConnectionsBeyondThePerAddressLimitAreClosedAtOnce)
{
    VxApi::RouterOptions options;
    options.maxConnectionsPerAddress = 4;
    Start(options);
    // Four connections take this address's share, each answered once so that the server has surely
    // taken it (two event threads accept in no fixed order), then held idle.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i)
    {
        held.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(held.back()->connected);
        ASSERT_TRUE(held.back()->Send(Get("/doc")));
        std::string answer;
        char buffer[4096];
        while (answer.find("{\"ok\":true}") == std::string::npos)
        {
            ssize_t n = recv(held.back()->fd, buffer, sizeof(buffer), 0);
            ASSERT_GT(n, 0) << answer;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    Client extra(port);
    extra.Send(Get("/doc"));
    EXPECT_EQ(extra.Receive(), "");
    EXPECT_TRUE(extra.closed);
    held.pop_back();
    // Served again once the server has let go of the closed connection (bounded wait).
    int status = 0;
    for (int i = 0; i < 50 && status != 200; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = Normal();
    }
    EXPECT_EQ(status, 200);
}

} // namespace
