// Who may change the node: commands addressed to the node (Host), from the node's own page or from
// clients that are no page, with the operator token when the node has one, and wrong tokens slowed
// down per address.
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

// The open side of the node in these tests: it is registered at /node/status, and the tests read
// it without a token, under a Host that is not the node's and while an address is being slowed
// down. They check its status only, so the body just has to be valid.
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
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo&, const VxApi::VxDataTree&) override
    {
        // The tests compare this count with the number of 200 answers they expect, so a command
        // that ran although its caller was told 401, 403 or 421 shows up here.
        ++calls;
        return VxApi::VxDataTree();
    }
    void AcceptUpload(const VxApi::RequestInfo&) override { ++uploads; }

    // Atomic because the router's threads count while the test's thread reads.
    std::atomic<int> calls{0};
    std::atomic<int> uploads{0};
};

// The router is configured with this hash, while clients send the token itself. The check is an
// EXPECT and not an ASSERT because googletest's fatal assertions return without a value and so fit
// only into void functions.
std::string HashOf(const std::string& token)
{
    kChar hash[kTOKEN_HASH_CAPACITY];
    EXPECT_EQ(kToken_Hash(token.c_str(), hash, sizeof(hash)), kOK);
    return hash;
}

// Sends request on a new connection and returns all that comes back until the server closes it
// (or 20 s pass without a byte).
std::string RawExchange(int port, const std::string& request)
{
    // A plain socket, because an HTTP client would add a Host header by itself and would send the
    // body it announced, and the callers need requests without either.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The timeout holds for each recv, not for the whole exchange: a server that keeps sending
    // within every 20 s is read to its end.
    timeval timeout{20, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string answer;
    // A failed connect and an incomplete send both leave the answer empty, which the callers'
    // checks of the status line then report. MSG_NOSIGNAL turns a connection closed by the server
    // into an error of send; without it SIGPIPE would end the whole test program.
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    {
        char buffer[4096];
        // recv gives 0 when the server closes and -1 on a timeout or error. Both end the loop, and
        // what arrived before is kept.
        for (ssize_t n; (n = recv(sock, buffer, sizeof(buffer), 0)) > 0;)
        {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    close(sock);
    return answer;
}

// The tests make a near miss of it by appending "x", so a comparison that stopped at the right
// token's length would be noticed. It holds letters and digits only and needs no quoting in a
// header or a cookie.
const std::string TOKEN = "c2VjcmV0LW9wZXJhdG9yLXRva2VuLWZvci10ZXN0cw";

// Each test gets a new router, new counters and no remembered failures. The router is not started
// in SetUp because the tests choose the token hash, the free failures and the allowed hosts
// themselves, through Start.
class OperatorsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        router.Register("/node/status", reading);
        router.Register("/node/commands/change", change);
    }
    // Runs also when a test returned early from an ASSERT, so the router's threads are stopped
    // before the resources they call are destroyed.
    void TearDown() override { router.Stop(); }

    // An empty tokenHash makes a node without an operator token. The default of five free failures
    // is more than any table of wrong tokens below uses up, so 429 appears only where a test
    // lowers it.
    void Start(const std::string& tokenHash, size_t failuresAllowed = 5,
               const std::vector<std::string>& allowedHosts = {})
    {
        VxApi::RouterOptions options;
        options.bindAddress = "127.0.0.1";
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The real port is what Start returns.
        options.port = 0;
        options.allowedHosts = allowedHosts;
        options.operatorTokenHash = tokenHash;
        options.operatorFailuresAllowed = failuresAllowed;
        // Long enough that a wait does not run out between two requests of a test, and the upper
        // bound for the Retry-After that is checked below.
        options.operatorDelayS = 60;
        port = router.Start(options);
        // The origin a browser would send for the node's own page. It contains the port, so it is
        // known only after the router has started.
        self = "http://127.0.0.1:" + std::to_string(port);
    }

    // Every call makes a new client and so a new connection; nothing carries over from one case to
    // the next but what the node itself remembers. The result is false when no answer came, so
    // callers must check it before they use it.
    httplib::Result Post(const std::string& path, const httplib::Headers& headers)
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(20));
        return client.Post(path.c_str(), headers, "{}", "application/json");
    }

    // Members are destroyed in reverse order: the router, declared after the two resources it was
    // given, goes before them.
    Reading reading;
    Change change;
    VxApi::ResourceRouter router;
    int port = 0;
    std::string self;
};

