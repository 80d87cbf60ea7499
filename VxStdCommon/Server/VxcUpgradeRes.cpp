// VxStdCommon upgrade: the upgrade's REST resources.
#include <Server/VxcUpgradeRes.h>

#include <Server/VxcUpgradeHistoryRes.h>

#include <cstring>
#include <initializer_list>

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <VxHost/VxGetText.h>

#include <Upgrade/VxcLogText.h>

namespace VxStdCommon
{

namespace
{

// Serves the firmware upgrade over REST: it vets and starts an uploaded package, confirms or rolls
// back a trial, and reports status, logs and node information. For an upload, AcceptUpload judges
// the headers, CheckUploadHead the first bytes, and Invoke turns the package into an archive and
// starts the upgrader with it. The command, status and log resources work on the upgrader, which
// also holds the upload and trial state. The status resource copies that state into property
// groups, keeps the finished text per language, and notifies clients when the upgrade, trial or
// upload changes.
const k32s ORDERING_STEP = 100;

} // namespace

VxcTrialProps::VxcTrialProps() : Vx::Params::Group("")
{
    Register("state", state, "", ORDERING_STEP);
    Register("mode", mode, "", ORDERING_STEP);
    Register("startsLeft", startsLeft, "", ORDERING_STEP);
    Register("secondsLeft", secondsLeft, "", ORDERING_STEP);
    Register("trialVersion", trialVersion, "", ORDERING_STEP);
    Register("fallbackVersion", fallbackVersion, "", ORDERING_STEP);
    Register("fallbackAvailable", fallbackAvailable, "", ORDERING_STEP);
    Register("reason", reason, "", ORDERING_STEP);
    Register("reasonKind", reasonKind, "", ORDERING_STEP);
    EnableReadOnly().readOnly.Set(true);
    // Valid names from the start, so a document written before the first Set does not carry an
    // empty state or mode.
    state = VxcTrialStateName(VxcTrialState::NONE);
    mode = VxcTrialModeName(VxcTrialMode::HEALTH);
}

// Writes each registered value, also the empty ones. The status document that holds this group is
// reused, so a value left out here would show what an earlier answer contained.
void VxcTrialProps::Set(const VxcTrialInfo& info)
{
    state = VxcTrialStateName(info.state);
    mode = VxcTrialModeName(info.mode);
    startsLeft = info.startsLeft;
    secondsLeft = info.secondsLeft;
    trialVersion = info.trialVersion;
    fallbackVersion = info.fallbackVersion;
    fallbackAvailable = info.fallbackAvailable;
    // In the request's language; the kind for clients with texts of their own.
    reason = VxcTrialReasonText(info.reason);
    reasonKind = info.reasonKind;
}

VxcUploadProps::VxcUploadProps() : Vx::Params::Group("")
{
    Register("state", state, "", ORDERING_STEP);
    Register("client", client, "", ORDERING_STEP);
    Register("bytesReceived", bytesReceived, "", ORDERING_STEP);
    Register("bytesExpected", bytesExpected, "", ORDERING_STEP);
    Register("reason", reason, "", ORDERING_STEP);
    EnableReadOnly().readOnly.Set(true);
    state = std::string("none");
}

void VxcUploadProps::Set(const VxcUploadInfo& info)
{
    // Receiving outranks a refusal: with a refusal of NO_ROOM still in the info, a running upload
    // shows "receiving", and "refused" appears only when nothing is being received.
    state = std::string(info.receiving ? "receiving" : info.refusal != VxcUploadRefusal::NONE ? "refused" : "none");
    // In the request's language.
    reason = VxcUploadRefusalText(info.refusal, info.bytesExpected, info.bytesFree);
    client = info.client;
    bytesReceived = info.bytesReceived;
    bytesExpected = info.bytesExpected;
}

VxcPreviousUpgradeProps::VxcPreviousUpgradeProps() : Vx::Params::Group("")
{
    Register("outcome", outcome, "", ORDERING_STEP);
    Register("upgradeVersion", upgradeVersion, "", ORDERING_STEP);
    Register("statusMessage", statusMessage, "", ORDERING_STEP);
    Register("reason", reason, "", ORDERING_STEP);
    EnableReadOnly().readOnly.Set(true);
    outcome = std::string(VxcUpgradeOutcomeName(VxcUpgradeOutcome::NONE));
}

// Both texts go through VxcLogText on each call, because the record is kept once while requests
// may come in different languages.
void VxcPreviousUpgradeProps::Set(const VxcUpgradeRecord& record)
{
    outcome = std::string(VxcUpgradeOutcomeName(record.outcome));
    upgradeVersion = record.upgradeVersion;
    // In the request's language where the text is of a known form.
    statusMessage = VxcLogText(record.statusMessage);
    reason = VxcLogText(record.reason);
}

VxcAttemptProps::VxcAttemptProps() : Vx::Params::Group("")
{
    Register("id", id, "", ORDERING_STEP);
    Register("kind", kind, "", ORDERING_STEP);
    Register("phase", phase, "", ORDERING_STEP);
    Register("ended", ended, "", ORDERING_STEP);
    Register("startedBy", startedBy, "", ORDERING_STEP);
    Register("fromVersion", fromVersion, "", ORDERING_STEP);
    Register("toVersion", toVersion, "", ORDERING_STEP);
    Register("percent", percent, "", ORDERING_STEP);
    Register("bytesReceived", bytesReceived, "", ORDERING_STEP);
    Register("bytesExpected", bytesExpected, "", ORDERING_STEP);
    Register("reason", reason, "", ORDERING_STEP);
    Register("reasonKind", reasonKind, "", ORDERING_STEP);
    Register("reasonValues", reasonValues, "", ORDERING_STEP);
    Register("phases", phases, "", ORDERING_STEP);
    Register("phaseTimes", phaseTimes, "", ORDERING_STEP);
    EnableReadOnly().readOnly.Set(true);
    Set(VxcAttempt());
}

void VxcAttemptProps::Set(const VxcAttempt& attempt)
{
    id = attempt.id;
    kind = std::string(VxcAttemptKindName(attempt.kind));
    phase = std::string(VxcAttemptPhaseName(attempt.phase));
    ended = VxcAttemptEnded(attempt.phase);
    startedBy = attempt.startedBy;
    fromVersion = attempt.fromVersion;
    toVersion = attempt.toVersion;
    percent = attempt.percent;
    bytesReceived = attempt.bytesReceived;
    bytesExpected = attempt.bytesExpected;
    // Kept in English; read in the request's language where the text is of a known form.
    reason = VxcLogText(attempt.reason.text);
    reasonKind = attempt.reason.kind;
    reasonValues = attempt.reason.values;
    std::vector<std::string> names;
    std::vector<std::string> times;
    for (const VxcAttemptStep& step : attempt.steps)
    {
        names.emplace_back(VxcAttemptPhaseName(step.phase));
        times.push_back(step.time);
    }
    phases = names;
    phaseTimes = times;
}

VxcUpgradeStatusProps::VxcUpgradeStatusProps() : Vx::Params::Group("")
{
    Register("state", state, "", ORDERING_STEP);
    Register("percentComplete", percentComplete, "", ORDERING_STEP);
    Register("trial", trial, "", ORDERING_STEP);
    Register("upload", upload, "", ORDERING_STEP);
    Register("previousUpgrade", previousUpgrade, "", ORDERING_STEP);
    Register("attempt", attempt, "", ORDERING_STEP);
    state.EnableReadOnly().readOnly.Set(true);
    percentComplete.EnableReadOnly().readOnly.Set(true);
    // Looked up for every document, so that a client sees the catalogue's current texts.
    state.AddOption(FAILED, VxTr("Upgrade failed"));
    state.AddOption(COMPLETED, VxTr("Upgrade completed"));
    state.AddOption(RUNNING, VxTr("Upgrade is running"));
}

VxcUpgradeLogProps::VxcUpgradeLogProps() : Vx::Properties::Structure(true)
{
    Register("entries", entries);
}

VxcUpgradeInfoProps::VxcUpgradeInfoProps() : Vx::Properties::Structure(true)
{
    Register("extendedId", extendedId);
    Register("fleetServer", fleetServer);
    Register("fleetControllerId", fleetControllerId);
    Register("fleetLastPoll", fleetLastPoll);
    Register("fleetLastError", fleetLastError);
    Register("fleetAction", fleetAction);
    Register("fleetPhase", fleetPhase);
}

VxcStartUpgradeCmdArgs::VxcStartUpgradeCmdArgs() : Vx::Properties::Structure(true)
{
    Register("skipValidation", skipValidation);
}

void VxcUpgradeInfoRes::Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo&, VxApi::VxDataTree& reply)
{
    VxcUpgradeInfoProps props;
    props.extendedId = controller.NodeInfo().GetPropertyListXml();
    // Loaded once into a local, so the null test and the use see the same pointer. Without a fleet
    // client the fleet fields keep their initial values.
    if (const VxcFleetClient* client = fleet.load())
    {
        const VxcFleetStatus status = client->Status();
        props.fleetServer = status.server;
        props.fleetControllerId = status.controllerId;
        props.fleetLastPoll = status.lastPoll;
        props.fleetLastError = status.lastError;
        props.fleetAction = status.action;
        props.fleetPhase = status.phase;
    }
    VxApi::VxDataTree tree = reply;
    NodeToVxDataTree(props, request, tree, true);
}

