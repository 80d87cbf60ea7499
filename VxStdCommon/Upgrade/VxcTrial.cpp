// VxStdCommon upgrade: the trial of newly installed firmware. The start counts, the watch thread
// confirms or rolls back, clients confirm or roll back; every change is written to the record
// before it is told.
#include <Upgrade/VxcTrial.h>

#include "VxcKeptForms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <Vx/Boundary.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/VxGetText.h>
#include <VxUtils/VcUtils.h>

namespace VxStdCommon
{

namespace
{

using namespace Vx::Logging;

// How often the running time spent on trial is written down while the node runs: a node that is
// killed loses at most this much of it (and a start).
const k64u KEEP_ELAPSED_US = 5000000;
// The last lines of a failed health check's output carried in the reason.
const size_t HEALTH_OUTPUT_LINES = 5;
// Applies to the joined text, after the choice of lines, and does not count the "..." put in
// front, so a cut reason part is 303 characters long.
const size_t HEALTH_OUTPUT_CHARS = 300;

// Microseconds as seconds for texts: 30000000 gives "30" and 2500000 gives "2.5". "%g" drops
// trailing zeros and keeps six significant digits.
std::string Seconds(k64u us)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(us) / 1e6);
    return text;
}

// The last lines of a check's output, joined with " | ".
std::string LastLines(const std::string& output, std::vector<std::string>* lines)
{
    // Two results come from one pass: lines receives the non-empty lines, which RunWatch logs one
    // by one, while the returned text holds just the end of them for the rollback reason.
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty())
        {
            lines->push_back(line);
        }
    }
    std::string joined;
    size_t from = lines->size() > HEALTH_OUTPUT_LINES ? lines->size() - HEALTH_OUTPUT_LINES : 0;
    for (size_t i = from; i < lines->size(); ++i)
    {
        joined += (joined.empty() ? "" : " | ") + (*lines)[i];
    }
    // Cut from the front, since the end of the output is the part kept: 450 characters become
    // "..." and the last 300.
    if (joined.size() > HEALTH_OUTPUT_CHARS)
    {
        joined = "..." + joined.substr(joined.size() - HEALTH_OUTPUT_CHARS);
    }
    return joined;
}

// Why a trial rolls back. The English text is what the trial record, the upgrade status file, the
// history and the logs keep; clients read it in their language (VxcTrialReasonText) and by its
// kind. A text names at most one value, at its "%s".
struct ReasonForm
{
    // The language-independent key: Reason looks a form up by it, and VxcTrialReasonKind gives it
    // back for a kept text.
    const char* kind;
    // Serves three ends: it is filled into the kept reason, matched again by ParseReason, and used
    // as the catalogue key in VxcTrialReasonText. After a change of wording, reasons kept earlier
    // are no longer recognised.
    const char* text;
};

// ParseReason takes the first form that matches, so a new form must not also match the texts of a
// later one.
const ReasonForm REASON_FORMS[] = {
    {"startsUsed", "the firmware was started %s times without being confirmed"},
    {"notConfirmed", "no client confirmed the firmware within %s s of running"},
    {"deadline", "the firmware was not confirmed within %s s of running"},
    {"healthNotRun", "the health check could not be run (status %s)"},
    {"healthDeadline", "the health check did not end before the trial's deadline"},
    {"healthTimeout", "the health check did not end within %s s"},
    {"healthSignal", "the health check was ended by signal %s"},
    {"healthExit", "the health check exited with code %s"},
    {"requested", "a client asked to go back to the previous firmware"},
};
// Between a failed health check's reason and its last output lines.
const char OUTPUT_SEPARATOR[] = "; last output: ";

// Replaces the first "%s" alone and does not scan the inserted value, so a "%" in a value is
// harmless. A text without a place for a value comes back unchanged.
std::string Fill(const std::string& text, const std::string& value)
{
    const size_t at = text.find("%s");
    return at == std::string::npos ? text : text.substr(0, at) + value + text.substr(at + 2);
}

// The kinds passed in are literals of this unit, so an unknown one is a programming mistake and
// throws rather than yielding an empty reason.
const ReasonForm& FormOf(const char* kind)
{
    for (const ReasonForm& form : REASON_FORMS)
    {
        if (std::strcmp(form.kind, kind) == 0)
        {
            return form;
        }
    }
    throw std::logic_error(std::string("no rollback reason of kind ") + kind);
}

