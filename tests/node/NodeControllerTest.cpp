// Node controller and the accelerator's controller: run state, address, self-description, tokens,
// and failures while building.
#include <cstring>

#include <Krona/KronaController.h>
#include <Node/VxcNodeController.h>

#include "NodeLibrarySupport.h"

using namespace VxStdCommon;

namespace
{

// Grants connections the way a controller subclass would, so that tokens can be looked up.
class GrantingController : public KronaController
{
public:
    using KronaController::KronaController;
    using VxcNodeController::GetConnectionState;
    using VxcNodeController::GetConnectionToken;

    // Returned by reference so that a test edits the controller's own record; a copy would leave
    // the lookup unaffected.
    ConnectionState& Local() { return localConnection; }
    ConnectionState& Remote() { return remoteConnection; }
};

} // namespace

class NodeController : public NodeLibraryTest
{
protected:
    // With both files present the accelerator can be built. Tests of missing files remove one:
    // without Id.xml construction still succeeds, without Model.xml it fails.
    void SetUp() override
    {
        NodeLibraryTest::SetUp();
        dir.Write("Id.xml", ExampleFile("Id.xml"));
        dir.Write("Model.xml", ExampleFile("Model.xml"));
    }

    // A system over the folder with these settings.
    std::unique_ptr<VxCommon::HalvexSystem> System(const std::string& settings)
    {
        // The settings must be on disk before the system is built over the folder. The callers
        // keep the returned system until after the controller that uses its LocalNode().
        dir.Write("NodeSettings.xml", SettingsXml(settings));
        return std::make_unique<VxCommon::HalvexSystem>(dir.Path());
    }
};

TEST_F(NodeController, RunStateFromTheNodeStateWithARefreshOfAnInconsistentNode)
{
    // The refresh entries tell whether the controller tried a refresh: 0 when the state was taken
    // as it stood, 1 when it was found inconsistent.
    struct Case
    {
        const char* settings;
        bool refreshFails;
        VxcRunState runState;
        size_t refreshEntries;
    };
    // States 7 and 9 map to READY and RUNNING, while 8 and 0 are errors that no refresh is tried
    // for. Only 4 leads to a refresh, and the state after it decides: 9 gives RUNNING, an
    // unchanged 4 gives ERROR. The armed fault does not matter for state 9 because no refresh is
    // called; for state 4 it gives ERROR even though 9 was waiting behind it.
    const Case CASES[] = {
        {"<NodeState>7</NodeState>", false, VxcRunState::READY, 0},
        {"<NodeState>9</NodeState>", false, VxcRunState::RUNNING, 0},
        {"<NodeState>8</NodeState>", false, VxcRunState::ERROR, 0},
        {"<NodeState>0</NodeState>", false, VxcRunState::ERROR, 0},
        {"<NodeState>9</NodeState>", true, VxcRunState::RUNNING, 0},
        {"<NodeState>4</NodeState><NodeStateAfterRefresh>9</NodeStateAfterRefresh>", false, VxcRunState::RUNNING, 1},
        {"<NodeState>4</NodeState><NodeStateAfterRefresh>7</NodeStateAfterRefresh>", false, VxcRunState::READY, 1},
        {"<NodeState>4</NodeState>", false, VxcRunState::ERROR, 1},
        {"<NodeState>4</NodeState><NodeStateAfterRefresh>9</NodeStateAfterRefresh>", true, VxcRunState::ERROR, 1},
    };
    for (const Case& c : CASES)
    {
        auto system = System(c.settings);
        KronaController controller(system->LocalNode(), 8080, "1.0");
        // Drops what building the system and controller logged, so that the count covers only
        // RunState().
        log.Clear();
        if (c.refreshFails)
        {
            kFault_Set("kNode_Refresh", 1, kERROR_STATE);
        }
        EXPECT_EQ(c.runState, controller.RunState()) << c.settings << (c.refreshFails ? " (refresh fails)" : "");
        // A row that never refreshes leaves its fault armed, which would otherwise hit a later
        // row.
        kFault_Clear();
        EXPECT_EQ(c.refreshEntries, LogCount("Inconsistent node state detected, attempt to fix by refresh."))
            << c.settings;
    }
}

