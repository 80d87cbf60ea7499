// The trial of newly installed firmware on real node directories, real packages and real health
// check processes: each way a trial ends, its record, the slot that runs, the upgrade status
// record, what the next start reports, and the changes a client is told.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxCommon/HalvexSystem.h>
#include <Upgrade/VxcLogText.h>
#include <Upgrade/VxcTrial.h>
#include <Upgrade/VxcUpgradeHistory.h>
#include <Upgrade/VxcUpgrader.h>
#include <VxHost/VxGetText.h>
#include <VxUtils/VcUtils.h>

#include "NodeTestSupport.h"
#include "UpgraderTestSupport.h"
#include <VxTestLanguage.h>

namespace
{

using VxStdCommon::VxcTrial;
using VxStdCommon::VxcTrialInfo;
using VxStdCommon::VxcTrialState;
using VxStdCommon::VxcUpgradeHistory;
using VxStdCommon::VxcUpgradeHistoryEntry;

// The node's reset requests, counted; a rollback asks for it after it told its change.
struct Resets
{
    std::mutex mutex;
    std::condition_variable asked;
    int count = 0;

    int Load()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return count;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        count = 0;
    }
    // Waits (bounded) for the first request; the count then.
    int WaitFirst()
    {
        std::unique_lock<std::mutex> guard(mutex);
        asked.wait_for(guard, std::chrono::seconds(60), [this] { return count > 0; });
        return count;
    }
};

kStatus CountReset(void* receiver, kNode, kBool)
{
    Resets* resets = static_cast<Resets*>(receiver);
    std::lock_guard<std::mutex> guard(resets->mutex);
    ++resets->count;
    resets->asked.notify_all();
    return kOK;
}



std::string HistoryPath(VxCommon::HalvexSystem& system)
{
    return std::string(kNode_StoragePath(system.LocalNode())) + "/" + VxStdCommon::UPGRADE_HISTORY_FILE;
}

// One node start: its system, the node's history, its trial and an upgrader that knows both, and
// the states the trial's changes showed.
class Start
{
public:
    explicit Start(const std::string& nodeDir)
    {
        system = std::make_unique<VxCommon::HalvexSystem>(nodeDir);
        history = std::make_unique<VxcUpgradeHistory>(HistoryPath(*system));
        trial = std::make_unique<VxcTrial>(*system);
        upgrader = std::make_unique<VxStdCommon::VxcUpgrader>(*system, ExampleIdentity(), "1.0.0.0", trial.get(),
                                                              history.get());
        trial->ChangeEvent().AddListener(
            [this]
            {
                std::lock_guard<std::mutex> guard(mutex);
                changes.push_back(VxStdCommon::VxcTrialStateName(trial->Info().state));
                changed.notify_all();
            });
    }
    ~Start()
    {
        trial->Stop();
        upgrader.reset();
        trial.reset();
    }
    // Waits (bounded, for a hung trial) until the trial has ended one way or the other.
    VxcTrialInfo WaitEnded()
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_for(guard, std::chrono::seconds(120), [this] { return !changes.empty(); });
        return trial->Info();
    }
    std::vector<std::string> Changes()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return changes;
    }

    std::unique_ptr<VxCommon::HalvexSystem> system;
    std::unique_ptr<VxcUpgradeHistory> history;
    std::unique_ptr<VxcTrial> trial;
    std::unique_ptr<VxStdCommon::VxcUpgrader> upgrader;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> changes;
};

class VxcTrialTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VcUtils_SetResetNodeHandler(&CountReset, &resets);
        Vx::Logging::SetStderrEnabled(false);
    }
    void TearDown() override
    {
        kFault_Clear();
        VcUtils_SetResetNodeHandler(nullptr, nullptr);
        Vx::Logging::SetStderrEnabled(true);
    }

    // Installs version with the runtime upgrader (as the attempt before the reset does); with a
    // health check script, the payload carries it as bin/health-check.
    kStatus Install(const std::string& version, const std::string& check = "")
    {
        TempDir dir;
        std::vector<VxPkg::Member> payload = Payload(version, 2, 100);
        if (!check.empty())
        {
            VxPkg::Member member;
            member.name = kUPG_HEALTH_CHECK;
            member.data = "#!/bin/sh\n" + check + "\n";
            member.mode = 0755;
            payload.push_back(member);
        }
        Owned package = MakePackage(dir.Path(), "p.tar", VxPkg::PackageMembers(payload, ExampleFit(version), ""),
                                    VxPkg::Format::TAR);
        Owned system;
        kSystem sys = kNULL;
        EXPECT_EQ(kOK, kSystem_Construct(&sys, node->Path().c_str(), kNULL));
        system.reset(sys);
        kUpgrader upgrader = kNULL;
        EXPECT_EQ(kOK, kUpgrader_Construct(&upgrader, kNULL));
        Owned owned(upgrader);
        Vx::Object<void*> identity = ExampleIdentity();
        EXPECT_EQ(kOK, kUpgrader_AddNode(upgrader, kSystem_LocalNode(sys), identity.Get()));
        return kUpgrader_Run(upgrader, kNULL, package.get(), kTRUE);
    }
    // A node whose slot A holds 2.0.0.0, confirmed: the fallback of the next install.
    void MakeWithFallback(const std::string& settings)
    {
        node = std::make_unique<NodeDir>(settings);
        ASSERT_EQ(kOK, Install("2.0.0.0"));
        Start start(node->Path());
        start.trial->Confirm();
    }
    kUpgTrial Record() const
    {
        kUpgTrial trial{};
        kSystem sys = kNULL;
        EXPECT_EQ(kOK, kSystem_Construct(&sys, node->Path().c_str(), kNULL));
        Owned owned(sys);
        EXPECT_EQ(kOK, kUpgrader_ReadTrial(kSystem_LocalNode(sys), &trial));
        return trial;
    }
    std::string Status() const { return ReadFile(node->Path() + "/UpgradeStatus.xml"); }
    std::vector<VxcUpgradeHistoryEntry> History() const
    {
        VxCommon::HalvexSystem system(node->Path());
        return VxcUpgradeHistory(HistoryPath(system)).Entries();
    }
    // The history holds exactly one entry: 3.0.0.0 rolled back to 2.0.0.0 by who, for reason.
    void ExpectOneRollbackInHistory(const std::string& by, const std::string& reason) const
    {
        const std::vector<VxcUpgradeHistoryEntry> entries = History();
        ASSERT_EQ(1u, entries.size());
        const VxcUpgradeHistoryEntry& entry = entries[0];
        EXPECT_EQ("3.0.0.0", entry.fromVersion);
        EXPECT_EQ("2.0.0.0", entry.toVersion);
        EXPECT_EQ(by, entry.startedBy);
        EXPECT_EQ(VxStdCommon::HISTORY_ROLLED_BACK, entry.outcome);
        EXPECT_EQ(reason, entry.reason);
    }
    std::string RunningVersion() const { return node->Active().empty() ? "" : node->SlotVersion(node->Active()); }

    Resets resets;
    std::unique_ptr<NodeDir> node;
};

struct EndCase
{
    const char* name;
    const char* settings;
    const char* check;     // health check script; "" for none
    bool clientConfirms;   // a client confirms (manual mode)
    VxcTrialState state;   // how the trial ends
    const char* running;   // the version that runs after it
    const char* reason;    // part of the reason ("" when confirmed)
    const char* kind;      // the reason's kind ("" when confirmed)
};

