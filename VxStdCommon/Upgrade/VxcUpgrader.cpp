// VxStdCommon upgrader: one attempt at a time, run on "DiVava.Upgrade", watched by
// "DiVava.UpgradeStatus", completed on the runner; every step recorded in "UpgradeStatus.xml".
#include <Upgrade/VxcUpgrader.h>

#include "VxcKeptForms.h"

#include <Upgrade/VxcLogText.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include <kApi/kFormat.h>

#include <Vx/Boundary.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/VxGetText.h>
#include <Vx/Threads/Locker.h>
#include <VxCommon/NodeStorage.h>
#include <VxUtils/VcUtils.h>

namespace VxStdCommon
{

namespace
{

const k32u BAD_UPGRADE_CRCS[2] = {0xAE57EC50u, 0xFF47340Bu};
const k64u UPGRADER_STATUS_POLL_TIMEOUT = 100000;

using namespace Vx::Logging;
using Vx::AtBoundary;
using Vx::LogThrown;

// The state table: what each state of the upgrader means to its interface. CHECKING answers the
// snapshot of the state it came from, since nothing has changed for a client until the checks pass.
struct StateRow
{
    VxcUpgraderState state;
    bool inProgress;         // snapshot: an attempt runs
    kStatus statusCode;      // snapshot: outcome of the current or last attempt
    int percent;             // snapshot: fixed percentage, or RUNTIME_PROGRESS
    bool upgradeInProgress;  // IsUpgradeInProgress: an attempt runs or a reset is pending
    bool pendingReset;       // SignalStatusSent posts, WaitForShutdown waits
    bool refusesStart;       // Start throws -1000
};

constexpr int RUNTIME_PROGRESS = -1;

const StateRow STATE_TABLE[] = {
    // state                          inProgress status  percent           inProg pending refuses
    {VxcUpgraderState::IDLE,          false,     kOK,    0,                false, false,  false},
    {VxcUpgraderState::CHECKING,      false,     kOK,    0,                false, false,  true},
    {VxcUpgraderState::RUNNING,       true,      kOK,    RUNTIME_PROGRESS, true,  false,  true},
    {VxcUpgraderState::SUCCEEDED,     false,     kOK,    100,              false, false,  true},
    {VxcUpgraderState::RESET_PENDING, false,     kOK,    100,              true,  true,   true},
    {VxcUpgraderState::FAILED,        false,     kERROR, 0,                false, false,  false},
};

const StateRow& Row(VxcUpgraderState state)
{
    for (const StateRow& row : STATE_TABLE)
    {
        if (row.state == state)
        {
            return row;
        }
    }
    return STATE_TABLE[0];
}

// Why the runtime refused a package, from the kind of refusal it reports: what the refusal is about
// decides the sentence the user reads, and the reason itself is translated with the names it carries.
enum class RefusalKind
{
    FIT,       // the package is for another device
    SIGNATURE, // not signed, or not by a key this node trusts
    DAMAGED,   // unsafe or inconsistent members, wrong hashes
    NODE,      // the node's own keys cannot be used
};

struct RefusalRow
{
    kUpgraderRefusal code;
    RefusalKind kind;
    const char* text; // the reason for the catalogue, with the refusal's arguments as %1$s, %2$s, %3$s
};

const RefusalRow REFUSALS[] = {
    {kUPG_REFUSAL_MODEL, RefusalKind::FIT, "the package fits models %1$s, not this node's model \"%2$s\" (%3$s)"},
    {kUPG_REFUSAL_CONTROLLER, RefusalKind::FIT, "the package fits controllers %1$s, not this node's \"%2$s\""},
    {kUPG_REFUSAL_FIRMWARE_TAG, RefusalKind::FIT, "the package needs firmware tag \"%1$s\", this node has \"%2$s\""},
    {kUPG_REFUSAL_FITS_NOTHING, RefusalKind::FIT,
     "the package names no model, model number, controller or firmware tag it fits"},
    {kUPG_REFUSAL_UNSIGNED, RefusalKind::SIGNATURE,
     "the package is not signed and this node accepts only signed packages"},
    {kUPG_REFUSAL_BAD_SIGNATURE, RefusalKind::SIGNATURE, "the package signature does not verify with any trusted key"},
    {kUPG_REFUSAL_KEY_UNREADABLE, RefusalKind::NODE, "trusted key \"%1$s\" cannot be read"},
    {kUPG_REFUSAL_KEY_NOT_ED25519, RefusalKind::NODE, "trusted key \"%1$s\" is not an Ed25519 public key"},
    {kUPG_REFUSAL_UNSAFE_NAME, RefusalKind::DAMAGED, "unsafe member name \"%1$s\""},
    {kUPG_REFUSAL_SPECIAL_MEMBER, RefusalKind::DAMAGED, "member \"%1$s\" is a link, a device or another special file"},
    {kUPG_REFUSAL_DUPLICATE_MEMBER, RefusalKind::DAMAGED, "member \"%1$s\" appears twice"},
    {kUPG_REFUSAL_RESERVED_NAME, RefusalKind::DAMAGED, "member \"%1$s\" has a name the slot reserves"},
    {kUPG_REFUSAL_FILE_AND_FOLDER, RefusalKind::DAMAGED, "member \"%1$s\" is a file and a folder of \"%2$s\""},
    {kUPG_REFUSAL_NAME_TOO_LONG, RefusalKind::DAMAGED, "member \"%1$s\" has a name too long for the slot"},
    {kUPG_REFUSAL_NOT_IN_MANIFEST, RefusalKind::DAMAGED, "member \"%1$s\" is not in the manifest"},
    {kUPG_REFUSAL_NO_MANIFEST, RefusalKind::DAMAGED, "the package has no manifest"},
    {kUPG_REFUSAL_MANIFEST_LINE, RefusalKind::DAMAGED, "manifest line %1$s is malformed"},
    {kUPG_REFUSAL_MANIFEST_EXTRA, RefusalKind::DAMAGED, "manifest names \"%1$s\", which the package does not hold"},
    {kUPG_REFUSAL_SIZE_MISMATCH, RefusalKind::DAMAGED, "size of \"%1$s\" does not match the manifest"},
    {kUPG_REFUSAL_HASH_MISMATCH, RefusalKind::DAMAGED, "SHA-256 of \"%1$s\" does not match the manifest"},
    {kUPG_REFUSAL_NO_APPINFO, RefusalKind::DAMAGED, "the package has no member ending in \"%1$s\""},
};

std::string Expand(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Expand(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = kFormat_ToString(format, args);
    va_end(args);
    return text;
}

// Each kind's sentence, in English (translated where it is shown).
const char* RefusalSentence(RefusalKind kind)
{
    switch (kind)
    {
    case RefusalKind::FIT:
        return "The upgrade package is incompatible with this device. Please check the selected file to ensure it "
               "matches this device";
    case RefusalKind::SIGNATURE: return "The upgrade package is not signed by a key this node trusts";
    case RefusalKind::DAMAGED: return "The upgrade package is damaged or unsafe and cannot be installed";
    case RefusalKind::NODE: return "This node's trusted keys cannot be used to check the upgrade package";
    }
    return "";
}

// Over a reason the table does not know.
const char UNKNOWN_REFUSAL[] = "The upgrade package cannot be installed on this node";

const char* RefusalText(RefusalKind kind)
{
    return VxTr(RefusalSentence(kind));
}

// Throws -10000 for the runtime's refusal: the sentence of its kind, then the reason translated.
// A refusal this table does not know is kept as the runtime gave it, under a neutral sentence.
[[noreturn]] void ThrowRefusal(kUpgrader upgrader)
{
    const kUpgraderRefusal code = kUpgrader_Refusal(upgrader);
    for (const RefusalRow& row : REFUSALS)
    {
        if (row.code != code)
        {
            continue;
        }
        const std::string translated =
            Expand(VxTr(row.text), kUpgrader_RefusalArg(upgrader, 0), kUpgrader_RefusalArg(upgrader, 1),
                   kUpgrader_RefusalArg(upgrader, 2));
        VxThrow(kERROR_VALIDATION, "%s (%s)", RefusalText(row.kind), translated.c_str());
    }
    const std::string reason = kUpgrader_Reason(upgrader);
    if (reason.empty())
    {
        VxThrow(kERROR_VALIDATION, "%s", RefusalText(RefusalKind::FIT));
    }
    VxThrow(kERROR_VALIDATION, "%s (%s)", VxTr(UNKNOWN_REFUSAL), reason.c_str());
}

} // namespace

std::vector<VxcTextForm> VxcUpgradeRefusalForms()
{
    std::vector<VxcTextForm> forms;
    for (RefusalKind kind : {RefusalKind::FIT, RefusalKind::SIGNATURE, RefusalKind::DAMAGED, RefusalKind::NODE})
    {
        forms.push_back({RefusalSentence(kind), " (%s)"});
        forms.push_back({RefusalSentence(kind), ""});
    }
    forms.push_back({UNKNOWN_REFUSAL, " (%s)"});
    for (const RefusalRow& row : REFUSALS)
    {
        forms.push_back({row.text, ""});
    }
    return forms;
}

const char* VxcUpgradeOutcomeName(VxcUpgradeOutcome outcome)
{
    switch (outcome)
    {
    case VxcUpgradeOutcome::NONE: return "none";
    case VxcUpgradeOutcome::SUCCEEDED: return "succeeded";
    case VxcUpgradeOutcome::FAILED: return "failed";
    case VxcUpgradeOutcome::UNREADABLE: return "unreadable";
    case VxcUpgradeOutcome::ROLLED_BACK: return "rolledBack";
    }
    return "none";
}

VxcUpgrader::VxcUpgrader(VxCommon::HalvexSystem& system, Vx::Object<void*> extendedIdentity, std::string version)
    : VxcUpgrader(system, std::move(extendedIdentity), std::move(version), nullptr)
{
}

VxcUpgrader::VxcUpgrader(VxCommon::HalvexSystem& system, Vx::Object<void*> extendedIdentity, std::string version,
                         VxcTrial* nodeTrial, VxcUpgradeHistory* nodeHistory)
    : fsSystem(system), trial(nodeTrial), history(nodeHistory), extendedId(std::move(extendedIdentity)),
      productionVersion(std::move(version)), upgradeVersion(std::make_shared<const std::string>()),
      attempts(std::string(kNode_StoragePath(system.LocalNode())) + "/" + UPGRADE_ATTEMPT_FILE)
{
    VxTest(kSemaphore_Construct(completionSem.Ref(), 0, kAlloc_App()));
    VxTest(kLock_Construct(lock.Ref(), kAlloc_App()));
    CheckUpgradeStatus();
    // First of the attempt's listeners: whoever hears of a change finds the history told already.
    historyListener = attempts.ChangeEvent().AddListener([this](const VxcAttempt& now) { RecordInHistory(now); });
    if (trial != nullptr)
    {
        // The rollback that the start before this one made is the log's first line.
        const std::string rolledBack = trial->RolledBackStatus();
        if (!rolledBack.empty())
        {
            logs.push_back(rolledBack);
        }
        trialLogListener = trial->LogEvent().AddListener(
            [this](const std::string& line)
            {
                Vx::Locker locker(lock.Get(), kINFINITE);
                logs.push_back(line);
            });
    }
    ResumeAttempt();
    if (trial != nullptr)
    {
        trialChangeListener = trial->ChangeEvent().AddListener([this] { OnTrialChanged(); });
    }
    kBool trusted = kFALSE;
    if (kSuccess(kUpgrader_HasTrustedKeys(fsSystem.LocalNode(), &trusted)) && !trusted)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "VxcUpgrader",
               "This node accepts unsigned upgrade packages: its settings name no trusted key.");
    }
}

