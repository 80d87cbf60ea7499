// Who may change the node: commands from the node's own page or from clients that are no page,
// with the operator token when the node has one, and wrong tokens slowed down per address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <kApi/kApi.h>

#include <VxRouter/ResourceRouter.h>

#include "internal/Operators.h"

namespace
{

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Stands for a resource that only reads, which must stay reachable whatever the operator token
// says.
class Reading : public VxApi::DocumentResourceBase
{
public:
    void Document(const VxApi::RequestInfo&, VxApi::ResponseInfo&, VxApi::VxDataTree& reply) override
    {
        reply.AddMember("ok").SetBool(true);
    }
};

// Counts the calls that got through, and the uploads it was asked to take.
class Change : public VxApi::CommandResourceBase
{
public:
    // Requests are served on the router's threads while the test reads the counters on its own,
    // hence the atomics.
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo&, const VxApi::VxDataTree&) override
    {
        ++calls;
        return VxApi::VxDataTree();
    }
    // Counted apart from the calls, so that a test can tell a refusal before the upload is handed
    // over from one that comes after it.
    void AcceptUpload(const VxApi::RequestInfo&) override { ++uploads; }

    std::atomic<int> calls{0};
    std::atomic<int> uploads{0};
};

// The router is configured with the hash alone, while the tests send the token itself. EXPECT is
// used because ASSERT cannot return from a function that yields a value.
std::string HashOf(const std::string& token)
{
    kChar hash[kTOKEN_HASH_CAPACITY];
    EXPECT_EQ(kToken_Hash(token.c_str(), hash, sizeof(hash)), kOK);
    return hash;
}

const std::string TOKEN = "c2VjcmV0LW9wZXJhdG9yLXRva2VuLWZvci10ZXN0cw";

class OperatorsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        router.Register("/node/status", reading);
        router.Register("/node/commands/change", change);
    }
    void TearDown() override { router.Stop(); }

    // Called by each test, since the tests differ in token and allowed failures. An empty hash
    // means that no token is asked for. The 60 s delay is far longer than a test takes, so a wait
    // once begun does not run out midway. The node's own origin is known only after the port has
    // been chosen.
    void Start(const std::string& tokenHash, size_t failuresAllowed = 5)
    {
        VxApi::RouterOptions options;
        options.bindAddress = "127.0.0.1";
        options.port = 0;
        options.operatorTokenHash = tokenHash;
        options.operatorFailuresAllowed = failuresAllowed;
        options.operatorDelayS = 60;
        port = router.Start(options);
        self = "http://127.0.0.1:" + std::to_string(port);
    }

    httplib::Result Post(const std::string& path, const httplib::Headers& headers)
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(20));
        return client.Post(path.c_str(), headers, "{}", "application/json");
    }

    Reading reading;
    Change change;
    VxApi::ResourceRouter router;
    int port = 0;
    std::string self;
};

// An empty reason marks a request that should get through; its body is then not examined.
struct Case
{
    const char* what;
    httplib::Headers headers;
    int status;
    const char* reason;
};

// The caller supplies the sending, so the same checks serve both the command path and the session
// path.
void ExpectAnswers(const std::vector<Case>& cases, const std::function<httplib::Result(const Case&)>& send)
{
    for (const Case& c : cases)
    {
        auto reply = send(c);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what << ": " << reply->body;
        if (*c.reason != '\0')
        {
            json body = json::parse(reply->body);
            EXPECT_EQ(body["reason"], c.reason) << c.what;
            EXPECT_FALSE(body["message"].get<std::string>().empty()) << c.what;
            // The sum comes to kERROR_COMMAND for a 403 and stays kERROR_TOKEN for the other
            // refusals, here the 401s.
            EXPECT_EQ(body["status"], kERROR_TOKEN + (c.status == 403 ? kERROR_COMMAND - kERROR_TOKEN : 0)) << c.what;
        }
    }
}

