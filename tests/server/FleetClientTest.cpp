// The fleet client of a node server against a DDI server and a second artifact server on the
// loopback interface: which requests carry the node's token.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <kApi/kApi.h>

#include <Krona/KronaServer.h>
#include <Plugin/VxStdCommon.h>
#include <Vx/Logging.h>
#include <VxCommon/HalvexSystem.h>
#include <VxCommon/ProblemsManager.h>
#include <VxRouter/ResourceRouter.h>

namespace
{

using nlohmann::json;
namespace fs = std::filesystem;

const char* const TOKEN = "fleet-secret";
// The example node's serial number, which is its controller id.
const char* const CONTROLLER = "/DEFAULT/controller/v1/402117";

// What the two servers heard, and the action's final feedback once it came.
class Hearing
{
public:
    // One line per request to an artifact path: "<server> <path> <Authorization or ->".
    void Artifact(const std::string& server, const httplib::Request& request)
    {
        std::lock_guard<std::mutex> guard(mutex);
        const std::string authorization = request.get_header_value("Authorization");
        artifactRequests.insert(server + " " + request.path + " " + (authorization.empty() ? "-" : authorization));
    }

    void Final(const json& status)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            finalStatus = status;
        }
        changed.notify_all();
    }

    // The final feedback's status, or null when none came within the bound.
    json WaitForFinal()
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_for(guard, std::chrono::seconds(120), [this] { return !finalStatus.is_null(); });
        return finalStatus;
    }

    std::set<std::string> ArtifactRequests()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return artifactRequests;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> artifactRequests;
    json finalStatus;
};

// An httplib server bound to 127.0.0.1; its routes are set before Start, its thread stopped and
// joined at the end.
class LoopbackServer
{
public:
    LoopbackServer() : port(server.bind_to_any_port("127.0.0.1")) {}

    void Start()
    {
        thread = std::thread([this] { server.listen_after_bind(); });
        // An answer (any, a 404 here) comes only from the running loop, which a stop then ends;
        // a stop before the loop runs would be lost and the join would wait for ever.
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(60));
        if (!client.Get("/ready"))
        {
            ADD_FAILURE() << "the loopback server does not answer";
        }
    }
    ~LoopbackServer()
    {
        if (thread.joinable())
        {
            server.stop();
            thread.join();
        }
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    httplib::Server server;
    const int port;

private:
    std::thread thread;
};