const EndCase END_CASES[] = {
    {"health check exits 0", "", "echo checking; exit 0", false, VxcTrialState::CONFIRMED, "3.0.0.0", "", ""},
    {"health check exits 3", "", "echo database missing >&2; exit 3", false, VxcTrialState::ROLLED_BACK, "2.0.0.0",
     "the health check exited with code 3; last output: database missing", "healthExit"},
    {"health check hangs past its limit", "<HealthCheckLimit>0.3</HealthCheckLimit>", "echo waiting; exec sleep 120",
     false, VxcTrialState::ROLLED_BACK, "2.0.0.0", "the health check did not end within 0.3 s; last output: waiting",
     "healthTimeout"},
    {"health check killed by a signal", "", "kill -9 $$", false, VxcTrialState::ROLLED_BACK, "2.0.0.0",
     "ended by signal 9", "healthSignal"},
    {"no health check: confirmed after serving", "<ConfirmAfter>0.1</ConfirmAfter>", "", false,
     VxcTrialState::CONFIRMED, "3.0.0.0", "", ""},
    {"no health check, a deadline before ConfirmAfter: the deadline rolls back",
     "<ConfirmAfter>600</ConfirmAfter><TrialDeadline>0.3</TrialDeadline>", "", false, VxcTrialState::ROLLED_BACK,
     "2.0.0.0", "the firmware was not confirmed within 0.3 s of running", "deadline"},
    {"manual, confirmed by a client", "<TrialConfirmation>manual</TrialConfirmation>", "", true,
     VxcTrialState::CONFIRMED, "3.0.0.0", "", ""},
    {"manual, never confirmed: the deadline rolls back",
     "<TrialConfirmation>manual</TrialConfirmation><TrialDeadline>0.3</TrialDeadline>", "", false,
     VxcTrialState::ROLLED_BACK, "2.0.0.0", "no client confirmed the firmware within 0.3 s of running", "notConfirmed"},
};

TEST_F(VxcTrialTest, EachWayATrialEnds)
{
    for (const EndCase& c : END_CASES)
    {
        SCOPED_TRACE(c.name);
        MakeWithFallback(c.settings);
        ASSERT_EQ(kOK, Install("3.0.0.0", c.check));
        resets.Clear();
        {
            Start start(node->Path());
            VxcTrialInfo open = start.trial->Info();
            EXPECT_EQ(VxcTrialState::ON_TRIAL, open.state);
            EXPECT_EQ("3.0.0.0", open.trialVersion);
            EXPECT_EQ("2.0.0.0", open.fallbackVersion);
            EXPECT_EQ(2, open.startsLeft) << "this start took one of three";
            EXPECT_TRUE(open.fallbackAvailable);
            EXPECT_GT(open.secondsLeft, 0);
            start.trial->Watch(0);
            if (c.clientConfirms)
            {
                start.trial->Confirm();
            }
            VxcTrialInfo ended = start.WaitEnded();
            EXPECT_EQ(c.state, ended.state);
            EXPECT_EQ(std::vector<std::string>{VxStdCommon::VxcTrialStateName(c.state)}, start.Changes());
            EXPECT_EQ(0, ended.secondsLeft);
            EXPECT_NE(std::string::npos, ended.reason.find(c.reason)) << ended.reason;
            EXPECT_EQ(c.kind, ended.reasonKind);
            EXPECT_EQ(c.running, RunningVersion());
            if (c.state == VxcTrialState::ROLLED_BACK)
            {
                EXPECT_EQ(1, resets.WaitFirst()) << "a rollback resets the node";
                EXPECT_FALSE(ended.fallbackAvailable) << "a slot whose trial failed is never a fallback";
                EXPECT_EQ("false", Element(Status(), "Upgrade_Succeeded"));
                EXPECT_EQ("Rolled back from 3.0.0.0: " + ended.reason, Element(Status(), "Status_Message"));
                auto logs = start.upgrader->Logs();
                EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line)
                                        { return line.find("Rolled back from firmware 3.0.0.0") == 0; }));
                ExpectOneRollbackInHistory("node", ended.reason);
            }
            else
            {
                EXPECT_TRUE(History().empty()) << "a confirmation adds nothing to the history";
                EXPECT_EQ(0, resets.Load());
                EXPECT_TRUE(ended.fallbackAvailable);
                EXPECT_EQ("Upgrade Success.", Element(Status(), "Status_Message"));
                EXPECT_EQ("true", Element(Status(), "Upgrade_Succeeded"));
            }
        }
        kUpgTrial record = Record();
        EXPECT_EQ(static_cast<kUpgTrialState>(c.state), record.state);
        EXPECT_STREQ(c.state == VxcTrialState::CONFIRMED ? "B" : "A", node->Active().c_str());

        // The next start tells the same story: the typed outcome and the user's sentence.
        Vx::Logging::CaptureSink capture;
        Start next(node->Path());
        EXPECT_EQ(c.state, next.trial->Info().state);
        if (c.state == VxcTrialState::ROLLED_BACK)
        {
            EXPECT_EQ(VxStdCommon::VxcUpgradeOutcome::ROLLED_BACK, next.upgrader->PreviousUpgrade().outcome);
            EXPECT_EQ(next.trial->Info().reason, next.upgrader->PreviousUpgrade().reason);
            EXPECT_TRUE(capture.Contains("Previous upgrade failed: Rolled back from 3.0.0.0"));
            EXPECT_EQ(1u, History().size()) << "the next start does not record the rollback again";
        }
        else
        {
            EXPECT_EQ(VxStdCommon::VxcUpgradeOutcome::SUCCEEDED, next.upgrader->PreviousUpgrade().outcome);
            EXPECT_TRUE(capture.Contains("Previous upgrade was successful."));
        }
    }
}