TEST_F(OperatorsTest, WithoutATokenOnlyPagesOfOtherOriginsAreRefused)
{
    Start("");
    // Browsers add Origin and Sec-Fetch-Site by themselves, so a request with neither is taken as
    // coming from no page. Either header alone is enough for a refusal. An origin includes the
    // port, so the same host with port 1 is foreign, and same-site is not close enough.
    const std::vector<Case> cases = {
        {"no page (curl, vxctl)", {}, 200, ""},
        {"the node's own page", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200, ""},
        {"own origin, no fetch metadata", {{"Origin", self}}, 200, ""},
        {"a foreign page", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403, "foreignOrigin"},
        {"foreign origin without metadata", {{"Origin", "http://evil.example"}}, 403, "foreignOrigin"},
        {"another port of this host", {{"Origin", "http://127.0.0.1:1"}}, 403, "foreignOrigin"},
        {"an opaque origin", {{"Origin", "null"}}, 403, "foreignOrigin"},
        {"a sibling site, metadata only", {{"Sec-Fetch-Site", "same-site"}}, 403, "foreignOrigin"},
    };
    ExpectAnswers(cases, [&](const Case& c) { return Post("/node/commands/change", c.headers); });
    // Matches the three rows that expect 200: no refused request may have reached the command.
    EXPECT_EQ(change.calls, 3);
}

TEST_F(OperatorsTest, WithATokenCommandsNeedItInTheHeaderOrTheCookieAndReadingStaysOpen)
{
    Start(HashOf(TOKEN));
    // Another scheme counts as no token at all, not as a wrong one. The foreign page is refused
    // with 403 even though its token is right, so the token does not make up for the origin. The
    // rows share one address, but their two wrong tokens stay below the five allowed failures, so
    // no row meets a 429.
    const std::vector<Case> cases = {
        {"no token", {}, 401, "tokenRequired"},
        {"a wrong token", {{"Authorization", "Bearer " + TOKEN + "x"}}, 401, "tokenWrong"},
        {"another scheme", {{"Authorization", "Basic " + TOKEN}}, 401, "tokenRequired"},
        {"the token", {{"Authorization", "Bearer " + TOKEN}}, 200, ""},
        {"the token, scheme in lower case", {{"Authorization", "bearer " + TOKEN}}, 200, ""},
        {"the cookie from the page", {{"Cookie", "a=b; vx_operator=" + TOKEN}, {"Origin", self}}, 200, ""},
        {"a wrong cookie", {{"Cookie", "vx_operator=" + TOKEN + "x"}}, 401, "tokenWrong"},
        {"the token from a foreign page",
         {{"Authorization", "Bearer " + TOKEN}, {"Origin", "http://evil.example"}},
         403,
         "foreignOrigin"},
    };
    ExpectAnswers(cases, [&](const Case& c) { return Post("/node/commands/change", c.headers); });
    EXPECT_EQ(change.calls, 3);

    httplib::Client client("127.0.0.1", port);
    auto document = client.Get("/node/status");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->status, 200);
    auto unauthorized = Post("/node/commands/change", {});
    ASSERT_TRUE(unauthorized);
    // rfind with position 0 is a test for a prefix.
    EXPECT_EQ(unauthorized->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0u);
}

