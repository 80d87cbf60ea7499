// The accelerator's node server and its REST resources over HTTP on the loopback interface.
#include <filesystem>
#include <fstream>
#include <sstream>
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

#include <VxPkg/VxPkg.h>

namespace
{

using nlohmann::json;
namespace fs = std::filesystem;

// A copy of the example node, removed at the end.
class NodeCopy
{
public:
    // Each test changes files such as NodeSettings.xml or Model.xml, so it works on its own copy
    // and leaves the example untouched.
    NodeCopy()
    {
        // Must be a writable array, since mkdtemp fills in the X characters in place.
        char pattern[] = "/tmp/vxservertest.XXXXXX";
        path = ::mkdtemp(pattern);
        fs::copy(VX_EXAMPLE_NODE_DIR, path, fs::copy_options::recursive);
    }
    ~NodeCopy() { fs::remove_all(path); }
    // A copy would share the path, and the first one destroyed would delete the folder under the
    // other.
    NodeCopy(const NodeCopy&) = delete;
    NodeCopy& operator=(const NodeCopy&) = delete;

    std::string path;
};

// Gives each test a node copy, a system built on it and a router already listening on the loopback
// interface. The tests create the server themselves through MakeServer, because when it is
// constructed, and whether that succeeds, is part of what they check.
class NodeServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The file classes the node loads are registered while the library's assembly exists.
        ASSERT_EQ(kOK, VxStdCommonLib_Construct(&assembly));
        Vx::Logging::SetStderrEnabled(false);
        system = std::make_unique<VxCommon::HalvexSystem>(node.path);
        // The port Start returns is the one Client connects to and MakeServer hands to the server.
        port = router.Start();
    }

    // Undoes SetUp in reverse: requests stop first, then the system goes, and the assembly is
    // released last because the file classes the system uses depend on it. Tests that stopped the
    // router themselves reach a second Stop here.
    void TearDown() override
    {
        router.Stop();
        system.reset();
        Vx::Logging::SetStderrEnabled(true);
        kDestroyRef(&assembly);
    }

    // The caller owns the server. A failed construction leaves as an exception, which the tests
    // turn into a status with StatusOf.
    std::unique_ptr<VxStdCommon::KronaServer> MakeServer()
    {
        return std::make_unique<VxStdCommon::KronaServer>(*system, router, problems, static_cast<k32u>(port),
                                                          "1.2.3.4");
    }

    // A new client for each call, so requests share no connection or headers. The 30 second read
    // timeout lets a stuck request fail the test instead of hanging it.
    httplib::Client Client() const
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(30));
        return client;
    }

    kAssembly assembly = nullptr;
    // Declared before system, so the folder is made earlier and, as members are destroyed in
    // reverse order, removed later.
    NodeCopy node;
    std::unique_ptr<VxCommon::HalvexSystem> system;
    VxCommon::ProblemsManager problems;
    VxApi::ResourceRouter router;
    // Stays 0 until SetUp has started the router.
    int port = 0;
};

// Runs the action and returns kOK, or the status of the Vx::Exception it threw. Other exception
// types pass through and fail the test.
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
        // A second server is refused while the first lives.
        EXPECT_EQ(StatusOf([&] { MakeServer(); }), kERROR_ALREADY_EXISTS);
        // The failed attempt must not clear or replace the pointer to the first server.
        EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), first.get());
        // Each record is a new one.
        std::unique_ptr<VxStdCommon::VxcRemoteInfo> a = first->GetInfo();
        std::unique_ptr<VxStdCommon::VxcRemoteInfo> b = first->GetInfo();
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(a->apiPort, static_cast<k32u>(port));
        // Stopped before the scope ends: the resources belong to the server but stay registered,
        // so a request served after its end would reach destroyed objects.
        router.Stop();
    }
    EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), nullptr);
    // The gone server's resources stay registered on the first router (they never unregister),
    // so the next server gets a router of its own.
    VxApi::ResourceRouter second;
    // This router is not started and the port is 0: being the instance depends on construction
    // alone, not on serving requests.
    std::unique_ptr<VxStdCommon::KronaServer> again =
        std::make_unique<VxStdCommon::KronaServer>(*system, second, problems, 0, "1.2.3.4");
    EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), again.get());
}

