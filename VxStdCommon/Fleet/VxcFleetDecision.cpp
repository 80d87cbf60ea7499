// VxStdCommon fleet: the client's decisions, one function from what is known to what is done and said.
#include "VxcFleetDecision.h"

#include <algorithm>

#include <VxHost/VxDataTree.h>

namespace VxStdCommon
{

namespace
{

using VxApi::VxDataTree;

const k32u PROGRESS_OF = 100;

bool Ending(VxcFleetPhase phase)
{
    return phase == VxcFleetPhase::CLOSING || phase == VxcFleetPhase::CLOSED;
}

// The record stays as it is; nothing is said.
VxcFleetDecision Stay(const VxcFleetActionRecord& record)
{
    VxcFleetDecision decision;
    decision.phase = record.phase;
    decision.phaseOnceHeard = record.phase;
    return decision;
}

VxcFleetDecision Proceeding(const VxcFleetActionRecord& record, k32u progress, const std::string& details)
{
    VxcFleetDecision decision = Stay(record);
    decision.report = {VxcFleetChannel::DEPLOYMENT, record.id, "proceeding", "none", static_cast<k32s>(progress),
                       details};
    return decision;
}

// The action's result: fixed now, sent until the server takes it (or has ended the action).
VxcFleetDecision Result(const VxcFleetActionRecord& record, const std::string& finished, const std::string& details,
                        const std::string& execution = "closed", bool keepDownload = false)
{
    VxcFleetDecision decision;
    decision.phase = VxcFleetPhase::CLOSING;
    decision.phaseOnceHeard = VxcFleetPhase::CLOSED;
    decision.report = {VxcFleetChannel::DEPLOYMENT, record.id, execution, finished, static_cast<k32s>(PROGRESS_OF),
                       details};
    decision.result = true;
    decision.release = true;
    decision.removeDownload = !keepDownload;
    return decision;
}

// The result fixed before, the same again.
VxcFleetDecision Resend(const VxcFleetActionRecord& record)
{
    if (record.execution.empty())
    {
        return Stay(record);
    }
    VxcFleetDecision decision;
    decision.phase = VxcFleetPhase::CLOSING;
    decision.phaseOnceHeard = VxcFleetPhase::CLOSED;
    decision.report = {VxcFleetChannel::DEPLOYMENT, record.id, record.execution, record.finished,
                       record.finished == "none" ? -1 : static_cast<k32s>(PROGRESS_OF), record.details};
    return decision;
}

// The server has no more use for the action: nothing more is said of it.
VxcFleetDecision Drop(const VxcFleetActionRecord& record)
{
    VxcFleetDecision decision;
    if (Ending(record.phase))
    {
        // The result was decided and the download dealt with then.
        decision.phase = VxcFleetPhase::CLOSED;
        decision.phaseOnceHeard = VxcFleetPhase::CLOSED;
        return decision;
    }
    decision.step = VxcFleetStep::DROP;
    decision.release = true;
    decision.removeDownload = true;
    return decision;
}

VxcFleetDecision Waiting(const VxcFleetActionRecord& record, k32u progress, const std::string& busy)
{
    return Proceeding(record, progress, "waiting: the node takes no upgrade now (" + busy + ")");
}

VxcFleetDecision Cancel(const VxcFleetActionRecord& record, const std::string& cancelId, const std::string& execution,
                        const std::string& finished, const std::string& details)
{
    VxcFleetDecision decision = Stay(record);
    decision.report = {VxcFleetChannel::CANCEL, cancelId, execution, finished, -1, details};
    return decision;
}

bool OursAttempt(const VxcFleetActionRecord& record, const VxcAttempt& attempt)
{
    return attempt.id > record.priorAttempt && attempt.startedBy == "fleet" && attempt.kind == VxcAttemptKind::UPGRADE;
}

VxcFleetDecision Download(const VxcFleetActionRecord& record, const VxcFleetServerSays& server,
                          const VxcFleetNodeSays& node);

// The install is the upgrader's attempt from here: its phase and its reason's kind decide.
VxcFleetDecision Judge(const VxcFleetActionRecord& record, const VxcFleetNodeSays& node)
{
    const VxcAttempt& attempt = node.attempt;
    const std::string version = record.targetVersion.empty() ? attempt.toVersion : record.targetVersion;
    if (OursAttempt(record, attempt))
    {
        switch (attempt.phase)
        {
        case VxcAttemptPhase::RECEIVING:
        case VxcAttemptPhase::CHECKING:
            return Proceeding(record, VXC_FLEET_DOWNLOAD_SHARE, "installing " + version);
        case VxcAttemptPhase::INSTALLING:
        {
            // In tenths of the install: a few reports, not one per percent.
            const k32u tenths = std::min<k32u>(attempt.percent, 100) / 10;
            return Proceeding(record,
                              VXC_FLEET_DOWNLOAD_SHARE + (VXC_FLEET_INSTALL_END - VXC_FLEET_DOWNLOAD_SHARE) * tenths / 10,
                              "installing " + version);
        }
        case VxcAttemptPhase::RESET_PENDING:
        case VxcAttemptPhase::RESTARTING:
        {
            VxcFleetDecision decision =
                Proceeding(record, VXC_FLEET_INSTALL_END, "installed " + version + "; the node restarts");
            decision.step = VxcFleetStep::RESET;
            return decision;
        }
        case VxcAttemptPhase::ON_TRIAL:
            return Proceeding(record, VXC_FLEET_TRIAL_AT, "firmware " + version + " on trial");
        case VxcAttemptPhase::CONFIRMED:
            return Result(record, "success", "firmware " + version + " installed and confirmed");
        case VxcAttemptPhase::ROLLING_BACK:
        case VxcAttemptPhase::ROLLED_BACK:
            return Result(record, "failure",
                          "rolled back from " + version + " to " + attempt.fromVersion + ": " + attempt.reason.text);
        case VxcAttemptPhase::REFUSED:
            return Result(record, "failure", "install failed: " + attempt.reason.text);
        case VxcAttemptPhase::FAILED:
            if (attempt.reason.kind != "interrupted")
            {
                return Result(record, "failure", "install failed: " + attempt.reason.text);
            }
            // Cut by a restart of the node: tried again below.
            break;
        case VxcAttemptPhase::NONE:
            break;
        }
    }
    else if (!node.startError.empty())
    {
        return Result(record, "failure", "install failed: " + node.startError);
    }
    // The install did not run to its end (a restart before or during it): again, from the download.
    if (record.installs >= VXC_FLEET_INSTALL_TRIES)
    {
        return Result(record, "failure", "the install was interrupted " + std::to_string(record.installs) + " times");
    }
    if (node.downloadSha256 != record.sha256)
    {
        VxcFleetActionRecord again = record;
        again.phase = VxcFleetPhase::DOWNLOADING;
        VxcFleetDecision decision = Download(again, VxcFleetServerSays{}, node);
        decision.phase = VxcFleetPhase::DOWNLOADING;
        return decision;
    }
    if (!node.busy.empty())
    {
        return Waiting(record, VXC_FLEET_DOWNLOAD_SHARE, node.busy);
    }
    VxcFleetDecision decision = Stay(record);
    decision.step = VxcFleetStep::INSTALL;
    decision.phase = decision.phaseOnceHeard = VxcFleetPhase::INSTALLING;
    return decision;
}

// A download that is complete moves on to what the deployment asks; server.polled false: the
// deployment's handling is not known this round.
VxcFleetDecision Download(const VxcFleetActionRecord& record, const VxcFleetServerSays& server,
                          const VxcFleetNodeSays& node)
{
    const VxcDdiDeployment& deployment = server.deployment;
    if (record.phase == VxcFleetPhase::DOWNLOADING)
    {
        if (node.downloadSha256.empty())
        {
            if (server.polled && deployment.download == "skip")
            {
                return Stay(record);
            }
            if (!node.busy.empty())
            {
                return Waiting(record, 0, node.busy);
            }
            VxcFleetDecision decision = Stay(record);
            decision.step = VxcFleetStep::DOWNLOAD;
            return decision;
        }
        if (node.downloadSha256 != record.sha256)
        {
            return Result(record, "failure",
                          "SHA-256 of the download (" + node.downloadSha256 + ") does not match the deployment's (" +
                              record.sha256 + "); nothing was installed");
        }
    }
    VxcFleetActionRecord downloaded = record;
    downloaded.phase = VxcFleetPhase::DOWNLOADED;
    if (!server.polled)
    {
        return Stay(downloaded);
    }
    // A closed window is announced as "update": "skip" beside it: the window is asked first.
    if (deployment.maintenanceWindow == "unavailable")
    {
        return Proceeding(downloaded, VXC_FLEET_DOWNLOAD_SHARE, "downloaded; waiting for the maintenance window");
    }
    if (deployment.update == "skip")
    {
        return Result(downloaded, "success", "downloaded; the deployment asks for no install", "downloaded", true);
    }
    if (!node.busy.empty())
    {
        return Waiting(downloaded, VXC_FLEET_DOWNLOAD_SHARE, node.busy);
    }
    VxcFleetDecision decision = Stay(downloaded);
    decision.step = VxcFleetStep::INSTALL;
    decision.phase = decision.phaseOnceHeard = VxcFleetPhase::INSTALLING;
    return decision;
}

} // namespace

VxcFleetDecision VxcFleetDecide(const VxcFleetActionRecord& record, const VxcFleetServerSays& server,
                                const VxcFleetNodeSays& node)
{
    const bool working = !record.id.empty() && record.phase != VxcFleetPhase::NONE;
    if (server.actionGone && working && record.phase != VxcFleetPhase::CLOSED)
    {
        return Drop(record);
    }
    if (!server.polled)
    {
        // Between polls only what the node itself does moves the action.
        if (record.phase == VxcFleetPhase::CLOSING)
        {
            return Resend(record);
        }
        if (record.phase == VxcFleetPhase::INSTALLING)
        {
            return Judge(record, node);
        }
        if (record.phase == VxcFleetPhase::DOWNLOADING && !node.downloadSha256.empty())
        {
            return Download(record, server, node);
        }
        return Stay(record);
    }
    if (!server.cancelId.empty())
    {
        if (server.cancelId != record.id || !working || record.phase == VxcFleetPhase::CLOSED)
        {
            // Nothing of that action runs here: there is nothing to undo.
            return Cancel(record, server.cancelId, "closed", "success", "nothing of this action runs on this node");
        }
        if (record.phase == VxcFleetPhase::CLOSING)
        {
            return Resend(record);
        }
        if (record.phase == VxcFleetPhase::INSTALLING)
        {
            VxcFleetDecision decision = Judge(record, node);
            if (decision.result)
            {
                // The install has ended: its result ends the action too.
                return decision;
            }
            decision.report = {VxcFleetChannel::CANCEL, server.cancelId, "rejected", "none", -1,
                               "the install has started; it cannot be canceled"};
            return decision;
        }
        // Before the install nothing has changed on the node: the cancel is confirmed, and only
        // "closed" ends it.
        VxcFleetDecision decision = Cancel(record, server.cancelId, "closed", "success", "canceled before the install");
        decision.step = VxcFleetStep::DROP;
        decision.phaseOnceHeard = VxcFleetPhase::CLOSED;
        decision.result = true;
        decision.release = true;
        decision.removeDownload = true;
        return decision;
    }
    if (!server.deploymentId.empty())
    {
        if (server.deploymentId != record.id || !working)
        {
            VxcFleetDecision decision;
            decision.step = VxcFleetStep::BEGIN;
            // An unfinished other action was ended by the server.
            decision.release = true;
            return decision;
        }
        switch (record.phase)
        {
        case VxcFleetPhase::CLOSING:
        case VxcFleetPhase::CLOSED:
            // Offered again after its result: the same result again, never another.
            return Resend(record);
        case VxcFleetPhase::INSTALLING:
            return Judge(record, node);
        default:
            return Download(record, server, node);
        }
    }
    // Polled, and the action is not named: the server ended it (a force-quit, an expired window).
    switch (record.phase)
    {
    case VxcFleetPhase::DOWNLOADING:
    case VxcFleetPhase::DOWNLOADED:
        return Drop(record);
    case VxcFleetPhase::INSTALLING:
        // An install cannot be called back: it ends, and its result meets the server's answer.
        return Judge(record, node);
    case VxcFleetPhase::CLOSING:
        return Resend(record);
    default:
        return Stay(record);
    }
}

std::string VxcFleetReportJson(const VxcFleetReport& report, k64u timestampMs)
{
    VxDataTree tree;
    // Servers up to hawkBit 0.3.0M7 refuse feedback (404) whose id is not the action's.
    tree.AddMember("id").SetString(report.actionId);
    tree.AddMember("timestamp").SetUInt(timestampMs);
    VxDataTree status = tree.AddMember("status");
    status.AddMember("execution").SetString(report.execution);
    VxDataTree result = status.AddMember("result");
    result.AddMember("finished").SetString(report.finished);
    if (report.progress >= 0)
    {
        VxDataTree progress = result.AddMember("progress");
        progress.AddMember("cnt").SetUInt(static_cast<k64u>(report.progress));
        progress.AddMember("of").SetUInt(PROGRESS_OF);
    }
    VxDataTree details = status.AddMember("details");
    details.SetArray();
    if (!report.details.empty())
    {
        details.AddItem().SetString(report.details);
    }
    return tree.ToJson();
}

} // namespace VxStdCommon
