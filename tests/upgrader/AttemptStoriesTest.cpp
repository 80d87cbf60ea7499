// The upgrade attempt's stories on a real node folder, one row each: the upgrader, the trial, the
// history and the status resource of each node start, restarted as a reset or a kill restarts
// them. Each row asserts the chain of phases the record keeps, the record read back after the
// last start, UpgradeStatus.xml, the history, the status resource's UPDATED notifications and what
// a listener of the attempt heard.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Server/VxcUpgradeRes.h>
#include <Upgrade/VxcAttempt.h>
#include <Upgrade/VxcTrial.h>
#include <Upgrade/VxcUpgradeHistory.h>
#include <Upgrade/VxcUpgrader.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxCommon/HalvexSystem.h>
#include <VxUtils/VcUtils.h>

#include "NodeTestSupport.h"
#include "UpgraderTestSupport.h"

namespace
{

using namespace VxStdCommon;

kStatus IgnoreReset(void*, kNode, kBool)
{
    return kOK;
}



// A package for this node's model, with a health check when check is given.
Vx::Object<void*> Package(const std::string& version, const std::string& check = "", const char* model = "ZR-4000")
{
    std::vector<VxPkg::Member> payload = Payload(version, 2, 100);
    if (!check.empty())
    {
        VxPkg::Member member;
        member.name = kUPG_HEALTH_CHECK;
        member.data = "#!/bin/sh\n" + check + "\n";
        member.mode = 0755;
        payload.push_back(member);
    }
    VxPkg::FitOptions fit = ExampleFit(version);
    fit.models = {model};
    TempDir dir;
    VxPkg::WriteArchive(dir.Path() + "/p", VxPkg::PackageMembers(payload, fit, ""), VxPkg::Format::TAR);
    const std::string bytes = ReadFile(dir.Path() + "/p");
    Vx::Object<void*> archive;
    EXPECT_EQ(kOK, kArchive_ReadBytes(archive.Ref(), bytes.data(), bytes.size(), kNULL));
    return archive;
}

// One start of the node: what it runs and what its listeners heard.
class Process
{
public:
    explicit Process(const std::string& nodeDir)
    {
        system = std::make_unique<VxCommon::HalvexSystem>(nodeDir);
        history = std::make_unique<VxcUpgradeHistory>(std::string(kNode_StoragePath(system->LocalNode())) + "/" +
                                                      UPGRADE_HISTORY_FILE);
        trial = std::make_unique<VxcTrial>(*system);
        upgrader = std::make_unique<VxcUpgrader>(*system, ExampleIdentity(), "1.0.0.0", trial.get(), history.get());
        status = std::make_unique<VxcUpgradeStatusRes>(*upgrader);
        status->NotificationEvent().AddListener(
            [this](VxApi::IResource&, VxApi::EventType type, const std::string& path)
            {
                std::lock_guard<std::mutex> guard(mutex);
                updated += type == VxApi::EventType::UPDATED && path == "/internal/platform/upgradeStatus" ? 1 : 0;
            });
        // The run's end, after which the status resource has raised its last notification.
        upgrader->StopEvent().AddListener(
            [this](bool)
            {
                std::lock_guard<std::mutex> guard(mutex);
                ++stops;
                changed.notify_all();
            });
        VxcUpgrader* own = upgrader.get();
        upgrader->AttemptEvent().AddListener(
            [this, own](const VxcAttempt& attempt)
            {
                // As the host's listener does: the record of the run read at the attempt's change.
                const VxcUpgradeRecord record = own->LastAttempt();
                (void)record;
                std::lock_guard<std::mutex> guard(mutex);
                const std::string phase = VxcAttemptPhaseName(attempt.phase);
                if (heard.empty() || heard.back() != phase)
                {
                    heard.push_back(phase);
                }
                changed.notify_all();
            });
    }
    ~Process()
    {
        trial->Stop();
        // A run's end may still be raising the stop event on the upgrader's runner.
        upgrader->WaitIdle();
        status.reset();
        upgrader.reset();
        trial.reset();
    }
    // Waits (bounded) until the attempt is in one of phases; true when it got there.
    bool WaitFor(std::initializer_list<VxcAttemptPhase> phases)
    {
        const std::vector<VxcAttemptPhase> wanted(phases);
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(120),
                                [&]
                                {
                                    const VxcAttemptPhase now = upgrader->Attempt().phase;
                                    return std::find(wanted.begin(), wanted.end(), now) != wanted.end();
                                });
    }
    // Waits (bounded) for the end of the run that a start began.
    bool WaitStopped()
    {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(120), [&] { return stops > 0; });
    }
    // An upload of package by client, as the start command takes one: begun, received whole, started.
    void Upload(const Vx::Object<void*>& package, const std::string& client)
    {
        upgrader->BeginUpload(client, 4096);
        upgrader->UploadReceived(4096, 4096);
        try
        {
            upgrader->Start(package, client);
        }
        catch (const Vx::Exception&)
        {
            // A refusal: the story's assertions say which.
        }
        upgrader->EndUpload();
    }
    // A started upgrade runs to its end: installed (the reset pending) or failed.
    void Installs(const Vx::Object<void*>& package, const std::string& client)
    {
        Upload(package, client);
        EXPECT_TRUE(WaitStopped());
    }

    std::unique_ptr<VxCommon::HalvexSystem> system;
    std::unique_ptr<VxcUpgradeHistory> history;
    std::unique_ptr<VxcTrial> trial;
    std::unique_ptr<VxcUpgrader> upgrader;
    std::unique_ptr<VxcUpgradeStatusRes> status;
    std::mutex mutex;
    std::condition_variable changed;
    int updated = 0;
    int stops = 0;
    std::vector<std::string> heard;
};