std::string Reason(const char* kind, const std::string& value = std::string())
{
    return Fill(FormOf(kind).text, value);
}

// The form a reason was made from, with its value and the output lines after it; null for a text
// of no known form (a record written by other firmware).
const ReasonForm* ParseReason(const std::string& reason, std::string* value, std::string* output)
{
    // The output is split off before the forms are tried. In "the health check exited with code 3;
    // last output: disk full" the value would otherwise be everything after "code ". The first
    // separator counts, so output that contains the same words stays whole.
    const size_t separator = reason.find(OUTPUT_SEPARATOR);
    const std::string head = reason.substr(0, separator);
    *output = separator == std::string::npos ? std::string() : reason.substr(separator + std::strlen(OUTPUT_SEPARATOR));
    for (const ReasonForm& form : REASON_FORMS)
    {
        const std::string text = form.text;
        const size_t at = text.find("%s");
        // A form without a value has to equal the head exactly; value is cleared so that the
        // caller sees nothing left from before.
        if (at == std::string::npos)
        {
            if (head == text)
            {
                value->clear();
                return &form;
            }
            continue;
        }
        const std::string prefix = text.substr(0, at);
        const std::string suffix = text.substr(at + 2);
        // "Greater than" demands at least one character of value and keeps prefix and suffix from
        // overlapping. For "the health check did not end within 30 s" the prefix ends at "within
        // ", the suffix is " s" and the value is "30".
        if (head.size() > prefix.size() + suffix.size() && head.compare(0, prefix.size(), prefix) == 0 &&
            head.compare(head.size() - suffix.size(), suffix.size(), suffix) == 0)
        {
            *value = head.substr(prefix.size(), head.size() - prefix.size() - suffix.size());
            return &form;
        }
    }
    return nullptr;
}

} // namespace

// The pointers lead to string literals, so the forms list that VxcLogText.cpp builds once and
// keeps may hold them for the life of the process.
std::vector<const char*> VxcTrialReasonForms()
{
    std::vector<const char*> forms;
    for (const ReasonForm& form : REASON_FORMS)
    {
        forms.push_back(form.text);
    }
    return forms;
}

// Gives an empty string for a reason of no known form, which callers must expect from a record
// written by other firmware.
std::string VxcTrialReasonKind(const std::string& reason)
{
    std::string value;
    std::string output;
    const ReasonForm* form = ParseReason(reason, &value, &output);
    return form == nullptr ? std::string() : form->kind;
}

// Takes the kept English reason apart and rebuilds it from the translated form. The value and the
// check's output go in as they were written; an unknown reason is returned whole.
std::string VxcTrialReasonText(const std::string& reason)
{
    std::string value;
    std::string output;
    const ReasonForm* form = ParseReason(reason, &value, &output);
    if (form == nullptr)
    {
        return reason;
    }
    // Translated before it is filled, because the catalogue knows the form with its "%s" and not
    // the finished sentence.
    std::string text = Fill(VxTr(form->text), value);
    if (!output.empty())
    {
        text += VxTr("; last output: ") + output;
    }
    return text;
}

const char* VxcTrialStateName(VxcTrialState state)
{
    switch (state)
    {
    case VxcTrialState::NONE: return "none";
    case VxcTrialState::ON_TRIAL: return "onTrial";
    case VxcTrialState::CONFIRMED: return "confirmed";
    case VxcTrialState::ROLLED_BACK: return "rolledBack";
    }
    // Reached by a value outside the enumeration, which is possible because Info casts the
    // record's number to this type.
    return "none";
}

const char* VxcTrialModeName(VxcTrialMode mode)
{
    return mode == VxcTrialMode::MANUAL ? "manual" : "health";
}

