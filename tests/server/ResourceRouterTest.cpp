// The resource router over real HTTP on the loopback interface: documents, commands, errors,
// event streams, malformed requests and many clients at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <kApi/kApi.h>

#include <Vx/Exception.h>
#include <VxHost/VxGetText.h>
#include <VxApi/Params/Params.h>
#include <VxRouter/ResourceRouter.h>

namespace
{

using nlohmann::json;

// The echo command and the tests both compute this over the same bytes, so a large binary argument
// can be compared without sending it back. The multiplication wraps at 64 bits, as unsigned
// arithmetic does.
k64u Fnv1a(const std::string& bytes)
{
    k64u hash = 14695981039346656037ull;
    for (char c : bytes)
    {
        // char may be signed. Without the cast a byte of 0x80 or more would be extended with ones
        // and change the upper bits of the hash too. The order, xor and then multiply, is what
        // makes it the "1a" variant.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
}

// One value is negative, so the tests also see that a schema lists -1 as an option and does not
// treat the options as plain indexes.
enum TestState : k32s
{
    TEST_FAILED = -1,
    TEST_COMPLETED = 0,
    TEST_RUNNING = 1,
};

// Its option texts in the calling thread's language, as the node's documents have them.
class TestStatusProps : public Vx::Params::Group
{
public:
    // VxTr is evaluated here, at construction. The group therefore has to be built while the
    // request's language is set, and one built earlier would keep the texts of another language.
    TestStatusProps() : Vx::Params::Group("")
    {
        Register("state", state, "", 100);
        Register("percentComplete", percentComplete, "", 100);
        // The order of these calls is the order of the options in the schema: "Upgrade is running"
        // is the third and stands at index 2 of enumText, where the tests look for it.
        state.AddOption(TEST_FAILED, VxTr("Upgrade failed"));
        state.AddOption(TEST_COMPLETED, VxTr("Upgrade completed"));
        state.AddOption(TEST_RUNNING, VxTr("Upgrade is running"));
        state.EnableReadOnly();
        state.readOnly = true;
        percentComplete.EnableReadOnly();
        percentComplete.readOnly = true;
    }

    Vx::Params::Enum<TestState> state;
    Vx::Params::Value<unsigned int> percentComplete;
};

// A document built from a parameter group, as the node's documents are.
class StatusResource : public VxApi::DocumentResourceBase
{
public:
    // Builds a new group for each request, so the option texts are in that request's language and
    // no group is shared between requests served at the same time.
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo&, VxApi::VxDataTree& reply) override
    {
        TestStatusProps props;
        props.state = TEST_RUNNING;
        props.percentComplete = percent.load();
        // Kept for the language test, which reads it once its request has been answered.
        lastLanguage = request.language;
        NodeToVxDataTree(props, request, reply, true);
    }

    // Sends the notification as the node's resources do. While a router has this resource
    // registered, it becomes an event on the open streams.
    void Raise(VxApi::EventType type) { notificationEvent.Notify(*this, type, "/test/status"); }

    std::atomic<unsigned int> percent{40};
    std::string lastLanguage;
};

// Records its arguments and answers with what it saw; throws what the test asks for.
class EchoCommand : public VxApi::CommandResourceBase
{
public:
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo&, const VxApi::VxDataTree& args) override
    {
        // Counted before fail is called, so a command that throws has still been reached. A count
        // of 0 thus means that the router refused the request by itself.
        ++calls;
        // An empty std::function is false: without a test's fail the command simply answers.
        if (fail)
        {
            fail();
        }
        VxApi::VxDataTree result;
        for (size_t i = 0; i < args.MemberCount(); ++i)
        {
            VxApi::VxDataTree member = args.MemberAt(i);
            VxApi::VxDataTree seen = result.AddMember(args.MemberNameAt(i));
            if (member.IsBinary())
            {
                Vx::Properties::ByteVector bytes = member.GetBinary();
                seen.AddMember("type").SetString("binary");
                // Built with an explicit length, because the bytes may contain zeros that would
                // end a C string early.
                std::string text(reinterpret_cast<const char*>(bytes.Data()), bytes.Count());
                seen.AddMember("count").SetUInt(bytes.Count());
                seen.AddMember("hash").SetUInt(Fnv1a(text));
                // Only short binaries are returned as text. Larger ones hold arbitrary bytes,
                // which need not be valid text in a JSON answer; their count and hash are enough
                // for the tests.
                if (bytes.Count() < 100)
                {
                    seen.AddMember("bytes").SetString(text);
                }
                // Shows how much memory the argument's array holds, from which a test sees whether
                // the array was grown while the upload arrived.
                seen.AddMember("capacity").SetUInt(kArrayList_Capacity(bytes.data.Get()));
            }
            else if (member.IsBool())
            {
                seen.AddMember("type").SetString("bool");
                seen.AddMember("value").SetBool(member.GetBool());
            }
            else if (member.IsString())
            {
                seen.AddMember("type").SetString("string");
                seen.AddMember("value").SetString(member.GetString());
            }
            else
            {
                // Whatever is neither binary nor boolean nor string, such as a number. Only the
                // type is reported.
                seen.AddMember("type").SetString("other");
            }
        }
        return result;
    }

    std::atomic<int> calls{0};
    std::function<void()> fail;
};

// Holds one document and one command at fixed paths. The tests start the router themselves because
// most of them set limits first, and some publish or register before the start.
class RouterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        router.Register("/test/status", status);
        router.Register("/test/commands/echo", echo);
    }

    void TearDown() override { router.Stop(); }

    // The options are a copy. Address and port are overwritten here, so a test sets only the
    // limits it is about and still gets the loopback address and a free port.
    int Start(VxApi::RouterOptions options = VxApi::RouterOptions())
    {
        options.bindAddress = "127.0.0.1";
        options.port = 0;
        port = router.Start(options);
        return port;
    }

    // A new client for each call means a new connection for each call. A test that wants to reuse
    // a connection keeps the client in a variable.
    httplib::Client Client() const
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(10));
        client.set_connection_timeout(std::chrono::seconds(5));
        return client;
    }

    // The router is declared after the resources, so it is destroyed before them.
    StatusResource status;
    EchoCommand echo;
    VxApi::ResourceRouter router;
    int port = 0;
};