TEST_F(NodeController, SelfDescriptionOfTheAccelerator)
{
    auto system = System("<SerialNumber>402117</SerialNumber><NodeState>9</NodeState><NetInterface>lo</NetInterface>");
    KronaController controller(system->LocalNode(), 8080, "6.2.14.3");
    // Read before the record is made, so the record's counter can only be equal or higher.
    k64u before = controller.TimeCounter();
    std::unique_ptr<VxcRemoteInfo> info = controller.NodeInfoProps();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(1u, info->protocolVersion);
    EXPECT_EQ("402117", info->serialNumber);
    EXPECT_EQ("127.0.0.1", info->ipAddress);
    EXPECT_EQ(8080u, info->apiPort);
    EXPECT_EQ("6.2.14.3", info->version);
    EXPECT_EQ(VxcRunState::RUNNING, info->runState);
    EXPECT_FALSE(info->localConnected);
    EXPECT_FALSE(info->remoteConnected);
    EXPECT_GE(info->timeCounter, before);
    EXPECT_EQ(VxcFamily::Krona, info->family);
    EXPECT_EQ("VuziPlus", info->modelNumber);
    EXPECT_EQ("ZR-4000 Vision Accelerator", info->modelDisplayName);
    // The first record is still alive here, so a new one cannot get the same address by chance.
    EXPECT_NE(info.get(), controller.NodeInfoProps().get()) << "a new record per call";

    VxcNodeController::ConnectionState remote = controller.GetRemoteConnectionState();
    EXPECT_TRUE(remote.isRemote);
    EXPECT_FALSE(remote.connected);
    EXPECT_EQ(0u, remote.tokenSeqNum);
}

TEST_F(NodeController, NodeWithoutAddressReportsTheEmptyAddressText)
{
    auto system = System("<NetInterface>vxnone0</NetInterface>");
    KronaController controller(system->LocalNode(), 1, "v");
    kIpAddress address = controller.IpAddress();
    kIpAddress zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, std::memcmp(&zero, &address, sizeof(address)));
    EXPECT_EQ("0.0.0.0", controller.NodeInfoProps()->ipAddress);

    // A network that cannot be queried is a node without address too.
    auto named = System("<NetInterface>lo</NetInterface>");
    // This controller names the loopback interface, which does have an address, so the zero
    // address below can only come from the failed query.
    KronaController loopback(named->LocalNode(), 1, "v");
    kFault_Set("VcUtils_GetFirstNetInterfaceAddress", 1, kERROR_OS);
    EXPECT_EQ("0.0.0.0", loopback.NodeInfoProps()->ipAddress);
}

TEST_F(NodeController, SelfDescriptionThrowsOnlyWhenTheAddressCannotBeFormatted)
{
    auto system = System("<NetInterface>lo</NetInterface>");
    KronaController controller(system->LocalNode(), 1, "v");
    // Formatting is the one step whose failure reaches the caller, and its status arrives
    // unchanged.
    kFault_Set("kIpAddress_Format", 1, kERROR_INCOMPLETE);
    EXPECT_EQ(kERROR_INCOMPLETE, StatusOf([&] { controller.NodeInfoProps(); }));
    kFault_Clear();
    // A network that cannot be queried is a node without address, not a failure.
    ExpectEveryFaultThrown([&] { controller.NodeInfoProps(); }, {"VcUtils_GetFirstNetInterfaceAddress"});
}

TEST_F(NodeController, AcceleratorWithoutIdentityFile)
{
    dir.Remove("Id.xml");
    // With no identity and an empty display name, both model texts fall back to "ZR", the family
    // is UNKNOWN and the serial number reads "0".
    dir.Write("Model.xml", "<Model version=\"1\"><ModelDisplayName/></Model>");
    auto system = System("");
    KronaController controller(system->LocalNode(), 1, "v");
    std::unique_ptr<VxcRemoteInfo> info = controller.NodeInfoProps();
    EXPECT_EQ(VxcFamily::UNKNOWN, info->family);
    EXPECT_EQ("ZR", info->modelNumber);
    EXPECT_EQ("ZR", info->modelDisplayName);
    EXPECT_EQ("0", info->serialNumber);
}