// SHA-256 of bytes in hex, as a deployment names it.
std::string Sha256Hex(const std::string& bytes)
{
    char path[] = "/tmp/vxfleetartifact.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
    {
        return "";
    }
    ::close(fd);
    std::ofstream(path, std::ios::binary) << bytes;
    k8u digest[32] = {};
    const kStatus status = kFile_Sha256(path, digest);
    std::remove(path);
    std::string hex;
    for (k8u byte : digest)
    {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    return kSuccess(status) ? hex : "";
}

std::string Replace(std::string text, const std::string& name, const std::string& value)
{
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    {
        text.replace(at, name.size(), value);
    }
    return text;
}

// A DDI server with one deployment (action 7) whose artifact is at link, and whose controller
// resources answer only with the node's token; an artifact server on another port. The artifact
// paths of both answer anyone, so that a download without the token still ends.
void Serve(LoopbackServer& ddi, LoopbackServer& other, Hearing& hearing, const std::string& link,
           const std::string& artifact, const std::string& sha256)
{
    const std::string base = ddi.Origin() + CONTROLLER;
    const auto refused = [](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization") != std::string("TargetToken ") + TOKEN)
        {
            response.status = 401;
            return true;
        }
        return false;
    };
    ddi.server.Get(CONTROLLER, [=](const httplib::Request& request, httplib::Response& response) {
        if (refused(request, response))
        {
            return;
        }
        // A sleep far beyond the test: the download is never cut for a poll.
        json document = {{"config", {{"polling", {{"sleep", "00:10:00"}}}}},
                         {"_links", {{"deploymentBase", {{"href", base + "/deploymentBase/7?c=1"}}}}}};
        response.set_content(document.dump(), "application/hal+json");
    });
    ddi.server.Get(std::string(CONTROLLER) + "/deploymentBase/7",
                   [=](const httplib::Request& request, httplib::Response& response) {
                       if (refused(request, response))
                       {
                           return;
                       }
                       json file = {{"filename", "package.bin"},
                                    {"hashes", {{"sha256", sha256}}},
                                    {"size", artifact.size()},
                                    {"_links", {{"download", {{"href", link}}}}}};
                       json deployment = {
                           {"download", "forced"},
                           {"update", "forced"},
                           {"chunks", json::array({{{"part", "os"}, {"artifacts", json::array({file})}}})}};
                       response.set_content(json{{"id", "7"}, {"deployment", deployment}}.dump(),
                                            "application/hal+json");
                   });
    ddi.server.Post(std::string(CONTROLLER) + "/deploymentBase/7/feedback",
                    [=, &hearing](const httplib::Request& request, httplib::Response& response) {
                        if (refused(request, response))
                        {
                            return;
                        }
                        const json status = json::parse(request.body, nullptr, false)["status"];
                        if (status.is_object() && status.value("execution", "") == "closed")
                        {
                            hearing.Final(status);
                        }
                    });
    for (LoopbackServer* server : {&ddi, &other})
    {
        const std::string name = server == &ddi ? "ddi" : "other";
        server->server.Get("/artifacts/package.bin",
                           [=, &hearing](const httplib::Request& request, httplib::Response& response) {
                               hearing.Artifact(name, request);
                               response.set_content(artifact, "application/octet-stream");
                           });
    }
    const std::string moved = other.Origin() + "/artifacts/package.bin";
    ddi.server.Get("/moved/package.bin", [=, &hearing](const httplib::Request& request, httplib::Response& response) {
        hearing.Artifact("ddi", request);
        response.set_redirect(moved);
    });
}

// A copy of the example node whose settings connect it to the DDI server; removed at the end.
class FleetNodeCopy
{
public:
    explicit FleetNodeCopy(const std::string& serverUrl)
    {
        char pattern[] = "/tmp/vxfleetclienttest.XXXXXX";
        path = ::mkdtemp(pattern);
        fs::copy(VX_EXAMPLE_NODE_DIR, path, fs::copy_options::recursive);
        std::ifstream in(path + "/NodeSettings.xml");
        std::stringstream text;
        text << in.rdbuf();
        std::string settings = text.str();
        settings.replace(settings.rfind("</NodeSettings>"), 15,
                         "<Fleet><ServerUrl>" + serverUrl + "</ServerUrl><TargetToken>" + TOKEN +
                             "</TargetToken><RetryMinSeconds>0.05</RetryMinSeconds>"
                             "<RetryMaxSeconds>0.1</RetryMaxSeconds></Fleet></NodeSettings>");
        std::ofstream(path + "/NodeSettings.xml") << settings;
    }
    ~FleetNodeCopy() { fs::remove_all(path); }
    FleetNodeCopy(const FleetNodeCopy&) = delete;
    FleetNodeCopy& operator=(const FleetNodeCopy&) = delete;

    std::string path;
};

struct LibraryAssembly
{
    LibraryAssembly() { VxStdCommonLib_Construct(&handle); }
    ~LibraryAssembly() { kDestroyRef(&handle); }
    LibraryAssembly(const LibraryAssembly&) = delete;
    LibraryAssembly& operator=(const LibraryAssembly&) = delete;

    kAssembly handle = nullptr;
};

// The client's warnings are expected here; stderr gets them back on every path.
struct QuietLog
{
    QuietLog() { Vx::Logging::SetStderrEnabled(false); }
    ~QuietLog() { Vx::Logging::SetStderrEnabled(true); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;
};

struct TokenCase
{
    const char* name;
    // "{ddi}" and "{other}" stand for the two servers' ports.
    const char* link;
    std::set<std::string> heard;
};

TEST(FleetClient, TheTokenGoesOnlyToTheDdiServersOwnOrigin)
{
    const std::string token = std::string("TargetToken ") + TOKEN;
    const TokenCase cases[] = {
        {"an artifact on the DDI server", "http://127.0.0.1:{ddi}/artifacts/package.bin",
         {"ddi /artifacts/package.bin " + token}},
        {"an artifact on another port", "http://127.0.0.1:{other}/artifacts/package.bin",
         {"other /artifacts/package.bin -"}},
        {"an artifact on another host name of the DDI server's port", "http://localhost:{ddi}/artifacts/package.bin",
         {"ddi /artifacts/package.bin -"}},
        {"the DDI server's link redirects to another port", "http://127.0.0.1:{ddi}/moved/package.bin",
         {"ddi /moved/package.bin " + token, "other /artifacts/package.bin -"}},
    };
    // Not an upgrade package: the action ends once the download has passed its checks.
    std::string artifact(64 * 1024, '\0');
    for (size_t i = 0; i < artifact.size(); ++i)
    {
        artifact[i] = static_cast<char>(i * 13 + 5);
    }
    const std::string sha256 = Sha256Hex(artifact);
    ASSERT_EQ(64u, sha256.size());
    QuietLog quiet;
    for (const TokenCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Hearing hearing;
        LoopbackServer ddi;
        LoopbackServer other;
        const std::string link =
            Replace(Replace(c.link, "{ddi}", std::to_string(ddi.port)), "{other}", std::to_string(other.port));
        Serve(ddi, other, hearing, link, artifact, sha256);
        ddi.Start();
        other.Start();
        FleetNodeCopy node(ddi.Origin());

        json closed;
        {
            // The file classes the node loads are registered while the library's assembly exists.
            LibraryAssembly assembly;
            ASSERT_NE(nullptr, assembly.handle);
            VxCommon::HalvexSystem system(node.path);
            VxCommon::ProblemsManager problems;
            VxApi::ResourceRouter router;
            // Its fleet client starts with it, and stops with it before the servers do.
            VxStdCommon::KronaServer server(system, router, problems, 0, "1.2.3.4");
            closed = hearing.WaitForFinal();
        }

        ASSERT_TRUE(closed.is_object()) << "the action was not closed";
        // The download had the artifact's size and SHA-256: it failed only as a package.
        EXPECT_NE(std::string::npos, closed.dump().find("not an upgrade package")) << closed.dump();
        EXPECT_EQ(c.heard, hearing.ArtifactRequests());
    }
}

} // namespace