// One request and its expected answer. An empty reason means that only the status is checked;
// otherwise the body must be the JSON error document with that reason.
struct Case
{
    const char* what;
    httplib::Headers headers;
    int status;
    const char* reason;
};

// The caller passes the sending in, so the same checks serve for commands and for /session. The
// ASSERT ends only this function: the calling test goes on, and its count of calls will then
// usually fail as well.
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
            // Refusals because of where a request comes from or whom it addresses (403, 421) carry
            // kERROR_COMMAND; the token refusals carry kERROR_TOKEN. A client can thus tell from
            // the status whether asking for a token would help.
            EXPECT_EQ(body["status"], c.status == 403 || c.status == 421 ? kERROR_COMMAND : kERROR_TOKEN) << c.what;
        }
    }
}

TEST_F(OperatorsTest, WithoutATokenOnlyPagesOfOtherOriginsAreRefused)
{
    Start("");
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
    // The three rows that expect 200; the five refused ones did not reach the command.
    EXPECT_EQ(change.calls, 3);
}

TEST_F(OperatorsTest, WithATokenCommandsNeedItInTheHeaderOrTheCookieAndReadingStaysOpen)
{
    Start(HashOf(TOKEN));
    // A missing token and a wrong one have different reasons. "Basic" followed by the right token
    // counts as no token, because another scheme's value is not looked at. The last row shows that
    // the right token does not make up for a foreign origin.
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
    // rfind with position 0 looks at the beginning only, so this means "starts with Bearer". The
    // 401 has to name the scheme the client should use.
    EXPECT_EQ(unauthorized->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0u);
}

// A page whose name the attacker rebinds to the node's address sends Host and Origin of that name,
// which agree with each other: only the Host tells it from the node's own page.
class OperatorsHostTest : public OperatorsTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(OperatorsHostTest, CommandsAreTakenOnlyUnderTheNodesOwnNamesAndReadingStaysOpen)
{
    const bool withToken = GetParam();
    // The list mixes letter cases and holds an IPv6 address without brackets, while the requests
    // below write the same hosts in other forms: "Vision-7" is asked for as "vision-7", "fd00::7"
    // as "[fd00:0::7]".
    Start(withToken ? HashOf(TOKEN) : "", 5, {"node.plant.example", "Vision-7", "fd00::7"});
    const std::string p = ":" + std::to_string(port);
    struct HostCase
    {
        const char* what;
        // Null: no Host at all (HTTP/1.0).
        const char* host;
        bool admitted;
    };
    // The refused names contain an admitted one at their beginning or end, so comparing prefixes
    // or suffixes would let them through. The host must match as a whole.
    const std::vector<HostCase> cases = {
        {"the address it listens on, with its port", "127.0.0.1", true},
        {"localhost", "localhost", true},
        {"localhost, upper case, final dot", "LOCALHOST.", true},
        {"another loopback address", "127.0.0.2", true},
        {"IPv6 loopback", "[::1]", true},
        {"a listed name", "node.plant.example", true},
        {"a listed name in other case", "vision-7", true},
        {"a listed IPv6 address, bracketed", "[fd00:0::7]", true},
        {"a rebound name", "evil.example", false},
        {"a listed name as a suffix", "node.plant.example.evil.example", false},
        {"a name that begins with an address", "127.0.0.1.evil.example", false},
        {"a name under localhost's", "localhost.evil.example", false},
        {"user info before the address", "evil.example@127.0.0.1", false},
        {"an address the node does not have", "192.0.2.1", false},
        {"an unbracketed IPv6 address", "::1", false},
        {"a port that is no number", "127.0.0.1:http", false},
        {"empty", "", false},
        {"none", nullptr, false},
    };
    for (const HostCase& c : cases)
    {
        // Clients put a port that is not the scheme's default into Host, so it is appended to each
        // name. The empty host stays empty, as a bare port would be another case.
        const std::string host = c.host == nullptr ? "" : std::string(c.host) + (*c.host != '\0' ? p : "");
        const std::string authorization = withToken ? "Bearer " + TOKEN : "";
        // Counted anew for each row, so that one wrong row does not make the following ones fail
        // too.
        const int before = change.calls;
        int status = 0;
        json body;
        // HTTP/1.1 demands a Host header and the client library adds one, so a request without any
        // is written by hand as HTTP/1.0.
        if (c.host == nullptr)
        {
            const std::string answer = RawExchange(
                port, "POST /node/commands/change HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" +
                          (withToken ? "Authorization: " + authorization + "\r\n" : std::string()) + "\r\n{}");
            ASSERT_EQ(answer.rfind("HTTP/1.", 0), 0u) << c.what << ": " << answer;
            // In "HTTP/1.1 421 ..." the status begins at offset 9 and has three digits.
            status = std::stoi(answer.substr(9, 3));
            const size_t bodyStart = answer.find("\r\n\r\n");
            // Skips the four characters of the blank line. With exceptions turned off, a body that
            // is no JSON gives a discarded value, which the is_object check below reports together
            // with the row's name.
            body = json::parse(answer.substr(bodyStart + 4), nullptr, false);
        }
        else
        {
            // The page served under that host, posting to it.
            httplib::Headers headers = {{"Host", host}, {"Origin", "http://" + host}};
            if (withToken)
            {
                headers.emplace("Authorization", authorization);
            }
            auto reply = Post("/node/commands/change", headers);
            ASSERT_TRUE(reply) << c.what;
            status = reply->status;
            body = json::parse(reply->body, nullptr, false);
        }
        if (c.admitted)
        {
            EXPECT_EQ(status, 200) << c.what << ": " << body.dump();
            EXPECT_EQ(change.calls, before + 1) << c.what;
        }
        else
        {
            // With a token configured, the right one was sent, so the refusal can only be due to
            // the host: the token does not replace that check.
            EXPECT_EQ(status, 421) << c.what << ": " << body.dump();
            ASSERT_TRUE(body.is_object()) << c.what;
            EXPECT_EQ(body["reason"], "foreignHost") << c.what;
            EXPECT_EQ(body["status"], kERROR_COMMAND) << c.what;
            // The message must name the setting that admits another host, because the operator who
            // reached the node under a new name has to find it.
            EXPECT_NE(body["message"].get<std::string>().find("AllowedHost"), std::string::npos) << c.what;
            EXPECT_EQ(change.calls, before) << c.what;
        }
    }