VxcTrial::VxcTrial(VxCommon::HalvexSystem& nodeSystem) : system(nodeSystem)
{
    kNode node = system.LocalNode();
    startedAt = kTimer_Now();
    VxTest(kUpgrader_TrialSettings(node, &settings));
    kStatus status = kUpgrader_RecoverTrial(node, &record);
    if (!kSuccess(status))
    {
        // A record that cannot be read tells nothing: the node runs what is active, with no trial.
        Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, "VxcTrial", "The trial record cannot be read (%d); no trial is open.",
               status);
        record = kUpgTrial{};
        return;
    }
    elapsedAtStart = record.elapsed;
    if (record.state == kUPG_TRIAL_ROLLED_BACK && !record.recorded)
    {
        // Who asked is known only to the process that switched back.
        rollbackBy = ROLLED_BACK_BY_NODE;
        rolledBackAtStart = true;
        RecordRollback();
    }
    if (record.state != kUPG_TRIAL_ON_TRIAL)
    {
        return;
    }
    if (record.startsLeft == 0)
    {
        try
        {
            RollBackNow(Reason("startsUsed", std::to_string(settings.starts)), false);
            rolledBackAtStart = true;
        }
        catch (const Vx::Exception& e)
        {
            Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, "VxcTrial", "Rollback failed: %s", e.what());
        }
        return;
    }
    // Taken before the node serves: a firmware that dies before it is confirmed uses up its starts.
    --record.startsLeft;
    status = kUpgrader_WriteTrial(node, &record);
    if (!kSuccess(status))
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, "VxcTrial", "The start could not be counted (%d).", status);
    }
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "VxcTrial", "Firmware %s is on trial: %u start(s) left, %s s to go.",
           record.trialVersion, record.startsLeft, Seconds(record.deadline - elapsedAtStart).c_str());
}

VxcTrial::~VxcTrial()
{
    try
    {
        Stop();
        KeepElapsed();
    }
    catch (const std::exception& e)
    {
        Vx::LogThrown("~VxcTrial", e);
    }
}

// Does nothing without an open trial, when a watcher exists already, or once Stop has been called,
// so a repeated call starts no second thread.
void VxcTrial::Watch(k32u nodePort)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (record.state != kUPG_TRIAL_ON_TRIAL || watcher.Get() != nullptr || stopping)
    {
        return;
    }
    // Set before the thread starts, because RunWatch reads it without the mutex.
    port = nodePort;
    VxTest(kThread_Construct(watcher.Ref(), kAlloc_App()));
    VxTest(kThread_Start(watcher.Get(), &VxcTrial::WatchThread, this, "DiVava.Trial"));
}

// The mutex is released before the join. The watch thread needs it to leave WaitRunning, so
// joining with it held would deadlock.
void VxcTrial::Stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
        // RunWatch hands the address of this flag to the running health check, which the condition
        // variable cannot reach.
        cancel = 1;
    }
    wake.notify_all();
    // Releasing the thread object joins the thread.
    watcher.Reset(nullptr, false);
}

kStatus VxcTrial::WatchThread(kPointer context)
{
    VxcTrial* self = static_cast<VxcTrial*>(context);
    return Vx::AtBoundary("WatchThread", [self] {
        self->RunWatch();
        return kOK;
    });
}