// A node killed before its firmware is confirmed: each start takes one of the trial's starts, and
// a start that finds none left goes back to the fallback before anything reads the firmware.
TEST_F(VxcTrialTest, KilledBeforeConfirmationUsesUpItsStarts)
{
    MakeWithFallback("<TrialConfirmation>manual</TrialConfirmation>");
    ASSERT_EQ(kOK, Install("3.0.0.0"));
    const std::string path = node->Path();
    for (k32u killed = 1; killed <= 3; ++killed)
    {
        int wstatus = RunKilledAfterReady(0, [&path](const std::function<void()>& ready) {
            VxCommon::HalvexSystem system(path);
            VxcTrial trial(system);
            trial.Watch(0);
            ready();
            for (;;)
            {
                ::pause();
            }
            return 0;
        });
        ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
        kUpgTrial record = Record();
        EXPECT_EQ(kUPG_TRIAL_ON_TRIAL, record.state) << "still on trial after " << killed;
        EXPECT_EQ(3 - killed, record.startsLeft);
        EXPECT_EQ("3.0.0.0", RunningVersion());
    }
    Start start(path);
    VxcTrialInfo info = start.trial->Info();
    EXPECT_EQ(VxcTrialState::ROLLED_BACK, info.state);
    EXPECT_EQ("the firmware was started 3 times without being confirmed", info.reason);
    EXPECT_EQ("2.0.0.0", RunningVersion());
    EXPECT_EQ(kVersion_Create(2, 0, 0, 0), [&] {
        kNodeInfo nodeInfo{};
        kNode_Info(start.system->LocalNode(), &nodeInfo);
        return nodeInfo.appVersion;
    }());
    EXPECT_EQ(VxStdCommon::VxcUpgradeOutcome::ROLLED_BACK, start.upgrader->PreviousUpgrade().outcome);
    EXPECT_EQ(0, resets.Load()) << "the start goes on, on the fallback";
    ExpectOneRollbackInHistory("node", info.reason);
}

// A node killed while its health check runs: the check's process dies with it, but what the check
// started in the background stays, its group in the trial record. The next start ends that group
// before its own check runs, and the trial goes on.
TEST_F(VxcTrialTest, WhatAKilledNodesHealthCheckLeftRunningEndsAtTheNextStart)
{
    MakeWithFallback("");
    // The first run leaves a background child and waits for it; the second passes.
    ASSERT_EQ(kOK, Install("3.0.0.0", "if [ -e \"$VX_NODE_DIR/ran\" ]; then exit 0; fi\n"
                                      "touch \"$VX_NODE_DIR/ran\"\n"
                                      "sleep 300 &\n"
                                      "echo $! > \"$VX_NODE_DIR/child.tmp\"\n"
                                      "mv \"$VX_NODE_DIR/child.tmp\" \"$VX_NODE_DIR/child.pid\"\n"
                                      "wait"));
    const std::string path = node->Path();
    int wstatus = RunKilledAfterReady(0, [&path](const std::function<void()>& ready) {
        VxCommon::HalvexSystem system(path);
        VxcTrial trial(system);
        trial.Watch(0);
        if (WaitPidFile(path + "/child.pid") != 0)
        {
            ready();
        }
        for (;;)
        {
            ::pause();
        }
        return 0;
    });
    const pid_t child = WaitPidFile(path + "/child.pid", 1);
    Leftover leftover(child);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
    ASSERT_NE(0, child);
    kUpgTrial record = Record();
    EXPECT_EQ(kUPG_TRIAL_ON_TRIAL, record.state);
    EXPECT_NE(0, record.checkGroup.id) << "recorded before the check started";
    EXPECT_NE(record.checkGroup.id, child) << "the check leads its group; the child is a member";
    EXPECT_TRUE(ProcessRuns(child)) << "the background child outlived the node";

    Start start(path);
    EXPECT_TRUE(WaitEnded(child)) << "the start ended the group the killed node's check left";
    EXPECT_EQ(0, Record().checkGroup.id);
    start.trial->Watch(0);
    VxcTrialInfo ended = start.WaitEnded();
    EXPECT_EQ(VxcTrialState::CONFIRMED, ended.state) << ended.reason;
    EXPECT_EQ(1, ended.startsLeft) << "each start took one";
    EXPECT_EQ(0, Record().checkGroup.id) << "a check that ended leaves no group in the record";
}