    const httplib::Headers rebound = {{"Host", "evil.example" + p},
                                      {"Origin", "http://evil.example" + p},
                                      {"Authorization", "Bearer " + TOKEN},
                                      {"Accept-Language", "de"}};
    // No cookie for such a page either, and the refusal in the request's language.
    auto session = Post("/session", rebound);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 421);
    // The client gives an empty string for a header that is absent, so this checks that no cookie
    // was set.
    EXPECT_EQ(session->get_header_value("Set-Cookie"), "");
    EXPECT_EQ(json::parse(session->body)["message"],
              "Dieser Knoten nimmt Änderungen nur an, wenn sie an ihn gerichtet sind: über seine Adresse, als "
              "localhost oder über einen in seinen Einstellungen eingetragenen Namen (AllowedHost).");
    httplib::Client client("127.0.0.1", port);
    auto document = client.Get("/node/status", rebound);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->status, 200);
}

// Bool() runs the whole test once without and once with a token. The lambda gives the runs
// readable names, which may consist of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutAToken, OperatorsHostTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& withToken)
                         { return withToken.param ? "WithToken" : "WithoutToken"; });

TEST(Operators, AnAllowedHostThatIsNoHostKeepsTheRouterFromBinding)
{
    for (const char* entry : {"", "two words", "http://node.example", "node.example/path", "a..b"})
    {
        VxApi::ResourceRouter router;
        VxApi::RouterOptions options;
        // Each bad entry stands next to a good one: a single bad entry must be enough to refuse
        // the list, and not just be left out of it.
        options.allowedHosts = {"node.example", entry};
        try
        {
            router.Bind(options);
            ADD_FAILURE() << "bound with '" << entry << "'";
        }
        catch (const Vx::Exception& e)
        {
            EXPECT_EQ(e.Status(), kERROR_PARAMETER) << entry;
        }
        // A refused Bind leaves the router as it was before: not running and without a port.
        EXPECT_FALSE(router.IsRunning()) << entry;
        EXPECT_EQ(router.Port(), 0) << entry;
    }
}

