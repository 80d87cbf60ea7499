// The fleet client's decisions as stories, one row each: the action's record, what the server said,
// what the node's upgrade attempt and firmware say, and then what the client does and exactly what
// the server hears. Beside them: the feedback document and which links lead back to the server.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <Fleet/VxcFleetDecision.h>

namespace VxStdCommon
{

// For readable failures.
void PrintTo(const VxcFleetReport& r, std::ostream* out)
{
    *out << "{channel " << static_cast<int>(r.channel) << ", id " << r.actionId << ", " << r.execution << "/"
         << r.finished << ", progress " << r.progress << ", \"" << r.details << "\"}";
}

} // namespace VxStdCommon

namespace
{

using namespace VxStdCommon;

// 64 characters, the length of a SHA-256 in hex. Record() stores this value as the hash the
// deployment expects, and Downloaded() reports it by default, so a row has a matching download
// unless it asks for another hash.
const std::string SHA = std::string(64, 'a');
// Same length as SHA but a different value, so the row that uses it fails on the comparison and
// not on the form of the hash. The expected failure text quotes both hashes in full.
const std::string OTHER_SHA = std::string(64, 'b');

using Phase = VxcFleetPhase;
using Step = VxcFleetStep;
using Channel = VxcFleetChannel;
using Attempt = VxcAttemptPhase;

// The action's record as the client would hold it in the given phase. The default id "7" is the
// one that Poll("7") and CancelPoll("7") name. A poll with another id, or with none, therefore
// speaks of something other than this record.
VxcFleetActionRecord Record(Phase phase, const std::string& id = "7")
{
    VxcFleetActionRecord record;
    record.id = id;
    record.phase = phase;
    record.sha256 = SHA;
    record.size = 1000;
    // Only a record in INSTALLING knows its target version. In the earlier phases the field is
    // empty, so rows that go from a finished download to INSTALL start without it.
    record.targetVersion = phase == Phase::INSTALLING ? "7.0.0.1" : "";
    // One start is already counted while the install runs. That leaves room for another try after
    // an interruption; the row that expects the limit raises this to 3 itself.
    record.installs = phase == Phase::INSTALLING ? 1 : 0;
    // Attempts up to this id are older than the action. Node() makes attempt 5, which counts as
    // the action's own, while an attempt with id 4 must be ignored even if it was started by
    // "fleet" for the same version.
    record.priorAttempt = 4;
    return record;
}

// A record whose result is already fixed. With CLOSING the server has not yet heard it, so it is
// sent even between polls; with CLOSED it has been heard, and only a poll that offers the action
// again brings it back. The rows expect the stored finished and details unchanged, whatever the
// node says by then.
VxcFleetActionRecord Closed(Phase phase, const std::string& finished, const std::string& details)
{
    VxcFleetActionRecord record = Record(phase);
    record.execution = "closed";
    record.finished = finished;
    record.details = details;
    return record;
}

// An answered poll. With no deploymentId it names no action, which is a statement of its own: a
// download in progress is dropped for it, while an install is left to end.
VxcFleetServerSays Poll(const std::string& deploymentId = "", const std::string& update = "forced",
                        const std::string& window = "", const std::string& download = "forced")
{
    VxcFleetServerSays says;
    // Separates an empty poll from no poll at all. Record(DOWNLOADED) with Poll() is dropped, but
    // with a plain VxcFleetServerSays{} it goes on waiting and says nothing.
    says.polled = true;
    says.deploymentId = deploymentId;
    // The members are filled in the order download, update, window, while the parameters come as
    // update, window, download. All three are strings, so a swap would compile and quietly change
    // what the stories mean.
    says.deployment = {download, update, window};
    return says;
}

// The poll names only the cancel and no deployment. The id given here is also the one the answer
// must carry: with an empty record, CancelPoll("3") expects a report for "3".
VxcFleetServerSays CancelPoll(const std::string& id)
{
    VxcFleetServerSays says = Poll();
    says.cancelId = id;
    return says;
}

// Stands for the 410 or 404 on feedback. It sets neither a poll nor an id, so the client has to
// apply it to the action in its record.
VxcFleetServerSays Gone()
{
    VxcFleetServerSays says;
    says.actionGone = true;
    return says;
}

// The client's own attempt of the action (id 5, after the record's prior 4).
VxcFleetNodeSays Node(Attempt phase = Attempt::NONE, const std::string& kind = "", const std::string& text = "",
                      k32u percent = 0)
{
    VxcFleetNodeSays node;
    // Stays the old version in every row, even where the attempt is CONFIRMED. Those rows still
    // expect success, so the result must not depend on the running version having become 7.0.0.1.
    node.runningVersion = "6.2.14.3";
    // With Attempt::NONE the attempt keeps its defaults, and kind, text and percent are ignored.
    if (phase != Attempt::NONE)
    {
        node.attempt.id = 5;
        // Together with an id above the record's prior attempt, this makes the attempt the
        // action's own. The row with "page" in its place expects the attempt to be disregarded.
        node.attempt.startedBy = "fleet";
        node.attempt.fromVersion = "6.2.14.3";
        node.attempt.toVersion = "7.0.0.1";
        node.attempt.phase = phase;
        // The upgrader's own percentage, not the one the server hears. The expected reports fit 60
        // plus 3 for each full ten percent: 50 gives 60 + 15 = 75, and 97 counts as nine tenths
        // and gives 60 + 27 = 87. Small steps thus leave the report unchanged.
        node.attempt.percent = percent;
        // The kind steers the decision: "interrupted" can lead to another install, while the other
        // kinds used here end in failure. The text is for people and is expected word for word at
        // the end of the failure's details.
        node.attempt.reason = {kind, {}, text};
    }
    return node;
}

// A node with a complete download and no attempt yet. The hash is what the node found for its
// file, to be compared with the one in the record.
VxcFleetNodeSays Downloaded(const std::string& sha = SHA)
{
    VxcFleetNodeSays node = Node();
    node.downloadSha256 = sha;
    return node;
}

VxcFleetNodeSays Busy(const std::string& why)
{
    VxcFleetNodeSays node = Node();
    // The reason the node gives for taking no upgrade now. It is expected in parentheses at the
    // end of the waiting message, with progress 0 and no step.
    node.busy = why;
    return node;
}

// An attempt that ended badly, with the starter and the id chosen by the caller, for rows in which
// it must not count as the action's. Taken for the action's own, it would close the action as a
// failure; ignored, the install starts.
VxcFleetNodeSays Attempt5(Attempt phase, const std::string& startedBy, k64u id)
{
    VxcFleetNodeSays node = Node(phase, "healthExit", "the health check exited with code 1");
    node.attempt.startedBy = startedBy;
    node.attempt.id = id;
    // The verified file is in place, so a client that ignores the attempt can go straight to
    // INSTALL and need not download again.
    node.downloadSha256 = SHA;
    return node;
}

// A report on the deployment's own channel. Over an action's life the expected progress only
// rises: 0 while the node is busy, 60 once downloaded, up to 90 during the install, 90 before the
// restart, 95 on trial and 100 with a result. It is also what a cancel gets when the result is
// already fixed.
VxcFleetReport Deployment(const std::string& execution, const std::string& finished, k32s progress,
                          const std::string& details, const std::string& id = "7")
{
    return {Channel::DEPLOYMENT, id, execution, finished, progress, details};
}

VxcFleetReport Cancel(const std::string& execution, const std::string& finished, const std::string& details,
                      const std::string& id = "7")
{
    // A progress of -1 means that there is none: the feedback document must then leave the field
    // out altogether and not send a number.
    return {Channel::CANCEL, id, execution, finished, -1, details};
}

// The default report stands for saying nothing. Since the whole report is compared, a row with
// SILENT also fails when the client sends something harmless but unexpected.
const VxcFleetReport SILENT{};

// One row of the table. The rows fill the members by position, so the order here is part of every
// story: the first four are the name and the given situation, the rest is the expected decision.
struct Story
{
    const char* name;
    VxcFleetActionRecord record;
    VxcFleetServerSays server;
    VxcFleetNodeSays node;
    // Then:
    Step step;
    // The phase to record at once, whether or not the report gets through. Rows with BEGIN expect
    // NONE here, even when the old record was still DOWNLOADING another action.
    Phase phase;
    // The phase to record after the server has taken the report. A result goes from CLOSING to
    // CLOSED only this way, so one that was not delivered stays CLOSING and is sent again. Where
    // no result is pending, both phases are the same.
    Phase phaseOnceHeard;
    VxcFleetReport heard;
    // True where this decision fixes the outcome of an action that was still open, false where a
    // stored result is merely sent again. The three flags are neighbours of the same type, so
    // swapping them would compile and change the meaning of every row.
    bool result;
    // Ends the hold on the upgrader. It is expected with each newly fixed result and each DROP,
    // and also with BEGIN, so that a new action does not start under the hold of the one before.
    bool release;
    // Goes with a dropped action or a newly fixed result. The exception is the download-only
    // deployment, whose file must survive for the assignment that follows. BEGIN leaves it false.
    bool removeDownload;
};

// The rows show which input wins when several speak at once. For example, a cancel that meets a
// CONFIRMED attempt yields the success and not a rejection, and an action that is gone is dropped
// even while its install runs.
const std::vector<Story>& Stories()
{
    static const std::vector<Story> stories = {
        // A cancel before the install is confirmed with "closed" (hawkBit keeps a "canceled" as a
        // warning, the action stays canceling); the download stops and goes, the hold ends.
        {"CancelDuringTheDownloadIsClosedOnTheCancel", Record(Phase::DOWNLOADING), CancelPoll("7"), Node(), Step::DROP,
         Phase::DOWNLOADING, Phase::CLOSED, Cancel("closed", "success", "canceled before the install"), true, true,
         true},
        {"CancelWhileWaitingForTheWindowIsClosedOnTheCancel", Record(Phase::DOWNLOADED), CancelPoll("7"), Downloaded(),
         Step::DROP, Phase::DOWNLOADED, Phase::CLOSED, Cancel("closed", "success", "canceled before the install"), true,
         true, true},
        // Once the install runs it is not called back: rejected, and the install goes on.
        {"CancelDuringTheInstallIsRejected", Record(Phase::INSTALLING), CancelPoll("7"),
         Node(Attempt::INSTALLING, "", "", 40), Step::NONE, Phase::INSTALLING, Phase::INSTALLING,
         Cancel("rejected", "none", "the install has started; it cannot be canceled"), false, false, false},
        {"CancelAfterTheTrialConfirmedSendsTheResult", Record(Phase::INSTALLING), CancelPoll("7"),
         Node(Attempt::CONFIRMED), Step::NONE, Phase::CLOSING, Phase::CLOSED,
         Deployment("closed", "success", 100, "firmware 7.0.0.1 installed and confirmed"), true, true, true},
        {"CancelOfAnActionNeverBegunIsConfirmed", VxcFleetActionRecord{}, CancelPoll("3"), Node(), Step::NONE,
         Phase::NONE, Phase::NONE, Cancel("closed", "success", "nothing of this action runs on this node", "3"), false,
         false, false},
        {"CancelWhileTheResultIsUnheardSendsTheResult", Closed(Phase::CLOSING, "failure", "install failed: x"),
         CancelPoll("7"), Node(), Step::NONE, Phase::CLOSING, Phase::CLOSED,
         Deployment("closed", "failure", 100, "install failed: x"), false, false, false},

        // A closed window comes as "update": "skip" beside "maintenanceWindow": "unavailable": the
        // node downloads and waits, holding the upgrader; it never reports "downloaded" for it.
        {"ClosedWindowAfterTheDownloadWaits", Record(Phase::DOWNLOADING), Poll("7", "skip", "unavailable"),
         Downloaded(), Step::NONE, Phase::DOWNLOADED, Phase::DOWNLOADED,
         Deployment("proceeding", "none", 60, "downloaded; waiting for the maintenance window"), false, false, false},
        {"OpenWindowInstalls", Record(Phase::DOWNLOADED), Poll("7", "forced", "available"), Downloaded(),
         Step::INSTALL, Phase::INSTALLING, Phase::INSTALLING, SILENT, false, false, false},
        {"ClosedWindowStillDownloads", Record(Phase::DOWNLOADING), Poll("7", "skip", "unavailable"), Node(),
         Step::DOWNLOAD, Phase::DOWNLOADING, Phase::DOWNLOADING, SILENT, false, false, false},
        // Download-only: "downloaded" ends it, and the file stays for the assignment that follows.
        {"DownloadOnlyEndsDownloadedAndKeepsTheFile", Record(Phase::DOWNLOADED), Poll("7", "skip"), Downloaded(),
         Step::NONE, Phase::CLOSING, Phase::CLOSED,
         Deployment("downloaded", "success", 100, "downloaded; the deployment asks for no install"), true, true,
         false},
        {"AttemptIsInstalledLikeForced", Record(Phase::DOWNLOADED), Poll("7", "attempt"), Downloaded(), Step::INSTALL,
         Phase::INSTALLING, Phase::INSTALLING, SILENT, false, false, false},
        {"DownloadSkipWaitsSilently", Record(Phase::DOWNLOADING), Poll("7", "forced", "", "skip"), Node(), Step::NONE,
         Phase::DOWNLOADING, Phase::DOWNLOADING, SILENT, false, false, false},

        // The download.
        {"NewDeploymentBegins", VxcFleetActionRecord{}, Poll("9"), Node(), Step::BEGIN, Phase::NONE, Phase::NONE,
         SILENT, false, true, false},
        {"AnotherActionWhileDownloadingBeginsAnew", Record(Phase::DOWNLOADING), Poll("8"), Node(), Step::BEGIN,
         Phase::NONE, Phase::NONE, SILENT, false, true, false},
        {"DroppedActionOfferedAgainBegins", Record(Phase::NONE), Poll("7"), Node(), Step::BEGIN, Phase::NONE,
         Phase::NONE, SILENT, false, true, false},
        {"DownloadStartsWhenTheUpgraderIsFree", Record(Phase::DOWNLOADING), Poll("7"), Node(), Step::DOWNLOAD,
         Phase::DOWNLOADING, Phase::DOWNLOADING, SILENT, false, false, false},
        {"DownloadWaitsWhileTheNodeTakesNoUpgrade", Record(Phase::DOWNLOADING), Poll("7"),
         Busy("a firmware is on trial"), Step::NONE, Phase::DOWNLOADING, Phase::DOWNLOADING,
         Deployment("proceeding", "none", 0, "waiting: the node takes no upgrade now (a firmware is on trial)"), false,
         false, false},
        {"WrongHashNeverInstalls", Record(Phase::DOWNLOADING), Poll("7"), Downloaded(OTHER_SHA), Step::NONE,
         Phase::CLOSING, Phase::CLOSED,
         Deployment("closed", "failure", 100,
                    "SHA-256 of the download (" + OTHER_SHA + ") does not match the deployment's (" + SHA +
                        "); nothing was installed"),
         true, true, true},
        {"CompleteDownloadInstalls", Record(Phase::DOWNLOADING), Poll("7"), Downloaded(), Step::INSTALL,
         Phase::INSTALLING, Phase::INSTALLING, SILENT, false, false, false},

        // The server ended the action: 410/404 on feedback, or a poll that no longer names it.
        {"GoneDuringTheDownloadDrops", Record(Phase::DOWNLOADING), Gone(), Node(), Step::DROP, Phase::NONE,
         Phase::NONE, SILENT, false, true, true},
        {"GoneWhileWaitingForTheWindowReleasesTheHold", Record(Phase::DOWNLOADED), Gone(), Downloaded(), Step::DROP,
         Phase::NONE, Phase::NONE, SILENT, false, true, true},
        {"GoneForTheResultEndsTheRecord", Closed(Phase::CLOSING, "success", "firmware 7.0.0.1 installed and confirmed"),
         Gone(), Node(), Step::NONE, Phase::CLOSED, Phase::CLOSED, SILENT, false, false, false},
        {"GoneDuringTheInstallForgetsIt", Record(Phase::INSTALLING), Gone(), Node(Attempt::INSTALLING), Step::DROP,
         Phase::NONE, Phase::NONE, SILENT, false, true, true},
        {"UnnamedDuringTheDownloadStopsIt", Record(Phase::DOWNLOADING), Poll(), Node(), Step::DROP, Phase::NONE,
         Phase::NONE, SILENT, false, true, true},
        {"UnnamedWhileWaitingForTheWindowReleasesTheHold", Record(Phase::DOWNLOADED), Poll(), Downloaded(),
         Step::DROP, Phase::NONE, Phase::NONE, SILENT, false, true, true},
        {"UnnamedDuringTheInstallLetsItEnd", Record(Phase::INSTALLING), Poll(), Node(Attempt::INSTALLING, "", "", 50),
         Step::NONE, Phase::INSTALLING, Phase::INSTALLING, Deployment("proceeding", "none", 75, "installing 7.0.0.1"),
         false, false, false},
        {"UnnamedWithAnUnheardResultSendsItOnceMore", Closed(Phase::CLOSING, "failure", "install failed: x"), Poll(),
         Node(), Step::NONE, Phase::CLOSING, Phase::CLOSED, Deployment("closed", "failure", 100, "install failed: x"),
         false, false, false},

        // The install and the trial, read from the upgrader's attempt.
        {"InstallProgressInTenths", Record(Phase::INSTALLING), Poll("7"), Node(Attempt::INSTALLING, "", "", 97),
         Step::NONE, Phase::INSTALLING, Phase::INSTALLING, Deployment("proceeding", "none", 87, "installing 7.0.0.1"),
         false, false, false},
        {"SwitchedFirmwareLetsTheNodeReset", Record(Phase::INSTALLING), VxcFleetServerSays{},
         Node(Attempt::RESET_PENDING), Step::RESET, Phase::INSTALLING, Phase::INSTALLING,
         Deployment("proceeding", "none", 90, "installed 7.0.0.1; the node restarts"), false, false, false},
        {"OnTrialIsNoSuccessYet", Record(Phase::INSTALLING), Poll("7"), Node(Attempt::ON_TRIAL), Step::NONE,
         Phase::INSTALLING, Phase::INSTALLING, Deployment("proceeding", "none", 95, "firmware 7.0.0.1 on trial"), false,
         false, false},
        {"ConfirmedIsSuccess", Record(Phase::INSTALLING), VxcFleetServerSays{}, Node(Attempt::CONFIRMED), Step::NONE,
         Phase::CLOSING, Phase::CLOSED, Deployment("closed", "success", 100, "firmware 7.0.0.1 installed and confirmed"),
         true, true, true},
        {"RollbackIsFailureWithTheTrialsReason", Record(Phase::INSTALLING), VxcFleetServerSays{},
         Node(Attempt::ROLLING_BACK, "healthExit", "the health check exited with code 1"), Step::NONE, Phase::CLOSING,
         Phase::CLOSED,
         Deployment("closed", "failure", 100,
                    "rolled back from 7.0.0.1 to 6.2.14.3: the health check exited with code 1"),
         true, true, true},
        {"RefusedPackageIsFailureWithTheUpgradersReason", Record(Phase::INSTALLING), VxcFleetServerSays{},
         Node(Attempt::REFUSED, "validation", "The package does not fit this node"), Step::NONE, Phase::CLOSING,
         Phase::CLOSED, Deployment("closed", "failure", 100, "install failed: The package does not fit this node"),
         true, true, true},
        {"FailedInstallIsFailure", Record(Phase::INSTALLING), VxcFleetServerSays{},
         Node(Attempt::FAILED, "installFailed", "Write failed"), Step::NONE, Phase::CLOSING, Phase::CLOSED,
         Deployment("closed", "failure", 100, "install failed: Write failed"), true, true, true},
        {"StartThatThrewIsFailure",
         Record(Phase::INSTALLING), VxcFleetServerSays{},
         [] {
             VxcFleetNodeSays node = Downloaded();
             // The start failed before the upgrader made an attempt, so the only trace is this
             // text. The matching download is still there, yet the row expects a failure: unlike
             // an interruption, a refused start is not tried again.
             node.startError = "The downloaded artifact is not an upgrade package";
             return node;
         }(),
         Step::NONE, Phase::CLOSING, Phase::CLOSED,
         Deployment("closed", "failure", 100, "install failed: The downloaded artifact is not an upgrade package"),
         true, true, true},
        // A restart cut the install: again from the verified download, at most three times.
        {"InterruptedInstallIsTriedAgain", Record(Phase::INSTALLING), VxcFleetServerSays{},
         [] {
             VxcFleetNodeSays node = Node(Attempt::FAILED, "interrupted", "The node stopped before the attempt ended.");
             // The matching file is what allows INSTALL without a new download. A later row has
             // the same interruption without this hash and expects DOWNLOAD and a return to the
             // DOWNLOADING phase.
             node.downloadSha256 = SHA;
             return node;
         }(),
         Step::INSTALL, Phase::INSTALLING, Phase::INSTALLING, SILENT, false, false, false},
        {"InterruptedThreeTimesIsFailure",
         [] {
             VxcFleetActionRecord record = Record(Phase::INSTALLING);
             // Reaches the limit; with the single start that Record() counts, the same
             // interruption leads to another try. This row has no download either, so the limit
             // must decide before the missing file can send the client back to DOWNLOAD.
             record.installs = 3;
             return record;
         }(),
         VxcFleetServerSays{}, Node(Attempt::FAILED, "interrupted", "x"), Step::NONE, Phase::CLOSING, Phase::CLOSED,
         Deployment("closed", "failure", 100, "the install was interrupted 3 times"), true, true, true},
        {"InterruptedWithoutTheDownloadDownloadsAgain", Record(Phase::INSTALLING), Poll("7"),
         Node(Attempt::FAILED, "interrupted", "x"), Step::DOWNLOAD, Phase::DOWNLOADING, Phase::DOWNLOADING, SILENT,
         false, false, false},
        // Only the attempts after the record's prior one are the action's: an earlier rollback of
        // the same version, or another client's attempt, decides nothing.
        {"EarlierAttemptOfTheSameVersionIsNotTheActions", Record(Phase::INSTALLING), VxcFleetServerSays{},
         Attempt5(Attempt::ROLLED_BACK, "fleet", 4), Step::INSTALL, Phase::INSTALLING, Phase::INSTALLING, SILENT,
         false, false, false},
        {"AnotherClientsAttemptIsNotTheActions", Record(Phase::INSTALLING), VxcFleetServerSays{},
         Attempt5(Attempt::REFUSED, "page", 5), Step::INSTALL, Phase::INSTALLING, Phase::INSTALLING, SILENT, false,
         false, false},

        // A result once fixed is the only one ever sent.
        {"ClosedActionOfferedAgainGetsTheSameResult", Closed(Phase::CLOSED, "failure", "install failed: x"), Poll("7"),
         Node(Attempt::CONFIRMED), Step::NONE, Phase::CLOSING, Phase::CLOSED,
         Deployment("closed", "failure", 100, "install failed: x"), false, false, false},
        {"UnheardResultIsSentBetweenPolls", Closed(Phase::CLOSING, "success", "firmware 7.0.0.1 installed and confirmed"),
         VxcFleetServerSays{}, Node(), Step::NONE, Phase::CLOSING, Phase::CLOSED,
         Deployment("closed", "success", 100, "firmware 7.0.0.1 installed and confirmed"), false, false, false},
        // Between polls nothing is said of an action that waits: no feedback loop.
        {"WaitingForTheWindowSaysNothingBetweenPolls", Record(Phase::DOWNLOADED), VxcFleetServerSays{}, Downloaded(),
         Step::NONE, Phase::DOWNLOADED, Phase::DOWNLOADED, SILENT, false, false, false},
        {"HeardResultSaysNothingBetweenPolls", Closed(Phase::CLOSED, "success", "x"), VxcFleetServerSays{}, Node(),
         Step::NONE, Phase::CLOSED, Phase::CLOSED, SILENT, false, false, false},
    };
    return stories;
}

class FleetDecision : public testing::TestWithParam<Story>
{
};

// Runs once for each story. The decision is only computed and compared, never carried out, so no
// server, upgrader or file is needed. The checks are all EXPECT, so a failing row shows every part
// of the decision that differs and not just the first.
TEST_P(FleetDecision, DoesAndSays)
{
    const Story& story = GetParam();
    const VxcFleetDecision decision = VxcFleetDecide(story.record, story.server, story.node);
    EXPECT_EQ(story.step, decision.step);
    EXPECT_EQ(story.phase, decision.phase);
    EXPECT_EQ(story.phaseOnceHeard, decision.phaseOnceHeard);
    // Compares channel, id, wording and progress in one go. On a mismatch GoogleTest prints both
    // reports through PrintTo, which it finds because that function lives in the namespace of the
    // report type.
    EXPECT_EQ(story.heard, decision.report);
    EXPECT_EQ(story.result, decision.result);
    EXPECT_EQ(story.release, decision.release);
    EXPECT_EQ(story.removeDownload, decision.removeDownload);
}

// The row's name becomes part of the test's name. GoogleTest therefore needs it to be unique and
// free of spaces and punctuation such as hyphens; a bad or repeated name stops the test program.
INSTANTIATE_TEST_SUITE_P(Stories, FleetDecision, testing::ValuesIn(Stories()),
                         [](const testing::TestParamInfo<Story>& row) { return std::string(row.param.name); });

// Covers both shapes of the document: a report with progress and details, and one with neither.
TEST(FleetReport, CarriesTheActionsIdAndTheDdiStatus)
{
    const nlohmann::json body = nlohmann::json::parse(
        VxcFleetReportJson(Deployment("proceeding", "none", 42, "downloading", "17"), 1700000000000ull));
    // The id must be a JSON string; the number 17 would not compare equal.
    EXPECT_EQ("17", body.at("id"));
    // Read as a 64-bit value, because this timestamp does not fit into 32 bits.
    EXPECT_EQ(1700000000000ull, body.at("timestamp").get<unsigned long long>());
    // In nlohmann's brace notation a list of pairs that start with a string becomes an object,
    // while {"downloading"} becomes an array with one element. The details are thus expected as a
    // list, even for a single text.
    const nlohmann::json expected = {{"execution", "proceeding"},
                                     {"result", {{"finished", "none"}, {"progress", {{"cnt", 42}, {"of", 100}}}}},
                                     {"details", {"downloading"}}};
    // Compares the whole status, so an additional or missing key fails as well as a wrong value.
    EXPECT_EQ(expected, body.at("status"));
    const nlohmann::json bare = nlohmann::json::parse(VxcFleetReportJson(Cancel("closed", "success", "", "3"), 0));
    EXPECT_EQ("3", bare.at("id"));
    // The -1 set by Cancel() must not reach the server as a count; the key is absent.
    EXPECT_FALSE(bare.at("status").at("result").contains("progress"));
    // Empty details give an empty list, not a list that holds an empty string.
    EXPECT_EQ(nlohmann::json::array(), bare.at("status").at("details"));
}

// One link as the server might send it, beside the configured server address it is judged against.
struct LinkCase
{
    const char* server;
    const char* href;
    // "" when the link is not followed with the token.
    const char* followed;
};

class FleetLink : public testing::TestWithParam<LinkCase>
{
};

// A followed link is expected to be rebuilt, not passed through: scheme, host spelling and port
// come from the configured server, path and query from the link. A refused link gives an empty
// string.
TEST_P(FleetLink, LeadsBackToTheServerOrNowhere)
{
    EXPECT_EQ(GetParam().followed, VxcDdiServerLink(GetParam().server, GetParam().href)) << GetParam().href;
}

// Hosts are compared whole and without regard to case, so a longer name that merely starts with
// the server's is refused. Ports are compared with the defaults filled in: a plain http link
// without a port does not match a server on 8080. A base path such as /hawkbit is already in the
// link and must not be added a second time.
INSTANTIATE_TEST_SUITE_P(
    Links, FleetLink,
    testing::Values(LinkCase{"https://h.example", "https://h.example/T/controller/v1/n", "https://h.example/T/controller/v1/n"},
                    // The default port written or not is the same origin.
                    LinkCase{"https://h.example", "https://h.example:443/a?c=1", "https://h.example/a?c=1"},
                    LinkCase{"https://h.example:443", "https://H.Example/a", "https://h.example:443/a"},
                    LinkCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080/a", "http://127.0.0.1:8080/a"},
                    // Behind a proxy that ends TLS the links say http://: followed over https.
                    LinkCase{"https://h.example", "http://h.example/a/b", "https://h.example/a/b"},
                    LinkCase{"https://h.example:8443", "http://h.example:8443/a", "https://h.example:8443/a"},
                    LinkCase{"https://h.example/hawkbit", "http://h.example/hawkbit/x", "https://h.example/hawkbit/x"},
                    // Another host, another port, user information: never with the token.
                    LinkCase{"https://h.example", "https://evil.example/a", ""},
                    LinkCase{"https://h.example", "https://h.example.evil.example/a", ""},
                    LinkCase{"https://h.example", "https://h.example:8443/a", ""},
                    LinkCase{"http://h.example:8080", "http://h.example/a", ""},
                    LinkCase{"https://h.example", "https://user@h.example/a", ""},
                    LinkCase{"https://h.example", "ftp://h.example/a", ""},
                    LinkCase{"https://h.example", "/relative", ""}));

} // namespace
