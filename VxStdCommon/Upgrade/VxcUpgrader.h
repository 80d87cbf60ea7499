// VxStdCommon upgrader: installs an uploaded package on threads of its own, reports progress and
// keeps a persistent record of each attempt in the node's "UpgradeStatus.xml".
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include <kApi/kApi.h>

#include <VxHost/AsyncRunner.h>
#include <Vx/Event.h>
#include <Vx/Object.h>
#include <VxCommon/HalvexSystem.h>
#include <Plugin/VxStdCommonDef.h>

namespace VxStdCommon
{

struct VxcUpgradeStatusInfo
{
    bool inProgress = false;
    k32u percentComplete = 0;
    kStatus statusCode = kOK;
};

class VxStdCommonExport VxcUpgrader
{
public:
    using StartEventType = Vx::Event<>;
    using StopEventType = Vx::Event<bool>;
    using ProgressEventType = Vx::Event<unsigned int>;

    // Takes over extendedId; reads the previous attempt's record. Throws Vx::Exception when the
    // semaphore, the lock or the node storage cannot be had.
    VxcUpgrader(VxCommon::HalvexSystem& system, Vx::Object<void*> extendedId, std::string version);
    // Waits for a running attempt's threads and its completion work first (never with the lock).
    ~VxcUpgrader();
    VxcUpgrader(const VxcUpgrader&) = delete;
    VxcUpgrader& operator=(const VxcUpgrader&) = delete;

    void EnableSkipValidation(bool skip);
    // Starts an attempt and returns once its threads run; throws Vx::Exception on failure.
    void Start(const Vx::Object<void*>& archive);
    VxcUpgradeStatusInfo GetStatusInfo() const;
    std::list<std::string> Logs() const;
    void SignalStatusSent() const;
    void WaitForShutdown(k64u timeout) const;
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

    VxCommon::HalvexSystem& fsSystem;
    std::atomic<bool> skipValidation{false};
    Vx::Object<void*> completionSem;
    Vx::Object<void*> lock;
    Vx::Object<void*> upgrader;
    Vx::Object<void*> extendedId;
    Vx::Object<void*> archive;
    std::list<std::string> logs;
    std::atomic<bool> everStarted{false};
    std::atomic<bool> started{false};
    std::atomic<bool> uninstallStarted{false};
    std::atomic<bool> pendingReset{false};
    std::atomic<kStatus> upgradeStatus{kOK};
    StartEventType startEvent;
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
};

} // namespace VxStdCommon