// Without its group on disk a killed node could not end what the check starts: it never starts.
TEST_F(VxcTrialTest, AHealthCheckWhoseGroupCannotBeRecordedNeverRuns)
{
    MakeWithFallback("");
    ASSERT_EQ(kOK, Install("3.0.0.0", "touch \"$VX_NODE_DIR/ran\""));
    Start start(node->Path());
    // The next write of the record is the group's.
    kFault_Set("xkUpgrader_ReplaceTrial", 1, kERROR_OS);
    start.trial->Watch(0);
    VxcTrialInfo ended = start.WaitEnded();
    kFault_Clear();
    EXPECT_EQ(VxcTrialState::ROLLED_BACK, ended.state);
    EXPECT_EQ("healthNotRun", ended.reasonKind) << ended.reason;
    EXPECT_FALSE(Exists(node->Path() + "/ran"));
    EXPECT_EQ(0, Record().checkGroup.id);
}

TEST_F(VxcTrialTest, RollbackOnRequestAfterConfirmationWhileTheFallbackIsWhole)
{
    MakeWithFallback("<TrialConfirmation>manual</TrialConfirmation>");
    ASSERT_EQ(kOK, Install("3.0.0.0"));
    {
        Start start(node->Path());
        start.trial->Confirm();
        EXPECT_TRUE(start.trial->Info().fallbackAvailable);
        start.trial->Rollback("vxctl");
        VxcTrialInfo info = start.trial->Info();
        EXPECT_EQ(VxcTrialState::ROLLED_BACK, info.state);
        EXPECT_EQ("a client asked to go back to the previous firmware", info.reason);
        ExpectOneRollbackInHistory("vxctl", info.reason);
        EXPECT_EQ(1, resets.Load()) << "asked before Rollback returns";
        EXPECT_EQ("2.0.0.0", RunningVersion());
        EXPECT_EQ((std::vector<std::string>{"confirmed", "rolledBack"}), start.Changes());
        try
        {
            start.trial->Rollback();
            ADD_FAILURE() << "a second rollback was accepted";
        }
        catch (const Vx::Exception& e)
        {
            EXPECT_EQ(kERROR_STATE, e.Status());
            EXPECT_NE(std::string::npos, std::string(e.what()).find("never a fallback")) << e.what();
        }
    }
    EXPECT_EQ(kUPG_TRIAL_ROLLED_BACK, Record().state);
}

// A process that stops after the history got its rollback but before the trial record was marked
// recorded: the next start records the rollback again, and the history still holds it once.
TEST_F(VxcTrialTest, ARollbackIsOneHistoryEntryWhenTheNextStartFinishesItsRecord)
{
    MakeWithFallback("<TrialConfirmation>manual</TrialConfirmation>");
    ASSERT_EQ(kOK, Install("3.0.0.0"));
    {
        Start start(node->Path());
        // The first write is the switch back's, the second the mark.
        kFault_Set("xkUpgrader_ReplaceTrial", 2, kERROR_OS);
        start.trial->Rollback("vxctl");
        kFault_Clear();
        EXPECT_EQ("2.0.0.0", RunningVersion());
    }
    EXPECT_FALSE(Record().recorded) << "the mark was not written";
    Start next(node->Path());
    EXPECT_TRUE(Record().recorded);
    ExpectOneRollbackInHistory("vxctl", "a client asked to go back to the previous firmware");
}

