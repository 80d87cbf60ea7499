// The fleet connection read from the node's settings, and the upgrader's hold for a deployment.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

#include <Fleet/VxcFleetClient.h>
#include <Upgrade/VxcUpgrader.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxCommon/HalvexSystem.h>

namespace
{

namespace fs = std::filesystem;

// A copy of the example node whose settings end with the given Fleet element; removed at the end.
class FleetNode
{
public:
    // Copies the node first, edits the settings in the copy and only then builds the system on it,
    // so the system starts with the given element already in its file.
    explicit FleetNode(const std::string& fleet)
    {
        // An array, not a pointer to a literal, because mkdtemp writes the generated name over the
        // X characters.
        char pattern[] = "/tmp/vxfleettest.XXXXXX";
        path = ::mkdtemp(pattern);
        fs::copy(VX_EXAMPLE_NODE_DIR, path, fs::copy_options::recursive);
        std::ifstream in(path + "/NodeSettings.xml");
        std::stringstream text;
        text << in.rdbuf();
        std::string settings = text.str();
        // 15 is the length of "</NodeSettings>", so the last closing tag is swapped for the fleet
        // text plus the same tag. An empty fleet leaves the settings as they were.
        settings.replace(settings.rfind("</NodeSettings>"), 15, fleet + "</NodeSettings>");
        // The unnamed stream closes at the end of this statement, which flushes the file before
        // the system is built from it.
        std::ofstream(path + "/NodeSettings.xml") << settings;
        system = std::make_unique<VxCommon::HalvexSystem>(path);
    }
    ~FleetNode()
    {
        // Members are destroyed after this body, so without the reset the system would outlive its
        // folder.
        system.reset();
        fs::remove_all(path);
    }
    FleetNode(const FleetNode&) = delete;
    FleetNode& operator=(const FleetNode&) = delete;

