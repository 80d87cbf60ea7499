// One upgrade attempt as one value: its stories through the transition table, one row each (the
// events, a restart of the node where one happens, the chain of phases and what the record and the
// change event then hold), and the table's refusals.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Upgrade/VxcAttempt.h>
#include <Vx/Exception.h>

namespace
{

using VxStdCommon::VxcAttempt;
using VxStdCommon::VxcAttemptEvent;
using VxStdCommon::VxcAttemptKind;
using VxStdCommon::VxcAttemptPhase;
using VxStdCommon::VxcAttemptPhaseName;
using VxStdCommon::VxcAttempts;

// Gives a test a fresh directory, so its record file does not exist at the start. Declare it
// before the VxcAttempts that use it: locals are destroyed in reverse order, so the directory goes
// last.
struct TempDir
{
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char name[] = "/tmp/vxattempt.XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A story's steps: an event, or RESTART (the process goes, a new one reads the record).
enum class Step
{
    UPLOAD,
    START,
    REFUSE,
    CUT,
    INSTALL,
    INSTALL_FAILS,
    INSTALLED,
    RESET,
    TRIAL,
    CONFIRM,
    ROLLBACK,
    ROLLED_BACK,
    RESTART,
};

// The chain has one phase for each step that is not a RESTART: the first story has 8 steps, one of
// them a RESTART, and so 7 phases.
struct Story
{
    const char* name;
    VxcAttemptKind kind;
    std::vector<Step> steps;
    // The phases the change event announced, in order (one per transition; a restart announces none).
    std::vector<const char*> chain;
};

// Covers the steps that are events. The test handles RESTART before it gets here, so the return
// after the switch only gives the function a value on that path. With no default label, a compiler
// can warn when a new Step has no case.
VxcAttemptEvent EventOf(Step step)
{
    switch (step)
    {
    case Step::UPLOAD: return VxcAttemptEvent::UPLOAD_BEGINS;
    case Step::START: return VxcAttemptEvent::START;
    case Step::REFUSE: return VxcAttemptEvent::REFUSE;
    case Step::CUT: return VxcAttemptEvent::UPLOAD_CUT;
    case Step::INSTALL: return VxcAttemptEvent::INSTALL_BEGINS;
    case Step::INSTALL_FAILS: return VxcAttemptEvent::INSTALL_FAILS;
    case Step::INSTALLED: return VxcAttemptEvent::INSTALLED;
    case Step::RESET: return VxcAttemptEvent::RESET;
    case Step::TRIAL: return VxcAttemptEvent::TRIAL_BEGINS;
    case Step::CONFIRM: return VxcAttemptEvent::CONFIRM;
    case Step::ROLLBACK: return VxcAttemptEvent::ROLLBACK;
    case Step::ROLLED_BACK: return VxcAttemptEvent::ROLLED_BACK;
    case Step::RESTART: break;
    }
    return VxcAttemptEvent::START;
}

// A phase can follow itself and is then listed twice: RESET during a rollback announces
// rollingBack again, and a TRIAL after a kill announces onTrial again. A story must finish in an
// ended phase, since the test begins another attempt after it. Names must stay distinct once
// turned into test names.
const Story STORIES[] = {
    {"good package confirmed by its health check", VxcAttemptKind::UPGRADE,
     {Step::UPLOAD, Step::START, Step::INSTALL, Step::INSTALLED, Step::RESET, Step::RESTART, Step::TRIAL,
      Step::CONFIRM},
     {"receiving", "checking", "installing", "resetPending", "restarting", "onTrial", "confirmed"}},
    {"health check fails", VxcAttemptKind::UPGRADE,
     {Step::UPLOAD, Step::START, Step::INSTALL, Step::INSTALLED, Step::RESET, Step::RESTART, Step::TRIAL,
      Step::ROLLBACK, Step::RESET, Step::RESTART, Step::ROLLED_BACK},
     {"receiving", "checking", "installing", "resetPending", "restarting", "onTrial", "rollingBack", "rollingBack",
      "rolledBack"}},
    {"killed at every start until rolled back", VxcAttemptKind::UPGRADE,
     {Step::UPLOAD, Step::START, Step::INSTALL, Step::INSTALLED, Step::RESTART, Step::TRIAL, Step::RESTART,
      Step::TRIAL, Step::RESTART, Step::ROLLBACK, Step::ROLLED_BACK},
     {"receiving", "checking", "installing", "resetPending", "onTrial", "onTrial", "rollingBack", "rolledBack"}},
    {"refused by its checks", VxcAttemptKind::UPGRADE, {Step::UPLOAD, Step::START, Step::REFUSE},
     {"receiving", "checking", "refused"}},
    {"refused from the headers", VxcAttemptKind::UPGRADE, {Step::UPLOAD, Step::REFUSE}, {"receiving", "refused"}},
    {"the upload cut off", VxcAttemptKind::UPGRADE, {Step::UPLOAD, Step::CUT}, {"receiving", "failed"}},
    {"install fails", VxcAttemptKind::UPGRADE, {Step::START, Step::INSTALL, Step::INSTALL_FAILS},
     {"checking", "installing", "failed"}},
    {"a rollback on request after confirmation", VxcAttemptKind::ROLLBACK,
     {Step::ROLLBACK, Step::RESET, Step::RESTART, Step::ROLLED_BACK}, {"rollingBack", "rollingBack", "rolledBack"}},
};

// GoogleTest finds this overload through Story's namespace and prints the name when a story fails,
// instead of the raw bytes of the struct.
void PrintTo(const Story& story, std::ostream* out)
{
    *out << story.name;
}

class AttemptStories : public testing::TestWithParam<Story>
{
};

// Replays one story on a record file, replacing the VxcAttempts at each RESTART, then compares
// three views of the same chain: the expected phases, the announced ones and the steps kept in the
// attempt.
TEST_P(AttemptStories, ChainRecordAndEventsAgree)
{
    const Story& story = GetParam();
    TempDir dir;
    const std::string path = dir.path + "/UpgradeAttempt.json";
    std::vector<std::string> announced;
    auto attempts = std::make_unique<VxcAttempts>(path);
    // Listeners belong to one VxcAttempts and are lost with it, so this runs again after each
    // restart. They all append to the same vector, which therefore spans the whole story.
    auto listen = [&announced](VxcAttempts& owner) {
        owner.ChangeEvent().AddListener(
            [&announced](const VxcAttempt& value) { announced.push_back(VxcAttemptPhaseName(value.phase)); });
    };
    listen(*attempts);
    bool begun = false;
    for (Step step : story.steps)
    {
        if (step == Step::RESTART)
        {
            const VxcAttempt before = attempts->Current();
            // The new object is built before the old one is destroyed, so it finds only what was
            // already written when the last event was applied; a write left to the destructor
            // would come too late.
            attempts = std::make_unique<VxcAttempts>(path);
            listen(*attempts);
            // What a restarted node knows of the attempt is what the record kept, whole.
            EXPECT_EQ(before, attempts->Current()) << "after a restart";
            continue;
        }
        // The first event creates the attempt through Begin, whether it is UPLOAD, START or
        // ROLLBACK; the later ones move it on through Apply.
        if (!begun)
        {
            attempts->Begin(EventOf(step), story.kind, "vxctl", "6.2.14.3", "6.4.0.0");
            begun = true;
        }
        else
        {
            attempts->Apply(EventOf(step), {step == Step::REFUSE ? "checksum" : "", {"0xae57ec50"}, ""});
        }
    }
    EXPECT_EQ(std::vector<std::string>(story.chain.begin(), story.chain.end()), announced);
    const VxcAttempt last = attempts->Current();
    // Has to stop the test on a mismatch, because the loop indexes both sequences with the same i.
    ASSERT_EQ(last.steps.size(), story.chain.size());
    for (size_t i = 0; i < last.steps.size(); ++i)
    {
        EXPECT_STREQ(story.chain[i], VxcAttemptPhaseName(last.steps[i].phase)) << "step " << i;
        EXPECT_FALSE(last.steps[i].time.empty());
    }
    EXPECT_TRUE(VxStdCommon::VxcAttemptEnded(last.phase));
    EXPECT_EQ((std::vector<std::string>{"vxctl", "6.2.14.3", "6.4.0.0"}),
              (std::vector<std::string>{last.startedBy, last.fromVersion, last.toVersion}));
    EXPECT_EQ(1u, last.id);
    EXPECT_EQ(story.kind, last.kind);
    // The next node reads the same ended attempt, and its next attempt has the next id.
    VxcAttempts again(path);
    EXPECT_EQ(last, again.Current());
    // Begin is accepted here only because the attempt has ended. The id goes from 1 to 2 across
    // objects, so it comes from the record and not from a counter in memory.
    EXPECT_EQ(2u, again.Begin(VxcAttemptEvent::START, VxcAttemptKind::UPGRADE, "page", "6.4.0.0").id);
}

INSTANTIATE_TEST_SUITE_P(Stories, AttemptStories, testing::ValuesIn(STORIES),
                         [](const testing::TestParamInfo<Story>& story) {
                             std::string name;
                             for (const char* c = story.param.name; *c; ++c)
                             {
                                 // Test names may hold only letters, digits and underscores:
                                 // "install fails" becomes "install_fails". The cast is needed
                                 // because isalnum is undefined for negative char values.
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

TEST(Attempt, TransitionsOutsideTheTableAreRefusedAndChangeNothing)
{
    TempDir dir;
    VxcAttempts attempts(dir.path + "/UpgradeAttempt.json");
    int announced = 0;
    attempts.ChangeEvent().AddListener([&announced](const VxcAttempt&) { ++announced; });
    // (phase reached by the steps, an event that has no row from it)
    attempts.Begin(VxcAttemptEvent::UPLOAD_BEGINS, VxcAttemptKind::UPGRADE, "page", "6.2.14.3");
    const struct
    {
        VxcAttemptEvent event;
    } outside[] = {{VxcAttemptEvent::INSTALLED}, {VxcAttemptEvent::CONFIRM}, {VxcAttemptEvent::TRIAL_BEGINS},
                   {VxcAttemptEvent::UPLOAD_BEGINS}, {VxcAttemptEvent::ROLLED_BACK}};
    const VxcAttempt before = attempts.Current();
    for (const auto& row : outside)
    {
        // A plain EXPECT_THROW would not check the status. ADD_FAILURE catches the case where
        // Apply returns normally, which would otherwise pass unnoticed.
        try
        {
            attempts.Apply(row.event);
            ADD_FAILURE() << VxStdCommon::VxcAttemptEventName(row.event) << " was applied to a receiving attempt";
        }
        catch (const Vx::Exception& e)
        {
            EXPECT_EQ(kERROR_STATE, e.Status());
        }
    }
    // No new attempt begins over one under way.
    EXPECT_THROW(attempts.Begin(VxcAttemptEvent::START, VxcAttemptKind::UPGRADE, "vxctl", "6.2.14.3"),
                 Vx::Exception);
    EXPECT_EQ(before, attempts.Current());
    // The one announcement is Begin's own; the refused calls added none.
    EXPECT_EQ(1, announced);
}

TEST(Attempt, ProgressIsAnnouncedButNotRecordedAndAnUnreadableRecordCountsAsNone)
{
    TempDir dir;
    const std::string path = dir.path + "/UpgradeAttempt.json";
    {
        VxcAttempts attempts(path);
        std::vector<k32u> percents;
        attempts.ChangeEvent().AddListener([&percents](const VxcAttempt& value) { percents.push_back(value.percent); });
        attempts.Begin(VxcAttemptEvent::UPLOAD_BEGINS, VxcAttemptKind::UPGRADE, "", "6.2.14.3");
        attempts.SetReceived(512, 1024);
        attempts.SetReceived(512, 1024);
        attempts.SetReceived(1024, 1024);
        // Begin announces 0, then 512 of 1024 gives 50 and 1024 of 1024 gives 100. The repeated
        // 512 leaves the percentage as it was and announces nothing, so four calls give three
        // values.
        EXPECT_EQ((std::vector<k32u>{0, 50, 100}), percents);
        EXPECT_EQ("unknown", attempts.Current().startedBy);
        // The record holds the phases, not the bytes.
        EXPECT_EQ(0u, VxcAttempts(path).Current().bytesReceived);
        EXPECT_EQ(VxcAttemptPhase::RECEIVING, VxcAttempts(path).Current().phase);
    }
    // Replaces the record with one whose phase name is unknown. The temporary stream closes at the
    // end of the statement, so the text is on file before the next line reads it.
    std::ofstream(path) << "{\"id\": 7, \"phase\": \"nowhere\"}";
    VxcAttempts unreadable(path);
    EXPECT_EQ(VxcAttemptPhase::NONE, unreadable.Current().phase);
    // The id 7 is dropped along with the unknown phase: numbering starts again at 1 and does not
    // go on to 8.
    EXPECT_EQ(1u, unreadable.Begin(VxcAttemptEvent::START, VxcAttemptKind::UPGRADE, "page", "6.2.14.3").id);
}

} // namespace