TEST_F(OperatorsTest, TheRefusalComesBeforeTheUploadIsReadOrTakenByTheCommand)
{
    Start(HashOf(TOKEN));
    // Headers only: 100 MB announced, nothing of it sent. The answer must come anyway.
    const std::string answer =
        RawExchange(port, "POST /node/commands/change HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n");
    // A node that waited for the announced body would send nothing, RawExchange would give up
    // after its 20 s and return an empty string, and this check would fail.
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"reason\":\"tokenRequired\""), std::string::npos) << answer;
    // The command's AcceptUpload was not asked either, so the refusal came before the command had
    // any part in the request.
    EXPECT_EQ(change.uploads, 0);
    EXPECT_EQ(change.calls, 0);
}

TEST_F(OperatorsTest, ThePageExchangesTheTokenOnceForAnHttpOnlyStrictCookie)
{
    Start(HashOf(TOKEN));
    const httplib::Headers page = {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}};
    httplib::Headers exchange = page;
    exchange.emplace("Authorization", "Bearer " + TOKEN);
    auto session = Post("/session", exchange);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 204);
    const std::string cookie = session->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.rfind("vx_operator=" + TOKEN + ";", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;

    httplib::Headers withCookie = page;
    // A browser sends back only name=value and keeps the attributes to itself, so everything from
    // the first semicolon on is cut off.
    withCookie.emplace("Cookie", cookie.substr(0, cookie.find(';')));
    // Sent without Authorization: here the cookie alone must prove the operator.
    auto changed = Post("/node/commands/change", withCookie);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(change.calls, 1);

    const std::vector<Case> refused = {
        {"a wrong token", {{"Authorization", "Bearer wrong"}, {"Origin", self}}, 401, "tokenWrong"},
        // The cookie is not a way to get a cookie.
        {"only a cookie", {{"Cookie", "vx_operator=" + TOKEN}, {"Origin", self}}, 401, "tokenRequired"},
        {"a foreign page", {{"Authorization", "Bearer " + TOKEN}, {"Origin", "http://evil.example"}}, 403, "foreignOrigin"},
    };
    // The lambda adds a check to the shared ones: a refused exchange must not set a cookie. It
    // passes the reply on, also an empty one, which ExpectAnswers then reports.
    ExpectAnswers(refused,
                  [&](const Case& c)
                  {
                      auto reply = Post("/session", c.headers);
                      if (reply)
                      {
                          EXPECT_EQ(reply->get_header_value("Set-Cookie"), "") << c.what;
                      }
                      return reply;
                  });
    httplib::Client client("127.0.0.1", port);
    auto get = client.Get("/session");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
}

TEST_F(OperatorsTest, WrongTokensFromOneAddressAreAnswered429WithRetryAfterEvenForTheRightOne)
{
    Start(HashOf(TOKEN), 2);
    const httplib::Headers wrong = {{"Authorization", "Bearer nope"}};
    // Two wrong tokens are free. The third still gets its 401 but starts the wait, so only the
    // request after it sees 429.
    for (int i = 0; i < 3; ++i)
    {
        auto reply = Post("/node/commands/change", wrong);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401) << i;
    }
    auto right = Post("/node/commands/change", {{"Authorization", "Bearer " + TOKEN}});
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 429);
    EXPECT_EQ(json::parse(right->body)["reason"], "tooManyFailures");
    // A range and not exactly 60, since real time passes between the third failure and this
    // request.
    const int retryAfter = std::stoi(right->get_header_value("Retry-After"));
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 60);
    EXPECT_EQ(change.calls, 0);
    // Reading is never slowed down.
    httplib::Client client("127.0.0.1", port);
    auto document = client.Get("/node/status");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->status, 200);
}

// The slow-down itself: operators on a clock the test moves.
class SlowDown
{
public:
    // Uses Operators directly, without a router or a connection. Time is an argument of Admit, so
    // waits of seconds and longer are tested without sleeping.
    SlowDown(size_t failuresAllowed, int delayS, int maxDelayS, size_t maxAddresses)
    {
        VxApi::RouterOptions options;
        options.operatorTokenHash = HashOf(TOKEN);
        options.operatorFailuresAllowed = failuresAllowed;
        options.operatorDelayS = delayS;
        options.maxOperatorDelayS = maxDelayS;
        options.maxOperatorAddresses = maxAddresses;
        operators.Configure(options);
    }