// A connection to the router on the loopback address (-1 when it cannot be made); with
// receiveWindow, a receive buffer that small, set before the connection is made.
int ConnectLoopback(int port, int receiveWindow = 0)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
    {
        return -1;
    }
    if (receiveWindow > 0)
    {
        // The window a connection can offer is settled while it is being set up. A buffer made
        // smaller afterwards would come too late to keep the server from sending more.
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof(receiveWindow));
    }
    timeval timeout{5, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        // The failed socket is closed here; the caller gets -1 and has nothing to release.
        close(sock);
        return -1;
    }
    return sock;
}

// All the server sends until it closes the connection (or 5 s pass without a byte); closes sock.
std::string ReadUntilClosed(int sock)
{
    // Takes over the socket: the caller must not use or close it afterwards.
    std::string answer;
    char buffer[65536];
    for (;;)
    {
        ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
        // 0 means the server closed, a negative value a timeout or an error. The result does not
        // tell them apart, so callers judge by the bytes they got.
        if (n <= 0)
        {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(sock);
    return answer;
}

// Sends raw bytes on a fresh connection; closes its sending side when asked; returns all the
// server answered until it closed or 5 s passed.
std::string RawExchange(int port, const std::string& bytes, bool closeSending)
{
    int sock = ConnectLoopback(port);
    if (sock < 0)
    {
        // The text does not begin with "HTTP/1.1", so the callers' checks of the status line fail
        // and print it as the reason.
        return "connect failed";
    }
    size_t sent = 0;
    // send may take only part of a large request, so it is repeated from where it stopped.
    while (sent < bytes.size())
    {
        ssize_t n = send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // The server may refuse a request and close before it has read everything. That is no
        // error here: the answer it sent first is still read below.
        if (n <= 0)
        {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    if (closeSending)
    {
        // Closes only the sending direction. The server sees that nothing more will come and does
        // not have to wait for the rest of a cut request, while its answer can still be received.
        shutdown(sock, SHUT_WR);
    }
    return ReadUntilClosed(sock);
}

TEST_F(RouterTest, DocumentGetAnswersValuesAndSchema)
{
    Start();
    auto reply = Client().Get("/test/status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    json body = json::parse(reply->body);
    // Comparing parsed JSON ignores the order of members and the spacing. The value holds the bare
    // numbers; texts and the read-only flag are in the schema.
    EXPECT_EQ(body["value"], json::parse(R"({"state": 1, "percentComplete": 40})"));
    EXPECT_EQ(body["schema"]["type"], "object");
    EXPECT_EQ(body["schema"]["properties"]["state"]["enum"], json::parse("[-1, 0, 1]"));
    EXPECT_EQ(body["schema"]["properties"]["state"]["enumText"][2], "Upgrade is running");
    EXPECT_EQ(body["schema"]["properties"]["percentComplete"]["readOnly"], true);
}

TEST_F(RouterTest, MultipartFilePartBecomesBinaryTextStaysStringAndTrueFalseBecomeBooleans)
{
    Start();
    // Seven is odd, so i * 7 runs through all 256 byte values again and again. Zeros and line
    // breaks are among them, and handling the part as text would change its length or its hash.
    std::string package(100000, '\0');
    for (size_t i = 0; i < package.size(); ++i)
    {
        package[i] = static_cast<char>(i * 7);
    }
    // A file name makes a part a file, and so binary; the parts without one are text. Only the
    // exact words "true" and "false" become booleans, so "True" stays a string.
    httplib::MultipartFormDataItems items = {
        {"package", package, "fw.tar", "application/octet-stream"},
        {"skipValidation", "true", "", ""},
        {"dryRun", "false", "", ""},
        {"label", "True", "", ""},
    };
    auto reply = Client().Post("/test/commands/echo", items);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    json body = json::parse(reply->body);
    EXPECT_EQ(body["package"]["type"], "binary");
    EXPECT_EQ(body["package"]["count"], package.size());
    EXPECT_EQ(body["package"]["hash"], Fnv1a(package));
    // The part was written into one array sized from the body's length: never grown on the way.
    EXPECT_GE(body["package"]["capacity"].get<size_t>(), package.size());
    // The body is only a little longer than the file, by its boundaries and part headers. An array
    // that grew by doubling would have ended at 131072 bytes, well above this limit of 101024.
    EXPECT_LT(body["package"]["capacity"].get<size_t>(), package.size() + 1024);
    EXPECT_EQ(body["skipValidation"], json::parse(R"({"type": "bool", "value": true})"));
    EXPECT_EQ(body["dryRun"], json::parse(R"({"type": "bool", "value": false})"));
    EXPECT_EQ(body["label"], json::parse(R"({"type": "string", "value": "True"})"));
}

TEST_F(RouterTest, JsonArgumentsCarryBinaryAsBase64Object)
{
    Start();
    // Only the object with "$binary" is decoded. "name" holds text that would also be valid base64
    // and must arrive unchanged as a string.
    auto reply = Client().Post(
        "/test/commands/echo",
        R"({"package": {"$binary": "aGVsbG8gd29ybGQ="}, "skipValidation": false, "name": "aGk="})", "application/json");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    json body = json::parse(reply->body);
    EXPECT_EQ(body["package"]["bytes"], "hello world");
    EXPECT_EQ(body["skipValidation"]["value"], false);
    EXPECT_EQ(body["name"], json::parse(R"({"type": "string", "value": "aGk="})"));

    // A JSON command with an empty body is a command without arguments, not a malformed one.
    auto empty = Client().Post("/test/commands/echo", "", "application/json");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "{}");
}

// A request body together with the content type that decides how it is read; the same bytes can be
// fine under another type.
struct MalformedArguments
{
    const char* body;
    const char* contentType;
};

TEST_F(RouterTest, MalformedArgumentsAreParameterErrors)
{
    Start();
    // In turn: JSON that breaks off, JSON that is no object, bytes that are no base64, a type
    // commands do not take, a form without its closing boundary, and one with no boundary at all.
    const MalformedArguments cases[] = {
        {"{\"a\": ", "application/json"},
        {"[1, 2]", "application/json"},
        {"{\"package\": {\"$binary\": \"not base64!\"}}", "application/json"},
        {"a=b", "application/x-www-form-urlencoded"},
        {"--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", "multipart/form-data; boundary=xyz"},
        {"garbage without any boundary", "multipart/form-data; boundary=xyz"},
        // The parser takes no boundary shorter than two characters.
        {"--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--x--\r\n",
         "multipart/form-data; boundary=x"},
    };
    for (const MalformedArguments& c : cases)
    {
        auto reply = Client().Post("/test/commands/echo", c.body, c.contentType);
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(reply->status, 400) << c.body;
        json body = json::parse(reply->body);
        // The number and the name of the same status. Clients may go by either, so both are
        // checked.
        EXPECT_EQ(body["status"], -997) << c.body;
        EXPECT_EQ(body["name"], "kERROR_PARAMETER") << c.body;
        EXPECT_FALSE(body["message"].get<std::string>().empty()) << c.body;
    }
    // Arguments are read completely before the command is called, so none of these requests had an
    // effect.
    EXPECT_EQ(echo.calls, 0);

    // Media types are case-insensitive: a form is a form in any letter case.
    auto form = Client().Post("/test/commands/echo",
                              "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--xyz--\r\n",
                              "Multipart/Form-Data; boundary=xyz");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 200) << form->body;
    EXPECT_EQ(json::parse(form->body)["a"], json::parse(R"({"type": "string", "value": "value"})"));
}

// A status thrown by a command, the HTTP status it must become, and the name it must have in the
// error document.
struct ErrorCase
{
    kStatus status;
    int httpStatus;
    const char* name;
};

TEST_F(RouterTest, ExceptionsBecomeFittingHttpStatusesWithStatusNameAndMessage)
{
    Start();
    // Two statuses may share one HTTP status, so a client needs the body to tell them apart.
    // kERROR_NOT_FOUND from inside a command is 500 and not 404, which the router gives for a path
    // without a resource. A number nobody defined keeps its value but is named kERROR_UNKNOWN.
    const ErrorCase cases[] = {
        {kERROR_PARAMETER, 400, "kERROR_PARAMETER"},
        {kERROR_STREAM, 400, "kERROR_STREAM"},
        {kERROR_STATE, 409, "kERROR_STATE"},
        {kERROR_STORAGE, 507, "kERROR_STORAGE"},
        {kERROR_VALIDATION, 422, "kERROR_VALIDATION"},
        {kERROR_CHECKSUM, 422, "kERROR_CHECKSUM"},
        {kERROR_NOT_FOUND, 500, "kERROR_NOT_FOUND"},
        {kERROR, 500, "kERROR"},
        {-12345, 500, "kERROR_UNKNOWN"},
    };
    for (const ErrorCase& c : cases)
    {
        // c is captured by reference. That holds because the request is answered before the loop
        // goes on to the next case.
        echo.fail = [&] { VxThrow(c.status, "failure %d", c.status); };
        auto reply = Client().Post("/test/commands/echo", "{}", "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.httpStatus) << c.status;
        json body = json::parse(reply->body);
        EXPECT_EQ(body["status"], c.status);
        EXPECT_EQ(body["name"], c.name);
        EXPECT_EQ(body["message"], "failure " + std::to_string(c.status));
    }

    // Without a message the status text stands in; a foreign exception is a general error.
    echo.fail = [] { throw Vx::Exception(kERROR_STATE); };
    auto noMessage = Client().Post("/test/commands/echo", "{}", "application/json");
    ASSERT_TRUE(noMessage);
    EXPECT_EQ(noMessage->status, 409);
    EXPECT_EQ(json::parse(noMessage->body)["message"], "already started");
    echo.fail = [] { throw std::runtime_error("boom"); };
    auto foreign = Client().Post("/test/commands/echo", "{}", "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 500);
    EXPECT_EQ(json::parse(foreign->body)["status"], 0);
}

TEST_F(RouterTest, AcceptLanguagePicksTheCatalogueLanguagePerRequest)
{
    Start();
    // VxTr runs when the command is called, on the thread that serves the request, so the text is
    // looked up in that request's language and not in the test's.
    echo.fail = [] { VxThrow(kERROR_PARAMETER, VxTr("Arguments must be a JSON object.")); };
    // The weights decide, not the order: in "de;q=0.2, en" English has the default weight 1 and
    // wins. A language without a catalogue is passed over, so "fr, de;q=0.8" gives German. A tag
    // that looks like a path picks nothing, and the text stays English.
    struct
    {
        const char* acceptLanguage;
        const char* message;
    } cases[] = {
        {"de", "Argumente müssen ein JSON-Objekt sein."},
        {"de-CH, en;q=0.5", "Argumente müssen ein JSON-Objekt sein."},
        {"fr, de;q=0.8", "Argumente müssen ein JSON-Objekt sein."},
        {"en, de;q=0.9", "Arguments must be a JSON object."},
        {"de;q=0.2, en", "Arguments must be a JSON object."},
        {"xx/../../de", "Arguments must be a JSON object."},
    };
    for (const auto& c : cases)
    {
        auto reply =
            Client().Post("/test/commands/echo", {{"Accept-Language", c.acceptLanguage}}, "{}", "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(json::parse(reply->body)["message"], c.message) << c.acceptLanguage;
    }
    // The router's own messages are translated like those of commands.
    auto notFound = Client().Get("/nothing", {{"Accept-Language", "de"}});
    ASSERT_TRUE(notFound);
    EXPECT_EQ(json::parse(notFound->body)["message"], "Unter diesem Pfad gibt es keine Ressource.");
    // The language stays with the request: the worker's next request is in the process's language.
    EXPECT_EQ(Vx::VxGetText::ThreadLanguage(), "");
    auto document = Client().Get("/test/status", {{"Accept-Language", "de"}});
    ASSERT_TRUE(document);
    // The resource is told the chosen language as well, so it can use it for more than translated
    // texts.
    EXPECT_EQ(status.lastLanguage, "de");
}

TEST_F(RouterTest, UnknownPathIs404AndWrongMethodIs405)
{
    Start();
    httplib::Client client = Client();
    // The requests are stored as functions and sent in the loop, each right before its checks.
    // Paths match exactly: /test/status/ with a final slash is unknown. A known path with the
    // wrong method gives 405 and names the right method in Allow.
    struct
    {
        std::function<httplib::Result()> request;
        int httpStatus;
        const char* allow;
    } cases[] = {
        {[&] { return client.Get("/nothing"); }, 404, ""},
        {[&] { return client.Get("/test/status/"); }, 404, ""},
        {[&] { return client.Post("/nothing", "{}", "application/json"); }, 404, ""},
        {[&] { return client.Get("/test/commands/echo"); }, 405, "POST"},
        {[&] { return client.Post("/test/status", "{}", "application/json"); }, 405, "GET"},
        {[&] { return client.Put("/test/status", "{}", "application/json"); }, 405, "GET"},
        {[&] { return client.Delete("/test/commands/echo"); }, 405, "POST"},
        {[&] { return client.Post("/events", "{}", "application/json"); }, 404, ""},
    };
    for (auto& c : cases)
    {
        auto reply = c.request();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.httpStatus) << reply->body;
        // An absent header reads as an empty string, so the 404 rows also check that no Allow is
        // sent.
        EXPECT_EQ(reply->get_header_value("Allow"), c.allow);
        json body = json::parse(reply->body);
        // Errors made by the router itself have the same fields as those of commands, so a client
        // needs only one way to read them.
        EXPECT_TRUE(body.contains("status") && body.contains("name") && body.contains("message"));
    }
    EXPECT_EQ(echo.calls, 0);
}

TEST_F(RouterTest, BodyOverTheLimitIs413AndNeverReachesTheCommand)
{
    VxApi::RouterOptions options;
    // Bodies with a declared length and chunked ones have separate limits. Both are set, because
    // this test sends both kinds.
    options.maxBodyBytes = 4096;
    options.maxChunkedBodyBytes = 4096;
    Start(options);
    std::string large(8192, 'x');
    auto declared = Client().Post("/test/commands/echo", large, "application/json");
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->status, 413);
    EXPECT_EQ(json::parse(declared->body)["status"], -997);

    // Announced with Expect: the refusal comes before the client sends the body.
    std::string expect =
        RawExchange(port,
                    "POST /test/commands/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100000000\r\nExpect: 100-continue\r\n\r\n",
                    false);
    // The body was announced and not sent, so an answer of 413 can only rest on the
    // Content-Length. The sending side stays open, which rules out that the server was merely told
    // of the end of the request.
    EXPECT_EQ(expect.rfind("HTTP/1.1 413", 0), 0u) << expect;

    // A chunked body declares no length: it is counted as it arrives.
    std::string chunked = "POST /test/commands/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Chunk sizes are hexadecimal: 400 is 1024 bytes. Eight chunks make 8192, twice the limit, and
    // the limit is passed in the middle of the body.
    for (int i = 0; i < 8; ++i)
    {
        chunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
    }
    chunked += "0\r\n\r\n";
    std::string answer = RawExchange(port, chunked, true);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);

    // A file upload is read along another path than JSON, so the limit is tried there too.
    httplib::MultipartFormDataItems items = {{"package", large, "fw.tar", "application/octet-stream"}};
    auto multipart = Client().Post("/test/commands/echo", items);
    ASSERT_TRUE(multipart);
    EXPECT_EQ(multipart->status, 413);
    EXPECT_EQ(echo.calls, 0);

    // 1002 bytes, below the limit. Leading spaces are allowed in JSON, so this is an empty
    // argument object and the command runs.
    auto fits = Client().Post("/test/commands/echo", std::string(1000, ' ') + "{}", "application/json");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
}

// A body of exactly the limit is the largest one taken, whole; one byte more is refused. A declared
// length and a chunked body (counted as it arrives) each have their own limit.
TEST_F(RouterTest, BodyOfExactlyTheLimitIsTakenWholeAndOneByteMoreIsRefused)
{
    VxApi::RouterOptions options;
    // Two different limits, so that using one in place of the other shows: 8192 declared bytes
    // must pass although that is twice what a chunked body may have.
    options.maxBodyBytes = 8192;
    options.maxChunkedBodyBytes = 4096;
    Start(options);
    // A JSON body of size bytes whose one argument holds size - 8 characters.
    auto body = [](size_t size) { return "{\"n\":\"" + std::string(size - 8, 'x') + "\"}"; };
    auto chunked = [](const std::string& bytes)
    {
        std::string request = "POST /test/commands/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                              "Connection: close\r\n\r\n";
        // Cuts the body into pieces of at most 1000 bytes: 4096 becomes four of 1000 and one of
        // 96, written as the sizes 3e8 and 60. The limit is thus reached by the sum of the chunks,
        // not by a single one.
        for (size_t at = 0; at < bytes.size(); at += 1000)
        {
            const std::string piece = bytes.substr(at, 1000);
            char size[16];
            std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
            request += size + piece + "\r\n";
        }
        return request + "0\r\n\r\n";
    };
    const struct
    {
        const char* what;
        size_t size;
        bool isChunked;
        int httpStatus;
    } cases[] = {
        {"declared, at the limit", 8192, false, 200},
        {"declared, one byte over", 8193, false, 413},
        {"chunked, at the limit", 4096, true, 200},
        {"chunked, one byte over", 4097, true, 413},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Read before each case, so the check below is about this request alone.
        const int callsBefore = echo.calls;
        int httpStatus = 0;
        std::string answer;
        if (c.isChunked)
        {
            answer = RawExchange(port, chunked(body(c.size)), true);
            // The status stands behind the nine characters of "HTTP/1.1 ". Anything else becomes
            // 0, which equals no expected status and fails with the answer printed.
            httpStatus = answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
            auto start = answer.find("\r\n\r\n");
            answer = start == std::string::npos ? "" : answer.substr(start + 4);
        }
        else
        {
            auto reply = Client().Post("/test/commands/echo", body(c.size), "application/json");
            ASSERT_TRUE(reply);
            httpStatus = reply->status;
            answer = reply->body;
        }
        ASSERT_EQ(c.httpStatus, httpStatus) << answer.substr(0, 200);
        if (c.httpStatus == 200)
        {
            EXPECT_EQ(callsBefore + 1, echo.calls);
            // The characters around the argument's value, {"n":" and "}, are eight. A value of
            // size - 8 therefore shows that the body arrived to its last byte.
            EXPECT_EQ(json::parse(answer)["n"]["value"].get<std::string>().size(), c.size - 8);
        }
        else
        {
            EXPECT_EQ(callsBefore, echo.calls);
        }
    }
}

TEST_F(RouterTest, GarbageAndTruncatedRequestsLeaveTheServerServing)
{
    // A request cut short is closed at its deadline.
    VxApi::RouterOptions options;
    // Several requests below break off in the header or the body. With deadlines of one second the
    // server gives them up well before the 5 s after which RawExchange stops reading.
    options.requestHeaderTimeoutMs = 1000;
    options.requestBodyTimeoutMs = 1000;
    Start(options);
    std::string binary(3000, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
    {
        // Bytes over the whole range in a fixed pattern: no text, and the same on each run, so
        // that a failure can be repeated.
        binary[i] = static_cast<char>((i * 131) ^ 0x5a);
    }
    // Broken in different places: no request line, an endless header, an endless path, bodies
    // shorter than announced, a negative length, a chunk size that is no number, an unknown
    // protocol version, and a path with escapes and dots.
    const std::string garbage[] = {
        "\r\n\r\n",
        "GARBAGE\r\n\r\n",
        binary,
        "GET /test/status HTTP/1.1\r\nHost",
        "GET /test/status HTTP/1.1\r\n" + std::string(100000, 'H') + "\r\n\r\n",
        "GET " + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n",
        "POST /test/commands/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
        "100\r\n\r\n{\"a\"",
        "POST /test/commands/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 500\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"package\"; filename=\"p\"\r\n\r\nabc",
        "POST /test/commands/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
        "POST /test/commands/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
        "GET /test/status HTTP/9.9\r\n\r\n",
        "GET /%00%ff/../status HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const std::string& request : garbage)
    {
        std::string answer = RawExchange(port, request, true);
        // Closing without a word is a permitted reaction to such input. If the server does answer,
        // it must be proper HTTP and not a success.
        if (!answer.empty())
        {
            EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer.substr(0, 100);
            EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << request.substr(0, 60);
        }
    }
    EXPECT_EQ(echo.calls, 0);
    // What the test is about: after all of that, an ordinary request is still answered.
    auto reply = Client().Get("/test/status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Reads an event stream on its own thread and keeps what arrived.
class EventReader
{
public:
    EventReader(int port, const char* path = "/events")
    {
        // Started in the constructor's body, when all members already exist; the thread uses the
        // mutex, the condition and the text at once.
        worker = std::thread(
            [this, port, path]
            {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(std::chrono::seconds(10));
                // Blocks for as long as the stream is open and calls the lambda with each piece
                // that arrives.
                auto result = client.Get(path,
                                         [&](const char* data, size_t length)
                                         {
                                             std::lock_guard<std::mutex> guard(mutex);
                                             text.append(data, length);
                                             changed.notify_all();
                                             // Returning false ends the request, but the flag is
                                             // looked at only when data arrives. A reader
                                             // therefore ends with the next event or keep-alive,
                                             // when the server closes, or when the read timeout
                                             // passes.
                                             return !stopping;
                                         });
                std::lock_guard<std::mutex> guard(mutex);
                // A request that was cancelled or failed has no result, and the status then stays
                // 0. It is set only after the stream ended, so Status is of use after WaitEnded.
                if (result)
                {
                    status = result->status;
                }
                ended = true;
                changed.notify_all();
            });
    }

    ~EventReader()
    {
        {
            // The lock is released before the join. The thread needs the same mutex to store data
            // and to finish, so joining while holding it would hang.
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
        }
        worker.join();
    }

    // Waits (at most 10 s) until the stream holds text or has ended.
    bool WaitFor(const std::string& wanted)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Searches the whole text received so far, so it does not matter whether the wanted part
        // came before or after the call. The text may also have arrived in several pieces.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return text.find(wanted) != std::string::npos; });
    }

    bool WaitEnded()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended; });
    }

    // Returns a copy made under the lock, because the thread may be appending at the same time.
    std::string Text()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return text;
    }

    int Status()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return status;
    }

private:
    // Guards text, stopping, ended and status, which both threads use. Every change that a waiting
    // test looks for is followed by a notification of the condition.
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool stopping = false;
    bool ended = false;
    int status = 0;
    std::thread worker;
};

TEST_F(RouterTest, EventStreamCarriesNotificationsAndKeepAlives)
{
    VxApi::RouterOptions options;
    options.keepAliveMs = 100;
    Start(options);
    EventReader reader(port);
    // The stream must be open before anything is raised: these notifications are not kept for
    // streams that are opened later.
    ASSERT_TRUE(reader.WaitFor(": connected\n\n"));
    status.Raise(VxApi::EventType::UPDATED);
    status.Raise(VxApi::EventType::DELETED);
    // DELETED was raised second, so once it is here UPDATED must be here as well, and the checks
    // below need no further wait. The searched text lies inside the data line, after the event's
    // name.
    ASSERT_TRUE(reader.WaitFor("DELETED\",\"path"));
    EXPECT_NE(
        reader.Text().find("event: UPDATED\ndata: {\"event\":\"UPDATED\",\"path\":\"/test/status\",\"type\":2}\n\n"),
        std::string::npos)
        << reader.Text();
    EXPECT_LT(reader.Text().find("UPDATED"), reader.Text().find("DELETED"));
    EXPECT_TRUE(reader.WaitFor(": keep-alive\n\n"));
}

TEST_F(RouterTest, PublishedEventsReachOpenStreamsAndReplayedOnesLaterStreams)
{
    // The last argument says whether the event is kept for later streams. Both are published
    // before the router runs, so no stream is there to receive them directly.
    router.PublishEvent("log", "{\"message\":\"before start\"}", true);
    router.PublishEvent("log", "{\"message\":\"not kept\"}", false);
    VxApi::RouterOptions options;
    options.keepAliveMs = 100; // the readers end at their next chunk
    Start(options);
    EventReader early(port);
    ASSERT_TRUE(early.WaitFor("before start"));
    // A line break in the data cannot end the event and start a forged one.
    router.PublishEvent("log\nevent: UPDATED", "{\"message\":\"two\nevent: forged\"}", true);
    ASSERT_TRUE(early.WaitFor("forged"));
    // In the event's name the line break and the colon are each replaced by an underscore. In the
    // data the second line gets its own "data: " in front, so the client joins both lines again
    // and does not take the second for a new field.
    EXPECT_NE(early.Text().find("event: log_event_ UPDATED\ndata: {\"message\":\"two\ndata: event: forged\"}\n\n"),
              std::string::npos)
        << early.Text();
    // Opened after everything was published: what it shows can only come from the kept events.
    EventReader late(port);
    ASSERT_TRUE(late.WaitFor("forged"));
    EXPECT_NE(late.Text().find("before start"), std::string::npos);
    EXPECT_EQ(late.Text().find("not kept"), std::string::npos);
    // Kept events are repeated in the order in which they were published, also across the start of
    // the router.
    EXPECT_LT(late.Text().find("before start"), late.Text().find("forged"));
}

// A published event wakes a stream that waits with nothing to send: it arrives at once, not with
// the next keep-alive (a minute away here). Each event is published once the one before arrived,
// when the stream has gone back to waiting.
TEST_F(RouterTest, PublishedEventWakesAWaitingStream)
{
    VxApi::RouterOptions options;
    // Six times the 10 s that WaitFor allows, so an event that was sent only along with the next
    // keep-alive would make the test fail.
    options.keepAliveMs = 60000;
    Start(options);
    EventReader reader(port);
    ASSERT_TRUE(reader.WaitFor(": connected\n\n"));
    for (int i = 0; i < 5; ++i)
    {
        const std::string data = "{\"n\":" + std::to_string(i) + "}";
        router.PublishEvent("tick", data, false);
        ASSERT_TRUE(reader.WaitFor("event: tick\ndata: " + data + "\n\n")) << reader.Text();
    }
    // A resource's notification takes the same way.
    status.Raise(VxApi::EventType::UPDATED);
    ASSERT_TRUE(reader.WaitFor("\"event\":\"UPDATED\"")) << reader.Text();
    // Confirms that no keep-alive was sent in the meantime which could have carried the events
    // along.
    EXPECT_EQ(reader.Text().find("keep-alive"), std::string::npos);
    // Stopped here and not left to TearDown: the reader's destructor waits for its thread, and
    // with keep-alives a minute apart there would be no data to end it soon.
    router.Stop();
    EXPECT_TRUE(reader.WaitEnded());
}

TEST_F(RouterTest, FilesAreServedForGetOnly)
{
    router.ServeFile("/", "text/html; charset=utf-8", "<!doctype html><title>node</title>");
    // A path has one owner. It is refused when a file or a resource has it already, or when the
    // router uses it itself. The content type goes into a header, so one with a line break is
    // refused too; otherwise it could add headers of its own.
    EXPECT_THROW(router.ServeFile("/", "text/plain", "again"), Vx::Exception);
    EXPECT_THROW(router.ServeFile("/test/status", "text/plain", "taken"), Vx::Exception);
    EXPECT_THROW(router.ServeFile("/events", "text/plain", "reserved"), Vx::Exception);
    EXPECT_THROW(router.ServeFile("/x", "text/plain\r\nSet-Cookie: a=b", "header"), Vx::Exception);
    Start();
    httplib::Client client = Client();
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(200, page->status);
    EXPECT_EQ("<!doctype html><title>node</title>", page->body);
    EXPECT_EQ("text/html; charset=utf-8", page->get_header_value("Content-Type"));
    auto post = client.Post("/", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(405, post->status);
    auto missing = client.Get("/app.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(404, missing->status);
}

TEST_F(RouterTest, RouteTableAndApiDescriptionFollowWhatIsRegistered)
{
    // These resources live only in this test, while the router belongs to the fixture and outlives
    // them. They have to be unregistered before the test ends.
    StatusResource described;
    EchoCommand upload;
    // Registered with a description: its text, and a function that makes an instance of the
    // document's model, from which the schema is read without asking the resource itself.
    router.Register("/test/described", described,
                    {"A described document.", [] { return std::unique_ptr<Vx::Properties::Node>(new TestStatusProps()); },
                     {}, {}});
    router.Register("/test/commands/upload", upload, {"Takes a file.", {}, {"package"}, {kERROR_STATE, kERROR_VALIDATION, kERROR_CHECKSUM}});
    router.ServeFile("/page.html", "text/html; charset=utf-8", "<p>page</p>");
    router.ServeApiDescription("/openapi.json", {"Test", "1.2.3.4", ""});

    std::vector<std::string> rows;
    for (const VxApi::RouteEntry& entry : router.RouteTable())
    {
        rows.push_back(entry.method + " " + entry.path + " " + entry.contentType);
    }
    // Sorted by path, whatever the order of registration. The router's own /events and /session
    // are listed too, and /session has no content type because it answers without a body.
    // Comparing the whole vectors also finds rows that should not be there.
    const std::vector<std::string> expected = {
        "GET /events text/event-stream",
        "GET /openapi.json application/json",
        "GET /page.html text/html; charset=utf-8",
        "POST /session ",
        "POST /test/commands/echo application/json",
        "POST /test/commands/upload application/json",
        "GET /test/described application/json",
        "GET /test/status application/json",
    };
    EXPECT_EQ(expected, rows);

    Start();
    auto reply = Client().Get("/openapi.json", {{"Accept-Language", "de"}});
    ASSERT_TRUE(reply);
    ASSERT_EQ(200, reply->status);
    EXPECT_EQ("application/json", reply->get_header_value("Content-Type"));
    json description = json::parse(reply->body);
    EXPECT_EQ("3.1.0", description["openapi"]);
    EXPECT_EQ("1.2.3.4", description["info"]["version"]);
    // As many paths as the route table has rows, since each path here has a single method.
    EXPECT_EQ(8u, description["paths"].size());
    // The document's schema is its model's, in the request's language; its options are named, not enforced.
    json value = description["paths"]["/test/described"]["get"]["responses"]["200"]["content"]["application/json"]
                            ["schema"]["properties"]["value"];
    EXPECT_EQ(json::parse("[-1, 0, 1]"), value["properties"]["state"]["x-options"]);
    EXPECT_FALSE(value["properties"]["state"].contains("enum"));
    EXPECT_EQ("Aktualisierung läuft", value["properties"]["state"]["enumText"][2]);
    EXPECT_FALSE(value.contains("$schema"));
    // A command's refusals by HTTP status, its file a required part; no token, no security.
    json command = description["paths"]["/test/commands/upload"]["post"];
    // The statuses given at registration are grouped by the HTTP status they become. VALIDATION
    // and CHECKSUM both become 422, so that one response has to name both.
    EXPECT_NE(std::string::npos, command["responses"]["409"]["description"].get<std::string>().find("kERROR_STATE"));
    const std::string refused = command["responses"]["422"]["description"];
    EXPECT_NE(std::string::npos, refused.find("kERROR_VALIDATION"));
    EXPECT_NE(std::string::npos, refused.find("kERROR_CHECKSUM"));
    EXPECT_EQ(json::parse(R"(["package"])"),
              command["requestBody"]["content"]["multipart/form-data"]["schema"]["required"]);
    EXPECT_FALSE(command.contains("security"));
    EXPECT_EQ(json::parse(R"(["page"])"), description["paths"]["/page.html"]["get"]["tags"]);

    // Made at each request: a route taken away is gone from it, and a model that cannot be
    // described is the node's failure, answered with the error document.
    router.Unregister("/test/described");
    reply = Client().Get("/openapi.json");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(json::parse(reply->body)["paths"].contains("/test/described"));
    StatusResource broken;
    // The model's function throws only when it is called, so registering succeeds and the failure
    // shows when the description is requested.
    router.Register("/test/broken", broken,
                    {"", [] () -> std::unique_ptr<Vx::Properties::Node> { VxThrow(kERROR_FORMAT, nullptr); }, {}, {}});
    reply = Client().Get("/openapi.json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(500, reply->status);
    EXPECT_EQ("kERROR_FORMAT", json::parse(reply->body)["name"]);
    // Stopping comes first, so that no request can still be using the local resources while they
    // are taken out.
    router.Stop();
    router.Unregister("/test/broken");
    router.Unregister("/test/commands/upload");
}

TEST_F(RouterTest, StopEndsOpenEventStreamsAndFurtherStreamsAreRefusedWhenFull)
{
    VxApi::RouterOptions options;
    options.maxEventStreams = 2;
    Start(options);
    EventReader first(port);
    EventReader second(port);
    // Both streams must hold their places before the third one asks. Otherwise the third could be
    // admitted and one of the first two refused.
    ASSERT_TRUE(first.WaitFor(": connected"));
    ASSERT_TRUE(second.WaitFor(": connected"));
    EventReader third(port);
    ASSERT_TRUE(third.WaitEnded());
    EXPECT_EQ(third.Status(), 503);
    // Requests are still served while the streams hold their workers.
    auto reply = Client().Get("/test/status");
    // Open streams occupy the server for as long as they last, and this shows that reaching their
    // maximum leaves room for ordinary requests.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);

    router.Stop();
    // Neither reader was told to end, so their end comes from the server closing the streams.
    EXPECT_TRUE(first.WaitEnded());
    EXPECT_TRUE(second.WaitEnded());
    EXPECT_FALSE(router.IsRunning());
    EXPECT_EQ(router.Port(), 0);
}

// A document of many bytes that says when it has been asked for.
class BigResource : public VxApi::DocumentResourceBase
{
public:
    void Document(const VxApi::RequestInfo&, VxApi::ResponseInfo&, VxApi::VxDataTree& reply) override
    {
        // 8u << 20 is 8 MiB, far more than the small receive window set by the test takes, so the
        // server cannot hand over the answer at once.
        reply.AddMember("value").SetString(std::string(8u << 20, 'x'));
        std::lock_guard<std::mutex> guard(mutex);
        // Set under the mutex and after the value was added. When WaitAsked returns, the document
        // exists, though it has still to be turned into JSON and sent.
        asked = true;
        wake.notify_all();
    }

    // True once the document was asked for, also when that happened before the call; false after
    // 30 s without a request.
    bool WaitAsked()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return wake.wait_for(lock, std::chrono::seconds(30), [this] { return asked; });
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool asked = false;
};

// A process that stops its router right after a client was served (vxhost resets once a client has
// read an upgrade's final status) still sends that answer whole. The client reads only once the
// stop is under way (or has returned), so an answer cut by the stop shows as a short body.
TEST_F(RouterTest, StopLetsAnAnswerUnderWayBeSentWhole)
{
    BigResource big;
    router.Register("/test/big", big);
    VxApi::RouterOptions options;
    // Stop may wait this long for answers under way. It is generous, so that an answer cut short
    // is not the fault of a slow machine reaching the limit.
    options.stopDrainMs = 60000;
    Start(options);

    // A small receive window: most of the answer stays in the server until the client reads.
    int sock = ConnectLoopback(port, 16 * 1024);
    ASSERT_GE(sock, 0);
    // Connection: close makes the server close after the answer. Without it ReadUntilClosed would
    // wait for its timeout on a kept-alive connection.
    const std::string request = "GET /test/big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(sock, request.data(), request.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(big.WaitAsked());
    // The stop begins once the answer has begun to arrive: making 8 MiB of JSON may take seconds
    // on a loaded machine or under a sanitizer. The receive timeout only bounds a hang.
    timeval hangGuard{120, 0};
    // Replaces the 5 s set by ConnectLoopback, and stays in force for ReadUntilClosed below.
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &hangGuard, sizeof(hangGuard));
    char first = 0;
    // MSG_PEEK leaves the byte in the socket, so the answer read later is still complete and its
    // length can be checked.
    ASSERT_EQ(1, recv(sock, &first, 1, MSG_PEEK)) << "no answer began";

    std::promise<void> stopped;
    std::future<void> stopDone = stopped.get_future();
    // Stop runs on its own thread because it may wait until the answer has been read, and this
    // thread is the one that reads it. Called here directly, the two would wait for each other
    // until the drain time is over.
    std::thread stopper([&] { router.Stop(); stopped.set_value(); });
    // A stop that does not wait for the answer has closed the connection by now (or soon); one that
    // waits is still waiting, for this client to read.
    (void)stopDone.wait_for(std::chrono::milliseconds(500));
    const std::string answer = ReadUntilClosed(sock);
    // Joined before the next ASSERT: a test that returned with the thread unjoined would destroy
    // it while joinable, which ends the program.
    stopper.join();

    const size_t headersEnd = answer.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, headersEnd) << answer.substr(0, 200);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer.substr(0, 200);
    const size_t length = answer.find("Content-Length: ");
    ASSERT_NE(std::string::npos, length);
    // "Content-Length: " has 16 characters, and the blank line after the headers has 4. What
    // remains of the answer must be exactly as long as the server announced.
    EXPECT_EQ(std::stoul(answer.substr(length + 16)), answer.size() - headersEnd - 4) << "the answer was cut";
    EXPECT_FALSE(router.IsRunning());
}

// The slow clients stay for the whole test (their deadline is beyond it; cutting them is
// RouterLimits' test): a deadline that fell inside it also cut a kept-alive client that was slow to
// send its next request on a loaded machine, and its request failed.
TEST_F(RouterTest, SlowClientsDoNotBlockOthersAndConcurrentClientsAreAllServed)
{
    VxApi::RouterOptions options;
    options.requestHeaderTimeoutMs = 600000;
    Start(options);
    // Clients that send half a request and then nothing.
    std::vector<int> slow;
    for (int i = 0; i < 8; ++i)
    {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Breaks off in the middle of a header's name, so the server can neither answer nor refuse
        // and has to keep waiting for the rest.
        const char* partial = "GET /test/status HTTP/1.1\r\nHo";
        ASSERT_GT(send(sock, partial, std::strlen(partial), MSG_NOSIGNAL), 0);
        slow.push_back(sock);
    }
    std::atomic<int> ok{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 32; ++c)
    {
        // c is captured by value, as the loop changes it while the threads already run; everything
        // else is shared by reference and lives until they are joined.
        clients.emplace_back(
            [&, c]
            {
                httplib::Client client = Client();
                // Half of the clients reuse their connection and half make a new one for each
                // request, so both ways are under load at the same time.
                client.set_keep_alive(c % 2 == 0);
                for (int i = 0; i < 25; ++i)
                {
                    // Every fifth request is a command: of the 25 of each client, 5 are commands
                    // and 20 read the document.
                    auto reply = (i % 5 == 4) ? client.Post("/test/commands/echo", R"({"n": "x"})", "application/json")
                                              : client.Get("/test/status");
                    if (reply && reply->status == 200)
                    {
                        ++ok;
                    }
                    else
                    {
                        ++bad;
                        ADD_FAILURE() << "client " << c << " request " << i << ": "
                                      << (reply ? std::to_string(reply->status) + " " + reply->body
                                                : httplib::to_string(reply.error()));
                    }
                }
            });
    }
    for (std::thread& client : clients)
    {
        client.join();
    }
    // The slow connections are closed only after all clients are done, so they were open during
    // the whole load.
    for (int sock : slow)
    {
        close(sock);
    }
    EXPECT_EQ(bad, 0);
    // 32 clients with 25 requests each make 800. Together with the check of bad, a request that
    // was neither counted as good nor as bad would be noticed.
    EXPECT_EQ(ok, 32 * 25);
}

TEST(ResourceRouter, RegisterRefusesBadAndDuplicatePathsAndStartReportsItsPort)
{
    StatusResource status;
    VxApi::ResourceRouter router;
    // Nothing at all, a path without its leading slash, one with a space, one with a query, and
    // the path the router keeps for its event stream.
    const char* badPaths[] = {"", "relative", "/with space", "/q?x=1", "/events"};
    for (const char* path : badPaths)
    {
        try
        {
            router.Register(path, status);
            ADD_FAILURE() << path;
        }
        catch (const Vx::Exception& e)
        {
            EXPECT_EQ(e.Status(), kERROR_PARAMETER) << path;
        }
    }
    router.Register("/a", status);
    try
    {
        // The same resource at the same path is refused as well. The status differs from that of a
        // bad path, so a caller can tell a path that is taken from one that cannot be used.
        router.Register("/a", status);
        ADD_FAILURE();
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(e.Status(), kERROR_ALREADY_EXISTS);
    }
    EXPECT_FALSE(router.IsRunning());
    int port = router.Start();
    EXPECT_GT(port, 0);
    EXPECT_EQ(router.Port(), port);
    try
    {
        // A second Start is refused with an exception and leaves the running router alone: the
        // requests below are still answered on its port.
        router.Start();
        ADD_FAILURE();
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(e.Status(), kERROR_STATE);
    }
    // The port is taken now; a second router cannot bind it.
    VxApi::ResourceRouter other;
    VxApi::RouterOptions options;
    options.port = port;
    try
    {
        other.Start(options);
        ADD_FAILURE();
    }
    catch (const Vx::Exception& e)
    {
        // The system's refusal to bind is reported as kERROR_OS, in contrast to kERROR_PARAMETER
        // for options that are wrong in themselves.
        EXPECT_EQ(e.Status(), kERROR_OS);
    }
    // Takes effect while the router is running: the next request already finds no resource there.
    router.Unregister("/a");
    httplib::Client client("127.0.0.1", port);
    auto reply = client.Get("/a");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    router.Stop();
    // A stopped router starts again.
    EXPECT_GT(router.Start(), 0);
}

TEST(ResourceRouter, ResourceMayOutliveTheRouterAndRaiseItsEventAfterwards)
{
    // Declared outside the inner block, so the router is destroyed first although the resource was
    // never unregistered.
    StatusResource status;
    {
        VxApi::ResourceRouter router;
        router.Register("/a", status);
        router.Start();
    }
    // The router must have removed itself from the resource's event when it was destroyed.
    // Otherwise this would call into an object that no longer exists.
    status.Raise(VxApi::EventType::UPDATED);
    EXPECT_EQ(status.NotificationEvent().Count(), 1u);
}

} // namespace