// The threads and the completion work use the fields, so they end first; the lock is not held,
// since the upgrade thread takes it for each log line.
VxcUpgrader::~VxcUpgrader()
{
    if (trial != nullptr)
    {
        trial->LogEvent().RemoveListener(trialLogListener);
        trial->ChangeEvent().RemoveListener(trialChangeListener);
    }
    closing = true;
    try
    {
        upgradeThread.Reset(nullptr, false);
        statusProgressThread.Reset(nullptr, false);
    }
    catch (const Vx::Exception& e)
    {
        LogThrown("~VxcUpgrader", e);
    }
    mainRunner.WaitIdle();
    // Installed, the node goes down for its reset: the next start goes on from there.
    if (attempts.Current().phase == VxcAttemptPhase::RESET_PENDING)
    {
        MoveAttempt(VxcAttemptEvent::RESET);
    }
}

namespace
{

// The runtime's refusals by name, indexed by their code.
const char* const REFUSAL_NAMES[] = {
    "none",         "unsafeName",      "specialMember",    "duplicateMember", "reservedName",  "fileAndFolder",
    "noManifest",   "manifestLine",    "manifestExtra",    "sizeMismatch",    "notInManifest", "hashMismatch",
    "unsigned",     "badSignature",    "keyUnreadable",    "keyNotEd25519",   "noAppinfo",     "appinfoUnparsed",
    "appinfoNoVersion", "fitsNothing", "model",            "controller",      "firmwareTag",   "nameTooLong",
};

} // namespace