void VxcTrial::RunWatch()
{
    kNode node = system.LocalNode();
    std::string slotDir;
    k64u deadline = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        slotDir = std::string(kNode_StoragePath(node)) + "/" + kUPG_FIRMWARE_DIR + "/" + record.trialSlot;
        deadline = record.deadline;
    }
    const std::string check = slotDir + "/" + kUPG_HEALTH_CHECK;
    const bool hasCheck = settings.mode == kUPG_TRIAL_HEALTH && kFile_Exists(check.c_str());
    if (settings.mode == kUPG_TRIAL_MANUAL)
    {
        if (WaitRunning(deadline))
        {
            RollBackNow(Reason("notConfirmed", Seconds(deadline)), true);
        }
        return;
    }
    if (!hasCheck)
    {
        const k64u confirmAt = ElapsedLocked() + settings.confirmAfter;
        if (WaitRunning(confirmAt < deadline ? confirmAt : deadline))
        {
            if (confirmAt <= deadline)
            {
                ConfirmNow("it served without a health check");
            }
            else
            {
                RollBackNow(Reason("deadline", Seconds(deadline)), true);
            }
        }
        return;
    }

    // The health check: a clean environment that says where it runs, its own process group.
    std::string versionVar;
    {
        std::lock_guard<std::mutex> guard(mutex);
        versionVar = std::string("VX_TRIAL_VERSION=") + record.trialVersion;
    }
    const std::string nodeVar = std::string("VX_NODE_DIR=") + kNode_StoragePath(node);
    const std::string portVar = "VX_NODE_PORT=" + std::to_string(port);
    const std::string slotVar = "VX_SLOT_DIR=" + slotDir;
    const char* env[] = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "HOME=/", nodeVar.c_str(),
                         portVar.c_str(),  slotVar.c_str(), versionVar.c_str(), nullptr};
    const k64u left = deadline > ElapsedLocked() ? deadline - ElapsedLocked() : 0;
    const bool deadlineFirst = left < settings.healthLimit;
    Log("Running the health check " + std::string(kUPG_HEALTH_CHECK) + " (limit " +
        Seconds(deadlineFirst ? left : settings.healthLimit) + " s).");
    kUpgCheckResult result{};
    kStatus status = kUpgrader_RunCheck(check.c_str(), slotDir.c_str(), env,
                                        deadlineFirst ? left : settings.healthLimit, &cancel,
                                        &VxcTrial::CheckStarted, this, &result);
    // The check's group is gone with it (killed at the limit, on cancel, or what it left at its end).
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (record.checkGroup.id != 0)
        {
            record.checkGroup = kUpgCheckGroup{};
            kStatus written = kUpgrader_WriteTrial(node, &record);
            if (!kSuccess(written))
            {
                Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "VxcTrial",
                       "The health check's end could not be recorded (%d).", written);
            }
        }
    }
    if (result.cancelled)
    {
        return;
    }
    std::vector<std::string> lines;
    std::string last = LastLines(result.output, &lines);
    for (const std::string& line : lines)
    {
        Log("health-check: " + line);
    }
    std::string reason;
    if (!kSuccess(status))
    {
        reason = Reason("healthNotRun", std::to_string(status));
    }
    else if (result.timedOut)
    {
        reason = deadlineFirst ? Reason("healthDeadline") : Reason("healthTimeout", Seconds(settings.healthLimit));
    }
    else if (result.signal != 0)
    {
        reason = Reason("healthSignal", std::to_string(result.signal));
    }
    else if (result.exitCode != 0)
    {
        reason = Reason("healthExit", std::to_string(result.exitCode));
    }
    if (reason.empty())
    {
        ConfirmNow("its health check passed");
        return;
    }
    if (!last.empty())
    {
        reason += OUTPUT_SEPARATOR + last;
    }
    RollBackNow(reason, true);
}

// On the watch thread, between the health check's fork and its start: its group is on disk before
// it can start anything, so that the next start can end what a killed node's check left running.
kStatus VxcTrial::CheckStarted(void* context, const kUpgCheckGroup* group)
{
    VxcTrial* self = static_cast<VxcTrial*>(context);
    std::lock_guard<std::mutex> guard(self->mutex);
    kUpgTrial next = self->record;
    next.checkGroup = *group;
    next.elapsed = self->ElapsedLocked();
    kStatus status = kUpgrader_WriteTrial(self->system.LocalNode(), &next);
    if (kSuccess(status))
    {
        self->record = next;
    }
    return status;
}

// Waits until the trial's total elapsed time reaches until, not for that long. True means the time
// came with the trial still open.
bool VxcTrial::WaitRunning(k64u until)
{
    std::unique_lock<std::mutex> guard(mutex);
    while (!stopping && record.state == kUPG_TRIAL_ON_TRIAL)
    {
        const k64u elapsed = ElapsedLocked();
        if (elapsed >= until)
        {
            return true;
        }
        // The remaining time in steps of at most 5 s: 12 s are waited as 5, 5 and 2, with the
        // elapsed time written down between them.
        const k64u step = until - elapsed < KEEP_ELAPSED_US ? until - elapsed : KEEP_ELAPSED_US;
        // Releases the mutex while waiting. An early wake-up does no harm, as the conditions and
        // the clock are looked at again.
        wake.wait_for(guard, std::chrono::microseconds(step));
        if (!stopping && record.state == kUPG_TRIAL_ON_TRIAL && ElapsedLocked() < until)
        {
            record.elapsed = ElapsedLocked();
            (void)kUpgrader_WriteTrial(system.LocalNode(), &record);
        }
    }
    return false;
}

// The running time spent on trial: what earlier starts spent, and this process's monotonic time
// since it started. The wall clock plays no part.
k64u VxcTrial::ElapsedLocked() const
{
    // With 40 s from earlier starts and 15 s in this process the result is 55 s.
    return elapsedAtStart + (kTimer_Now() - startedAt);
}