Vx::Object<void*> VxcStartUpgradeCmd::GetArchive(const Vx::Properties::ByteVector& binary)
{
    Vx::Object<void*> memory;
    VxTest(kMemory_Construct(memory.Ref(), kAlloc_App()));
    // Attached with its owner, the byte array: the archive keeps a share of the array (frozen from
    // then on) and refers to the members where they lie, so the upload is never copied.
    if (binary.IsNull())
    {
        // A package without bytes becomes an empty memory region, so it takes the same path as
        // others and kArchive_Read decides what to make of it.
        VxTest(kMemory_Attach(memory.Get(), nullptr, 0, 0, 0));
    }
    else
    {
        VxTest(kMemory_AttachShared(memory.Get(), binary.data.Get(), binary.Data(), 0, binary.Count()));
    }
    Vx::Object<void*> archive;
    VxTest(kArchive_Read(archive.Ref(), memory.Get(), kAlloc_App()));
    return archive;
}

namespace
{


// The announced length of the request's body, 0 when none or malformed.
k64u AnnouncedLength(const VxApi::RequestInfo& request)
{
    const std::string text = request.Header("content-length");
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    {
        return 0;
    }
    return std::stoull(text);
}

bool StartsWith(const k8u* head, kSize size, const std::initializer_list<k8u>& magic)
{
    // Checked before any byte is read: a head of one byte cannot match the two-byte gzip mark.
    if (size < magic.size())
    {
        return false;
    }
    kSize i = 0;
    for (k8u byte : magic)
    {
        if (head[i++] != byte)
        {
            return false;
        }
    }
    return true;
}

// A tar header block: "ustar" at 257, or (older tar) a header whose checksum adds up.
bool IsTarHeader(const k8u* head, kSize size)
{
    const kSize BLOCK = 512;
    // The reads below reach fixed offsets within the block, up to its last byte, so a shorter head
    // is turned away first.
    if (size < BLOCK)
    {
        return false;
    }
    if (std::memcmp(head + 257, "ustar", 5) == 0)
    {
        return true;
    }
    unsigned long stored = 0;
    bool digits = false;
    // The checksum field is octal text of up to eight digits, ended by a zero byte or a blank. The
    // digits "123" give 1 * 64 + 2 * 8 + 3 = 83. Any other character means that this is no tar
    // header.
    for (kSize i = 148; i < 156 && head[i] != 0 && head[i] != ' '; ++i)
    {
        if (head[i] < '0' || head[i] > '7')
        {
            return false;
        }
        stored = stored * 8 + (head[i] - '0');
        digits = true;
    }
    unsigned long sum = 0;
    for (kSize i = 0; i < BLOCK; ++i)
    {
        // The tar format computes the sum as if the checksum field itself held eight blanks, so
        // those bytes count as 8 * 32 = 256 whatever they contain.
        sum += (i >= 148 && i < 156) ? ' ' : head[i];
    }
    // Without the digits test an empty field would pass as a stored sum of 0. The first byte
    // belongs to the entry's name, so a block with no name is not accepted either.
    return digits && head[0] != 0 && sum == stored;
}

} // namespace