TEST_F(VxcTrialTest, RollbackIsRefusedOnceAnInstallClearedTheFallbackAndForTheFirstFirmware)
{
    MakeWithFallback("<TrialConfirmation>manual</TrialConfirmation>");
    {
        Start start(node->Path());
        EXPECT_FALSE(start.trial->Info().fallbackAvailable) << "the fallback of 2.0.0.0 is the first firmware";
        EXPECT_THROW(start.trial->Rollback(), Vx::Exception);
    }
    ASSERT_EQ(kOK, Install("3.0.0.0"));
    {
        Start start(node->Path());
        start.trial->Confirm();
    }
    // The next install clears slot A, the fallback, and fails while it writes.
    kFault_Set("xkUpgrader_WriteFile", 1, kERROR_OS);
    EXPECT_EQ(kERROR_OS, Install("4.0.0.0"));
    kFault_Clear();
    EXPECT_EQ("3.0.0.0", RunningVersion());
    Start start(node->Path());
    VxcTrialInfo info = start.trial->Info();
    EXPECT_EQ(VxcTrialState::CONFIRMED, info.state);
    EXPECT_FALSE(info.fallbackAvailable);
    try
    {
        start.trial->Rollback();
        ADD_FAILURE() << "rollback to a cleared slot was accepted";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(kERROR_STATE, e.Status());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("cleared by a later install")) << e.what();
    }
    EXPECT_EQ("3.0.0.0", RunningVersion());
    EXPECT_EQ(0, resets.Load());
}

TEST_F(VxcTrialTest, NoUpgradeStartsDuringATrial)
{
    MakeWithFallback("<TrialConfirmation>manual</TrialConfirmation>");
    ASSERT_EQ(kOK, Install("3.0.0.0"));
    {
        Start start(node->Path());
        try
        {
            start.upgrader->CheckStartAllowed();
            ADD_FAILURE() << "a start was allowed during the trial";
        }
        catch (const Vx::Exception& e)
        {
            EXPECT_EQ(kERROR_STATE, e.Status());
            EXPECT_STREQ("firmware 3.0.0.0 is on trial; confirm it or roll it back first", e.what());
        }
        // The runtime refuses it too: the fallback is the only firmware known to work.
        EXPECT_EQ(kERROR_STATE, Install("4.0.0.0"));
        EXPECT_EQ("2.0.0.0", node->SlotVersion("A"));
        start.trial->Confirm();
        EXPECT_NO_THROW(start.upgrader->CheckStartAllowed());
        EXPECT_THROW(start.trial->Confirm(), Vx::Exception) << "nothing is on trial any more";
    }
}

// The node's first install has no slot to fall back to: a failed trial brings back the firmware
// the node had before it (which no slot holds), and a client cannot ask for that.
TEST_F(VxcTrialTest, TheFirstInstallFallsBackToTheFirstFirmware)
{
    node = std::make_unique<NodeDir>("");
    ASSERT_EQ(kOK, Install("2.0.0.0", "exit 1"));
    Start start(node->Path());
    VxcTrialInfo open = start.trial->Info();
    EXPECT_EQ("6.2.14.3", open.fallbackVersion);
    EXPECT_FALSE(open.fallbackAvailable);
    EXPECT_THROW(start.trial->Rollback(), Vx::Exception);
    start.trial->Watch(0);
    EXPECT_EQ(VxcTrialState::ROLLED_BACK, start.WaitEnded().state);
    EXPECT_EQ("", node->Active());
    kNodeInfo info{};
    ASSERT_EQ(kOK, kNode_Info(start.system->LocalNode(), &info));
    EXPECT_EQ(kVersion_Create(6, 2, 14, 3), info.appVersion);
}

} // namespace