TEST_F(OperatorsTest, TheRefusalComesBeforeTheUploadIsReadOrTakenByTheCommand)
{
    Start(HashOf(TOKEN));
    // Headers only: 100 MB announced, nothing of it sent. The answer must come anyway.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits each recv, so a server that waits for the body makes the test fail after 20 s instead
    // of hanging.
    timeval timeout{20, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string request = "POST /node/commands/change HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                "boundary=b\r\nContent-Length: 100000000\r\n\r\n";
    // Without MSG_NOSIGNAL, a connection already closed by the server would raise SIGPIPE and end
    // the test process.
    ASSERT_EQ(send(sock, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    // Reads until the server closes the connection (0) or an error or the timeout occurs (-1). The
    // answer may come in several pieces.
    for (ssize_t n; (n = recv(sock, buffer, sizeof(buffer), 0)) > 0;)
    {
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(sock);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"reason\":\"tokenRequired\""), std::string::npos) << answer;
    // Zero uploads shows that the command was not even asked to take the upload, not merely that
    // it did not run.
    EXPECT_EQ(change.uploads, 0);
    EXPECT_EQ(change.calls, 0);
}

TEST_F(OperatorsTest, ThePageExchangesTheTokenOnceForAnHttpOnlyStrictCookie)
{
    Start(HashOf(TOKEN));
    const httplib::Headers page = {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}};
    httplib::Headers exchange = page;
    exchange.emplace("Authorization", "Bearer " + TOKEN);
    // The page sends the token in the header this one time and gets it back as a cookie. HttpOnly
    // keeps the page's scripts from reading it, and SameSite=Strict keeps it off requests started
    // by other sites.
    auto session = Post("/session", exchange);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 204);
    const std::string cookie = session->get_header_value("Set-Cookie");
    // The semicolon in the prefix makes sure that the token is the whole value and not just its
    // beginning.
    EXPECT_EQ(cookie.rfind("vx_operator=" + TOKEN + ";", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;

    httplib::Headers withCookie = page;
    // A browser sends back just the name and value, so the attributes after the first semicolon
    // are cut off.
    withCookie.emplace("Cookie", cookie.substr(0, cookie.find(';')));
    auto changed = Post("/node/commands/change", withCookie);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    // The exchange itself is not counted as a call of the command.
    EXPECT_EQ(change.calls, 1);

    const std::vector<Case> refused = {
        {"a wrong token", {{"Authorization", "Bearer wrong"}, {"Origin", self}}, 401, "tokenWrong"},
        // The cookie is not a way to get a cookie.
        {"only a cookie", {{"Cookie", "vx_operator=" + TOKEN}, {"Origin", self}}, 401, "tokenRequired"},
        {"a foreign page", {{"Authorization", "Bearer " + TOKEN}, {"Origin", "http://evil.example"}}, 403, "foreignOrigin"},
    };
    ExpectAnswers(refused,
                  [&](const Case& c)
                  {
                      auto reply = Post("/session", c.headers);
                      if (reply)
                      {
                          // A missing header reads as an empty string, so this demands that a
                          // refusal sets no cookie.
                          EXPECT_EQ(reply->get_header_value("Set-Cookie"), "") << c.what;
                      }
                      return reply;
                  });
    httplib::Client client("127.0.0.1", port);
    // The path exists but takes no GET, hence 405 and not 404.
    auto get = client.Get("/session");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
}

TEST_F(OperatorsTest, WrongTokensFromOneAddressAreAnswered429WithRetryAfterEvenForTheRightOne)
{
    Start(HashOf(TOKEN), 2);
    const httplib::Headers wrong = {{"Authorization", "Bearer nope"}};
    // With two failures allowed, the third wrong token still gets its 401 but starts the wait. The
    // request after the loop is the first to meet it.
    for (int i = 0; i < 3; ++i)
    {
        auto reply = Post("/node/commands/change", wrong);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401) << i;
    }
    auto right = Post("/node/commands/change", {{"Authorization", "Bearer " + TOKEN}});
    ASSERT_TRUE(right);
    // The right token is turned away as well, so the answer during a wait tells nothing about
    // whether a token is correct.
    EXPECT_EQ(right->status, 429);
    EXPECT_EQ(json::parse(right->body)["reason"], "tooManyFailures");
    const int retryAfter = std::stoi(right->get_header_value("Retry-After"));
    // A little of the 60 s has passed by now, so the rest is checked as a range. It must not be 0,
    // which would invite an immediate retry.
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 60);
    EXPECT_EQ(change.calls, 0);
    // Reading is never slowed down.
    httplib::Client client("127.0.0.1", port);
    auto document = client.Get("/node/status");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->status, 200);
}