VxcPackageVerdict VxcUpgrader::Verdict(const Vx::Object<void*>& head, k64u packageBytes, bool skip) const
{
    VxcPackageVerdict verdict;
    verdict.running = RunningVersion();
    // A runtime upgrader of its own: the checks are the start's, and nothing of a start is touched.
    Vx::Object<void*> checker;
    VxTest(kUpgrader_Construct(checker.Ref(), kAlloc_App()));
    kNode node = fsSystem.LocalNode();
    VxTest(kUpgrader_SetLocalNode(checker.Get(), kNode_Id(node)));
    VxTest(kUpgrader_AddNode(checker.Get(), node, extendedId.Get()));
    VxTest(kUpgrader_SkipValidation(checker.Get(), skip ? kTRUE : kFALSE));
    kVersion version = 0;
    const kStatus checked = kUpgrader_CheckHead(checker.Get(), head.Get(), &version);
    kText32 text = "";
    if (version != 0 && kSuccess(kVersion_Format(version, text, sizeof(text))))
    {
        verdict.version = text;
    }
    if (checked == kERROR_VALIDATION)
    {
        VxcPackageFinding finding;
        const kUpgraderRefusal code = kUpgrader_Refusal(checker.Get());
        finding.kind = code >= 0 && static_cast<size_t>(code) < sizeof(REFUSAL_NAMES) / sizeof(REFUSAL_NAMES[0])
                           ? REFUSAL_NAMES[code]
                           : "refused";
        for (kSize i = 0; i < kUPG_REFUSAL_ARGS && *kUpgrader_RefusalArg(checker.Get(), i) != '\0'; ++i)
        {
            finding.values.emplace_back(kUpgrader_RefusalArg(checker.Get(), i));
        }
        // The sentence a start would refuse it with.
        try
        {
            ThrowRefusal(checker.Get());
        }
        catch (const Vx::Exception& e)
        {
            finding.text = e.what();
        }
        finding.refuses = true;
        verdict.findings.push_back(finding);
    }
    else
    {
        VxTest(checked);
    }
    kVersion running = 0;
    if (version != 0 && kSuccess(kVersion_Parse(&running, verdict.running.c_str())) && version < running)
    {
        verdict.findings.push_back({"downgrade", {verdict.version, verdict.running},
                                    Expand(VxTr("the package holds firmware %1$s, older than the %2$s the node runs"),
                                           verdict.version.c_str(), verdict.running.c_str()),
                                    false});
    }
    if (packageBytes > 0)
    {
        try
        {
            CheckRoomFor(packageBytes);
        }
        catch (const Vx::Exception& e)
        {
            verdict.findings.push_back(
                {"noRoom", {std::to_string(packageBytes), std::to_string(Room())}, e.what(), true});
        }
    }
    return verdict;
}

std::string VxcUpgrader::RunningVersion() const
{
    kNodeInfo info{};
    kText32 text = "";
    if (!kSuccess(kNode_Info(fsSystem.LocalNode(), &info)) ||
        !kSuccess(kVersion_Format(info.appVersion, text, sizeof(text))))
    {
        return std::string();
    }
    return text;
}

bool VxcUpgrader::BeginAttempt(VxcAttemptEvent event, VxcAttemptKind kind, const std::string& client,
                               const std::string& toVersion, const std::string& fromVersion)
{
    try
    {
        attempts.Begin(event, kind, client, fromVersion.empty() ? RunningVersion() : fromVersion, toVersion);
        return true;
    }
    catch (const Vx::Exception&)
    {
        // Refused and logged by the table: the attempt under way stays whole.
        return false;
    }
}

void VxcUpgrader::MoveAttempt(VxcAttemptEvent event, const VxcAttemptReason& reason)
{
    if (attempts.Current().phase == VxcAttemptPhase::RECEIVING)
    {
        // The upload is over once its attempt moves on: a client that reads the status at the
        // attempt's event must not find the package still arriving.
        upload.End();
    }
    try
    {
        attempts.Apply(event, reason);
    }
    catch (const Vx::Exception&)
    {
        // Refused and logged by the table: the upgrade itself goes on as its own states say.
    }
}

namespace
{

// What the history says of an attempt in phase, or null while the phase tells no outcome. An
// installed upgrade waits for its trial; a rollback is told once its switch back is made.
const char* HistoryOutcomeOf(VxcAttemptPhase phase)
{
    switch (phase)
    {
    case VxcAttemptPhase::REFUSED: return HISTORY_REFUSED;
    case VxcAttemptPhase::FAILED: return HISTORY_FAILED;
    case VxcAttemptPhase::RESET_PENDING:
    case VxcAttemptPhase::RESTARTING:
    case VxcAttemptPhase::ON_TRIAL: return HISTORY_INSTALLED;
    case VxcAttemptPhase::CONFIRMED: return HISTORY_SUCCEEDED;
    case VxcAttemptPhase::ROLLING_BACK:
    case VxcAttemptPhase::ROLLED_BACK: return HISTORY_ROLLED_BACK;
    default: return nullptr;
    }
}

} // namespace

// On the thread that changed the attempt, before any listener outside the upgrader hears of it:
// one entry per attempt, told again whenever its outcome changes.
void VxcUpgrader::RecordInHistory(const VxcAttempt& attempt)
{
    const char* outcome = HistoryOutcomeOf(attempt.phase);
    // A rollback the node was asked for stays its own: until its switch back it is no outcome of
    // the upgrade it leaves.
    if (outcome == nullptr || history == nullptr ||
        (attempt.kind == VxcAttemptKind::UPGRADE && attempt.phase == VxcAttemptPhase::ROLLING_BACK))
    {
        return;
    }
    {
        // Told again only when the outcome or its reason changed (a rollback learns its reason
        // after it began).
        const std::string told = std::string(outcome) + "\n" + attempt.reason.kind;
        std::lock_guard<std::mutex> guard(historyMutex);
        if (historyTold.first == attempt.id && historyTold.second == told)
        {
            return;
        }
        historyTold = {attempt.id, told};
    }
    VxcUpgradeHistoryEntry entry;
    entry.attempt = attempt.id;
    entry.time = attempt.steps.empty() ? std::string() : attempt.steps.front().time;
    entry.fromVersion = attempt.fromVersion;
    entry.toVersion = attempt.toVersion;
    entry.startedBy = attempt.startedBy;
    entry.kind = attempt.kind == VxcAttemptKind::ROLLBACK ? HISTORY_ROLLBACK : HISTORY_UPGRADE;
    entry.outcome = outcome;
    if (attempt.phase != VxcAttemptPhase::CONFIRMED && attempt.phase != VxcAttemptPhase::RESET_PENDING &&
        attempt.phase != VxcAttemptPhase::RESTARTING && attempt.phase != VxcAttemptPhase::ON_TRIAL)
    {
        entry.reason = attempt.reason.text;
        entry.reasonKind = attempt.reason.kind;
    }
    AppendHistory(std::move(entry));
}

void VxcUpgrader::AppendHistory(VxcUpgradeHistoryEntry entry)
{
    if (history == nullptr)
    {
        return;
    }
    try
    {
        history->Append(std::move(entry));
    }
    catch (const Vx::Exception& e)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, "UpgradeHistory", "The upgrade history cannot be written: %s",
               e.Describe().c_str());
    }
}

namespace
{

// A refusal or failure as the attempt keeps it: its kind from the status, its sentence in English.
VxcAttemptReason ReasonOf(const std::exception& e)
{
    const Vx::Exception* vx = dynamic_cast<const Vx::Exception*>(&e);
    const kStatus status = vx != nullptr ? vx->Status() : kERROR;
    VxcAttemptReason reason;
    switch (status)
    {
    case kERROR_STORAGE: reason.kind = "storage"; break;
    case kERROR_CHECKSUM: reason.kind = "checksum"; break;
    case kERROR_VALIDATION: reason.kind = "validation"; break;
    case kERROR_STATE: reason.kind = "busy"; break;
    default: reason.kind = "startFailed"; break;
    }
    reason.values.push_back(std::to_string(status));
    reason.text = VxcLogTextIn(e.what(), "en");
    return reason;
}

} // namespace