    // Header names are in lower case, and Host names the local address, so the request is not
    // refused for its host and only the token decides.
    static VxApi::RequestInfo Command(const std::string& address, const std::string& token)
    {
        VxApi::RequestInfo info;
        info.remoteAddress = address;
        info.localAddress = "127.0.0.1";
        info.headers["host"] = "127.0.0.1:8080";
        info.headers["authorization"] = "Bearer " + token;
        return info;
    }
    // 200 for a command let through, else the refusal's status.
    int StatusOf(const VxApi::RequestInfo& info)
    {
        // A null reply means that the command is let through.
        std::unique_ptr<VxApi::Internal::Reply> reply = operators.Admit(info, now);
        return reply ? reply->httpStatus : 200;
    }
    // The refusal's Retry-After, 0 without one.
    int RetryAfter(const VxApi::RequestInfo& info)
    {
        // This is a real request to Admit and has its effects: a wrong token outside a wait would
        // count as another failure, and the right one would end the failures. Callers therefore
        // use it during a wait, or with an empty token.
        std::unique_ptr<VxApi::Internal::Reply> reply = operators.Admit(info, now);
        for (const auto& header : reply ? reply->headers : decltype(reply->headers)())
        {
            if (header.first == "Retry-After")
            {
                return std::stoi(header.second);
            }
        }
        return 0;
    }

    VxApi::Internal::Operators operators;
    Clock::time_point now = Clock::now();
};

TEST(Operators, WaitsDoubleAfterTheFreeFailuresEndWithTheRightTokenAndStayPerAddress)
{
    // Two free failures, a first wait of 1 s, at most 4 s, and room for three addresses.
    SlowDown slowDown(2, 1, 4, 3);
    Clock::time_point& now = slowDown.now;
    auto request = &SlowDown::Command;
    auto statusOf = [&](const VxApi::RequestInfo& info) { return slowDown.StatusOf(info); };
    auto retryAfter = [&](const VxApi::RequestInfo& info) { return slowDown.RetryAfter(info); };
    auto& operators = slowDown.operators;
    const auto a = request("10.0.0.1", "wrong");
    const auto aRight = request("10.0.0.1", TOKEN);
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(statusOf(a), 401);
    // The third wrong token is answered, then the address waits 1 s, then 2 s, then at most 4 s.
    EXPECT_EQ(statusOf(a), 401);
    // The right token is refused during the wait as well. If it were let through, someone trying
    // tokens would learn the right one in spite of the wait.
    EXPECT_EQ(retryAfter(aRight), 1);
    EXPECT_EQ(statusOf(request("10.0.0.2", TOKEN)), 200);
    // Moving the clock by exactly the wait is enough: a request at the moment the wait ends is
    // looked at again.
    now += std::chrono::seconds(1);
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(retryAfter(aRight), 2);
    now += std::chrono::seconds(2);
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(retryAfter(a), 4);
    now += std::chrono::seconds(4);
    // The sixth wrong token in a row. Doubling 4 s would give 8 s; the maximum keeps it at 4 s.
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(retryAfter(a), 4);
    now += std::chrono::seconds(4);
    // The right token ends the address's failures: its next wrong tokens are free again.
    EXPECT_EQ(statusOf(aRight), 200);
    // Had the old count survived the right token, the first of these would have started a wait and
    // the second would get 429 instead of 401.
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(statusOf(a), 401);
    EXPECT_EQ(statusOf(aRight), 200);

    // The table of addresses stays bounded; the least recent ones are forgotten.
    for (int i = 0; i < 10; ++i)
    {
        // A step of a millisecond gives each address its own time, so it is clear which ones are
        // the least recent.
        now += std::chrono::milliseconds(1);
        EXPECT_EQ(statusOf(request("10.1.0." + std::to_string(i), "wrong")), 401);
    }
    EXPECT_EQ(operators.RememberedAddresses(), 3u);
}