// The node across its starts; the test's total of UPDATED over all of them.
class Node
{
public:
    explicit Node(const std::string& settings) : dir(settings) { Restart(); }
    Process& Now() { return *process; }
    // A reset or a kill: the process goes, the next start begins.
    void Restart()
    {
        if (process)
        {
            updated += process->updated;
            process.reset();
        }
        process = std::make_unique<Process>(dir.Path());
    }
    int Updated() const { return updated + (process ? process->updated : 0); }
    std::string Path() const { return dir.Path(); }

private:
    NodeDir dir;
    std::unique_ptr<Process> process;
    int updated = 0;
};

struct Story
{
    const char* name;
    const char* settings;
    std::function<void(Node&)> drive;
    // The record's chain of phases entered, in order, and the kind of the attempt.
    std::vector<std::string> chain;
    VxcAttemptKind kind;
    // Of the last attempt: its starter, its reason's kind ("" when it has none).
    const char* startedBy;
    const char* reasonKind;
    // The history's entries, oldest first: outcome and who started it.
    std::vector<std::pair<std::string, std::string>> history;
    // UPDATED of the status document over all starts: one at a start, one at a stop.
    int updated;
    // UpgradeStatus.xml afterwards: Upgrade_Succeeded and the start of Status_Message.
    const char* succeeded;
    const char* message;
    // What the last start's listener of the attempt heard (its own changes only).
    std::vector<std::string> heard;
    // The attempt's phase at one more start: what a reset or a kill after the story finds.
    const char* afterRestart;
};

const char* HEALTH = "<TrialConfirmation>health</TrialConfirmation><ConfirmAfter>0.2</ConfirmAfter>";
const char* MANUAL = "<TrialConfirmation>manual</TrialConfirmation>";

// The first install is confirmed, then the story's attempt: a fallback to go back to.
void Confirmed(Node& node, const std::string& version)
{
    node.Now().Installs(Package(version), "page");
    node.Restart();
    node.Now().trial->Confirm();
    ASSERT_TRUE(node.Now().WaitFor({VxcAttemptPhase::CONFIRMED}));
}