    std::string path;
    std::unique_ptr<VxCommon::HalvexSystem> system;
};

// Turns a thrown Vx::Exception into its status. The assignment happens only when Read returns, so
// a refused read leaves *settings as the caller passed it.
kStatus ReadStatus(const FleetNode& node, VxStdCommon::VxcFleetSettings* settings)
{
    try
    {
        *settings = VxStdCommon::VxcFleetSettings::Read(node.system->LocalNode(), 402117);
    }
    catch (const Vx::Exception& e)
    {
        return e.Status();
    }
    return kOK;
}

// One Fleet element with the status expected from reading it. For refused elements, enabled is the
// value of a freshly constructed settings object, which has to be false.
struct SettingsCase
{
    const char* fleet;
    kStatus status;
    bool enabled;
};

TEST(FleetSettings, ReadsTheFleetElementAndRefusesWhatDoesNotConvert)
{
    Vx::Logging::SetStderrEnabled(false);
    // No element at all is valid and means disabled, while an element without a ServerUrl is an
    // error. Bounds are compared as well: a minimum of 20 with a maximum of 10 is refused though
    // both numbers convert.
    const SettingsCase cases[] = {
        {"", kOK, false},
        {"<Fleet><ServerUrl>http://127.0.0.1:1</ServerUrl></Fleet>", kOK, true},
        {"<Fleet><ServerUrl>https://fleet.example/</ServerUrl><MinPollSeconds>0.5</MinPollSeconds></Fleet>", kOK, true},
        {"<Fleet></Fleet>", kERROR_FORMAT, false},
        {"<Fleet><ServerUrl>ftp://fleet.example</ServerUrl></Fleet>", kERROR_FORMAT, false},
        {"<Fleet><ServerUrl>http://a</ServerUrl><MinPollSeconds>soon</MinPollSeconds></Fleet>", kERROR_FORMAT, false},
        {"<Fleet><ServerUrl>http://a</ServerUrl><MinPollSeconds>-1</MinPollSeconds></Fleet>", kERROR_FORMAT, false},
        {"<Fleet><ServerUrl>http://a</ServerUrl><MinPollSeconds>20</MinPollSeconds>"
         "<MaxPollSeconds>10</MaxPollSeconds></Fleet>",
         kERROR_FORMAT, false},
        {"<Fleet><ServerUrl>http://a</ServerUrl><MaxArtifactBytes>many</MaxArtifactBytes></Fleet>", kERROR_FORMAT,
         false},
    };
    for (const SettingsCase& c : cases)
    {
        SCOPED_TRACE(c.fleet);
        // A new copy for each case, so that one case's element can't remain in the settings of the
        // next.
        FleetNode node(c.fleet);
        VxStdCommon::VxcFleetSettings settings;
        EXPECT_EQ(c.status, ReadStatus(node, &settings));
        EXPECT_EQ(c.enabled, settings.enabled);
    }
    Vx::Logging::SetStderrEnabled(true);
}

TEST(FleetSettings, DefaultsAndPaths)
{
    FleetNode node("<Fleet><ServerUrl>https://fleet.example:8443//</ServerUrl><CaFile>keys/ca.pem</CaFile>"
                   "<TargetToken>t0k</TargetToken></Fleet>");
    VxStdCommon::VxcFleetSettings settings;
    ASSERT_EQ(kOK, ReadStatus(node, &settings));
    // Both trailing slashes are dropped, and the port stays.
    EXPECT_EQ("https://fleet.example:8443", settings.serverUrl);
    EXPECT_EQ("DEFAULT", settings.tenant);
    // The controller id is the serial number ReadStatus passes to Read, as text; it does not come
    // from the Fleet element.
    EXPECT_EQ("402117", settings.controllerId);
    // A relative CaFile is resolved against the node's folder.
    EXPECT_EQ(node.path + "/keys/ca.pem", settings.caFile);
    EXPECT_EQ("t0k", settings.targetToken);
}

struct SleepCase
{
    const char* sleep;
    double seconds;
};

TEST(FleetSettings, ThePollFollowsTheServersSleepWithinTheBounds)
{
    // Needs no node: the two bounds set here are the ones the expected values are worked out from.
    VxStdCommon::VxcFleetSettings settings;
    settings.minPollSeconds = 30;
    settings.maxPollSeconds = 600;
    // "00:01:30" gives 60 + 30 = 90. The refused forms are told apart from a lenient reading by
    // their result: "00:00:61" would give 61 and "00:00:45s" 45 if they converted, but both must
    // give the maximum of 600.
    const SleepCase cases[] = {
        {"00:00:05", 30},  // below the minimum
        {"00:00:30", 30},  // the minimum itself
        {"00:00:45", 45},  // inside: the server's own
        {"00:01:30", 90},  // minutes count
        {"00:10:00", 600}, // the maximum itself
        {"00:10:01", 600}, // above the maximum
        {"01:00:00", 600}, // hours count, capped
        // None given, or none that converts: the longest wait, never a tight loop.
        {"", 600},
        {"00:90:00", 600},
        {"00:00:61", 600},
        {"00:05", 600},
        {"00:00:45s", 600},
        {"soon", 600},
    };
    for (const SleepCase& c : cases)
    {
        SCOPED_TRACE(c.sleep);
        EXPECT_EQ(c.seconds, settings.PollSeconds(c.sleep));
    }
}

TEST(FleetHold, AHoldRefusesEveryOtherStartUntilItEnds)
{
    FleetNode node("");
    // Declared after node, so it is destroyed first, while the system it was given still exists.
    VxStdCommon::VxcUpgrader upgrader(*node.system, Vx::Object<void*>(), "1.0.0.0");
    ASSERT_TRUE(upgrader.Hold("held by action 7", "fleet"));
    // The second hold is turned down by its return value, not by an exception, and must not
    // replace the first holder.
    EXPECT_FALSE(upgrader.Hold("a second hold", "page"));
    // The holder is who the history names for the held attempt.
    EXPECT_EQ("fleet", upgrader.Holder());
    try
    {
        // Has to throw; the next line runs only if it did not, and records the failure.
        upgrader.CheckStartAllowed();
        ADD_FAILURE() << "an upload was allowed during the hold";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(kERROR_STATE, e.Status());
        // The reason given to Hold comes back in the message, which tells the refused caller what
        // is in the way.
        EXPECT_NE(std::string::npos, std::string(e.what()).find("held by action 7"));
    }
    try
    {
        // An ordinary start is refused with the same status as the upload check above, so the hold
        // covers both ways in.
        upgrader.Start(Vx::Object<void*>());
        ADD_FAILURE() << "a start was allowed during the hold";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(kERROR_STATE, e.Status());
    }
    // Ends the hold: the holder is empty again and the check that threw before now passes.
    upgrader.Release();
    EXPECT_EQ("", upgrader.Holder());
    EXPECT_NO_THROW(upgrader.CheckStartAllowed());
    try
    {
        // The reverse rule: StartHeld requires a current hold, and the one taken above has been
        // released.
        upgrader.StartHeld(Vx::Object<void*>());
        ADD_FAILURE() << "a held start was allowed without a hold";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(kERROR_STATE, e.Status());
    }
}

} // namespace