void VxcTrial::KeepElapsed()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (record.state == kUPG_TRIAL_ON_TRIAL)
    {
        record.elapsed = ElapsedLocked();
        (void)kUpgrader_WriteTrial(system.LocalNode(), &record);
    }
}

void VxcTrial::Confirm()
{
    ConfirmNow("a client confirmed it");
}

// Shared by clients and the watch thread; whichever comes second finds the trial closed and gets
// the error. how ends up in the log line and must be one of the phrases VxcLogText.cpp can
// translate.
void VxcTrial::ConfirmNow(const char* how)
{
    std::string version;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (record.state != kUPG_TRIAL_ON_TRIAL)
        {
            VxThrow(kERROR_STATE, "%s", VxTr("No firmware is on trial."));
        }
        // The change is made on a copy and taken over after it has been written, so a failed write
        // leaves the trial open in memory as well.
        kUpgTrial next = record;
        next.state = kUPG_TRIAL_CONFIRMED;
        next.elapsed = ElapsedLocked();
        VxTest(kUpgrader_WriteTrial(system.LocalNode(), &next));
        record = next;
        version = record.trialVersion;
        // The record of the upgrade says what the trial proved.
        VcUpgradeStatusInfo info;
        info.currentVersion = record.trialVersion;
        info.upgradeVersion = record.trialVersion;
        info.statusMessage = "Upgrade Success.";
        info.upgradeSuccess = kTRUE;
        info.rebootRequired = kTRUE;
        kStatus written = VcUtils_WriteUpgradeStatusFile(system.LocalNode(), &info);
        // Logged and no more: the trial record already holds the confirmation, which is what the
        // next start goes by.
        if (!kSuccess(written))
        {
            Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "Confirm", "Failed to write upgrade status file: %d", written);
        }
    }
    // Lets a watch thread in WaitRunning see the closed trial and end. From here on the mutex is
    // free, so listeners may call methods such as Info that lock it.
    wake.notify_all();
    Log("Firmware " + version + " is confirmed: " + how + ".");
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE | VX_LOG_USER, "sensor", VxTr("Firmware %s is confirmed."),
           version.c_str());
    Changed();
}

// Open to a trial under way and to a confirmed one whose fallback is still there. The checks give
// the client a precise message; the mutex is then released because RollBackNow locks it itself.
void VxcTrial::Rollback(const std::string& requestedBy)
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        const bool onTrial = record.state == kUPG_TRIAL_ON_TRIAL;
        if (record.state == kUPG_TRIAL_ROLLED_BACK)
        {
            VxThrow(kERROR_STATE, "%s",
                    VxTr("The firmware was rolled back already; a slot whose trial failed is never a fallback."));
        }
        if (record.state == kUPG_TRIAL_NONE)
        {
            VxThrow(kERROR_STATE, "%s", VxTr("No previous firmware is kept to go back to."));
        }
        if (record.fallbackSlot[0] == '\0')
        {
            VxThrow(kERROR_STATE, "%s",
                    VxTr("The previous firmware is the node's first firmware, which no slot holds."));
        }
        if (!onTrial && !kUpgTrial_FallbackAvailable(&record))
        {
            VxThrow(kERROR_STATE, "%s", VxTr("The previous firmware was cleared by a later install."));
        }
    }
    RollBackNow(Reason("requested"), true, requestedBy);
}

void VxcTrial::RollBackNow(const std::string& reason, bool reset, const std::string& by)
{
    std::string from;
    std::string to;
    {
        std::lock_guard<std::mutex> guard(mutex);
        record.elapsed = ElapsedLocked();
        kUpgTrial next = record;
        kStatus status = kUpgrader_SwitchBack(system.LocalNode(), reason.c_str(), &next);
        if (status == kERROR_STATE)
        {
            VxThrow(kERROR_STATE, "%s",
                    VxTr("An install is under way or nothing is left to go back to; try again once it has ended."));
        }
        // The record may be written although the switch back failed: the next start finishes it.
        if (next.state == kUPG_TRIAL_ROLLED_BACK)
        {
            record = next;
        }
        VxTest(status);
        from = record.trialVersion;
        to = record.fallbackVersion;
        rollbackBy = by;
        RecordRollback();
        if (reset)
        {
            resetPending = true;
        }
    }
    wake.notify_all();
    Log("Rolled back from firmware " + from + " to " + to + ": " + reason + ".");
    Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING | VX_LOG_USER, "sensor",
           VxTr("Firmware %s was rolled back to %s: %s."), from.c_str(), to.c_str(), VxcTrialReasonText(reason).c_str());
    Changed();
    if (reset)
    {
        // Like after a successful upgrade: the node starts again, now on the fallback.
        VxTest(VcUtils_ResetNode(system.LocalNode(), kFALSE));
    }
}