TEST_F(NodeServerTest, FailedConstructionPublishesNothingAndLeavesNoRouteBehind)
{
    // Without the model file the construction fails. The exact status isn't fixed here, only that
    // it is an error and that no instance is left.
    fs::remove(node.path + "/Model.xml");
    EXPECT_NE(StatusOf([&] { MakeServer(); }), kOK);
    EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), nullptr);
    // Put back so that the next construction gets as far as registering its resources and fails
    // there instead.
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
    // Takes one of the server's own paths in advance, to force the conflict described above.
    router.Register("/internal/platform/upgradeStatus", placeholder);
    // The instance was just seen to be null, so this status comes from the taken path and not from
    // the rule of one server at a time.
    EXPECT_EQ(StatusOf([&] { MakeServer(); }), kERROR_ALREADY_EXISTS);
    EXPECT_EQ(VxStdCommon::VxcNodeServer::GetInstance(), nullptr);
    // The router is still running, so a 404 means the route is gone. A route left behind would
    // lead into the failed server's destroyed resource.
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
    // Compares the whole value, so a field that is added, removed or renamed fails here too. The
    // order of the members doesn't matter to the comparison.
    EXPECT_EQ(body["value"], json::parse(R"({"state": 0, "percentComplete": 0, "trial": {"state": "none",
        "mode": "health", "startsLeft": 0, "secondsLeft": 0, "trialVersion": "", "fallbackVersion": "",
        "fallbackAvailable": false, "reason": "", "reasonKind": ""}, "upload": {"state": "none", "client": "",
        "bytesReceived": 0, "bytesExpected": 0, "reason": ""}, "previousUpgrade": {"outcome": "none", "upgradeVersion": "",
        "statusMessage": "", "reason": ""}, "attempt": {"id": 0, "kind": "upgrade", "phase": "none", "ended": true,
        "startedBy": "", "fromVersion": "", "toVersion": "", "percent": 0, "bytesReceived": 0, "bytesExpected": 0,
        "reason": "", "reasonKind": "", "reasonValues": [], "phases": [], "phaseTimes": []}})"));
    // The reply carries a schema beside the value, and its enum lists the states that may occur;
    // the 0 above is the middle one.
    EXPECT_EQ(body["schema"]["properties"]["state"]["enum"], json::parse("[-1, 0, 1]"));

    auto logs = Client().Get("/internal/platform/upgradeLogs");
    ASSERT_TRUE(logs);
    EXPECT_EQ(json::parse(logs->body)["value"], json::parse(R"({"entries": []})"));

    auto info = Client().Get("/internal/platform/info");
    ASSERT_TRUE(info);
    json value = json::parse(info->body)["value"];
    // The port is the one MakeServer passed in, which is also the port the router really listens
    // on.
    EXPECT_EQ(value["apiPort"], port);
    EXPECT_EQ(value["serialNumber"], "402117");

    auto upgradeInfo = Client().Get("/internal/platform/upgradeInfo");
    ASSERT_TRUE(upgradeInfo);
    // The document has to carry the controller's property list XML unchanged, so it is compared
    // with the source and not with a fixed text.
    EXPECT_EQ(json::parse(upgradeInfo->body)["value"]["extendedId"],
              server->GetController().NodeInfo().GetPropertyListXml());
    router.Stop();
}