const Story STORIES[] = {
    {"good package confirmed by its health check", HEALTH,
     [](Node& node)
     {
         node.Now().Installs(Package("7.0.0.0", "exit 0"), "vxctl");
         node.Restart();
         node.Now().trial->Watch(0);
         ASSERT_TRUE(node.Now().WaitFor({VxcAttemptPhase::CONFIRMED}));
     },
     {"receiving", "checking", "installing", "resetPending", "restarting", "onTrial", "confirmed"},
     VxcAttemptKind::UPGRADE, "vxctl", "", {{"succeeded", "vxctl"}}, 2, "true", "Upgrade Success.",
     {"confirmed"}, "confirmed"},
    {"health check fails", HEALTH,
     [](Node& node)
     {
         node.Now().Installs(Package("7.0.0.0", "echo no camera >&2; exit 3"), "page");
         node.Restart();
         node.Now().trial->Watch(0);
         ASSERT_TRUE(node.Now().WaitFor({VxcAttemptPhase::ROLLING_BACK}));
         node.Restart();
     },
     {"receiving", "checking", "installing", "resetPending", "restarting", "onTrial", "rollingBack", "rolledBack"},
     VxcAttemptKind::UPGRADE, "page", "healthExit", {{"rolledBack", "page"}}, 2, "false", "Rolled back from 7.0.0.0: ",
     {}, "rolledBack"},
    {"manual mode confirmed", MANUAL,
     [](Node& node)
     {
         node.Now().Installs(Package("7.0.0.0"), "page");
         node.Restart();
         node.Now().trial->Confirm();
     },
     {"receiving", "checking", "installing", "resetPending", "restarting", "onTrial", "confirmed"},
     VxcAttemptKind::UPGRADE, "page", "", {{"succeeded", "page"}}, 2, "true", "Upgrade Success.", {"confirmed"},
     "confirmed"},
    {"deadline passes", "<TrialConfirmation>manual</TrialConfirmation><TrialDeadline>1</TrialDeadline>",
     [](Node& node)
     {
         node.Now().Installs(Package("7.0.0.0"), "vxctl");
         node.Restart();
         node.Now().trial->Watch(0);
         ASSERT_TRUE(node.Now().WaitFor({VxcAttemptPhase::ROLLING_BACK}));
         node.Restart();
     },
     {"receiving", "checking", "installing", "resetPending", "restarting", "onTrial", "rollingBack", "rolledBack"},
     VxcAttemptKind::UPGRADE, "vxctl", "notConfirmed", {{"rolledBack", "vxctl"}}, 2, "false",
     "Rolled back from 7.0.0.0: ", {}, "rolledBack"},
    {"killed at every start until rolled back", "<TrialConfirmation>manual</TrialConfirmation><TrialStarts>2</TrialStarts>",
     [](Node& node)
     {
         node.Now().Installs(Package("7.0.0.0"), "page");
         for (int start = 0; start < 3; ++start)
         {
             node.Restart();
         }
     },
     {"receiving", "checking", "installing", "resetPending", "restarting", "onTrial", "onTrial", "rollingBack",
      "rolledBack"},
     VxcAttemptKind::UPGRADE, "page", "startsUsed", {{"rolledBack", "page"}}, 2, "false",
     "Rolled back from 7.0.0.0: ", {}, "rolledBack"},
    {"rollback on request after confirmation", MANUAL,
     [](Node& node)
     {
         Confirmed(node, "6.9.0.0");
         Confirmed(node, "7.0.0.0");
         node.Now().trial->Rollback("vxctl");
         node.Restart();
     },
     // The requested rollback is an attempt of its own, which leaves the confirmed upgrade as it was.
     {"rollingBack", "rollingBack", "rolledBack"}, VxcAttemptKind::ROLLBACK, "vxctl", "requested",
     {{"succeeded", "page"}, {"succeeded", "page"}, {"rolledBack", "vxctl"}}, 4, "false",
     "Rolled back from 7.0.0.0: ", {}, "rolledBack"},
    {"refused from the first bytes", "",
     [](Node& node)
     {
         node.Now().upgrader->BeginUpload("page", 4096);
         node.Now().upgrader->RefuseUpload("notArchive", "The file is not an upgrade package.");
         node.Now().upgrader->EndUpload();
     },
     {"receiving", "refused"}, VxcAttemptKind::UPGRADE, "page", "notArchive", {{"refused", "page"}}, 0, "", "",
     {"receiving", "refused"}, "refused"},
    {"refused from the headers: below the storage minimum", "<UpgradeMinimumStorage>1000000000000000000</UpgradeMinimumStorage>",
     [](Node& node) { EXPECT_THROW(node.Now().upgrader->AcceptUpload(4096, "page"), Vx::Exception); },
     {"receiving", "refused"}, VxcAttemptKind::UPGRADE, "page", "storageMinimum", {{"refused", "page"}}, 0, "false",
     "Start upgrade failed: Insufficient storage capacity for upgrade.", {"receiving", "refused"}, "refused"},
    {"refused by validation", "",
     [](Node& node) { node.Now().Upload(Package("7.0.0.0", "", "ZR-9999"), "vxctl"); },
     {"receiving", "checking", "refused"}, VxcAttemptKind::UPGRADE, "vxctl", "validation", {{"refused", "vxctl"}},
     0, "false", "Start upgrade failed: ", {"receiving", "checking", "refused"}, "refused"},
    {"a start refused while a trial is open", MANUAL,
     [](Node& node)
     {
         node.Now().Installs(Package("7.0.0.0"), "page");
         node.Restart();
         node.Now().Upload(Package("7.1.0.0"), "vxctl");
     },
     // The attempt on trial goes on untouched; the refused start is an entry of the history only.
     {"receiving", "checking", "installing", "resetPending", "restarting", "onTrial"}, VxcAttemptKind::UPGRADE,
     "page", "", {{"installed", "page"}, {"refused", "vxctl"}}, 2, "true", "Upgrade Success.", {}, "onTrial"},
    {"a start refused while the reset is pending", "",
     [](Node& node)
     {
         node.Now().Installs(Package("7.0.0.0"), "page");
         node.Now().Upload(Package("7.1.0.0"), "vxctl");
     },
     {"receiving", "checking", "installing", "resetPending"}, VxcAttemptKind::UPGRADE, "page", "",
     {{"installed", "page"}, {"refused", "vxctl"}}, 2, "true", "Upgrade Success.",
     {"receiving", "checking", "installing", "resetPending"}, "onTrial"},
    {"install fails", "",
     [](Node& node)
     {
         kFault_Set("kUpgrader_Run", 1, kERROR_MEMORY);
         node.Now().Installs(Package("7.0.0.0"), "page");
         kFault_Clear();
     },
     {"receiving", "checking", "installing", "failed"}, VxcAttemptKind::UPGRADE, "page", "installFailed",
     {{"failed", "page"}}, 2, "false", "Run upgrade failed: ", {"receiving", "checking", "installing", "failed"},
     "failed"},
    {"the upload cut off", "",
     [](Node& node)
     {
         node.Now().upgrader->BeginUpload("vxctl", 1 << 20);
         node.Now().upgrader->UploadReceived(4096, 1 << 20);
         node.Now().upgrader->EndUpload();
     },
     {"receiving", "failed"}, VxcAttemptKind::UPGRADE, "vxctl", "uploadCut", {{"failed", "vxctl"}}, 0, "", "",
     {"receiving", "failed"}, "failed"},
    {"a fleet-held attempt", HEALTH,
     [](Node& node)
     {
         ASSERT_TRUE(node.Now().upgrader->Hold("deployment 17", "fleet"));
         node.Now().upgrader->StartHeld(Package("7.0.0.0", "exit 0"));
         ASSERT_TRUE(node.Now().WaitStopped());
         node.Restart();
         node.Now().trial->Watch(0);
         ASSERT_TRUE(node.Now().WaitFor({VxcAttemptPhase::CONFIRMED}));
     },
     {"checking", "installing", "resetPending", "restarting", "onTrial", "confirmed"}, VxcAttemptKind::UPGRADE,
     "fleet", "", {{"succeeded", "fleet"}}, 2, "true", "Upgrade Success.", {"confirmed"}, "confirmed"},
};

