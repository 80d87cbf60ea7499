// The node's history of upgrade attempts: entries kept whole across crashes, oldest first,
// bounded, and the client named as it said.
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

#include <Vx/Exception.h>
#include <Server/VxcUpgradeHistoryRes.h>

namespace
{

using VxStdCommon::VxcUpgradeHistory;
using VxStdCommon::VxcUpgradeHistoryEntry;

struct TempDir
{
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/vxhistory.XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

VxcUpgradeHistoryEntry Entry(const std::string& to, const std::string& outcome, const std::string& reason = "")
{
    VxcUpgradeHistoryEntry entry;
    entry.fromVersion = "6.2.14.3";
    entry.toVersion = to;
    entry.startedBy = "vxctl";
    entry.outcome = outcome;
    entry.reason = reason;
    return entry;
}

std::string Read(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UpgradeHistory, EntriesComeBackOldestFirstWithEveryFieldAndOneLineEach)
{
    TempDir dir;
    const std::string path = dir.path + "/UpgradeHistory.jsonl";
    VxcUpgradeHistory history(path);
    EXPECT_TRUE(history.Entries().empty());
    history.Append(Entry("6.4.0.0", "succeeded"));
    history.Append(Entry("9.0.0.0", "refused", "Upgrade failed to start:\nthe package \"fits\" nothing"));
    const auto entries = history.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].toVersion, "6.4.0.0");
    EXPECT_EQ(entries[0].outcome, "succeeded");
    EXPECT_EQ(entries[0].fromVersion, "6.2.14.3");
    EXPECT_EQ(entries[0].startedBy, "vxctl");
    EXPECT_EQ(entries[1].reason, "Upgrade failed to start:\nthe package \"fits\" nothing");
    // A time in UTC was filled in.
    EXPECT_EQ(entries[0].time.size(), 20u);
    EXPECT_EQ(entries[0].time.back(), 'Z');
    // Two entries, two lines: a line break in a reason never splits an entry.
    const std::string text = Read(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(UpgradeHistory, ALineTornByACrashIsDroppedAndTheNextEntryStaysWhole)
{
    TempDir dir;
    const std::string path = dir.path + "/UpgradeHistory.jsonl";
    VxcUpgradeHistory history(path);
    history.Append(Entry("6.4.0.0", "succeeded"));
    const std::string whole = Read(path);
    // What a kill -9 in the middle of an append leaves: the start of a line.
    std::ofstream(path, std::ios::app) << whole.substr(0, whole.size() / 2);
    auto entries = history.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].toVersion, "6.4.0.0");

    history.Append(Entry("6.5.0.0", "failed", "Run upgrade failed"));
    entries = history.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].toVersion, "6.5.0.0");
    EXPECT_EQ(entries[1].reason, "Run upgrade failed");

    // Lines that are no entry at all (another program's, a damaged disk's) are left out too.
    std::ofstream(path, std::ios::app) << "not json\n{\"time\": 1}\n[]\n";
    EXPECT_EQ(history.Entries().size(), 2u);
}

// A crash can stop an append after the entry's text and before its line break: that last line
// reads as a whole entry, but its append never returned, so it is not one yet.
TEST(UpgradeHistory, AnUnfinishedLastLineIsNoEntryEvenWhenItReadsAsOne)
{
    TempDir dir;
    const std::string path = dir.path + "/UpgradeHistory.jsonl";
    VxcUpgradeHistory history(path);
    history.Append(Entry("6.4.0.0", "succeeded"));
    VxcUpgradeHistory other(dir.path + "/Other.jsonl");
    other.Append(Entry("6.9.0.0", "failed", "Run upgrade failed"));
    std::string leftover = Read(dir.path + "/Other.jsonl");
    ASSERT_EQ(leftover.back(), '\n');
    leftover.pop_back();
    std::ofstream(path, std::ios::app) << leftover;
    const auto entries = history.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].toVersion, "6.4.0.0");

    // The next append stays an entry of its own, the last one.
    history.Append(Entry("7.0.0.0", "succeeded"));
    const auto after = history.Entries();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().toVersion, "6.4.0.0");
    EXPECT_EQ(after.back().toVersion, "7.0.0.0");
    EXPECT_EQ(after.back().outcome, "succeeded");
}