// The status document is answered from what it was made of last time while that is unchanged: it
// still follows each change of the upload (and so of the upgrader's and the trial's state) and
// the request's language.
TEST_F(NodeServerTest, StatusDocumentFollowsEachChangeAndTheRequestsLanguage)
{
    std::unique_ptr<VxStdCommon::KronaServer> server = MakeServer();
    // Fetches the status document, sending an Accept-Language header only when a language is
    // given. It uses EXPECT because ASSERT can't be used in a function that returns a value; with
    // no reply it returns a null document, and the comparisons that follow fail.
    auto get = [this](const char* language)
    {
        httplib::Headers headers;
        if (language != nullptr)
        {
            headers.emplace("Accept-Language", language);
        }
        auto reply = Client().Get("/internal/platform/upgradeStatus", headers);
        EXPECT_TRUE(reply);
        EXPECT_EQ(200, reply ? reply->status : 0);
        return reply ? json::parse(reply->body) : json();
    };
    const json idle = get(nullptr);
    // Nothing has changed since the first request, so the repeated answer must be identical.
    EXPECT_EQ(idle, get(nullptr));
    // enumText runs parallel to the enum [-1, 0, 1], so index 1 is the text of state 0.
    EXPECT_EQ("Upgrade completed", idle["schema"]["properties"]["state"]["enumText"][1]);
    const json german = get("de");
    EXPECT_EQ("Aktualisierung abgeschlossen", german["schema"]["properties"]["state"]["enumText"][1]);
    // The language changes texts in the schema, not the value.
    EXPECT_EQ(idle["value"], german["value"]);

    // A reference to the running server's own upload state, so the calls below show up in the
    // documents fetched over HTTP.
    VxStdCommon::VxcUpload& upload = server->Upgrader().Upload();
    upload.Begin("vxctl", 1000);
    EXPECT_EQ(json::parse(R"({"state": "receiving", "client": "vxctl", "bytesReceived": 0, "bytesExpected": 1000,
        "reason": ""})"), get(nullptr)["value"]["upload"]);
    upload.Received(500, 1000);
    EXPECT_EQ(500, get(nullptr)["value"]["upload"]["bytesReceived"]);
    // The German document was fetched before the upload began, so an answer kept for that language
    // must be renewed as well and show 500, not 0.
    EXPECT_EQ(500, get("de")["value"]["upload"]["bytesReceived"]);
    upload.End();
    // After End the whole document equals the first one again, in both languages: the upload
    // leaves no trace in it.
    EXPECT_EQ(idle, get(nullptr));
    EXPECT_EQ(german, get("de"));
    router.Stop();
}

// One multipart request with the reply expected for it. archiveLogged says whether the refusal
// came from the archive parser, seen by its log line, or from an earlier check.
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
    // The last case has two faults: ten bytes are no archive and "yes" is no boolean. Expecting
    // kERROR_PARAMETER without a parser log line fixes the order, the flag being judged before the
    // package is parsed. The 100 byte package is shorter than a single 512 byte tar block, the
    // 4096 byte one is not, and only the short one gets as far as the parser.
    const StartCase cases[] = {
        {"no package", {{"skipValidation", "true", "", ""}}, 400, kERROR_STREAM, true},
        {"package as text", {{"package", "abc", "", ""}}, 400, kERROR_STREAM, true},
        {"package too short for an archive",
         {{"package", std::string(100, 'x'), "p.tar", "application/octet-stream"}},
         400,
         kERROR_STREAM,
         true},
        // Refused from its first bytes, before the command reads it.
        {"package not an archive",
         {{"package", std::string(4096, 'x'), "p.tar", "application/octet-stream"}},
         400,
         kERROR_STREAM,
         false},
        {"skipValidation as text",
         {{"package", std::string(10, 'x'), "p.tar", "application/octet-stream"}, {"skipValidation", "yes", "", ""}},
         400,
         kERROR_PARAMETER,
         false},
    };
    for (const StartCase& c : cases)
    {
        // A new sink for each case, created before the request, so a log line from an earlier case
        // can't satisfy this one.
        Vx::Logging::CaptureSink capture;
        auto reply = Client().Post("/internal/platform/commands/upgrade", c.items);
        // Stops the test when there was no reply at all, since the lines below dereference it.
        ASSERT_TRUE(reply) << c.label;
        EXPECT_EQ(reply->status, c.httpStatus) << c.label;
        json body = json::parse(reply->body);
        // The body repeats the library's status, which tells apart refusals that share HTTP status
        // 400.
        EXPECT_EQ(body["status"], c.status) << c.label;
        EXPECT_EQ(capture.Contains("Archive parsing failed"), c.archiveLogged) << c.label;
        // A refused request must not leave an upgrade running, or the next case would be refused
        // for that reason instead.
        EXPECT_FALSE(server->Upgrader().IsUpgradeInProgress()) << c.label;
    }
    // JSON arguments carry the package as {"$binary": base64}; these bytes are no archive.
    auto jsonReply =
        Client().Post("/internal/platform/commands/upgrade", R"({"package": {"$binary": "AAAA"}})", "application/json");
    ASSERT_TRUE(jsonReply);
    EXPECT_EQ(jsonReply->status, 400);
    // "AAAA" decodes to three zero bytes, so the argument itself is accepted and the refusal is
    // about its content, with the same status as in the multipart cases.
    EXPECT_EQ(json::parse(jsonReply->body)["status"], kERROR_STREAM);
    router.Stop();
}