void VxcUpgrader::ResumeAttempt()
{
    VxcAttempt now = attempts.Current();
    VxcAttemptReason interrupted{"interrupted", {}, "The node stopped before the attempt ended."};
    if (now.phase == VxcAttemptPhase::RECEIVING)
    {
        MoveAttempt(VxcAttemptEvent::UPLOAD_CUT, interrupted);
        return;
    }
    if (now.phase == VxcAttemptPhase::CHECKING ||
        (now.phase == VxcAttemptPhase::INSTALLING && (now.toVersion.empty() || RunningVersion() != now.toVersion)))
    {
        MoveAttempt(VxcAttemptEvent::INSTALL_FAILS, interrupted);
        return;
    }
    if (now.phase == VxcAttemptPhase::INSTALLING)
    {
        // Stopped between the switch and its record: the new firmware runs.
        MoveAttempt(VxcAttemptEvent::INSTALLED);
        now = attempts.Current();
    }
    const VxcTrialInfo info = trial != nullptr ? trial->Info() : VxcTrialInfo();
    const VxcAttemptReason why{info.reasonKind, {}, info.reason};
    switch (now.phase)
    {
    case VxcAttemptPhase::RESET_PENDING:
    case VxcAttemptPhase::RESTARTING:
    case VxcAttemptPhase::ON_TRIAL:
        if (info.state == VxcTrialState::ON_TRIAL)
        {
            MoveAttempt(VxcAttemptEvent::TRIAL_BEGINS);
        }
        else if (info.state == VxcTrialState::ROLLED_BACK)
        {
            MoveAttempt(VxcAttemptEvent::ROLLBACK, why);
            MoveAttempt(VxcAttemptEvent::ROLLED_BACK);
        }
        else
        {
            // Confirmed, or a node that runs no trials: the installed firmware is the node's.
            MoveAttempt(VxcAttemptEvent::CONFIRM);
        }
        break;
    case VxcAttemptPhase::ROLLING_BACK:
        if (info.state != VxcTrialState::ON_TRIAL)
        {
            MoveAttempt(VxcAttemptEvent::ROLLED_BACK);
        }
        break;
    case VxcAttemptPhase::ROLLED_BACK: break;
    default:
        // The trial went back at this start with no attempt open to carry it (a firmware put on
        // trial by other means): the node's own rollback, an attempt of its own.
        if (trial != nullptr && trial->RolledBackAtStart() &&
            BeginAttempt(VxcAttemptEvent::ROLLBACK, VxcAttemptKind::ROLLBACK, trial->RollbackRequestedBy(),
                         info.fallbackVersion, info.trialVersion))
        {
            MoveAttempt(VxcAttemptEvent::ROLLED_BACK, why);
        }
        break;
    }
}

// On the thread that changed the trial (its watcher, or a request's).
void VxcUpgrader::OnTrialChanged()
{
    const VxcTrialInfo info = trial->Info();
    const VxcAttempt now = attempts.Current();
    if (info.state == VxcTrialState::CONFIRMED && now.phase == VxcAttemptPhase::ON_TRIAL)
    {
        MoveAttempt(VxcAttemptEvent::CONFIRM);
    }
    else if (info.state == VxcTrialState::ROLLED_BACK && now.phase == VxcAttemptPhase::ON_TRIAL)
    {
        MoveAttempt(VxcAttemptEvent::ROLLBACK, {info.reasonKind, {}, info.reason});
    }
    else if (info.state == VxcTrialState::ROLLED_BACK && VxcAttemptEnded(now.phase))
    {
        // A client's request to go back from a confirmed firmware: an attempt of its own.
        if (BeginAttempt(VxcAttemptEvent::ROLLBACK, VxcAttemptKind::ROLLBACK, trial->RollbackRequestedBy(),
                         info.fallbackVersion, info.trialVersion))
        {
            MoveAttempt(VxcAttemptEvent::RESET, {info.reasonKind, {}, info.reason});
        }
    }
    else
    {
        // A change of the trial that moves no attempt (the fallback given up by an install, a
        // trial the attempt never knew of): its listeners read the trial beside it.
        attempts.Announce();
    }
}

void VxcUpgrader::AcceptUpload(k64u announced, const std::string& client)
{
    const char* kind = "storageMinimum";
    try
    {
        // The order of a start's checks: the node's minimum first, then the room for this package.
        if (!CheckUpgradeRequirements())
        {
            Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR | VX_LOG_USER, "sensor", "%s",
                   VxTr("Upgrade failed. Insufficient storage capacity for upgrade. Free up space by deleting "
                        "unused Tablo applications, jobs or perform a factory restore."));
            upload.Refuse(VxcUploadRefusal::STORAGE_MINIMUM, client, announced, FreeStorage(), false);
            VxThrow(kERROR_STORAGE, "%s", VxTr("Insufficient storage capacity for upgrade."));
        }
        const k64u room = Room();
        if (announced > room)
        {
            kind = "noRoom";
            const std::string refusal = VxcUploadRefusalText(VxcUploadRefusal::NO_ROOM, announced, room);
            Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR | VX_LOG_USER, "sensor", "%s", refusal.c_str());
            upload.Refuse(VxcUploadRefusal::NO_ROOM, client, announced, room, false);
            VxThrow(kERROR_STORAGE, "%s", refusal.c_str());
        }
        // The package is spooled in the node's storage while the install writes the slot: on the
        // disk both need room at once. (Storage figures that are not the disk's own count the
        // install alone, above.)
        k64u spoolRoom = 0;
        VxTest(kUpgrader_SpoolRoom(fsSystem.LocalNode(), &spoolRoom));
        if (announced > spoolRoom / 2)
        {
            kind = "noRoom";
            const std::string refusal = VxcUploadRefusalText(VxcUploadRefusal::NO_ROOM, announced, spoolRoom / 2);
            Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR | VX_LOG_USER, "sensor", "%s", refusal.c_str());
            upload.Refuse(VxcUploadRefusal::NO_ROOM, client, announced, spoolRoom / 2, false);
            VxThrow(kERROR_STORAGE, "%s", refusal.c_str());
        }
    }
    catch (const Vx::Exception& e)
    {
        UpdateUpgradeStatus(std::string("Start upgrade failed: ") + e.what(), kFALSE);
        if (BeginAttempt(VxcAttemptEvent::UPLOAD_BEGINS, VxcAttemptKind::UPGRADE, client))
        {
            VxcAttemptReason reason = ReasonOf(e);
            reason.kind = kind;
            MoveAttempt(VxcAttemptEvent::REFUSE, reason);
        }
        throw Vx::Exception(e, __LINE__, __FILE__, e.Status(), __func__, VxTr("Upgrade failed to start: %s"),
                            e.what());
    }
}

void VxcUpgrader::BeginUpload(const std::string& client, k64u announced)
{
    upload.Begin(client, announced);
    BeginAttempt(VxcAttemptEvent::UPLOAD_BEGINS, VxcAttemptKind::UPGRADE, client);
}

void VxcUpgrader::UploadReceived(k64u received, k64u announced)
{
    upload.Received(received, announced);
    if (attempts.Current().phase == VxcAttemptPhase::RECEIVING)
    {
        attempts.SetReceived(received, announced);
    }
}

void VxcUpgrader::RefuseUpload(const std::string& kind, const std::string& text)
{
    if (attempts.Current().phase == VxcAttemptPhase::RECEIVING)
    {
        MoveAttempt(VxcAttemptEvent::REFUSE, {kind, {}, VxcLogTextIn(text, "en")});
    }
}