namespace
{

// A process that ends between two writes of a switch leaves the disk half-way; the next start
// finishes it: a rollback recorded but not switched back is switched, a trial recorded for a slot
// that was never switched to is no trial.
TEST_F(VxcTrialTest, InterruptedSwitchesAreFinishedAtTheNextStart)
{
    MakeWithFallback("<TrialConfirmation>manual</TrialConfirmation>");
    ASSERT_EQ(kOK, Install("3.0.0.0"));
    {
        Start start(node->Path());
        kFault_Set("xkUpgrader_SwitchBackSlot", 1, kERROR_OS);
        EXPECT_THROW(start.trial->Rollback(), Vx::Exception);
        kFault_Clear();
        EXPECT_EQ(kUPG_TRIAL_ROLLED_BACK, Record().state) << "recorded before the switch back";
        EXPECT_EQ("3.0.0.0", RunningVersion()) << "the switch back failed";
    }
    {
        Start start(node->Path());
        EXPECT_EQ(VxcTrialState::ROLLED_BACK, start.trial->Info().state);
        EXPECT_EQ("2.0.0.0", RunningVersion()) << "the start finished the switch back";
        EXPECT_EQ("Rolled back from 3.0.0.0: a client asked to go back to the previous firmware",
                  Element(Status(), "Status_Message"));
        EXPECT_EQ(VxStdCommon::VxcUpgradeOutcome::ROLLED_BACK, start.upgrader->PreviousUpgrade().outcome);
    }

    // The install records the new trial, then fails to switch: slot B never ran.
    ASSERT_EQ(kOK, Install("4.0.0.0"));
    {
        Start start(node->Path());
        start.trial->Confirm();
    }
    kFault_Set("xkUpgrader_ReplaceFile", 2, kERROR_OS); // the slot record, then the switch
    EXPECT_EQ(kERROR_OS, Install("5.0.0.0"));
    kFault_Clear();
    EXPECT_EQ(kUPG_TRIAL_ON_TRIAL, Record().state);
    EXPECT_STREQ("5.0.0.0", Record().trialVersion);
    Start start(node->Path());
    VxcTrialInfo info = start.trial->Info();
    EXPECT_EQ(VxcTrialState::NONE, info.state);
    EXPECT_FALSE(info.fallbackAvailable);
    EXPECT_EQ("4.0.0.0", RunningVersion());
    EXPECT_NO_THROW(start.upgrader->CheckStartAllowed());
}

} // namespace

