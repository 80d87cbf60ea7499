// VxStdCommon fleet: what the client does next and what the server hears, as one pure function of
// the action's record, the server's answer, the upgrader's attempt and the running firmware.
// Private to the library; its tests link VxStdCommonFleetInternal (<Fleet/VxcFleetDecision.h>).
#pragma once

#include <string>

#include <kApi/kApi.h>

#include <Upgrade/VxcAttempt.h>

#include "VxcFleetDocuments.h"

namespace VxStdCommon
{

// What the server said in the round being decided.
struct VxcFleetServerSays
{
    // The controller resource answered this round; false: nothing is known of the server's view.
    bool polled = false;
    // The action of its deploymentBase link, "" when it names none.
    std::string deploymentId;
    // That deployment's handling (read when deploymentId is named).
    VxcDdiDeployment deployment;
    // cancelAction.stopId of the cancel it asks for, "" when it asks none.
    std::string cancelId;
    // Feedback on the record's action was answered 410 Gone or 404: the server has ended the action.
    bool actionGone = false;
};

// What the node knows of itself.
struct VxcFleetNodeSays
{
    // The upgrader's attempt under way, or its last one.
    VxcAttempt attempt;
    std::string runningVersion;
    // SHA-256 of the download once it has the record's size, "" before.
    std::string downloadSha256;
    // Why the upgrader takes no hold now, "" when it would (or this client holds it).
    std::string busy;
    // Why this process's start of the action's install threw before an attempt began, "" if not.
    std::string startError;
};

enum class VxcFleetStep : k32s
{
    NONE = 0,     // nothing this round beyond the report
    BEGIN = 1,    // a new action: make its record from the deployment, then decide again
    DOWNLOAD = 2, // hold the upgrader and download the artifact (resuming what is on disk)
    INSTALL = 3,  // hand the verified download to the upgrader
    RESET = 4,    // the install switched the firmware: the node may reset once the server heard it
    DROP = 5,     // the server no longer has the action: stop what runs for it and forget it
};

enum class VxcFleetChannel : k32s
{
    NONE = 0,
    DEPLOYMENT = 1, // deploymentBase/{id}/feedback
    CANCEL = 2,     // cancelAction/{id}/feedback
};

// One feedback document: {"id", "status": {"execution", "result": {"finished", "progress"}, "details"}}.
struct VxcFleetReport
{
    VxcFleetChannel channel = VxcFleetChannel::NONE;
    std::string actionId;
    std::string execution;
    std::string finished;
    // progress.cnt out of 100; negative: no progress member.
    k32s progress = -1;
    std::string details;
};

inline bool operator==(const VxcFleetReport& a, const VxcFleetReport& b)
{
    return a.channel == b.channel && a.actionId == b.actionId && a.execution == b.execution &&
           a.finished == b.finished && a.progress == b.progress && a.details == b.details;
}

struct VxcFleetDecision
{
    VxcFleetStep step = VxcFleetStep::NONE;
    // The record's phase from now on, written before the report goes out.
    VxcFleetPhase phase = VxcFleetPhase::NONE;
    // The phase once the server has taken the report (answered 2xx).
    VxcFleetPhase phaseOnceHeard = VxcFleetPhase::NONE;
    VxcFleetReport report;
    // The report is the action's result: fixed in the record, never another one for the action.
    bool result = false;
    // End this client's hold of the upgrader.
    bool release = false;
    // Delete the download (a download-only action keeps it for the assignment that follows).
    bool removeDownload = false;
};

// Progress {cnt, of 100}: the download moves it to 60, the install to 90, the trial sits at 95.
constexpr k32u VXC_FLEET_DOWNLOAD_SHARE = 60;
constexpr k32u VXC_FLEET_INSTALL_END = 90;
constexpr k32u VXC_FLEET_TRIAL_AT = 95;
// Interrupted installs of one action after which it is reported as failed.
constexpr k32u VXC_FLEET_INSTALL_TRIES = 3;

// Never fails; reads nothing but its arguments.
VxcFleetDecision VxcFleetDecide(const VxcFleetActionRecord& record, const VxcFleetServerSays& server,
                                const VxcFleetNodeSays& node);

// The feedback document of a report (timestamp in milliseconds since the epoch).
std::string VxcFleetReportJson(const VxcFleetReport& report, k64u timestampMs);

} // namespace VxStdCommon