void PrintTo(const Story& story, std::ostream* out)
{
    *out << story.name;
}

class AttemptStoriesOnANode : public testing::TestWithParam<Story>
{
protected:
    void SetUp() override
    {
        VcUtils_SetResetNodeHandler(&IgnoreReset, nullptr);
        Vx::Logging::SetStderrEnabled(false);
    }
    void TearDown() override
    {
        VcUtils_SetResetNodeHandler(nullptr, nullptr);
        Vx::Logging::SetStderrEnabled(true);
    }
};

TEST_P(AttemptStoriesOnANode, ChainRecordStatusHistoryAndNotificationsAgree)
{
    const Story& story = GetParam();
    Node node(story.settings[0] != '\0' ? std::string(story.settings) : std::string());
    story.drive(node);
    ASSERT_FALSE(HasFatalFailure());
    const VxcAttempt now = node.Now().upgrader->Attempt();
    std::vector<std::string> chain;
    for (const VxcAttemptStep& step : now.steps)
    {
        chain.push_back(VxcAttemptPhaseName(step.phase));
    }
    EXPECT_EQ(story.chain, chain);
    EXPECT_EQ(story.kind, now.kind);
    EXPECT_EQ(story.startedBy, now.startedBy);
    EXPECT_EQ(story.reasonKind, now.reason.kind);
    {
        std::lock_guard<std::mutex> guard(node.Now().mutex);
        EXPECT_EQ(story.heard, node.Now().heard) << "what a listener of the attempt heard";
    }
    const int updated = node.Updated();
    // The record, read back whole by one more start.
    node.Restart();
    const VxcAttempt reread = node.Now().upgrader->Attempt();
    EXPECT_EQ(now.id, reread.id);
    EXPECT_EQ(story.afterRestart, std::string(VxcAttemptPhaseName(reread.phase)));
    EXPECT_EQ(story.updated, updated);
    std::vector<std::pair<std::string, std::string>> history;
    for (const VxcUpgradeHistoryEntry& entry : node.Now().history->Entries())
    {
        history.emplace_back(entry.outcome, entry.startedBy);
    }
    EXPECT_EQ(story.history, history);
    const std::string record = ReadFile(node.Path() + "/UpgradeStatus.xml");
    EXPECT_EQ(story.succeeded, Element(record, "Upgrade_Succeeded")) << record;
    EXPECT_EQ(0u, Element(record, "Status_Message").find(story.message)) << record;
}

INSTANTIATE_TEST_SUITE_P(Stories, AttemptStoriesOnANode, testing::ValuesIn(STORIES));

} // namespace
