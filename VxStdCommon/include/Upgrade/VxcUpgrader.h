// VxStdCommon upgrader: installs an uploaded package on threads of its own, reports progress and
// keeps a persistent record of each attempt in the node's "UpgradeStatus.xml".
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <kApi/kApi.h>

#include <VxHost/AsyncRunner.h>
#include <Vx/Event.h>
#include <Vx/Object.h>
#include <VxCommon/HalvexSystem.h>
#include <Base/VxStdCommonDef.h>
#include <Upgrade/VxcAttempt.h>
#include <Upgrade/VxcTrial.h>
#include <Upgrade/VxcUpgradeHistory.h>
#include <Upgrade/VxcUpload.h>

namespace VxStdCommon
{

struct VxcUpgradeStatusInfo
{
    bool inProgress = false;
    k32u percentComplete = 0;
    kStatus statusCode = kOK;
};

// Member by member: a member added above joins here.
inline bool operator==(const VxcUpgradeStatusInfo& a, const VxcUpgradeStatusInfo& b)
{
    return a.inProgress == b.inProgress && a.percentComplete == b.percentComplete && a.statusCode == b.statusCode;
}

// The upgrader's one state. The flags of the upgrader's interface (in progress, pending reset)
// and the status snapshot are read from the state table in VxcUpgrader.cpp, never kept apart.
enum class VxcUpgraderState : k32s
{
    IDLE = 0,          // no attempt has run in this process
    CHECKING = 1,      // a start checks its package; the snapshot still shows the state before it
    RUNNING = 2,       // the attempt's upgrade thread installs the package
    SUCCEEDED = 3,     // installed; the stop event is out, the success not yet recorded
    RESET_PENDING = 4, // installed and recorded; the node reset is requested
    FAILED = 5,        // the last attempt failed in its run, or in its start once it had run before
};

// What an upgrade status record says (the one read at start-up, or the current attempt's).
enum class VxcUpgradeOutcome : k32s
{
    NONE = 0,       // no record: no attempt with status reporting has run on this node
    SUCCEEDED = 1,  // the record, or the firmware that runs, says the attempt succeeded
    FAILED = 2,     // the record reads as a failure (its status message says where it stopped)
    UNREADABLE = 3, // the record exists but one of its elements cannot be read
    ROLLED_BACK = 4, // the attempt's firmware failed its trial and the previous firmware runs again
};

// The content of an upgrade status record as a value; statusMessage is the record's text as
// written (English, the record's own), never a translation.
struct VxcUpgradeRecord
{
    VxcUpgradeOutcome outcome = VxcUpgradeOutcome::NONE;
    std::string statusMessage;
    std::string currentVersion;
    std::string upgradeVersion;
    bool rebootRequired = false;
    // Why the firmware was rolled back (ROLLED_BACK only).
    std::string reason;
};

// Member by member: a member added above joins here.
inline bool operator==(const VxcUpgradeRecord& a, const VxcUpgradeRecord& b)
{
    return a.outcome == b.outcome && a.statusMessage == b.statusMessage && a.currentVersion == b.currentVersion &&
           a.upgradeVersion == b.upgradeVersion && a.rebootRequired == b.rebootRequired && a.reason == b.reason;
}

// What the node says of a package before it is uploaded, from the package's head (its appinfo,
// manifest and signature): each finding a kind with the values its sentence names, the sentence in
// the caller's language, and whether the node would refuse the package for it. Kinds: the runtime's
// refusals ("model", "controller", "firmwareTag", "fitsNothing", "unsigned", "badSignature", ...),
// "noRoom" (values: the package's bytes, the room) and "downgrade" (the package's version, the
// running one), which the node allows.
struct VxcPackageFinding
{
    std::string kind;
    std::vector<std::string> values;
    std::string text;
    bool refuses = false;
};

struct VxcPackageVerdict
{
    // The package's version ("" when its appinfo gives none) and the node's.
    std::string version;
    std::string running;
    std::vector<VxcPackageFinding> findings;
};

// The name of an outcome as it travels in JSON ("none", "succeeded", "failed", "unreadable",
// "rolledBack").
VxStdCommonExport const char* VxcUpgradeOutcomeName(VxcUpgradeOutcome outcome);

class VxStdCommonExport VxcUpgrader
{
public:
    using StartEventType = Vx::Event<>;
    using StopEventType = Vx::Event<bool>;
    using ProgressEventType = Vx::Event<unsigned int>;

    // Takes over extendedId; reads the previous attempt's record. Throws Vx::Exception when the
    // semaphore, the lock or the node storage cannot be had.
    VxcUpgrader(VxCommon::HalvexSystem& system, Vx::Object<void*> extendedId, std::string version);
    // The same, with the node's trial (borrowed; it outlives the upgrader): no start while a
    // firmware is on trial, the trial's lines in the log, a rollback as the previous outcome. history
    // (borrowed, may be null) is the node's history of attempts, which the trial writes too.
    VxcUpgrader(VxCommon::HalvexSystem& system, Vx::Object<void*> extendedId, std::string version, VxcTrial* trial,
                VxcUpgradeHistory* history = nullptr);
    // Waits for a running attempt's threads and its completion work first (never with the lock).
    ~VxcUpgrader();
    VxcUpgrader(const VxcUpgrader&) = delete;
    VxcUpgrader& operator=(const VxcUpgrader&) = delete;

