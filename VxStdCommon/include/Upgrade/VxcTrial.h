// VxStdCommon upgrade: the trial of newly installed firmware after the reset into its slot. One
// record beside the slot switch ("Firmware/Trial.xml", kept by the runtime) and one state here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <kApi/kApi.h>

#include <Vx/Event.h>
#include <Vx/Object.h>
#include <VxCommon/HalvexSystem.h>
#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

enum class VxcTrialState : k32s
{
    NONE = kUPG_TRIAL_NONE,               // no trial known: nothing installed, or from before trials
    ON_TRIAL = kUPG_TRIAL_ON_TRIAL,       // the active slot must still prove itself
    CONFIRMED = kUPG_TRIAL_CONFIRMED,     // the active slot proved itself
    ROLLED_BACK = kUPG_TRIAL_ROLLED_BACK, // the trial failed; the fallback runs again
};

enum class VxcTrialMode : k32s
{
    HEALTH = kUPG_TRIAL_HEALTH, // the slot's health check confirms (without one: serving a while)
    MANUAL = kUPG_TRIAL_MANUAL, // a client confirms before the deadline
};

// The names as they travel in JSON: "none", "onTrial", "confirmed", "rolledBack"; "health", "manual".
VxStdCommonExport const char* VxcTrialStateName(VxcTrialState state);
VxStdCommonExport const char* VxcTrialModeName(VxcTrialMode mode);

// The trial as clients see it.
struct VxcTrialInfo
{
    VxcTrialState state = VxcTrialState::NONE;
    VxcTrialMode mode = VxcTrialMode::HEALTH;
    k32s startsLeft = 0;
    k32s secondsLeft = 0;      // 0 when not on trial
    std::string trialVersion;
    std::string fallbackVersion; // "" when there is none
    bool fallbackAvailable = false; // a rollback on request would be accepted now
    std::string reason;        // why it was rolled back, in English as the record keeps it
    std::string reasonKind;    // its kind ("healthExit", "startsUsed", ...; see VxcTrialReasonKind)
};

// Member by member: a member added above joins here.
inline bool operator==(const VxcTrialInfo& a, const VxcTrialInfo& b)
{
    return a.state == b.state && a.mode == b.mode && a.startsLeft == b.startsLeft && a.secondsLeft == b.secondsLeft &&
           a.trialVersion == b.trialVersion && a.fallbackVersion == b.fallbackVersion &&
           a.fallbackAvailable == b.fallbackAvailable && a.reason == b.reason && a.reasonKind == b.reasonKind;
}

// A rollback's reason by kind: "startsUsed", "notConfirmed", "deadline", "healthNotRun",
// "healthDeadline", "healthTimeout", "healthSignal", "healthExit", "requested"; "" for a text of no
// known kind.
VxStdCommonExport std::string VxcTrialReasonKind(const std::string& reason);
// A rollback's reason in the calling thread's language (a text of no known kind as it is).
VxStdCommonExport std::string VxcTrialReasonText(const std::string& reason);

class VxStdCommonExport VxcTrial
{
public:
    using ChangeEventType = Vx::Event<>;
    using LogEventType = Vx::Event<const std::string&>;

    // The node's start, before it serves: finishes a rollback that a stopped process left, then
    // takes one start of an open trial, durably, or rolls the trial back when it has none left
    // (the fallback slot is active when this returns). Failures to write are logged, not thrown.
    explicit VxcTrial(VxCommon::HalvexSystem& system);
    // Stops watching (a running health check is killed) and keeps the running time spent.
    ~VxcTrial();
    VxcTrial(const VxcTrial&) = delete;
    VxcTrial& operator=(const VxcTrial&) = delete;

    // Once the node serves: watches an open trial on the thread "DiVava.Trial" (the health check,
    // the time without one, the deadline). port is the node's API port, told to the health check.
    // Throws Vx::Exception when the thread cannot be started.
    void Watch(k32u port);
    // Stops watching; idempotent. No change event is raised once it returns.
    void Stop();
    // Confirms the firmware on trial; kERROR_STATE (409) when nothing is on trial.
    void Confirm();
    // Goes back to the fallback on a client's request, during the trial or after confirmation
    // while the fallback slot is whole, then asks for the node reset; kERROR_STATE (409) with the
    // reason when there is no whole fallback or an install holds the node. requestedBy names the
    // client (RollbackRequestedBy).
    void Rollback(const std::string& requestedBy = "unknown");
    VxcTrialInfo Info() const;
    // An install is about to clear the inactive slot, the fallback of a confirmed firmware: it is
    // no longer offered (the install marks the record so before it clears the slot).
    void InstallBegins();
    // The firmware on trial, or "" when none is.
    std::string OpenTrialVersion() const;
    // A rollback has asked for the node reset.
    bool ResetPending() const { return resetPending.load(); }
    // The upgrade status text a rollback records ("Rolled back from <version>: <reason>"), or ""
    // when the trial was not rolled back.
    std::string RolledBackStatus() const;
    // Who asked for the last rollback of this process ("node" when the trial decided it; "" when
    // none was made).
    std::string RollbackRequestedBy() const;
    // This start rolled the trial back, or finished the record of a rollback that a stopped
    // process left: an attempt of the node's own, when none was open to carry it.
    bool RolledBackAtStart() const { return rolledBackAtStart; }
    // Raised after each change (started, confirmed, rolled back), on the thread that made it.
    ChangeEventType& ChangeEvent() { return changeEvent; }
    // Raised with each line the trial adds to the upgrade log.
    LogEventType& LogEvent() { return logEvent; }

private:
    static kStatus WatchThread(kPointer context);
    // Records the health check's process group before the check starts; the write's status.
    static kStatus CheckStarted(void* context, const kUpgCheckGroup* group);
    void RunWatch();
    // Waits until the trial's running time reaches until (or the trial ends, or Stop); true when
    // reached. Keeps the running time in the record meanwhile.
    bool WaitRunning(k64u until);
    k64u ElapsedLocked() const;
    void KeepElapsed();
    void ConfirmNow(const char* how);
    // Switches back and records why; with reset, asks for the node reset. Throws kERROR_STATE
    // with the runtime's refusal. by: who asked ("node" when the trial did).
    void RollBackNow(const std::string& reason, bool reset, const std::string& by = ROLLED_BACK_BY_NODE);
    void RecordRollback();
    void Log(const std::string& line);
    void Changed();

    // Who a rollback is recorded as started by when the trial itself decided it.
    static constexpr const char* ROLLED_BACK_BY_NODE = "node";

    VxCommon::HalvexSystem& system;
    kUpgTrialSettings settings{};
    mutable std::mutex mutex;
    std::condition_variable wake;
    kUpgTrial record{};
    k64u startedAt = 0;
    k64u elapsedAtStart = 0;
    k32u port = 0;
    bool stopping = false;
    volatile k32s cancel = 0;
    std::atomic<bool> resetPending{false};
    std::string rollbackBy;
    bool rolledBackAtStart = false;
    Vx::Object<void*> watcher;
    ChangeEventType changeEvent;
    LogEventType logEvent;
};

} // namespace VxStdCommon
