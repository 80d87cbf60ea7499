// The accelerator's node server and its REST resources over HTTP on the loopback interface.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <kApi/kApi.h>

#include <Krona/KronaServer.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxRouter/ResourceRouter.h>
#include <VxCommon/HalvexSystem.h>
#include <VxCommon/ProblemsManager.h>
#include <Plugin/VxStdCommon.h>

namespace
{

using nlohmann::json;
namespace fs = std::filesystem;

// A copy of the example node, removed at the end.
class NodeCopy
{
public:
    NodeCopy()
    {
        char pattern[] = "/tmp/vxservertest.XXXXXX";
        path = ::mkdtemp(pattern);
        fs::copy(VX_EXAMPLE_NODE_DIR, path, fs::copy_options::recursive);
    }
    ~NodeCopy() { fs::remove_all(path); }
    NodeCopy(const NodeCopy&) = delete;
    NodeCopy& operator=(const NodeCopy&) = delete;

    std::string path;
};

class NodeServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The file classes the node loads are registered while the library's assembly exists.
        ASSERT_EQ(kOK, VxStdCommonLib_Construct(&assembly));
        Vx::Logging::SetStderrEnabled(false);
        system = std::make_unique<VxCommon::HalvexSystem>(node.path);
        port = router.Start();
    }

    void TearDown() override
    {
        router.Stop();
        system.reset();
        Vx::Logging::SetStderrEnabled(true);
        kDestroyRef(&assembly);
    }

    std::unique_ptr<VxStdCommon::KronaServer> MakeServer()
    {
        return std::make_unique<VxStdCommon::KronaServer>(*system, router, problems, static_cast<k32u>(port),
                                                          "1.2.3.4");
    }

    httplib::Client Client() const
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(30));
        return client;
    }

    kAssembly assembly = nullptr;
    NodeCopy node;
    std::unique_ptr<VxCommon::HalvexSystem> system;
    VxCommon::ProblemsManager problems;
    VxApi::ResourceRouter router;
    int port = 0;
};

kStatus StatusOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const Vx::Exception& e)
    {
        return e.Status();
    }
    return kOK;
}

TEST_F(NodeServerTest, OneServerAtATimeIsTheInstance)
{
    EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), nullptr);
    {
        std::unique_ptr<VxStdCommon::KronaServer> first = MakeServer();
        EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), first.get());
        EXPECT_TRUE(first->IsControllerCreated());
        EXPECT_EQ(StatusOf([&] { MakeServer(); }), kERROR_ALREADY_EXISTS);
        EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), first.get());
        // Each record is a new one.
        std::unique_ptr<VxStdCommon::VxcRemoteInfo> a = first->GetInfo();
        std::unique_ptr<VxStdCommon::VxcRemoteInfo> b = first->GetInfo();
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(a->apiPort, static_cast<k32u>(port));
        router.Stop();
    }
    EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), nullptr);
    // The gone server's resources stay registered on the first router (they never unregister),
    // so the next server gets a router of its own.
    VxApi::ResourceRouter second;
    std::unique_ptr<VxStdCommon::KronaServer> again =
        std::make_unique<VxStdCommon::KronaServer>(*system, second, problems, 0, "1.2.3.4");
    EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), again.get());
}

TEST_F(NodeServerTest, FailedConstructionPublishesNothingAndLeavesNoRouteBehind)
{
    fs::remove(node.path + "/Model.xml");
    EXPECT_NE(StatusOf([&] { MakeServer(); }), kOK);
    EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), nullptr);
    fs::copy(std::string(VX_EXAMPLE_NODE_DIR) + "/Model.xml", node.path + "/Model.xml");

    // A path taken before the resources register makes the third registration fail: the two
    // before it are withdrawn again, since their resources go with the failed server.
    class Placeholder : public VxApi::DocumentResourceBase
    {
    public:
        void Document(const VxApi::RequestInfo&, VxApi::ResponseInfo&, VxApi::VxDataTree& reply) override
        {
            reply.AddMember("placeholder").SetBool(true);
        }
    } placeholder;
    router.Register("/internal/platform/upgradeStatus", placeholder);
    EXPECT_EQ(StatusOf([&] { MakeServer(); }), kERROR_ALREADY_EXISTS);
    EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), nullptr);
    auto info = Client().Get("/internal/platform/upgradeInfo");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 404);
    auto command = Client().Post("/internal/platform/commands/upgrade", "{}", "application/json");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, 404);
    router.Stop();
}

