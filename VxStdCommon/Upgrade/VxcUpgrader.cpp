// VxStdCommon upgrader: one attempt at a time, run on "DiVava.Upgrade", watched by
// "DiVava.UpgradeStatus", completed on the runner; every step recorded in "UpgradeStatus.xml".
#include <Upgrade/VxcUpgrader.h>

#include <cstring>
#include <exception>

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

// Logs the error entry "EXCEPTION THROWN: " with what was thrown; a Vx::Exception adds its
// details and back trace.
void LogThrown(const char* tag, const std::exception& e)
{
    const Vx::Exception* vx = dynamic_cast<const Vx::Exception*>(&e);
    if (vx == nullptr)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, tag, "EXCEPTION THROWN: %s", e.what());
        return;
    }
    Vx_Log(__LINE__, __FILE__, VX_LOG_ERROR, tag, "EXCEPTION THROWN: ");
    Vx::Exception::LogException(*vx, 0);
    Vx::Exception::LogBackTrace(*vx);
}

// Runs body at a boundary (thread body, runtime callback): nothing escapes; what it throws is
// logged and answered as its status (kERROR for anything but a Vx::Exception).
template <typename Body>
kStatus AtBoundary(const char* tag, Body&& body)
{
    try
    {
        return body();
    }
    catch (const Vx::Exception& e)
    {
        LogThrown(tag, e);
        return e.Status();
    }
    catch (const std::exception& e)
    {
        LogThrown(tag, e);
        return kERROR;
    }
}

} // namespace

VxcUpgrader::VxcUpgrader(VxCommon::HalvexSystem& system, Vx::Object<void*> extendedIdentity, std::string version)
    : fsSystem(system), extendedId(std::move(extendedIdentity)), productionVersion(std::move(version)),
      upgradeVersion(std::make_shared<const std::string>())
{
    VxTest(kSemaphore_Construct(completionSem.Ref(), 0, kAlloc_App()));
    VxTest(kLock_Construct(lock.Ref(), kAlloc_App()));
    CheckUpgradeStatus();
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
}

void VxcUpgrader::EnableSkipValidation(bool skip)
{
    skipValidation = skip;
}

void VxcUpgrader::Start(const Vx::Object<void*>& package)
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    if (started)
    {
        VxThrow(kERROR_STATE, nullptr);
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
            throw;
        }
        refused = std::current_exception();
    }
    std::atomic_store(&upgradeVersion, std::make_shared<const std::string>(version));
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

        upgradeThread.Reset(nullptr, false);
        statusProgressThread.Reset(nullptr, false);
        upgrader.Reset(nullptr, false);
        logs.clear();
        upgradeStatus = kOK;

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
            // Why the runtime refused (an unsigned package, say) goes with the message.
            std::string reason = kUpgrader_Reason(upgrader.Get());
            const char* text = VxTr("The upgrade package is incompatible with this device. Please check the "
                                    "selected file to ensure it matches this device");
            if (reason.empty())
            {
                VxThrow(kERROR_VALIDATION, "%s", text);
            }
            VxThrow(kERROR_VALIDATION, "%s (%s)", text, reason.c_str());
        }

        NotifyStart();
        startSent = true;

        VxTest(kThread_Construct(upgradeThread.Ref(), kAlloc_App()));
        // Set before the thread runs: a quick run may end (and clear the flag) before Start goes on.
        bool wasEverStarted = everStarted;
        started = true;
        everStarted = true;
        try
        {
            VxTest(kThread_Start(upgradeThread.Get(), &VxcUpgrader::UpgradeThread, this, "DiVava.Upgrade"));
        }
        catch (...)
        {
            everStarted = wasEverStarted;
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
        upgradeStatus = kERROR;
        UpdateUpgradeStatus(std::string("Start upgrade failed: ") + e.what(), kFALSE);
        OnUpgradeStartFailed(startSent && !threadStarted);
        const Vx::Exception* vx = dynamic_cast<const Vx::Exception*>(&e);
        const char* format = VxTr("Upgrade failed to start: %s");
        if (vx != nullptr)
        {
            throw Vx::Exception(*vx, __LINE__, __FILE__, vx->Status(), __func__, format, e.what());
        }
        VxThrow(kERROR, format, e.what());
    }
    UpdateUpgradeStatus("Start upgrade completed.", kFALSE);
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "Start", "Start VxcUpgrader completed.");
}