// A package of a few files for the example node (model "ZR-4000"), or for models, signed with key
// (a private key's path) unless it is empty, with change applied to its members after signing.
std::string PackageBytes(const std::string& folder, const std::string& key, const std::string& model = "ZR-4000",
                         const std::function<void(std::vector<VxPkg::Member>&)>& change = nullptr)
{
    // The fit names the version and the models the package is meant for. With any model other than
    // the default "ZR-4000" the example node must refuse it as incompatible.
    VxPkg::FitOptions fit;
    fit.version = "3.0.0.0";
    fit.models = {model};
    std::vector<VxPkg::Member> payload(2);
    payload[0].name = "bin/app";
    payload[0].data = std::string(2000, 'a');
    payload[1].name = "lib/part";
    payload[1].data = std::string(3000, 'b');
    // Adds what a package needs around the payload and signs it when key is not empty.
    std::vector<VxPkg::Member> members = VxPkg::PackageMembers(payload, fit, key);
    // Runs after signing on purpose: a change made here is no longer covered by the signature and
    // checksums, which is how the damaged packages are made.
    if (change)
    {
        change(members);
    }
    // WriteArchive works on a path, so the archive goes through a temporary file in folder, which
    // is removed before returning; it never stays in the node's folder for the server to find.
    const std::string path = folder + "/package.tar";
    VxPkg::WriteArchive(path, members, VxPkg::Format::TAR);
    // Binary mode, since the archive has to be read back byte for byte.
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    fs::remove(path);
    return bytes.str();
}

// Damages one payload file without changing its size, so only a check of the content can notice.
// The name must match one that PackageBytes uses; with no such member nothing is changed.
void FlipPayloadByte(std::vector<VxPkg::Member>& members)
{
    for (VxPkg::Member& member : members)
    {
        if (member.name == "bin/app")
        {
            // Flips the lowest bit of the eighth byte: 'a' (0x61) becomes 0x60.
            member.data[7] ^= 1;
        }
    }
}

// The example node's settings with one trusted key (a path relative to the node's folder).
void TrustOnly(const std::string& nodePath, const std::string& key)
{
    // Starts from the example's file, not from the node's copy, so a second call replaces the
    // earlier key instead of adding another.
    std::ifstream in(std::string(VX_EXAMPLE_NODE_DIR) + "/NodeSettings.xml");
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    xml.insert(xml.rfind("</NodeSettings>"), "<TrustedKey>" + key + "</TrustedKey>\n");
    std::ofstream(nodePath + "/NodeSettings.xml") << xml;
}

// Builds the form of an upgrade request. A null skipValidation leaves the field out altogether,
// which is a different request from sending "false".
httplib::MultipartFormDataItems Upload(const std::string& package, const char* skipValidation = nullptr)
{
    httplib::MultipartFormDataItems items = {{"package", package, "p.tar", "application/octet-stream"}};
    if (skipValidation != nullptr)
    {
        items.push_back({"skipValidation", skipValidation, "", ""});
    }
    return items;
}