std::string VxcUpgradeClientOf(const VxApi::RequestInfo& request)
{
    return VxcClientKindOf(request.Header("x-vx-client"), request.Header("user-agent"));
}

void VxcStartUpgradeCmd::AcceptUpload(const VxApi::RequestInfo& request)
{
    // Refused from the headers: a second package would otherwise be read whole (and held in
    // memory) only to be refused by the upgrader once it is in.
    upgrader.CheckStartAllowed();
    // The announced length counts the form around the package too: a few hundred bytes.
    const k64u announced = AnnouncedLength(request);
    const std::string client = VxcUpgradeClientOf(request);
    // The storage checks of a start, in its order; a refusal is kept in the status document, so that
    // a client whose connection the early answer reset still learns why.
    upgrader.AcceptUpload(announced, client);
    if (receiving.exchange(true))
    {
        VxThrow(kERROR_STATE, "%s",
                VxTr("Another package is being uploaded. Start this upgrade once that upload has ended."));
    }
    upgrader.BeginUpload(client, announced);
}

void VxcStartUpgradeCmd::UploadReceived(const VxApi::RequestInfo&, k64u received, k64u announced)
{
    upgrader.UploadReceived(received, announced);
}

void VxcStartUpgradeCmd::CheckUploadHead(const VxApi::RequestInfo&, const k8u* head, kSize size)
{
    // The package's archive formats and compressions: gzip, xz, zstd, zip, and plain tar.
    if (StartsWith(head, size, {0x1F, 0x8B}) || StartsWith(head, size, {0xFD, '7', 'z', 'X', 'Z', 0x00}) ||
        StartsWith(head, size, {0x28, 0xB5, 0x2F, 0xFD}) || StartsWith(head, size, {'P', 'K', 0x03, 0x04}) ||
        StartsWith(head, size, {'P', 'K', 0x05, 0x06}) || IsTarHeader(head, size))
    {
        return;
    }
    Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "CheckUploadHead",
                        "Upload refused from its first %u bytes: not an archive", static_cast<unsigned>(size));
    const VxcUploadInfo info = upgrader.Upload().Info();
    upgrader.Upload().Refuse(VxcUploadRefusal::NOT_ARCHIVE, info.client, info.bytesExpected, 0, true);
    const std::string refusal = VxcUploadRefusalText(VxcUploadRefusal::NOT_ARCHIVE, 0, 0);
    upgrader.RefuseUpload("notArchive", refusal);
    VxThrow(kERROR_STREAM, "%s", refusal.c_str());
}