void VxcUpgrader::EndUpload()
{
    upload.End();
    if (attempts.Current().phase == VxcAttemptPhase::RECEIVING)
    {
        MoveAttempt(VxcAttemptEvent::UPLOAD_CUT,
                    {"uploadCut", {}, "The package stopped arriving before its end."});
    }
}

void VxcUpgrader::EnableSkipValidation(bool skip)
{
    skipValidation = skip;
}

namespace
{

// Throws -1000 (with the reason where there is one to give) when a start is refused in state.
void RefuseStartIn(VxcUpgraderState current)
{
    if (current == VxcUpgraderState::SUCCEEDED || current == VxcUpgraderState::RESET_PENDING)
    {
        // The installed firmware runs after the reset and the record must say so: nothing of this
        // start may touch it.
        VxThrow(kERROR_STATE, "%s",
                VxTr("An upgrade has just been installed and the node is about to restart. Start the next "
                     "upgrade once the node is back."));
    }
    if (Row(current).refusesStart)
    {
        VxThrow(kERROR_STATE, nullptr);
    }
}

} // namespace

void VxcUpgrader::RefuseStartForTrial() const
{
    if (trial == nullptr)
    {
        return;
    }
    if (trial->ResetPending())
    {
        VxThrow(kERROR_STATE, "%s",
                VxTr("The firmware was rolled back and the node is about to restart. Start the next upgrade once "
                     "the node is back."));
    }
    // Its fallback is the only firmware known to work: an install would clear it.
    const std::string onTrial = trial->OpenTrialVersion();
    if (!onTrial.empty())
    {
        VxThrow(kERROR_STATE, VxTr("firmware %s is on trial; confirm it or roll it back first"), onTrial.c_str());
    }
}

VxcUpgraderState VxcUpgrader::BeginStart(bool byHolder)
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    VxcUpgraderState current = state;
    RefuseStartIn(current);
    RefuseStartForTrial();
    if (byHolder && holdReason.empty())
    {
        VxThrow(kERROR_STATE, nullptr);
    }
    if (!byHolder && !holdReason.empty())
    {
        VxThrow(kERROR_STATE, "%s", holdReason.c_str());
    }
    state = VxcUpgraderState::CHECKING;
    return current;
}

void VxcUpgrader::CheckStartAllowed() const
{
    RefuseStartIn(state.load());
    RefuseStartForTrial();
    std::string reason;
    {
        Vx::Locker locker(lock.Get(), kINFINITE);
        reason = holdReason;
    }
    if (!reason.empty())
    {
        VxThrow(kERROR_STATE, "%s", reason.c_str());
    }
}

bool VxcUpgrader::Hold(const std::string& reason, const std::string& holderName)
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    if (Row(state).refusesStart || !holdReason.empty())
    {
        return false;
    }
    try
    {
        RefuseStartForTrial();
    }
    catch (const Vx::Exception&)
    {
        return false;
    }
    holdReason = reason.empty() ? std::string("held") : reason;
    holder = holderName;
    return true;
}

std::string VxcUpgrader::Holder() const
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    return holdReason.empty() ? std::string() : holder;
}

void VxcUpgrader::Release()
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    holdReason.clear();
    holder.clear();
}

void VxcUpgrader::SetState(VxcUpgraderState next)
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    state = next;
}

// The lock is held only around the state's transitions and the log list: the package checks run
// without it, so status and log requests never wait for them. CHECKING keeps every other start out.
void VxcUpgrader::Start(const Vx::Object<void*>& package)
{
    StartAttempt(package, false, "unknown");
}

void VxcUpgrader::Start(const Vx::Object<void*>& package, const std::string& client)
{
    StartAttempt(package, false, client);
}

void VxcUpgrader::StartHeld(const Vx::Object<void*>& package)
{
    StartAttempt(package, true, Holder());
}