// What the client reads for each kind of refusal: the sentence of its kind (the refused package is
// damaged, untrusted, for another device, or the node cannot check it), never another kind's.
TEST_F(NodeServerTest, EachRefusalKindReachesTheClientWithItsOwnSentence)
{
    const std::string keys = node.path + "/keys";
    fs::create_directories(keys);
    // The first path receives the private key, used to sign, and the second the public key, which
    // the node is told to trust.
    VxPkg::KeyGen(keys + "/k.pem", keys + "/k.pub");
    VxPkg::KeyGen(keys + "/other.pem", keys + "/other.pub");
    TrustOnly(node.path, "keys/k.pub");
    // These four are compared by address further down, so callers must pass the constants
    // themselves and not a string with the same text.
    const char* const DAMAGED = "damaged or unsafe";
    const char* const UNTRUSTED = "not signed by a key this node trusts";
    const char* const UNFIT = "incompatible with this device";
    const char* const NODE_KEYS = "trusted keys cannot be used";
    // The packages are built while this table is initialised, before the server exists. Each has
    // one fault, so a single sentence is right for it; the two with changed members are signed
    // with the trusted key and differ only by what was done afterwards.
    const struct
    {
        const char* what;
        std::string package;
        const char* sentence;
    } cases[] = {
        {"payload changed after signing", PackageBytes(node.path, keys + "/k.pem", "ZR-4000", FlipPayloadByte), DAMAGED},
        {"member outside the slot", PackageBytes(node.path, keys + "/k.pem", "ZR-4000",
                                                  [](std::vector<VxPkg::Member>& m)
                                                  { m.push_back({"../escape", "x", VxPkg::Kind::REGULAR, "", 0644}); }),
         DAMAGED},
        {"signed by another key", PackageBytes(node.path, keys + "/other.pem"), UNTRUSTED},
        {"not signed", PackageBytes(node.path, ""), UNTRUSTED},
        {"for another model", PackageBytes(node.path, keys + "/k.pem", "ZR-9999"), UNFIT},
    };
    std::unique_ptr<VxStdCommon::KronaServer> server = MakeServer();
    // Sends a package and checks the refusal. The ASSERT inside returns from this lambda only, so
    // the remaining cases still run.
    auto expectRefusal = [&](const std::string& package, const char* sentence)
    {
        auto reply = Client().Post("/internal/platform/commands/upgrade", Upload(package));
        ASSERT_TRUE(reply);
        // 422 is for a package that could be read but was refused, unlike the 400 given above for
        // arguments or bytes that can't be read.
        EXPECT_EQ(422, reply->status) << reply->body;
        json body = json::parse(reply->body);
        EXPECT_EQ(body["status"], kERROR_VALIDATION);
        const std::string message = body["message"];
        for (const char* kind : {DAMAGED, UNTRUSTED, UNFIT, NODE_KEYS})
        {
            // Checks both directions: the expected sentence must be present and the other three
            // absent. For the UNFIT case the left side is true for UNFIT alone, so a message that
            // also spoke of damage would fail.
            EXPECT_EQ(kind == sentence, message.find(kind) != std::string::npos) << kind << " in: " << message;
        }
        EXPECT_FALSE(server->Upgrader().IsUpgradeInProgress());
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        expectRefusal(c.package, c.sentence);
    }
    // A trusted key the node cannot read: the node's fault, whatever the package.
    TrustOnly(node.path, "keys/missing.pub");
    // The package is the valid one, signed with the key trusted before. The server isn't rebuilt
    // after the settings change, so this refusal also needs the trusted keys to be looked up again
    // at the upload.
    expectRefusal(PackageBytes(node.path, keys + "/k.pem"), NODE_KEYS);
    // None of the refused packages may have been put in place as the active firmware.
    EXPECT_FALSE(fs::exists(node.path + "/Firmware/Active"));
    router.Stop();
}

// "skipValidation" holds for the request that carries it: a later upload without it (or with
// false) has its fit checked again.
TEST_F(NodeServerTest, SkipValidationHoldsForItsOwnRequestOnly)
{
    std::unique_ptr<VxStdCommon::KronaServer> server = MakeServer();
    const std::string damaged = PackageBytes(node.path, "", "ZR-4000", FlipPayloadByte);
    // Undamaged and unsigned, so the model is what it must be refused for.
    const std::string unfit = PackageBytes(node.path, "", "ZR-9999");
    // The cast is needed because the list's element type can't be deduced from a plain nullptr
    // next to a string literal.
    for (const char* later : {static_cast<const char*>(nullptr), "false"})
    {
        SCOPED_TRACE(later ? later : "absent");
        // Refused even when skipping (it is damaged), after the flag was taken.
        auto skipped = Client().Post("/internal/platform/commands/upgrade", Upload(damaged, "true"));
        ASSERT_TRUE(skipped);
        // Being refused, this upload starts nothing and the server stays free for the next
        // request, which would show a flag that had been kept.
        EXPECT_EQ(422, skipped->status) << skipped->body;
        auto reply = Client().Post("/internal/platform/commands/upgrade", Upload(unfit, later));
        ASSERT_TRUE(reply);
        EXPECT_EQ(422, reply->status) << reply->body;
        // The status alone wouldn't prove the point, as the damaged package also gets 422. The
        // sentence shows that the fit was checked: with a flag left over from the request before,
        // it would be missing.
        EXPECT_NE(json::parse(reply->body)["message"].get<std::string>().find("incompatible with this device"),
                  std::string::npos)
            << reply->body;
        EXPECT_FALSE(server->Upgrader().IsUpgradeInProgress());
    }
    // Covers both rounds: neither the skipping upload nor the later one may have installed
    // anything.
    EXPECT_FALSE(fs::exists(node.path + "/Firmware/Active"));
    router.Stop();
}

} // namespace