    void EnableSkipValidation(bool skip);
    // Starts an attempt and returns once its threads run; throws Vx::Exception on failure.
    void Start(const Vx::Object<void*>& archive);
    // The same for a known client ("page", "vxctl", ...): the attempt names who started it.
    void Start(const Vx::Object<void*>& archive, const std::string& client);
    // The node's verdict on a package from its head and its size (0: not known), by the same
    // checks a start makes (the fit skipped when skipValidation); changes nothing. Throws
    // Vx::Exception when the checks cannot run (an unreadable head, the node's settings).
    VxcPackageVerdict Verdict(const Vx::Object<void*>& head, k64u packageBytes, bool skipValidation) const;
    // The attempt under way, or the last one that ended (phase NONE before the first on this node).
    VxcAttempt Attempt() const { return attempts.Current(); }
    // Raised with the whole attempt at each change of its phase or progress.
    VxcAttempts::ChangeEventType& AttemptEvent() { return attempts.ChangeEvent(); }
    // The headers of an upload of announced bytes (package and form) from client, checked as a start
    // checks its package: first the node's minimum of free storage, then the room the install has,
    // then the disk's room for the package's spool and its install together.
    // A refusal throws as Start does (kERROR_STORAGE, "Upgrade failed to start: ..."), and is
    // recorded, logged and kept as an attempt refused like a start's.
    void AcceptUpload(k64u announced, const std::string& client);
    // An accepted upload begins: a new attempt receives its package.
    void BeginUpload(const std::string& client, k64u announced);
    void UploadReceived(k64u received, k64u announced);
    // The upload under way is refused before its start (kind: "notArchive", "unreadable", ...; text
    // the refusal's sentence as the node keeps it).
    void RefuseUpload(const std::string& kind, const std::string& text);
    // The upload's request ended: an attempt still receiving it was cut off.
    void EndUpload();
    VxcUpgradeStatusInfo GetStatusInfo() const;
    std::list<std::string> Logs() const;
    void SignalStatusSent() const;
    void WaitForShutdown(k64u timeout) const;
    // Returns once the completion work queued so far has run (a run's end: its stop event raised,
    // its record written): listeners may then go without one being called meanwhile.
    void WaitIdle() { mainRunner.WaitIdle(); }
    // WaitForShutdown that tells how the wait ended: true when a client was served the final
    // status (SignalStatusSent), false when the timeout passed or no reset is pending.
    bool WaitForStatusSent(k64u timeout) const;
    VxcUpgraderState State() const { return state.load(); }
    // Throws what Start would throw for the state alone (-1000, with the reason during a pending
    // reset, an open trial or a hold), without starting anything; a later Start may still be refused.
    void CheckStartAllowed() const;
    // Throws kERROR_STORAGE, with both sizes in MiB in its message, when a package of this many
    // bytes cannot fit in the room the install has (the payload it unpacks is no smaller).
    void CheckRoomFor(k64u packageBytes) const;
    // Storage capacity less storage used, 0 when used is above capacity.
    k64u FreeStorage() const;
    // The free storage plus what clearing the inactive slot frees: what an install can write.
    k64u Room() const;
    // Where an upload's package is kept while it arrives and until its attempt ends: a file in the
    // node's storage beside this path (swept at the next start when a kill leaves it).
    std::string SpoolPath() const;
    // The package upload under way, if any: who sends it and how much has arrived.
    VxcUpload& Upload() { return upload; }
    const VxcUpload& Upload() const { return upload; }
    // A fleet deployment holds the upgrader from its download to its end: every other start is
    // refused (-1000 with holder's reason as the sentence), and the holder starts with StartHeld.
    // holder names who holds it ("fleet"), for the history. False when an attempt checks, runs or
    // waits for its reset, or another hold is on.
    bool Hold(const std::string& reason, const std::string& holder = "");
    // Who holds the upgrader ("" when no hold is on, or the holder gave no name).
    std::string Holder() const;
    // Ends the hold (nothing when none is on).
    void Release();
    // Start for the holder; throws as Start, and -1000 when no hold is on.
    void StartHeld(const Vx::Object<void*>& archive);
    // The node's trial, or null when the upgrader was made without one.
    VxcTrial* Trial() const { return trial; }
    // The node's history of attempts, or null when the upgrader was made without one.
    VxcUpgradeHistory* History() const { return history; }
    // The record found at construction: the outcome of the attempt before this process.
    const VxcUpgradeRecord& PreviousUpgrade() const { return previousUpgrade; }
    // The attempt of this process as a value: its outcome (NONE while none has ended) and the
    // last status text recorded for it.
    VxcUpgradeRecord LastAttempt() const;
    StartEventType& StartEvent() { return startEvent; }
    StopEventType& StopEvent() { return stopEvent; }
    ProgressEventType& ProgressEvent() { return progressEvent; }
    // Keeps the upload alive while an attempt runs; part of the interface for host applications
    // that hand the payload over separately. Neither this library nor vxhost calls it.
    void SetPayload(Vx::Object<void*> payload);
    bool IsUpgradeInProgress() const;
    // Clears "Reboot_Required" in the status file; throws on every failure.
    void ClearRebootRequiredFlag();

private:
    // Under lock: moves to CHECKING, or throws -1000 while an attempt runs, a start checks or a
    // reset is pending. Returns the state to go back to when the start fails.
    VxcUpgraderState BeginStart(bool byHolder);
    void StartAttempt(const Vx::Object<void*>& archive, bool byHolder, const std::string& client);
    // The attempt's moves; a move the table refuses is logged there and changes nothing here.
    bool BeginAttempt(VxcAttemptEvent event, VxcAttemptKind kind, const std::string& client,
                      const std::string& toVersion = std::string(), const std::string& fromVersion = std::string());
    void MoveAttempt(VxcAttemptEvent event, const VxcAttemptReason& reason = VxcAttemptReason());
    // At construction: an attempt that a reset (or a kill) interrupted goes on from what the
    // firmware and the trial show now.
    void ResumeAttempt();
    // A change of the trial, as a move of the attempt.
    void OnTrialChanged();
    // The firmware that runs now ("" when the node cannot tell).
    std::string RunningVersion() const;
    void SetState(VxcUpgraderState next);
    void NotifyStart();
    void NotifyStop(bool successful);
    void NotifyProgress(k32u percent);
    void CheckBadPackages(const Vx::Object<void*>& archive);
    void RunUpgrade();
    void OnUpgradeDone(bool successful);
    void OnUpgradeStartFailed(bool sendStop);
    bool CheckUpgradeRequirements();
    std::string GetUpgradeVersion(const Vx::Object<void*>& archive);
    kStatus FindFileWithSuffix(const Vx::Object<void*>& archive, const kChar* suffix, kSize* index);
    void UpdateUpgradeStatus(std::string statusMessage, kBool success);
    // True when the running firmware is the version the record's attempt was installing.
    bool InstalledBeforeRecorded(kXml document, kXmlItem root) const;
    void CheckUpgradeStatus();