void VxcUpgrader::StartAttempt(const Vx::Object<void*>& package, bool byHolder, const std::string& client)
{
    VxcUpgraderState before = VxcUpgraderState::IDLE;
    try
    {
        before = BeginStart(byHolder);
    }
    catch (const Vx::Exception& e)
    {
        // Refused for the node's state alone: the package was never looked at. The upload that
        // brought it was an attempt, refused; a start without one leaves the attempt under way
        // alone and only the history learns of it.
        if (attempts.Current().phase == VxcAttemptPhase::RECEIVING)
        {
            MoveAttempt(VxcAttemptEvent::REFUSE, ReasonOf(e));
        }
        else
        {
            const VxcAttemptReason reason = ReasonOf(e);
            VxcUpgradeHistoryEntry entry;
            entry.fromVersion = RunningVersion();
            entry.startedBy = client.empty() ? std::string("unknown") : client;
            entry.outcome = HISTORY_REFUSED;
            entry.reason = reason.text;
            entry.reasonKind = reason.kind;
            AppendHistory(std::move(entry));
        }
        throw;
    }
    // The upload that brought this package is its attempt; a start without one begins its own.
    if (attempts.Current().phase == VxcAttemptPhase::RECEIVING)
    {
        MoveAttempt(VxcAttemptEvent::START);
    }
    else
    {
        BeginAttempt(VxcAttemptEvent::START, VxcAttemptKind::UPGRADE, client);
    }
    bool startSent = false;
    bool threadStarted = false;
    uninstallStarted = false;
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "Start", "Starting VxcUpgrader...");
    // An appinfo member that does not parse is the package's fault: refused and recorded below
    // like any other refusal; other failures of reading it leave at once.
    std::string version;
    std::exception_ptr refused;
    try
    {
        version = GetUpgradeVersion(package);
    }
    catch (const Vx::Exception& e)
    {
        if (e.Status() != kERROR_VALIDATION)
        {
            SetState(before);
            MoveAttempt(VxcAttemptEvent::REFUSE, ReasonOf(e));
            throw;
        }
        refused = std::current_exception();
    }
    catch (const std::exception& e)
    {
        SetState(before);
        MoveAttempt(VxcAttemptEvent::REFUSE, ReasonOf(e));
        throw;
    }
    std::atomic_store(&upgradeVersion, std::make_shared<const std::string>(version));
    attempts.SetToVersion(version);
    std::unique_lock<std::mutex> tail(startTail, std::defer_lock);
    try
    {
        if (refused)
        {
            std::rethrow_exception(refused);
        }
        if (!CheckUpgradeRequirements())
        {
            Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR | VX_LOG_USER, "sensor", "%s",
                   VxTr("Upgrade failed. Insufficient storage capacity for upgrade. Free up space by deleting "
                        "unused Tablo applications, jobs or perform a factory restore."));
            VxThrow(kERROR_STORAGE, "%s",
                                VxTr("Insufficient storage capacity for upgrade."));
        }
        UpdateUpgradeStatus("General Error", kFALSE);
        CheckBadPackages(package);
        archive = package;

        // The previous attempt has ended (its state is not RUNNING): its threads only finish.
        upgradeThread.Reset(nullptr, false);
        statusProgressThread.Reset(nullptr, false);
        {
            Vx::Locker locker(lock.Get(), kINFINITE);
            upgrader.Reset(nullptr, false);
            logs.clear();
        }

        VxTest(kUpgrader_Construct(upgrader.Ref(), kAlloc_App()));
        kNode node = fsSystem.LocalNode();
        VxTest(kUpgrader_SetLocalNode(upgrader.Get(), kNode_Id(node)));
        VxTest(kEvent_Add(kUpgrader_LogEvent(upgrader.Get()), &VxcUpgrader::OnLog, this));
        VxTest(kUpgrader_AddNode(upgrader.Get(), node, extendedId.Get()));
        VxTest(kUpgrader_SkipValidation(upgrader.Get(), skipValidation ? kTRUE : kFALSE));

        // Told to skip validation, the runtime upgrader skips the fit check only: a package that is
        // unsafe, inconsistent or not signed as the node requires is refused here, before anything
        // starts, rather than by the run.
        if (!kSuccess(kUpgrader_Validate(upgrader.Get(), archive.Get())))
        {
            ThrowRefusal(upgrader.Get());
        }

        MoveAttempt(VxcAttemptEvent::INSTALL_BEGINS);
        NotifyStart();
        startSent = true;

        VxTest(kThread_Construct(upgradeThread.Ref(), kAlloc_App()));
        tail.lock();
        // Set before the thread runs: a quick run may end (and leave RUNNING) before Start goes on.
        SetState(VxcUpgraderState::RUNNING);
        try
        {
            VxTest(kThread_Start(upgradeThread.Get(), &VxcUpgrader::UpgradeThread, this, "DiVava.Upgrade"));
        }
        catch (...)
        {
            SetState(VxcUpgraderState::CHECKING);
            throw;
        }

        // The install is under way and must not lose what it uses: a progress thread that cannot
        // start leaves the attempt running without progress events (GetStatusInfo still polls).
        try
        {
            VxTest(kThread_Construct(statusProgressThread.Ref(), kAlloc_App()));
            VxTest(kThread_Start(statusProgressThread.Get(), &VxcUpgrader::UpgradeStatusThread, this,
                                 "DiVava.UpgradeStatus"));
        }
        catch (const Vx::Exception& e)
        {
            statusProgressThread.Reset(nullptr, false);
            Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "Start",
                   "Progress thread could not be started (%s); the upgrade goes on without progress events.", e.what());
        }
        threadStarted = true;
    }
    catch (const std::exception& e)
    {
        UpdateUpgradeStatus(std::string("Start upgrade failed: ") + e.what(), kFALSE);
        MoveAttempt(startSent ? VxcAttemptEvent::INSTALL_FAILS : VxcAttemptEvent::REFUSE, ReasonOf(e));
        if (tail.owns_lock())
        {
            tail.unlock();
        }
        OnUpgradeStartFailed(startSent && !threadStarted);
        // A start that fails before its thread runs changes nothing of what was: a fresh upgrader
        // still reads as never started, one whose last attempt failed as failed.
        SetState(before == VxcUpgraderState::IDLE ? VxcUpgraderState::IDLE : VxcUpgraderState::FAILED);
        const Vx::Exception* vx = dynamic_cast<const Vx::Exception*>(&e);
        const char* format = VxTr("Upgrade failed to start: %s");
        if (vx != nullptr)
        {
            throw Vx::Exception(*vx, __LINE__, __FILE__, vx->Status(), __func__, format, e.what());
        }
        VxThrow(kERROR, format, e.what());
    }
    UpdateUpgradeStatus("Start upgrade completed.", kFALSE);
    tail.unlock();
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "Start", "Start VxcUpgrader completed.");
}

VxcUpgradeStatusInfo VxcUpgrader::GetStatusInfo() const
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    const StateRow& row = Row(state);
    VxcUpgradeStatusInfo info;
    info.inProgress = row.inProgress;
    info.statusCode = row.statusCode;
    if (row.percent == RUNTIME_PROGRESS)
    {
        info.percentComplete = (uninstallStarted && upgrader.Get()) ? kUpgrader_Progress(upgrader.Get()) : 0;
    }
    else
    {
        info.percentComplete = static_cast<k32u>(row.percent);
    }
    return info;
}

VxcUpgradeRecord VxcUpgrader::LastAttempt() const
{
    VxcUpgradeRecord record;
    switch (state.load())
    {
    case VxcUpgraderState::SUCCEEDED:
    case VxcUpgraderState::RESET_PENDING: record.outcome = VxcUpgradeOutcome::SUCCEEDED; break;
    case VxcUpgraderState::FAILED: record.outcome = VxcUpgradeOutcome::FAILED; break;
    default: record.outcome = VxcUpgradeOutcome::NONE; break;
    }
    record.currentVersion = productionVersion;
    record.upgradeVersion = *std::atomic_load(&upgradeVersion);
    record.rebootRequired = true;
    std::lock_guard<std::mutex> guard(recordMutex);
    record.statusMessage = lastStatusMessage;
    return record;
}

std::list<std::string> VxcUpgrader::Logs() const
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    return logs;
}

void VxcUpgrader::SignalStatusSent() const
{
    if (Row(state).pendingReset)
    {
        VxTest(kSemaphore_Post(completionSem.Get()));
    }
}

void VxcUpgrader::WaitForShutdown(k64u timeout) const
{
    (void)WaitForStatusSent(timeout);
}

bool VxcUpgrader::WaitForStatusSent(k64u timeout) const
{
    return Row(state).pendingReset && kSuccess(kSemaphore_Wait(completionSem.Get(), timeout));
}

void VxcUpgrader::SetPayload(Vx::Object<void*> payload)
{
    upgradeBinaryData = std::move(payload);
}

bool VxcUpgrader::IsUpgradeInProgress() const
{
    return Row(state).upgradeInProgress;
}

void VxcUpgrader::NotifyStart()
{
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "NotifyStart", "Sending upgrade start event.");
    try
    {
        startEvent.Notify();
    }
    catch (const std::exception& e)
    {
        UpdateUpgradeStatus(std::string("Start event failed: ") + e.what(), kFALSE);
        Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, "NotifyStart", "Start event processing error");
        LogThrown("NotifyStart", e);
    }
}

void VxcUpgrader::NotifyStop(bool successful)
{
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "NotifyStop", "Sending %s upgrade stop event.",
           successful ? "successful" : "unsuccessful");
    try
    {
        stopEvent.Notify(successful);
    }
    catch (const std::exception& e)
    {
        UpdateUpgradeStatus(std::string("Stop event failed: ") + e.what(), kFALSE);
        Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, "NotifyStop", "Stop event processing error");
        LogThrown("NotifyStop", e);
    }
}

void VxcUpgrader::NotifyProgress(k32u percent)
{
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "NotifyProgress", "Sending upgrade %u%% progress event.", percent);
    try
    {
        progressEvent.Notify(percent);
    }
    catch (const std::exception& e)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, "NotifyProgress", "Progress event processing error");
        LogThrown("NotifyProgress", e);
    }
}