TEST_F(NodeServerTest, DocumentsBeforeAnyUpgrade)
{
    std::unique_ptr<VxStdCommon::KronaServer> server = MakeServer();
    auto status = Client().Get("/internal/platform/upgradeStatus");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->status, 200);
    json body = json::parse(status->body);
    EXPECT_EQ(body["value"], json::parse(R"({"state": 0, "percentComplete": 0, "trial": {"state": "none",
        "mode": "health", "startsLeft": 0, "secondsLeft": 0, "trialVersion": "", "fallbackVersion": "",
        "fallbackAvailable": false, "reason": ""}})"));
    EXPECT_EQ(body["schema"]["properties"]["state"]["enum"], json::parse("[-1, 0, 1]"));

    auto logs = Client().Get("/internal/platform/upgradeLogs");
    ASSERT_TRUE(logs);
    EXPECT_EQ(json::parse(logs->body)["value"], json::parse(R"({"entries": []})"));

    auto info = Client().Get("/internal/platform/info");
    ASSERT_TRUE(info);
    json value = json::parse(info->body)["value"];
    EXPECT_EQ(value["apiPort"], port);
    EXPECT_EQ(value["serialNumber"], "402117");

    auto upgradeInfo = Client().Get("/internal/platform/upgradeInfo");
    ASSERT_TRUE(upgradeInfo);
    EXPECT_EQ(json::parse(upgradeInfo->body)["value"]["extendedId"],
              server->GetController().NodeInfo().GetPropertyListXml());
    router.Stop();
}

struct StartCase
{
    const char* label;
    httplib::MultipartFormDataItems items;
    int httpStatus;
    kStatus status;
    bool archiveLogged;
};

TEST_F(NodeServerTest, StartCommandRefusesBadArgumentsAndStartsNothing)
{
    std::unique_ptr<VxStdCommon::KronaServer> server = MakeServer();
    const StartCase cases[] = {
        {"no package", {{"skipValidation", "true", "", ""}}, 400, kERROR_STREAM, true},
        {"package as text", {{"package", "abc", "", ""}}, 400, kERROR_STREAM, true},
        {"package not an archive",
         {{"package", std::string(4096, 'x'), "p.tar", "application/octet-stream"}},
         400,
         kERROR_STREAM,
         true},
        {"skipValidation as text",
         {{"package", std::string(10, 'x'), "p.tar", "application/octet-stream"}, {"skipValidation", "yes", "", ""}},
         400,
         kERROR_PARAMETER,
         false},
    };
    for (const StartCase& c : cases)
    {
        Vx::Logging::CaptureSink capture;
        auto reply = Client().Post("/internal/platform/commands/upgrade", c.items);
        ASSERT_TRUE(reply) << c.label;
        EXPECT_EQ(reply->status, c.httpStatus) << c.label;
        json body = json::parse(reply->body);
        EXPECT_EQ(body["status"], c.status) << c.label;
        EXPECT_EQ(capture.Contains("Archive parsing failed"), c.archiveLogged) << c.label;
        EXPECT_FALSE(server->Upgrader().IsUpgradeInProgress()) << c.label;
    }
    // JSON arguments carry the package as {"$binary": base64}; these bytes are no archive.
    auto jsonReply =
        Client().Post("/internal/platform/commands/upgrade", R"({"package": {"$binary": "AAAA"}})", "application/json");
    ASSERT_TRUE(jsonReply);
    EXPECT_EQ(jsonReply->status, 400);
    EXPECT_EQ(json::parse(jsonReply->body)["status"], kERROR_STREAM);
    router.Stop();
}

} // namespace
