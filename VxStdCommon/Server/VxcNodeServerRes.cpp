// VxStdCommon node server: the node's self-description resource, and the five resources
// registered together.
#include <Server/VxcNodeServerRes.h>

#include <utility>

#include <Base/VxcRemoteDef.h>

namespace VxStdCommon
{

namespace
{

const char* const NODE_INFO_PATH = "/internal/platform/info";

} // namespace

void VxcNodeServerInfoRes::Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo&, VxApi::VxDataTree& reply)
{
    std::unique_ptr<VxcRemoteInfo> info = controller.NodeInfoProps();
    VxcRemoteInfoParams params;
    params.UpdateFrom(*info);
    VxApi::VxDataTree tree = reply;
    NodeToVxDataTree(params, request, tree, true);
}

// Members are built in field order and destroyed in reverse by the language, also when a later
// member's construction or a registration throws.
VxcNodeServerResources::VxcNodeServerResources(VxApi::ResourceRouter& router, VxcNodeController& controller, k32u,
                                               VxcUpgrader& upgrader)
    : upgradeInfo(controller), startUpgradeCmd(upgrader), upgradeProgress(upgrader), upgradeLogs(upgrader),
      nodeInfo(controller), confirmUpgradeCmd(upgrader), rollbackUpgradeCmd(upgrader),
      upgradeHistory(upgrader, controller.Node()), checkPackageCmd(upgrader)
{
    startUpgradeCmd.SetHistory(&upgradeHistory);
    const std::pair<const char*, VxApi::IResource*> routes[] = {
        {UPGRADE_INFO_PATH, &upgradeInfo},
        {START_UPGRADE_PATH, &startUpgradeCmd},
        {UPGRADE_STATUS_PATH, &upgradeProgress},
        {UPGRADE_LOGS_PATH, &upgradeLogs},
        {NODE_INFO_PATH, &nodeInfo},
        {CONFIRM_UPGRADE_PATH, &confirmUpgradeCmd},
        {ROLLBACK_UPGRADE_PATH, &rollbackUpgradeCmd},
        {UPGRADE_HISTORY_PATH, &upgradeHistory},
        {CHECK_PACKAGE_PATH, &checkPackageCmd},
    };
    size_t registered = 0;
    try
    {
        for (const auto& route : routes)
        {
            router.Register(route.first, *route.second);
            ++registered;
        }
    }
    catch (...)
    {
        // The resources are about to go: the router must not keep reaching the ones it got.
        while (registered > 0)
        {
            router.Unregister(routes[--registered].first);
        }
        throw;
    }
}

} // namespace VxStdCommon