void VxcUpgrader::CheckBadPackages(const Vx::Object<void*>& package)
{
    k32u crc = kArchive_Crc(package.Get());
    if (crc == 0)
    {
        return;
    }
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "CheckBadPackages", "Upgrade CRC: 0x%x", crc);
    for (k32u bad : BAD_UPGRADE_CRCS)
    {
        if (crc == bad)
        {
            VxThrow(kERROR_CHECKSUM,
                    VxTr("Package cannot be loaded because it failed integrity checks. Please load "
                         "another package or contact %1$s support for assistance"),
                    VxTr("Korvan"));
        }
    }
}

kStatus VxcUpgrader::UpgradeThread(kPointer context)
{
    VxcUpgrader* self = static_cast<VxcUpgrader*>(context);
    return AtBoundary("UpgradeThread", [self] {
        self->RunUpgrade();
        return kOK;
    });
}

void VxcUpgrader::RunUpgrade()
{
    bool successful = true;
    // Start records "Start upgrade completed." while it holds this; the run's records come after.
    {
        std::lock_guard<std::mutex> startDone(startTail);
    }
    try
    {
        UpdateUpgradeStatus("Running upgrade.", kFALSE);
        if (trial != nullptr)
        {
            trial->InstallBegins();
        }
        kStatus status = kUpgrader_Run(upgrader.Get(), fsSystem.SystemHandle(), archive.Get(), kTRUE);
        if (!kSuccess(status))
        {
            std::string reason = kUpgrader_Reason(upgrader.Get());
            if (reason.empty())
            {
                VxThrow(status, nullptr);
            }
            VxThrow(status, "%s", reason.c_str());
        }
    }
    catch (const std::exception& e)
    {
        UpdateUpgradeStatus(std::string("Run upgrade failed: ") + e.what(), kFALSE);
        successful = false;
        LogThrown("RunUpgrade", e);
    }
    mainRunner.Run([this, successful] { OnUpgradeDone(successful); });
}

void VxcUpgrader::OnUpgradeDone(bool successful)
{
    archive.Reset(nullptr, false);
    upgradeBinaryData.Reset(nullptr, false);
    SetState(successful ? VxcUpgraderState::SUCCEEDED : VxcUpgraderState::FAILED);
    if (successful)
    {
        MoveAttempt(VxcAttemptEvent::INSTALLED);
    }
    else
    {
        std::string message;
        {
            std::lock_guard<std::mutex> guard(recordMutex);
            message = lastStatusMessage;
        }
        // Outside the lock: the attempt's listeners read the record (LastAttempt).
        MoveAttempt(VxcAttemptEvent::INSTALL_FAILS, {"installFailed", {}, VxcLogTextIn(message, "en")});
    }
    NotifyStop(successful);
    if (successful)
    {
        UpdateUpgradeStatus("Upgrade Success.", kTRUE);
        SetState(VxcUpgraderState::RESET_PENDING);
        VxTest(VcUtils_ResetNode(fsSystem.LocalNode(), kFALSE));
    }
}

void VxcUpgrader::OnUpgradeStartFailed(bool sendStop)
{
    try
    {
        upgradeThread.Reset(nullptr, false);
        statusProgressThread.Reset(nullptr, false);
        upgrader.Reset(nullptr, false);
        upgradeBinaryData.Reset(nullptr, false);
        archive.Reset(nullptr, false);
    }
    catch (const Vx::Exception& e)
    {
        LogThrown("OnUpgradeStartFailed", e);
    }
    if (sendStop)
    {
        NotifyStop(false);
    }
}

kStatus VxcUpgrader::UpgradeStatusThread(kPointer context)
{
    VxcUpgrader* self = static_cast<VxcUpgrader*>(context);
    return AtBoundary("UpgradeStatusThread", [self] {
        k32u lastProgress = 0;
        k32u currentProgress = 0;
        while (!self->closing && self->IsUpgradeInProgress() && self->upgrader.Get() &&
               (currentProgress = kUpgrader_Progress(self->upgrader.Get())) <= 99)
        {
            if (currentProgress != lastProgress)
            {
                lastProgress = currentProgress;
                self->attempts.SetPercent(currentProgress);
                self->mainRunner.Run([self, currentProgress] { self->NotifyProgress(currentProgress); });
            }
            VxTest(kThread_Sleep(UPGRADER_STATUS_POLL_TIMEOUT));
        }
        return kOK;
    });
}

kStatus VxcUpgrader::OnLog(kPointer receiver, kPointer, void* args)
{
    VxcUpgrader* self = static_cast<VxcUpgrader*>(receiver);
    return AtBoundary("OnLog", [self, args] {
        const kUpgLogMsg* message = static_cast<const kUpgLogMsg*>(args);
        Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "OnLog", "%s", message->buffer);
        if (!self->uninstallStarted)
        {
            kChar logMsgLower[512] = {0};
            kCheck(kStrCopy(logMsgLower, sizeof(logMsgLower), message->buffer));
            for (kChar* c = logMsgLower; *c; ++c)
            {
                *c = static_cast<kChar>(std::tolower(static_cast<unsigned char>(*c)));
            }
            if (std::strstr(logMsgLower, "uninstall") != nullptr)
            {
                self->uninstallStarted = true;
            }
        }
        Vx::Locker locker(self->lock.Get(), kINFINITE);
        self->logs.emplace_back(message->buffer);
        return kOK;
    });
}

k64u VxcUpgrader::FreeStorage() const
{
    kNodeStats stats{};
    VxTest(kNode_Stats(fsSystem.LocalNode(), &stats));
    return stats.storageUsed < stats.storageCapacity ? stats.storageCapacity - stats.storageUsed : 0;
}

k64u VxcUpgrader::Room() const
{
    k64u room = 0;
    VxTest(kUpgrader_Room(fsSystem.LocalNode(), &room));
    return room;
}

std::string VxcUpgrader::SpoolPath() const
{
    return std::string(kNode_StoragePath(fsSystem.LocalNode())) + "/Upload.spool";
}

void VxcUpgrader::CheckRoomFor(k64u packageBytes) const
{
    const k64u room = Room();
    if (packageBytes <= room)
    {
        return;
    }
    VxThrow(kERROR_STORAGE, "%s", VxcUploadRefusalText(VxcUploadRefusal::NO_ROOM, packageBytes, room).c_str());
}

bool VxcUpgrader::CheckUpgradeRequirements()
{
    kNodeStats stats{};
    VxTest(kNode_Stats(fsSystem.LocalNode(), &stats));
    // Used above capacity (a settings override, say) is no free storage, not a wrapped huge amount.
    k64u free = stats.storageUsed < stats.storageCapacity ? stats.storageCapacity - stats.storageUsed : 0;
    return free >= fsSystem.UpgradeMinimumStorageCapacity();
}

std::string VxcUpgrader::GetUpgradeVersion(const Vx::Object<void*>& package)
{
    kSize index = 0;
    if (!kSuccess(FindFileWithSuffix(package, kUPG_APPINFO_SUFFIX, &index)))
    {
        return "";
    }
    Vx::Object<void*> xml;
    kStatus loaded = kXml_LoadBytes(xml.Ref(), kArchive_FileData(package.Get(), index),
                                    kArchive_FileSize(package.Get(), index), kAlloc_App());
    if (loaded == kERROR_FORMAT)
    {
        VxThrow(kERROR_VALIDATION, VxTr("The upgrade package cannot be read: its member \"%s\" is not well-formed XML"),
                kArchive_FileName(package.Get(), index));
    }
    VxTest(loaded);
    kXmlItem item = kXml_Child(xml.Get(), kXml_Root(xml.Get()), "ProductionVersion");
    if (item == kNULL)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "GetUpgradeVersion",
               "Could not find Production Version in upgrade archive appinfo xml.");
        return "";
    }
    kText256 text = "";
    VxTest(kXml_ItemText(xml.Get(), item, text, sizeof(text)));
    return text;
}