VxcUpgradeStatusInfo VxcUpgrader::GetStatusInfo() const
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    VxcUpgradeStatusInfo info;
    info.inProgress = started;
    if (started)
    {
        info.statusCode = kOK;
        info.percentComplete = (uninstallStarted && upgrader.Get()) ? kUpgrader_Progress(upgrader.Get()) : 0;
    }
    else if (everStarted)
    {
        info.statusCode = upgradeStatus;
        info.percentComplete = upgradeStatus == kOK ? 100 : 0;
    }
    else
    {
        info.statusCode = kOK;
        info.percentComplete = 0;
    }
    return info;
}

std::list<std::string> VxcUpgrader::Logs() const
{
    Vx::Locker locker(lock.Get(), kINFINITE);
    return logs;
}

void VxcUpgrader::SignalStatusSent() const
{
    if (pendingReset)
    {
        VxTest(kSemaphore_Post(completionSem.Get()));
    }
}

void VxcUpgrader::WaitForShutdown(k64u timeout) const
{
    if (pendingReset)
    {
        kSemaphore_Wait(completionSem.Get(), timeout);
    }
}

void VxcUpgrader::SetPayload(Vx::Object<void*> payload)
{
    upgradeBinaryData = std::move(payload);
}

bool VxcUpgrader::IsUpgradeInProgress() const
{
    return started || pendingReset;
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
    try
    {
        UpdateUpgradeStatus("Running upgrade.", kFALSE);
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
        upgradeStatus = kERROR;
        successful = false;
        LogThrown("RunUpgrade", e);
    }
    mainRunner.Run([this, successful] { OnUpgradeDone(successful); });
}

void VxcUpgrader::OnUpgradeDone(bool successful)
{
    archive.Reset(nullptr, false);
    upgradeBinaryData.Reset(nullptr, false);
    started = false;
    NotifyStop(successful);
    if (successful)
    {
        UpdateUpgradeStatus("Upgrade Success.", kTRUE);
        pendingReset = true;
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
    started = false;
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

void VxcUpgrader::CheckUpgradeStatus()
{
    VxCommon::NodeStorage storage(fsSystem.LocalNode());
    if (!storage.FileExists(VC_UPGRADE_STATUS_FILE))
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_UPGRADE_REPORT, "CheckUpgradeStatus",
               "Previous upgrade was from an older version which doesn't support upgrade status reporting.");
        return;
    }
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
        if (!upgradeSuccess && InstalledBeforeRecorded(document.Get(), root))
        {
            // The firmware switch is the install's last step and the success record follows it on
            // another thread: power lost in between leaves the new firmware running under a record
            // that still reads as a failure. The running firmware tells the truth.
            upgradeSuccess = kTRUE;
        }
        if (upgradeSuccess)
        {
            Vx_Log(__LINE__, __FILE__, VX_LOG_UPGRADE_REPORT, "CheckUpgradeStatus", "Previous upgrade was successful.");
        }
        else if (rebootRequired)
        {
            Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING | VX_LOG_USER, "sensor",
                   VxTr("Previous upgrade failed: %s. Please restart the device and re-attempt another upgrade."),
                   errorMessage);
        }
        else
        {
            Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING | VX_LOG_USER, "sensor",
                   VxTr("Previous upgrade failed: %s. Please re-attempt another upgrade."), errorMessage);
        }
    }
    catch (const std::exception& e)
    {
        Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "CheckUpgradeStatus", "Failed to read upgrade status file (%s).",
               e.what());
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