TEST_F(NodeController, TokensCountPerConnectionAndLookupNeedsAConnectedMatch)
{
    auto system = System("");
    GrantingController controller(system->LocalNode(), 1, "v");
    controller.Remote().systemId = "SYS7";
    // A token is the connection's side, its system id and its counter before the increment. Two
    // calls therefore give 0 and 1 and leave the counter at 2.
    EXPECT_EQ("remote-SYS7-0", controller.GetConnectionToken(controller.Remote()));
    EXPECT_EQ("remote-SYS7-1", controller.GetConnectionToken(controller.Remote()));
    EXPECT_EQ(2u, controller.Remote().tokenSeqNum);
    EXPECT_TRUE(controller.Remote().token.empty()) << "issuing does not store";

    controller.Local().systemId = "HOST";
    controller.GetConnectionToken(controller.Local());
    controller.GetConnectionToken(controller.Local());
    // The third local token ends in 2: the two remote tokens issued before did not advance the
    // local counter.
    const std::string localToken = controller.GetConnectionToken(controller.Local());
    EXPECT_EQ("local-HOST-2", localToken);

    // Not connected: an equal token does not match.
    controller.Local().token = localToken;
    Vx::Logging::CaptureSink none;
    try
    {
        controller.GetConnectionState(localToken);
        ADD_FAILURE() << "no exception";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(kERROR_TOKEN, e.Status());
        EXPECT_EQ(-980, e.Status());
        EXPECT_STREQ("Invalid connection token local-HOST-2.", e.what());
    }

    controller.Local().connected = true;
    // Compares addresses: the lookup returns the controller's own record, so changes made through
    // it take effect.
    EXPECT_EQ(&controller.Local(), &controller.GetConnectionState(localToken));
    controller.Remote().token = "remote-SYS7-1";
    // The token is equal but the remote side is not connected yet; setting the flag alone makes
    // the same lookup succeed.
    EXPECT_EQ(kERROR_TOKEN, StatusOf([&] { controller.GetConnectionState("remote-SYS7-1"); }));
    controller.Remote().connected = true;
    EXPECT_EQ(&controller.Remote(), &controller.GetConnectionState("remote-SYS7-1"));
    // An empty token is refused even while both sides are connected.
    EXPECT_EQ(kERROR_TOKEN, StatusOf([&] { controller.GetConnectionState(""); }));
    EXPECT_TRUE(controller.NodeInfoProps()->localConnected);
    EXPECT_TRUE(controller.NodeInfoProps()->remoteConnected);
    EXPECT_EQ("remote-SYS7-1", controller.GetRemoteConnectionState().token);
}

TEST_F(NodeController, InvalidTokenMessageIsTranslated)
{
    auto system = System("");
    GrantingController controller(system->LocalNode(), 1, "v");
    // Starts as kOK so that the check after the block fails if nothing is thrown.
    kStatus status = kOK;
    std::string message;
    try
    {
        // The language ends with the try block, before the handler runs. The message must
        // therefore have been translated when the exception was made, not when what() is called.
        GermanLanguage language;
        controller.GetConnectionState("x");
    }
    catch (const Vx::Exception& e)
    {
        status = e.Status();
        message = e.what();
    }
    EXPECT_EQ(kERROR_TOKEN, status);
    EXPECT_EQ("Ungültiges Verbindungstoken x.", message);
}

TEST_F(NodeController, AcceleratorConstructionFailsWithTheLoadStatus)
{
    dir.Remove("Model.xml");
    auto system = System("");
    // The constructor itself loads the files, so a missing model file shows up here and leaves no
    // controller behind.
    EXPECT_EQ(kERROR_NOT_FOUND, StatusOf([&] { KronaController controller(system->LocalNode(), 1, "v"); }));
}

TEST_F(NodeController, EveryFaultWhileBuildingTheAcceleratorIsThrownWithoutLeaks)
{
    auto system = System("<SerialNumber>402117</SerialNumber><ControllerType>1</ControllerType>");
    // The system is built outside, so these faults strike only the controller's construction and
    // the two getters.
    ExpectEveryFaultThrown(
        [&]
        {
            KronaController controller(system->LocalNode(), 8080, "6.2.14.3");
            EXPECT_EQ(VxcFamily::Krona, controller.NodeInfo().Family());
            EXPECT_NE(nullptr, controller.NodeInfo().ModelFile());
        });
    // Here the system is built inside the lambda too, so faults in opening the node and its
    // settings are covered as well.
    ExpectEveryFaultThrown(
        [&]
        {
            VxCommon::HalvexSystem other(dir.Path());
            KronaController controller(other.LocalNode(), 8080, "6.2.14.3");
        });
}