kStatus VxcUpgrader::FindFileWithSuffix(const Vx::Object<void*>& package, const kChar* suffix, kSize* index)
{
    // The runtime upgrader picks the appinfo member with the same call, so both read one member.
    if (kSuccess(kArchive_FindSuffix(package.Get(), suffix, index)))
    {
        return kOK;
    }
    Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "FindFileWithSuffix",
           "No file found within upgrade archive with suffix: %s", suffix);
    return kERROR_NOT_FOUND;
}

void VxcUpgrader::UpdateUpgradeStatus(std::string statusMessage, kBool success)
{
    try
    {
        VcUpgradeStatusInfo info;
        info.currentVersion = productionVersion;
        info.upgradeVersion = *std::atomic_load(&upgradeVersion);
        info.statusMessage = std::move(statusMessage);
        info.upgradeSuccess = success;
        info.rebootRequired = kTRUE;
        {
            std::lock_guard<std::mutex> guard(recordMutex);
            lastStatusMessage = info.statusMessage;
        }
        VxTest(VcUtils_WriteUpgradeStatusFile(fsSystem.LocalNode(), &info));
    }
    catch (const std::exception& e)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "UpdateUpgradeStatus", "Failed to write upgrade status file: %s",
               e.what());
    }
}

bool VxcUpgrader::InstalledBeforeRecorded(kXml document, kXmlItem root) const
{
    kText256 recorded = "";
    kVersion upgrade = 0;
    kNodeInfo info = {};
    // The record names the package's version under an element of the writer's own; a record without
    // it, or a node that cannot tell its firmware, leaves the record as it reads.
    if (!kSuccess(kXml_ChildText(document, root, "Upgrade_Version", recorded, sizeof(recorded))) ||
        recorded[0] == '\0' || !kSuccess(kVersion_Parse(&upgrade, recorded)) ||
        !kSuccess(kNode_Info(fsSystem.LocalNode(), &info)))
    {
        return false;
    }
    return info.appVersion == upgrade;
}

// Reads the record into previousUpgrade; the sentence logged is made from that value.
void VxcUpgrader::CheckUpgradeStatus()
{
    VxCommon::NodeStorage storage(fsSystem.LocalNode());
    if (!storage.FileExists(VC_UPGRADE_STATUS_FILE))
    {
        previousUpgrade.outcome = VxcUpgradeOutcome::NONE;
        Vx_Log(__LINE__, __FILE__, VX_LOG_UPGRADE_REPORT, "CheckUpgradeStatus",
               "Previous upgrade was from an older version which doesn't support upgrade status reporting.");
        return;
    }
    VxcUpgradeRecord record;
    try
    {
        Vx::Object<void*> document;
        VxTest(kXml_Construct(document.Ref(), kAlloc_App()));
        VxTest(VcUtils_ReadUpgradeStatusFile(fsSystem.LocalNode(), document.Ref()));
        kXmlItem root = kXml_Root(document.Get());
        kText256 errorMessage = "";
        kBool rebootRequired = kFALSE;
        kBool upgradeSuccess = kFALSE;
        VxTest(kXml_ChildText(document.Get(), root, "Status_Message", errorMessage, sizeof(errorMessage)));
        VxTest(kXml_ChildBool(document.Get(), root, "Reboot_Required", &rebootRequired));
        VxTest(kXml_ChildBool(document.Get(), root, "Upgrade_Succeeded", &upgradeSuccess));
        // The versions are the writer's own elements: a record without them still reports.
        kText256 version = "";
        if (kSuccess(kXml_ChildText(document.Get(), root, "Current_Version", version, sizeof(version))))
        {
            record.currentVersion = version;
        }
        version[0] = '\0';
        if (kSuccess(kXml_ChildText(document.Get(), root, "Upgrade_Version", version, sizeof(version))))
        {
            record.upgradeVersion = version;
        }
        // A rollback's record: the trial says so, and why.
        const std::string rolledBack = trial != nullptr ? trial->RolledBackStatus() : "";
        const bool isRollback = !upgradeSuccess && !rolledBack.empty() &&
                                rolledBack.compare(0, sizeof(errorMessage) - 1, errorMessage) == 0;
        if (isRollback)
        {
            record.outcome = VxcUpgradeOutcome::ROLLED_BACK;
            record.reason = trial->Info().reason;
        }
        else if (!upgradeSuccess && InstalledBeforeRecorded(document.Get(), root))
        {
            // The firmware switch is the install's last step and the success record follows it on
            // another thread: power lost in between leaves the new firmware running under a record
            // that still reads as a failure. The running firmware tells the truth.
            upgradeSuccess = kTRUE;
        }
        record.statusMessage = errorMessage;
        record.rebootRequired = rebootRequired != kFALSE;
        if (!isRollback)
        {
            record.outcome = upgradeSuccess ? VxcUpgradeOutcome::SUCCEEDED : VxcUpgradeOutcome::FAILED;
        }
    }
    catch (const std::exception& e)
    {
        previousUpgrade = VxcUpgradeRecord{};
        previousUpgrade.outcome = VxcUpgradeOutcome::UNREADABLE;
        previousUpgrade.statusMessage = e.what();
        Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "CheckUpgradeStatus", "Failed to read upgrade status file (%s).",
               e.what());
        return;
    }
    previousUpgrade = record;
    if (record.outcome == VxcUpgradeOutcome::SUCCEEDED)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_UPGRADE_REPORT, "CheckUpgradeStatus", "Previous upgrade was successful.");
    }
    else if (record.rebootRequired)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING | VX_LOG_USER, "sensor",
               VxTr("Previous upgrade failed: %s. Please restart the device and re-attempt another upgrade."),
               record.statusMessage.c_str());
    }
    else
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING | VX_LOG_USER, "sensor",
               VxTr("Previous upgrade failed: %s. Please re-attempt another upgrade."), record.statusMessage.c_str());
    }
}

void VxcUpgrader::ClearRebootRequiredFlag()
{
    VxCommon::NodeStorage storage(fsSystem.LocalNode());
    if (!storage.FileExists(VC_UPGRADE_STATUS_FILE))
    {
        return;
    }
    Vx::Object<void*> document;
    VxTest(kXml_Construct(document.Ref(), kAlloc_App()));
    VxTest(VcUtils_ReadUpgradeStatusFile(fsSystem.LocalNode(), document.Ref()));
    kXmlItem root = kXml_Root(document.Get());
    kBool rebootRequired = kFALSE;
    VxTest(kXml_ChildBool(document.Get(), root, "Reboot_Required", &rebootRequired));
    if (rebootRequired)
    {
        VxTest(kXml_SetChildBool(document.Get(), root, "Reboot_Required", kFALSE));
        storage.WriteXml(VC_UPGRADE_STATUS_FILE, document.Get());
    }
}

} // namespace VxStdCommon