// The slow-down itself, on a clock the test moves.
TEST(Operators, WaitsDoubleAfterTheFreeFailuresEndWithTheRightTokenAndStayPerAddress)
{
    // Used without a router: Admit is given the time, so the waits can be stepped through without
    // sleeping.
    VxApi::Internal::Operators operators;
    VxApi::RouterOptions options;
    options.operatorTokenHash = HashOf(TOKEN);
    // Small limits keep the sequence short: two free failures, then waits of 1, 2 and 4 s, with 4
    // s as the ceiling.
    options.operatorFailuresAllowed = 2;
    options.operatorDelayS = 1;
    options.maxOperatorDelayS = 4;
    options.maxOperatorAddresses = 3;
    operators.Configure(options);

    auto request = [](const std::string& address, const std::string& token)
    {
        VxApi::RequestInfo info;
        info.remoteAddress = address;
        // The header's name is stored in lower case, and failures are counted under remoteAddress.
        info.headers["authorization"] = "Bearer " + token;
        return info;
    };
    Clock::time_point now = Clock::now();
    auto statusOf = [&](const VxApi::RequestInfo& info)
    {
        // Admit returns no reply when the request may go on, which is written as 200 here.
        std::unique_ptr<VxApi::Internal::Reply> reply = operators.Admit(info, now);
        return reply ? reply->httpStatus : 200;
    };
    // This is a real attempt through Admit and not a mere query. It gives 0 when the request is
    // admitted or the reply has no Retry-After.
    auto retryAfter = [&](const VxApi::RequestInfo& info)
    {
        std::unique_ptr<VxApi::Internal::Reply> reply = operators.Admit(info, now);
        // Without a reply the loop runs over an empty list of the same type, so nothing is
        // dereferenced.
        for (const auto& header : reply ? reply->headers : decltype(reply->headers)())
        {
            if (header.first == "Retry-After")
            {
                return std::stoi(header.second);
            }
        }
        return 0;
    };
    const auto a = request("10.0.0.1", "wrong");
    const auto aRight = request("10.0.0.1", TOKEN);
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(statusOf(a), 401);
    // The third wrong token is answered, then the address waits 1 s, then 2 s, then at most 4 s.
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(retryAfter(aRight), 1);
    // Asked while the first address is waiting: another address is not affected.
    EXPECT_EQ(statusOf(request("10.0.0.2", TOKEN)), 200);
    now += std::chrono::seconds(1);
    // Once the wait is over the token is judged again, so the answer is 401 and not 429. Being
    // wrong again, it doubles the wait to 2 s.
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(retryAfter(aRight), 2);
    now += std::chrono::seconds(2);
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(retryAfter(a), 4);
    now += std::chrono::seconds(4);
    EXPECT_EQ(statusOf(a), 401);
    // Doubling would give 8 s here, but maxOperatorDelayS holds it at 4.
    EXPECT_EQ(retryAfter(a), 4);
    now += std::chrono::seconds(4);
    // The right token ends the address's failures: its next wrong tokens are free again.
    EXPECT_EQ(statusOf(aRight), 200);
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(statusOf(a), 401);
    // Two wrong tokens were sent just before at the same instant. Being admitted shows that they
    // were free and started no wait.
    EXPECT_EQ(statusOf(aRight), 200);

    // The table of addresses stays bounded; the least recent ones are forgotten.
    for (int i = 0; i < 10; ++i)
    {
        // Moving the clock gives each address its own time, so which ones are least recent is well
        // defined. Ten addresses go in and three are kept.
        now += std::chrono::milliseconds(1);
        EXPECT_EQ(statusOf(request("10.1.0." + std::to_string(i), "wrong")), 401);
    }
    EXPECT_EQ(operators.RememberedAddresses(), 3u);
}

TEST(Operators, HeadersAreReadTheWayClientsSendThem)
{
    using VxApi::Internal::BearerToken;
    using VxApi::Internal::CookieValue;
    EXPECT_EQ(BearerToken("Bearer abc"), "abc");
    // The scheme is matched without regard to case, and the spaces around the token are dropped.
    EXPECT_EQ(BearerToken("  BEARER   abc  "), "abc");
    EXPECT_EQ(BearerToken("Basic abc"), "");
    EXPECT_EQ(BearerToken("Bearer"), "");
    EXPECT_EQ(CookieValue("a=1; vx_operator=t0k; b=2", "vx_operator"), "t0k");
    // The cookie's name must match as a whole; a longer name that merely ends with it does not
    // count.
    EXPECT_EQ(CookieValue("xvx_operator=no", "vx_operator"), "");
    EXPECT_EQ(CookieValue("", "vx_operator"), "");
}

} // namespace
