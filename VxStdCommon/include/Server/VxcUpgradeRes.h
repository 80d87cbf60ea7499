// VxStdCommon upgrade: the upgrade's REST resources under "/internal/platform/" (identity to
// check a package against, the start command, status and log).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <kApi/kApi.h>

#include <Server/VxcControllerResource.h>
#include <Server/VxcDocumentPool.h>
#include <Vx/Object.h>
#include <VxApi/Params/Params.h>
#include <VxApi/Properties/Nodes/Value.h>
#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <VxRouter/Resource.h>
#include <Base/VxStdCommonDef.h>
#include <Upgrade/VxcUpgrader.h>
#include <Fleet/VxcFleetClient.h>

namespace VxStdCommon
{

// Who sent a request, as the attempt and the history name it: its X-Vx-Client header ("page",
// "vxctl", "fleet", ...), else the product of its User-Agent ("browser" for a bare browser), else
// "unknown"; letters, digits and ".-_" only, short.
VxStdCommonExport std::string VxcUpgradeClientOf(const VxApi::RequestInfo& request);

// Where the upgrade's resources are served.
constexpr const char* UPGRADE_INFO_PATH = "/internal/platform/upgradeInfo";
constexpr const char* START_UPGRADE_PATH = "/internal/platform/commands/upgrade";
constexpr const char* UPGRADE_STATUS_PATH = "/internal/platform/upgradeStatus";
constexpr const char* UPGRADE_LOGS_PATH = "/internal/platform/upgradeLogs";
constexpr const char* CONFIRM_UPGRADE_PATH = "/internal/platform/commands/confirmUpgrade";
constexpr const char* ROLLBACK_UPGRADE_PATH = "/internal/platform/commands/rollbackUpgrade";

enum VxcUpgradeState : k32s
{
    FAILED = -1,
    COMPLETED = 0,
    RUNNING = 1,
};

// The trial of the firmware last installed, as the status document carries it.
class VxStdCommonExport VxcTrialProps : public Vx::Params::Group
{
public:
    VxcTrialProps();
    void Set(const VxcTrialInfo& info);

    Vx::Params::Value<std::string> state;
    Vx::Params::Value<std::string> mode;
    Vx::Params::Value<int> startsLeft;
    Vx::Params::Value<int> secondsLeft;
    Vx::Params::Value<std::string> trialVersion;
    Vx::Params::Value<std::string> fallbackVersion;
    Vx::Params::Value<bool> fallbackAvailable;
    Vx::Params::Value<std::string> reason;
    Vx::Params::Value<std::string> reasonKind;
};

// The package upload under way, as the status document carries it: state "none", "receiving", or
// "refused" with the reason of the last upload refused before its body was read whole.
class VxStdCommonExport VxcUploadProps : public Vx::Params::Group
{
public:
    VxcUploadProps();
    void Set(const VxcUploadInfo& info);

    Vx::Params::Value<std::string> state;
    Vx::Params::Value<std::string> client;
    Vx::Params::Value<k64u> bytesReceived;
    Vx::Params::Value<k64u> bytesExpected;
    Vx::Params::Value<std::string> reason;
};

// The outcome of the attempt before this process (what the node found at its start), as the
// status document carries it: a client that lost sight of the node during an attempt reads
// here how the attempt ended.
class VxStdCommonExport VxcPreviousUpgradeProps : public Vx::Params::Group
{
public:
    VxcPreviousUpgradeProps();
    void Set(const VxcUpgradeRecord& record);

    Vx::Params::Value<std::string> outcome;
    Vx::Params::Value<std::string> upgradeVersion;
    Vx::Params::Value<std::string> statusMessage;
    Vx::Params::Value<std::string> reason;
};

// The upgrade attempt under way or last ended, as the status document and the "attempt" event
// carry it; its reason in the request's language beside its kind and values.
class VxStdCommonExport VxcAttemptProps : public Vx::Params::Group
{
public:
    VxcAttemptProps();
    void Set(const VxcAttempt& attempt);

    Vx::Params::Value<k64u> id;
    Vx::Params::Value<std::string> kind;
    Vx::Params::Value<std::string> phase;
    Vx::Params::Value<bool> ended;
    Vx::Params::Value<std::string> startedBy;
    Vx::Params::Value<std::string> fromVersion;
    Vx::Params::Value<std::string> toVersion;
    Vx::Params::Value<unsigned int> percent;
    Vx::Params::Value<k64u> bytesReceived;
    Vx::Params::Value<k64u> bytesExpected;
    Vx::Params::Value<std::string> reason;
    Vx::Params::Value<std::string> reasonKind;
    Vx::Params::Value<std::vector<std::string>> reasonValues;
    // The phases entered, in order, and when (UTC), item by item.
    Vx::Params::Value<std::vector<std::string>> phases;
    Vx::Params::Value<std::vector<std::string>> phaseTimes;
};

class VxStdCommonExport VxcUpgradeStatusProps : public Vx::Params::Group
{
public:
    VxcUpgradeStatusProps();

    Vx::Params::Enum<VxcUpgradeState> state;
    Vx::Params::Value<unsigned int> percentComplete;
    VxcTrialProps trial;
    VxcUploadProps upload;
    VxcPreviousUpgradeProps previousUpgrade;
    VxcAttemptProps attempt;
};

class VxStdCommonExport VxcUpgradeLogProps : public Vx::Properties::Structure
{
public:
    VxcUpgradeLogProps();

    Vx::Properties::Value<std::vector<std::string>> entries;
};

class VxStdCommonExport VxcUpgradeInfoProps : public Vx::Properties::Structure
{
public:
    VxcUpgradeInfoProps();