// An append has reached the disk when it returns: a sync that fails is the append's failure, with
// the failing call's status, for the entry that creates the journal and for a later one alike.
TEST(UpgradeHistory, AnAppendWhoseSyncFailsReportsTheFailure)
{
    for (const bool created : {true, false})
    {
        SCOPED_TRACE(created ? "first entry" : "later entry");
        TempDir dir;
        const std::string path = dir.path + "/UpgradeHistory.jsonl";
        VxcUpgradeHistory history(path);
        if (!created)
        {
            history.Append(Entry("6.4.0.0", "succeeded"));
        }
        kStatus status = kOK;
        kFault_Set("xkJournal_Sync", 1, kERROR_OS);
        try
        {
            history.Append(Entry("6.5.0.0", "failed", "Run upgrade failed"));
        }
        catch (const Vx::Exception& e)
        {
            status = e.Status();
        }
        const bool fired = kFault_Fired();
        kFault_Clear();
        EXPECT_TRUE(fired);
        EXPECT_EQ(status, kERROR_OS);
        // Without the fault the same append succeeds.
        history.Append(Entry("6.6.0.0", "succeeded"));
        EXPECT_EQ(history.Entries().back().toVersion, "6.6.0.0");
    }
}

TEST(UpgradeHistory, OnlyTheLastEntriesUpToTheCapacityAreKept)
{
    TempDir dir;
    const std::string path = dir.path + "/UpgradeHistory.jsonl";
    VxcUpgradeHistory history(path, 3);
    for (int i = 0; i < 7; ++i)
    {
        history.Append(Entry("7.0.0." + std::to_string(i), "succeeded"));
        const auto entries = history.Entries();
        ASSERT_EQ(entries.size(), std::min(i + 1, 3)) << i;
        EXPECT_EQ(entries.back().toVersion, "7.0.0." + std::to_string(i));
    }
    EXPECT_EQ(history.Entries().front().toVersion, "7.0.0.4");
    // The file itself stays bounded: never more than twice the capacity.
    const std::string text = Read(path);
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 6);
}

// An attempt is told again as it goes on (installed, then confirmed or rolled back): one entry, in
// the place of its first line, beside entries of no attempt (lines of older firmware).
TEST(UpgradeHistory, AnAttemptToldAgainIsOneEntryInThePlaceOfItsFirst)
{
    TempDir dir;
    const std::string path = dir.path + "/UpgradeHistory.jsonl";
    VxcUpgradeHistory history(path);
    const auto of = [](k64u attempt, VxcUpgradeHistoryEntry entry)
    {
        entry.attempt = attempt;
        return entry;
    };
    history.Append(Entry("6.3.0.0", "succeeded"));
    history.Append(of(7, Entry("6.4.0.0", "installed")));
    history.Append(of(8, Entry("9.0.0.0", "refused", "incompatible")));
    history.Append(Entry("6.3.0.0", "succeeded"));
    VxcUpgradeHistoryEntry rolledBack = of(7, Entry("6.4.0.0", "rolledBack", "the health check exited with code 3"));
    rolledBack.reasonKind = "healthExit";
    history.Append(rolledBack);
    const auto entries = history.Entries();
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ(0u, entries[0].attempt);
    EXPECT_EQ(7u, entries[1].attempt);
    EXPECT_EQ("rolledBack", entries[1].outcome);
    EXPECT_EQ("the health check exited with code 3", entries[1].reason);
    EXPECT_EQ("healthExit", entries[1].reasonKind);
    EXPECT_EQ(8u, entries[2].attempt);
    EXPECT_EQ("refused", entries[2].outcome);
    EXPECT_EQ(0u, entries[3].attempt) << "entries of no attempt are never one";
    EXPECT_EQ(history.Revision(), 5u);
}

TEST(UpgradeHistory, TheClientIsNamedAsItSaidPrintableAndShort)
{
    struct Case
    {
        std::map<std::string, std::string> headers;
        std::string expected;
    };
    const Case cases[] = {
        {{{"x-vx-client", "page"}, {"user-agent", "Mozilla/5.0"}}, "page"},
        {{{"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"}}, "browser"},
        {{{"user-agent", "curl/7.88.1"}}, "curl"},
        {{}, "unknown"},
        {{{"x-vx-client", "bad\x01\xff"}}, "bad"},
        {{{"x-vx-client", std::string(200, 'a')}}, std::string(32, 'a')},
    };
    for (const Case& c : cases)
    {
        VxApi::RequestInfo request;
        request.headers = c.headers;
        EXPECT_EQ(VxStdCommon::VxcUpgradeClientOf(request), c.expected);
    }
}

} // namespace