    static kStatus UpgradeThread(kPointer context);
    static kStatus UpgradeStatusThread(kPointer context);
    static kStatus OnLog(kPointer receiver, kPointer sender, void* args);

    // Throws what the trial refuses a start for (an open trial, its pending reset).
    void RefuseStartForTrial() const;
    // The attempt's entry in the history whenever its outcome changes; an entry of no attempt.
    void RecordInHistory(const VxcAttempt& attempt);
    void AppendHistory(VxcUpgradeHistoryEntry entry);

    VxCommon::HalvexSystem& fsSystem;
    VxcTrial* trial = nullptr;
    VxcUpgradeHistory* history = nullptr;
    VxcTrial::LogEventType::CallbackId trialLogListener;
    VxcTrial::ChangeEventType::CallbackId trialChangeListener;
    std::atomic<bool> skipValidation{false};
    Vx::Object<void*> completionSem;
    Vx::Object<void*> lock;
    Vx::Object<void*> upgrader;
    Vx::Object<void*> extendedId;
    Vx::Object<void*> archive;
    std::list<std::string> logs;
    // Written under lock, read anywhere.
    std::atomic<VxcUpgraderState> state{VxcUpgraderState::IDLE};
    // The hold's sentence, empty when none is on, and who holds it; under lock.
    std::string holdReason;
    std::string holder;
    std::atomic<bool> uninstallStarted{false};
    StartEventType startEvent;
    VxcUpload upload;
    StopEventType stopEvent;
    ProgressEventType progressEvent;
    Vx::AsyncRunner mainRunner{"DiVava.Runner"};
    Vx::Object<void*> upgradeThread;
    Vx::Object<void*> statusProgressThread;
    Vx::Object<void*> upgradeBinaryData;
    std::string productionVersion;
    // Read by the upgrade thread and the runner while a new Start may set it: swapped whole.
    std::shared_ptr<const std::string> upgradeVersion;
    // Set by the destructor: the status thread stops polling.
    std::atomic<bool> closing{false};
    // Held by Start from just before the upgrade thread starts until "Start upgrade completed."
    // is recorded; the run takes it once before it records, so its records always come later.
    std::mutex startTail;
    VxcUpgradeRecord previousUpgrade;
    VxcAttempts attempts;
    VxcAttempts::ChangeEventType::CallbackId historyListener;
    // The last outcome the history was told: its attempt's id and outcome.
    std::mutex historyMutex;
    std::pair<k64u, std::string> historyTold;
    mutable std::mutex recordMutex;
    std::string lastStatusMessage;
};

} // namespace VxStdCommon