// A rollback's reason is kept in English (the record, the status file, the logs) and read by a
// client in its own language, with the value and the check's output carried over; a text of no
// known kind (written by other firmware) is shown as it is.
TEST(VxcTrialReason, IsReadInTheClientsLanguageWithItsKind)
{
    struct Case
    {
        const char* english;
        const char* kind;
        const char* german;
    };
    const Case cases[] = {
        {"the health check exited with code 3; last output: db missing | retry", "healthExit",
         "die Funktionsprüfung endete mit dem Code 3; letzte Ausgabe: db missing | retry"},
        {"the firmware was started 3 times without being confirmed", "startsUsed",
         "die Firmware wurde 3-mal gestartet, ohne bestätigt zu werden"},
        {"the health check did not end within 0.3 s", "healthTimeout",
         "die Funktionsprüfung endete nicht innerhalb von 0.3 s"},
        {"the health check did not end before the trial's deadline", "healthDeadline",
         "die Funktionsprüfung endete nicht vor Ablauf der Erprobungsfrist"},
        {"a client asked to go back to the previous firmware", "requested",
         "ein Client hat die Rückkehr zur vorherigen Firmware verlangt"},
        {"the health check exited with code ", "", "the health check exited with code "},
        {"firmware 7 said so", "", "firmware 7 said so"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(c.kind, VxStdCommon::VxcTrialReasonKind(c.english));
        EXPECT_EQ(c.english, VxStdCommon::VxcTrialReasonText(c.english));
        GermanLanguage german;
        EXPECT_EQ(c.german, VxStdCommon::VxcTrialReasonText(c.english));
    }
}

// The log lines and outcomes the node keeps as written are read in the reader's language: a line of
// a known form with its values carried over, a value of a known form translated too; any other
// line as it is. English stays English.
TEST(VxcLogText, KeptLinesAreReadInTheRequestsLanguage)
{
    struct Case
    {
        const char* kept;
        const char* german;
    };
    const Case cases[] = {
        // Counts get the reader's digit grouping, a decimal its mark; a node's id and versions stay.
        {"Installing version 2.4.0.7 on node 40211 (3 files, 1048576 bytes).",
         "Version 2.4.0.7 wird auf Knoten 40211 installiert (3 Dateien, 1.048.576 Bytes)."},
        {"Running the health check /opt/check-1.5 (limit 0.3 s).",
         "Die Funktionsprüfung /opt/check-1.5 läuft (Grenze 0,3 s)."},
        // A refused start, nested three deep.
        {"Upgrade failed to start: The upgrade package is not signed by a key this node trusts (the package is not "
         "signed and this node accepts only signed packages)",
         "Das Upgrade konnte nicht gestartet werden: Das Upgrade-Paket ist nicht mit einem Schlüssel signiert, dem "
         "dieser Knoten vertraut (das Paket ist nicht signiert, und dieser Knoten nimmt nur signierte Pakete an)"},
        {"Rolled back from 4.2.0.0: the health check exited with code 3; last output: no camera. | retry",
         "Von 4.2.0.0 zurückgesetzt: die Funktionsprüfung endete mit dem Code 3; letzte Ausgabe: no camera. | retry"},
        {"Firmware 3.1.0.0 is confirmed: a client confirmed it.",
         "Firmware 3.1.0.0 ist bestätigt: ein Client hat sie bestätigt."},
        {"Run upgrade failed: kERROR_STORAGE: storage too low",
         "Die Ausführung der Aktualisierung ist fehlgeschlagen: kERROR_STORAGE: storage too low"},
        {"health-check: Installing version 1", "health-check: Installing version 1"},
        {"Installing version  on node", "Installing version  on node"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.kept);
        Vx::VxGetText::SetThreadLanguage("en");
        EXPECT_EQ(c.kept, VxStdCommon::VxcLogText(c.kept));
        Vx::VxGetText::SetThreadLanguage("de");
        EXPECT_EQ(c.german, VxStdCommon::VxcLogText(c.kept));
    }
    Vx::VxGetText::SetThreadLanguage("");
}

// A text written in German (a refusal worded for a German client) is read in English with its
// numbers written the English way; counts are written in the reader's way.
TEST(VxcLogText, GermanTextsAreReadInEnglishWithEnglishNumbers)
{
    EXPECT_EQ("The package (1,024 MiB) is larger than the node's free storage (200 MiB).",
              VxStdCommon::VxcLogTextIn(
                  "Das Paket (1.024 MiB) ist größer als der freie Speicher des Knotens (200 MiB).", "en"));
    EXPECT_EQ("Running the health check c (limit 12.5 s).",
              VxStdCommon::VxcLogTextIn("Die Funktionsprüfung c läuft (Grenze 12,5 s).", "en"));
    EXPECT_EQ("Die Funktionsprüfung c läuft (Grenze 12,5 s).",
              VxStdCommon::VxcLogTextIn("Die Funktionsprüfung c läuft (Grenze 12,5 s).", "de"));
    Vx::VxGetText::SetThreadLanguage("en");
    EXPECT_EQ("1,234,567", VxStdCommon::VxcCountText(1234567));
    EXPECT_EQ("999", VxStdCommon::VxcCountText(999));
    Vx::VxGetText::SetThreadLanguage("de");
    EXPECT_EQ("1.234.567", VxStdCommon::VxcCountText(1234567));
    EXPECT_EQ("1.000", VxStdCommon::VxcCountText(1000));
    Vx::VxGetText::SetThreadLanguage("");
}

// An entry for the node's user is logged in the language of the thread that logged it; the event
// stream carries it in every language the node has.
TEST(VxcLogText, AUserEntryIsGivenInEveryLanguageFromTheOneItWasLoggedIn)
{
    const std::string english = "Previous upgrade failed: Rolled back from 3.2.0.0: a client asked to go back to "
                                "the previous firmware. Please re-attempt another upgrade.";
    const std::string german = "Das letzte Upgrade ist fehlgeschlagen: Von 3.2.0.0 zurückgesetzt: ein Client hat "
                               "die Rückkehr zur vorherigen Firmware verlangt. Bitte versuchen Sie das Upgrade erneut.";
    using Texts = std::vector<std::pair<std::string, std::string>>;
    const Texts both = {{"en", english}, {"de", german}};
    EXPECT_EQ(both, VxStdCommon::VxcLogTexts(english));
    EXPECT_EQ(both, VxStdCommon::VxcLogTexts(german));
    EXPECT_EQ(Texts(), VxStdCommon::VxcLogTexts("Params validation failed somewhere"));
}