std::string VxcStartUpgradeCmd::UploadSpool(const VxApi::RequestInfo&)
{
    return upgrader.SpoolPath();
}

void VxcStartUpgradeCmd::UploadEnded(const VxApi::RequestInfo&)
{
    upgrader.EndUpload();
    receiving = false;
}

VxApi::VxDataTree VxcStartUpgradeCmd::Invoke(const VxApi::RequestInfo& request, const VxApi::VxDataTree& args)
{
    VxcStartUpgradeCmdArgs cmdArgs;
    VxApi::VxDataTree shared = args;
    Vx::Properties::VxDataTreeSerializer::Deserialize(shared, cmdArgs);

    Vx::Object<void*> archive;
    try
    {
        if (!args.HasMember("package"))
        {
            VxThrow(kERROR_PARAMETER, nullptr);
        }
        VxApi::VxDataTree package = args.Member("package");
        if (!package.IsBinary())
        {
            VxThrow(kERROR_PARAMETER, nullptr);
        }
        archive = GetArchive(package.GetBinary());
    }
    catch (const Vx::Exception& e)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "Invoke", "Archive parsing failed");
        Vx::Exception::LogException(e, 0);
        Vx::Exception::LogBackTrace(e);
        upgrader.RefuseUpload("unreadable", e.what());
        VxThrow(kERROR_STREAM, nullptr);
    }

    bool skipValidation = false;
    if (args.HasMember("skipValidation"))
    {
        VxApi::VxDataTree flag = args.Member("skipValidation");
        if (!flag.IsBool())
        {
            upgrader.RefuseUpload("parameter", "Invalid skipValidation flag format");
            VxThrow(kERROR_PARAMETER, "%s", VxTr("Invalid skipValidation flag format"));
        }
        skipValidation = flag.GetBool();
    }
    upgrader.EnableSkipValidation(skipValidation);
    try
    {
        upgrader.Start(archive, VxcUpgradeClientOf(request));
    }
    catch (...)
    {
        // A start refused while another attempt is under way is an entry of no attempt.
        if (history != nullptr)
        {
            history->NotifyIfChanged();
        }
        throw;
    }
    return VxApi::VxDataTree();
}

namespace
{

// Turns a missing trial object into a kERROR_STATE answer, so confirm and rollback can use the
// reference without testing it.
VxcTrial& TrialOf(const VxcUpgrader& upgrader)
{
    if (upgrader.Trial() == nullptr)
    {
        VxThrow(kERROR_STATE, "%s", VxTr("No firmware is on trial."));
    }
    return *upgrader.Trial();
}

} // namespace