    Vx::Properties::Value<std::string> extendedId;
    // The fleet connection: empty server when the node has none.
    Vx::Properties::Value<std::string> fleetServer;
    Vx::Properties::Value<std::string> fleetControllerId;
    Vx::Properties::Value<k64u> fleetLastPoll;
    Vx::Properties::Value<std::string> fleetLastError;
    Vx::Properties::Value<std::string> fleetAction;
    Vx::Properties::Value<std::string> fleetPhase;
};

class VxStdCommonExport VxcStartUpgradeCmdArgs : public Vx::Properties::Structure
{
public:
    VxcStartUpgradeCmdArgs();

    Vx::Properties::Value<bool> skipValidation;
};

class VxcUpgradeHistoryRes;

class VxStdCommonExport VxcUpgradeResourceBase
{
public:
    explicit VxcUpgradeResourceBase(VxcUpgrader& nodeUpgrader) : upgrader(nodeUpgrader) {}

protected:
    VxcUpgrader& upgrader;
};

class VxStdCommonExport VxcUpgradeInfoRes : public VxcControllerResourceBase, public VxApi::DocumentResourceBase
{
public:
    using VxcControllerResourceBase::VxcControllerResourceBase;
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;
    // Shows the fleet client's connection from now on; the client outlives the router's use of
    // this resource.
    void ShowFleet(const VxcFleetClient* client) { fleet = client; }

private:
    std::atomic<const VxcFleetClient*> fleet{nullptr};
};

class VxStdCommonExport VxcStartUpgradeCmd : public VxcUpgradeResourceBase, public VxApi::CommandResourceBase
{
public:
    using VxApi::CommandResourceBase::Invoke;
    using VxcUpgradeResourceBase::VxcUpgradeResourceBase;
    // Starts an upgrade with the "package" bytes; kERROR_STREAM for a missing, non-binary or unreadable
    // package, kERROR_PARAMETER for a "skipValidation" that is not a Boolean, else what VxcUpgrader::Start throws.
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo& request, const VxApi::VxDataTree& args) override;

    // An archive read from the array's own bytes (not copied); throws the runtime's status.
    static Vx::Object<void*> GetArchive(const Vx::Properties::ByteVector& binary);

    // Asked by the router with the request's headers, before the package is read: one package
    // is received at a time, and none while an attempt runs or its reset is pending
    // (kERROR_STATE, the router's 409).
    // Refused too (kERROR_STORAGE, 507) when the announced length does not fit the free storage.
    void AcceptUpload(const VxApi::RequestInfo& request) override;
    void UploadEnded(const VxApi::RequestInfo& request) override;
    void UploadReceived(const VxApi::RequestInfo& request, k64u received, k64u announced) override;
    // kERROR_STREAM (400) for a file whose first bytes are no archive's.
    void CheckUploadHead(const VxApi::RequestInfo& request, const k8u* head, kSize size) override;
    // The package is kept in a file in the node's storage while it arrives, not in memory.
    std::string UploadSpool(const VxApi::RequestInfo& request) override;

    // Where the starts and their refusals are recorded (borrowed; null: nowhere).
    void SetHistory(VxcUpgradeHistoryRes* upgradeHistory) { history = upgradeHistory; }

private:
    std::atomic<bool> receiving{false};
    VxcUpgradeHistoryRes* history = nullptr;
};

// "commands/confirmUpgrade": confirms the firmware on trial; kERROR_STATE (409) when none is.
class VxStdCommonExport VxcConfirmUpgradeCmd : public VxcUpgradeResourceBase, public VxApi::CommandResourceBase
{
public:
    using VxApi::CommandResourceBase::Invoke;
    using VxcUpgradeResourceBase::VxcUpgradeResourceBase;
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo& request, const VxApi::VxDataTree& args) override;
};

// "commands/rollbackUpgrade": goes back to the fallback firmware and resets the node;
// kERROR_STATE (409) with the reason when there is no whole fallback.
class VxStdCommonExport VxcRollbackUpgradeCmd : public VxcUpgradeResourceBase, public VxApi::CommandResourceBase
{
public:
    using VxApi::CommandResourceBase::Invoke;
    using VxcUpgradeResourceBase::VxcUpgradeResourceBase;
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo& request, const VxApi::VxDataTree& args) override;
};

class VxStdCommonExport VxcUpgradeStatusRes : public VxcUpgradeResourceBase, public VxApi::DocumentResourceBase
{
public:
    explicit VxcUpgradeStatusRes(VxcUpgrader& nodeUpgrader);
    ~VxcUpgradeStatusRes() override;
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;

private:
    void OnUpgradeStatusUpdatedEvent();

    // What the document is made of: equal inputs make equal documents in a language.
    struct Inputs
    {
        VxcUpgradeStatusInfo status;
        VxcTrialInfo trial;
        VxcUploadInfo upload;
        VxcUpgradeRecord previous;
        VxcAttempt attempt;
        bool operator==(const Inputs& other) const;
    };

    // The document's schema changes only with the language.
    Vx::Properties::DocumentSchemas schemas;
    VxcDocumentPool<VxcUpgradeStatusProps> documents;
    // The last document answered in each language, with what it was made of: every open page
    // polls it, and it changes only when the upgrader, the trial or the upload does.
    std::mutex answeredLock;
    std::map<std::string, std::pair<Inputs, VxApi::VxDataText>> answered;
    VxcUpgrader::StartEventType::CallbackId upgradeStartStatusUpdatedEventCbId;
    VxcUpgrader::StopEventType::CallbackId upgradeStopStatusUpdatedEventCbId;
};

class VxStdCommonExport VxcUpgradeLogRes : public VxcUpgradeResourceBase, public VxApi::DocumentResourceBase
{
public:
    using VxcUpgradeResourceBase::VxcUpgradeResourceBase;
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;
};

} // namespace VxStdCommon