// An operator who mistyped is not slowed down for ever: an address that sends no wrong token for
// longer than FORGET_AFTER starts again with its free failures and the first wait.
TEST(Operators, WrongTokensOfAnAddressAreForgottenAfterTheirTime)
{
    using VxApi::Internal::Operators;
    SlowDown slowDown(2, 1, 60, 16);
    const auto wrong = SlowDown::Command("10.0.0.1", "wrong");
    // Without a token: it shows the wait and neither counts as a failure nor ends the failures.
    const auto probe = SlowDown::Command("10.0.0.1", "");
    // Four wrong tokens, each once the wait before it is over: none, none, 1 s, 2 s.
    for (int i = 0; i < 4; ++i)
    {
        // After the four failures the probe reads 0, 0, 1 and 2 s, and the clock moves by just
        // that much, so each wrong token is looked at and none falls into a wait.
        ASSERT_EQ(slowDown.StatusOf(wrong), 401) << i;
        slowDown.now += std::chrono::seconds(slowDown.RetryAfter(probe));
    }
    EXPECT_EQ(slowDown.StatusOf(probe), 401);
    // Within FORGET_AFTER of the last one the count stays: one more wrong token doubles the wait.
    slowDown.now += Operators::FORGET_AFTER - std::chrono::seconds(3);
    // The clock already moved 2 s after the last wrong token, so FORGET_AFTER - 3 s more makes
    // FORGET_AFTER - 1 s in all. The count still stands at four, and the fifth failure brings 4 s.
    ASSERT_EQ(slowDown.StatusOf(wrong), 401);
    EXPECT_EQ(slowDown.RetryAfter(probe), 4);

    // Longer than FORGET_AFTER without one: the address has its two free failures again, and its
    // first wait is the shortest.
    slowDown.now += Operators::FORGET_AFTER + std::chrono::seconds(1);
    const std::vector<int> waits = {0, 0, 1};
    for (size_t i = 0; i < waits.size(); ++i)
    {
        EXPECT_EQ(slowDown.StatusOf(wrong), 401) << i;
        EXPECT_EQ(slowDown.RetryAfter(probe), waits[i]) << i;
    }
}

// Where the tests' servers cannot listen (on all addresses, on IPv6): the Host that names the
// address the request reached is the node's, whatever form the address takes.
TEST(Operators, AHostNamingTheAddressTheRequestReachedIsTheNodes)
{
    // Hosts are compared as addresses, not as text: "2001:DB8:0::10" is "2001:db8::10", and an
    // IPv4 address equals its ::ffff: form. Brackets belong to IPv6 only, a colon needs a port
    // after it, and an empty local address matches no address.
    struct
    {
        const char* localAddress;
        const char* host;
        bool addressed;
    } cases[] = {
        {"192.0.2.10", "192.0.2.10:8080", true},
        {"192.0.2.10", "192.0.2.10", true},
        {"::ffff:192.0.2.10", "192.0.2.10:8080", true},
        {"2001:db8::10", "[2001:DB8:0::10]:8080", true},
        {"2001:db8::10", "[2001:db8::11]:8080", false},
        {"192.0.2.10", "192.0.2.11:8080", false},
        {"192.0.2.10", "[::ffff:192.0.2.10]", true},
        {"192.0.2.10", "[192.0.2.10]", false},
        {"", "192.0.2.10", false},
        {"192.0.2.10", "node.plant.example:8080", true},
        {"192.0.2.10", "node.plant.example:", false},
    };
    // Listed names are brought into the form used for comparing first; the entry in mixed case
    // then matches the lower-case Host below.
    const std::vector<std::string> listed = {VxApi::Internal::AllowedHostKey("Node.Plant.Example")};
    for (const auto& c : cases)
    {
        VxApi::RequestInfo request;
        request.localAddress = c.localAddress;
        request.headers["host"] = c.host;
        EXPECT_EQ(VxApi::Internal::AddressedToNode(request, listed), c.addressed) << c.localAddress << " " << c.host;
    }
}

TEST(Operators, HeadersAreReadTheWayClientsSendThem)
{
    using VxApi::Internal::BearerToken;
    using VxApi::Internal::CookieValue;
    EXPECT_EQ(BearerToken("Bearer abc"), "abc");
    // The scheme is read in any letter case, and spaces around the token do not belong to it.
    EXPECT_EQ(BearerToken("  BEARER   abc  "), "abc");
    EXPECT_EQ(BearerToken("Basic abc"), "");
    EXPECT_EQ(BearerToken("Bearer"), "");
    EXPECT_EQ(CookieValue("a=1; vx_operator=t0k; b=2", "vx_operator"), "t0k");
    // The cookie's whole name must match; a name that merely ends in vx_operator is another
    // cookie.
    EXPECT_EQ(CookieValue("xvx_operator=no", "vx_operator"), "");
    EXPECT_EQ(CookieValue("", "vx_operator"), "");
}

} // namespace