VxApi::VxDataTree VxcConfirmUpgradeCmd::Invoke(const VxApi::RequestInfo&, const VxApi::VxDataTree&)
{
    TrialOf(upgrader).Confirm();
    return VxApi::VxDataTree();
}

VxApi::VxDataTree VxcRollbackUpgradeCmd::Invoke(const VxApi::RequestInfo& request, const VxApi::VxDataTree&)
{
    VxcTrial& trial = TrialOf(upgrader);
    // An attempt under way may be about to clear the fallback, or to switch to its own slot.
    if (upgrader.IsUpgradeInProgress())
    {
        VxThrow(kERROR_STATE, "%s", VxTr("An upgrade is under way; go back once it has ended."));
    }
    // The requesting client is named here, so the trial can tell who asked for the rollback.
    trial.Rollback(VxcUpgradeClientOf(request));
    return VxApi::VxDataTree();
}

VxcUpgradeStatusRes::VxcUpgradeStatusRes(VxcUpgrader& nodeUpgrader) : VxcUpgradeResourceBase(nodeUpgrader)
{
    upgradeStartStatusUpdatedEventCbId = upgrader.StartEvent().AddListener([this] { OnUpgradeStatusUpdatedEvent(); });
    upgradeStopStatusUpdatedEventCbId =
        upgrader.StopEvent().AddListener([this](bool) { OnUpgradeStatusUpdatedEvent(); });
}

VxcUpgradeStatusRes::~VxcUpgradeStatusRes()
{
    upgrader.StartEvent().RemoveListener(upgradeStartStatusUpdatedEventCbId);
    upgrader.StopEvent().RemoveListener(upgradeStopStatusUpdatedEventCbId);
}

void VxcUpgradeStatusRes::OnUpgradeStatusUpdatedEvent()
{
    notificationEvent.Notify(*this, VxApi::EventType::UPDATED, UPGRADE_STATUS_PATH);
}

bool VxcUpgradeStatusRes::Inputs::operator==(const Inputs& other) const
{
    return status == other.status && trial == other.trial && upload == other.upload && previous == other.previous &&
           attempt == other.attempt;
}

void VxcUpgradeStatusRes::Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo&, VxApi::VxDataTree& reply)
{
    Inputs now;
    now.status = upgrader.GetStatusInfo();
    // A client has now been served the final status of a successful upgrade.
    if (!now.status.inProgress && now.status.percentComplete == 100)
    {
        upgrader.SignalStatusSent();
    }
    if (upgrader.Trial() != nullptr)
    {
        now.trial = upgrader.Trial()->Info();
    }
    now.upload = upgrader.Upload().Info();
    now.previous = upgrader.PreviousUpgrade();
    now.attempt = upgrader.Attempt();
    VxApi::VxDataTree tree = reply;
    const std::string& language = Vx::VxGetText::ThreadLanguage();
    {
        std::lock_guard<std::mutex> guard(answeredLock);
        auto found = answered.find(language);
        if (found != answered.end() && found->second.first == now)
        {
            tree.SetText(found->second.second);
            return;
        }
    }

    // A kept document: every value is set here.
    VxcDocumentPool<VxcUpgradeStatusProps>::Lease props = documents.Take();
    if (now.status.inProgress)
    {
        props->state = RUNNING;
    }
    else
    {
        props->state = now.status.statusCode == kOK ? COMPLETED : FAILED;
    }
    props->percentComplete = now.status.percentComplete;
    props->trial.Set(now.trial);
    props->upload.Set(now.upload);
    props->previousUpgrade.Set(now.previous);
    props->attempt.Set(now.attempt);
    NodeToVxDataTree(*props, request, tree, schemas);
    VxApi::VxDataText text = tree.ToText();
    tree.SetText(text);
    std::lock_guard<std::mutex> guard(answeredLock);
    answered[language] = std::make_pair(std::move(now), std::move(text));
}

void VxcUpgradeLogRes::Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo&, VxApi::VxDataTree& reply)
{
    std::list<std::string> logs = upgrader.Logs();
    VxcUpgradeLogProps props;
    // Kept as logged; read in the request's language.
    std::vector<std::string> entries;
    // Sized up front, since each log line yields exactly one entry and the order is kept.
    entries.reserve(logs.size());
    for (const std::string& line : logs)
    {
        entries.push_back(VxcLogText(line));
    }
    props.entries = std::move(entries);
    VxApi::VxDataTree tree = reply;
    NodeToVxDataTree(props, request, tree, true);
}

} // namespace VxStdCommon

