// VxStdCommon upgrade: one upgrade attempt as one value (upload, checks, install, reset, trial,
// confirmed or rolled back), changed only through one transition table, kept in one durable
// record beside the status record ("UpgradeAttempt.json") and announced by one change event.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <kApi/kApi.h>

#include <Vx/Event.h>
#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

constexpr const char* UPGRADE_ATTEMPT_FILE = "UpgradeAttempt.json";

enum class VxcAttemptPhase : k32s
{
    NONE = 0,           // no attempt on this node yet
    RECEIVING = 1,      // the package's bytes arrive
    CHECKING = 2,       // storage, known-bad checksum and validation
    REFUSED = 3,        // ended: a check refused the package, or the node refused to start
    INSTALLING = 4,     // the install writes the inactive slot
    FAILED = 5,         // ended: the upload was cut off or the install failed
    RESET_PENDING = 6,  // installed and switched; the node reset is asked for
    RESTARTING = 7,     // the node went down for the reset; the next start goes on from here
    ON_TRIAL = 8,       // the new firmware runs and must prove itself
    CONFIRMED = 9,      // ended: the new firmware proved itself
    ROLLING_BACK = 10,  // switched back to the fallback; the node resets into it
    ROLLED_BACK = 11,   // ended: the fallback runs again
};

// What happens to an attempt; the table in VxcAttempt.cpp says where each leads from each phase.
enum class VxcAttemptEvent : k32s
{
    UPLOAD_BEGINS,     // a client's package starts to arrive: a new attempt
    START,             // the checks begin (after an upload, or a new attempt that had none)
    REFUSE,            // a check, or the node's state, refuses the attempt
    UPLOAD_CUT,        // the package stopped arriving before its end
    INSTALL_BEGINS,    // the checks passed; the install runs
    INSTALL_FAILS,     // the install ended without the switch
    INSTALLED,         // the install switched the active slot
    RESET,             // the node goes down for its reset
    TRIAL_BEGINS,      // the restarted node runs the new firmware on trial (also each later start)
    CONFIRM,           // the trial ended well, by the health check, a client or the time served
    ROLLBACK,          // back to the fallback: the trial failed, or a client asked
    ROLLED_BACK,       // the node runs the fallback again
};

enum class VxcAttemptKind : k32s
{
    UPGRADE = 0,  // a package installed
    ROLLBACK = 1, // a client's request to go back to the fallback of a confirmed firmware
};

// Why an attempt was refused, failed or rolled back: a kind and the values its sentence names.
// Kinds: the refusals ("busy", "resetPending", "onTrial", "held", "storageMinimum", "noRoom",
// "notArchive", "unreadable", "checksum", "validation" with the runtime's refusal in values),
// the install's ("installFailed", "uploadCut") and the trial's ("healthExit", "startsUsed", ...,
// "requested").
struct VxcAttemptReason
{
    std::string kind;
    std::vector<std::string> values;
    // The sentence as the node kept it in English, for a reader that knows no form of the kind.
    std::string text;
};

inline bool operator==(const VxcAttemptReason& a, const VxcAttemptReason& b)
{
    return a.kind == b.kind && a.values == b.values && a.text == b.text;
}

// When the attempt entered a phase (UTC, "2026-12-14T12:00:00Z").
struct VxcAttemptStep
{
    VxcAttemptPhase phase = VxcAttemptPhase::NONE;
    std::string time;
};

inline bool operator==(const VxcAttemptStep& a, const VxcAttemptStep& b)
{
    return a.phase == b.phase && a.time == b.time;
}

struct VxcAttempt
{
    // Increases by one with each attempt, across restarts; 0 before the first.
    k64u id = 0;
    VxcAttemptKind kind = VxcAttemptKind::UPGRADE;
    // Who started it: "page", "vxctl", "fleet", what another client said of itself, or "unknown".
    std::string startedBy;
    std::string fromVersion;
    std::string toVersion;
    VxcAttemptPhase phase = VxcAttemptPhase::NONE;
    // Of the phase under way: bytes of the upload, percent of the install.
    k64u bytesReceived = 0;
    k64u bytesExpected = 0;
    k32u percent = 0;
    VxcAttemptReason reason;
    // Every phase entered, in order.
    std::vector<VxcAttemptStep> steps;
};

