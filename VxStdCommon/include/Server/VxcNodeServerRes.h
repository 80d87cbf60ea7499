// VxStdCommon node server: the platform REST resources under "/internal/platform/": the node's
// self-description here, the upgrade's resources in Server/VxcUpgradeRes.h.
#pragma once

#include <kApi/kApi.h>

#include <Server/VxcCheckPackageRes.h>
#include <Server/VxcControllerResource.h>
#include <Base/VxStdCommonDef.h>
#include <Server/VxcUpgradeRes.h>
#include <Server/VxcUpgradeHistoryRes.h>
#include <Upgrade/VxcUpgrader.h>
#include <VxRouter/Resource.h>
#include <VxRouter/ResourceRouter.h>

namespace VxStdCommon
{

class VxStdCommonExport VxcNodeServerInfoRes : public VxcControllerResourceBase, public VxApi::DocumentResourceBase
{
public:
    using VxcControllerResourceBase::VxcControllerResourceBase;
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;
};

class VxStdCommonExport VxcNodeServerResources
{
public:
    // Builds the resources (the five of the node, the trial's two commands, the upgrade history, the
    // package check) and registers
    // them on router; throws what a construction or a
    // registration throws, after destroying what was built.
    VxcNodeServerResources(VxApi::ResourceRouter& router, VxcNodeController& controller, k32u apiPort,
                           VxcUpgrader& upgrader);
    // Does not unregister: the router must no longer reach the resources.
    ~VxcNodeServerResources() = default;
    // "upgradeInfo" shows the fleet connection of client (which outlives the router's use).
    void ShowFleet(const VxcFleetClient& client) { upgradeInfo.ShowFleet(&client); }
    VxcNodeServerResources(const VxcNodeServerResources&) = delete;
    VxcNodeServerResources& operator=(const VxcNodeServerResources&) = delete;

private:
    VxcUpgradeInfoRes upgradeInfo;
    VxcStartUpgradeCmd startUpgradeCmd;
    VxcUpgradeStatusRes upgradeProgress;
    VxcUpgradeLogRes upgradeLogs;
    VxcNodeServerInfoRes nodeInfo;
    VxcConfirmUpgradeCmd confirmUpgradeCmd;
    VxcRollbackUpgradeCmd rollbackUpgradeCmd;
    // Beside the five: the history of attempts, kept in the node's storage.
    VxcUpgradeHistoryRes upgradeHistory;
    // The verdict on a package before its upload.
    VxcCheckPackageCmd checkPackageCmd;
};

} // namespace VxStdCommon