// With mutex held (or alone, in the constructor): the rollback into the upgrade status record, then
// the trial record marked so, so that a later attempt's record is never overwritten.
void VxcTrial::RecordRollback()
{
    VcUpgradeStatusInfo info;
    info.currentVersion = record.fallbackVersion;
    info.upgradeVersion = record.trialVersion;
    info.statusMessage = std::string("Rolled back from ") + record.trialVersion + ": " + record.reason;
    info.upgradeSuccess = kFALSE;
    info.rebootRequired = kTRUE;
    kStatus status = VcUtils_WriteUpgradeStatusFile(system.LocalNode(), &info);
    if (kSuccess(status))
    {
        record.recorded = kTRUE;
        status = kUpgrader_WriteTrial(system.LocalNode(), &record);
    }
    if (!kSuccess(status))
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "RecordRollback", "The rollback could not be recorded (%d).", status);
    }
}

VxcTrialInfo VxcTrial::Info() const
{
    std::lock_guard<std::mutex> guard(mutex);
    VxcTrialInfo info;
    info.state = static_cast<VxcTrialState>(record.state);
    info.mode = static_cast<VxcTrialMode>(settings.mode);
    // A record may hold any count (one written by hand, or by other firmware): the figures a client
    // reads stay within their type, never wrapped to a negative one.
    const k32u mostStarts = static_cast<k32u>(std::numeric_limits<k32s>::max());
    info.startsLeft = static_cast<k32s>(std::min(record.startsLeft, mostStarts));
    if (record.state == kUPG_TRIAL_ON_TRIAL)
    {
        const k64u elapsed = ElapsedLocked();
        const k64u left = record.deadline > elapsed ? record.deadline - elapsed : 0;
        const k64u seconds = left / 1000000 + (left % 1000000 != 0 ? 1 : 0);
        info.secondsLeft = static_cast<k32s>(std::min<k64u>(seconds, std::numeric_limits<k32s>::max()));
    }
    info.trialVersion = record.trialVersion;
    info.fallbackVersion = record.fallbackVersion;
    info.fallbackAvailable = kUpgTrial_FallbackAvailable(&record) != kFALSE && !resetPending;
    if (record.state == kUPG_TRIAL_ROLLED_BACK)
    {
        info.reason = record.reason;
        info.reasonKind = VxcTrialReasonKind(info.reason);
    }
    return info;
}

// Gives up a confirmed trial's fallback in memory, without writing the record. A second call
// returns early and tells listeners nothing.
void VxcTrial::InstallBegins()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (record.state != kUPG_TRIAL_CONFIRMED || !record.fallbackWhole)
        {
            return;
        }
        record.fallbackWhole = kFALSE;
    }
    Changed();
}

std::string VxcTrial::OpenTrialVersion() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return record.state == kUPG_TRIAL_ON_TRIAL ? record.trialVersion : "";
}

std::string VxcTrial::RolledBackStatus() const
{
    std::lock_guard<std::mutex> guard(mutex);
    if (record.state != kUPG_TRIAL_ROLLED_BACK)
    {
        return "";
    }
    return std::string("Rolled back from ") + record.trialVersion + ": " + record.reason;
}

// Sends a line to the node's log and to the listeners. A listener's exception stops here, so it
// cannot break off a confirmation or rollback half done.
void VxcTrial::Log(const std::string& line)
{
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "VxcTrial", "%s", line.c_str());
    try
    {
        logEvent.Notify(line);
    }
    catch (const std::exception& e)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, "VxcTrial", "Log listener failed: %s", e.what());
    }
}

// Call it without the mutex, since a listener may ask for Info. Its exceptions are held back so
// that the restart in RollBackNow still follows.
void VxcTrial::Changed()
{
    try
    {
        changeEvent.Notify();
    }
    catch (const std::exception& e)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, "VxcTrial", "Change listener failed: %s", e.what());
    }
}

std::string VxcTrial::RollbackRequestedBy() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return rollbackBy;
}

} // namespace VxStdCommon