inline bool operator==(const VxcAttempt& a, const VxcAttempt& b)
{
    return a.id == b.id && a.kind == b.kind && a.startedBy == b.startedBy && a.fromVersion == b.fromVersion &&
           a.toVersion == b.toVersion && a.phase == b.phase && a.bytesReceived == b.bytesReceived &&
           a.bytesExpected == b.bytesExpected && a.percent == b.percent && a.reason == b.reason && a.steps == b.steps;
}

// The names as they travel in JSON: "none", "receiving", "checking", "refused", "installing",
// "failed", "resetPending", "restarting", "onTrial", "confirmed", "rollingBack", "rolledBack".
VxStdCommonExport const char* VxcAttemptPhaseName(VxcAttemptPhase phase);
VxStdCommonExport const char* VxcAttemptEventName(VxcAttemptEvent event);
// "upgrade", "rollback".
VxStdCommonExport const char* VxcAttemptKindName(VxcAttemptKind kind);
// An attempt in this phase has ended: nothing but a new attempt follows it.
VxStdCommonExport bool VxcAttemptEnded(VxcAttemptPhase phase);
// The phase event leads to from phase, or NONE when the table has no such row.
VxStdCommonExport VxcAttemptPhase VxcAttemptNext(VxcAttemptPhase phase, VxcAttemptEvent event);

// What an attempt in a phase lets a client do.
struct VxcAttemptAllows
{
    bool start = false;    // a new attempt may begin
    bool confirm = false;  // the firmware on trial may be confirmed
    bool rollback = false; // the fallback may be asked for (the trial decides whether it is whole)
    bool reset = false;    // the node is to be reset
};

VxStdCommonExport VxcAttemptAllows VxcAttemptAllowed(VxcAttemptPhase phase);

// The node's attempts: the last one as a value and its record. Thread-safe; the change event runs
// on the thread that made the change, outside the lock, with a copy of the value.
class VxStdCommonExport VxcAttempts
{
public:
    using ChangeEventType = Vx::Event<const VxcAttempt&>;

    // path: the record (it need not exist). Reads the last attempt from it; a record that cannot
    // be read is logged and counts as none (its id is lost, ids begin again after the highest
    // the history knows, given as firstId).
    explicit VxcAttempts(std::string path, k64u firstId = 1);

    VxcAttempt Current() const;
    // Begins a new attempt with event (UPLOAD_BEGINS or START) from an ended phase; a new
    // attempt's id is the last one's plus one. Throws kERROR_STATE when the attempt under way
    // has not ended (the table has no row for event from its phase).
    VxcAttempt Begin(VxcAttemptEvent event, VxcAttemptKind kind, const std::string& startedBy,
                     const std::string& fromVersion, const std::string& toVersion = std::string());
    // Moves the attempt under way along the table. Throws kERROR_STATE for an event the table has
    // no row for from the current phase (a programming error: logged, and the attempt stays as it
    // was). Written to the record before the change event.
    VxcAttempt Apply(VxcAttemptEvent event, const VxcAttemptReason& reason = VxcAttemptReason());
    // The package's version once the checks have read it.
    void SetToVersion(const std::string& version);
    // Progress of the phase under way; raises the change event (for an upload, at each whole
    // percent), writes no record.
    void SetReceived(k64u received, k64u expected);
    void SetPercent(k32u percent);
    // Raises the change event with the value as it is: something the attempt's listeners read
    // beside it (the trial) changed without moving it.
    void Announce();

    ChangeEventType& ChangeEvent() { return changeEvent; }

private:
    void SaveLocked() const;
    void Load();

    std::string path;
    mutable std::mutex mutex;
    VxcAttempt attempt;
    k64u firstId;
    ChangeEventType changeEvent;
};

} // namespace VxStdCommon
