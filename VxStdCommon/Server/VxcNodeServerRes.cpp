// VxStdCommon node server: the node's self-description resource, and the five resources
// registered together.
#include <Server/VxcNodeServerRes.h>

#include <functional>
#include <memory>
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
    // What each route serves, with the model of its document or of its command's arguments: the
    // route table and the API description are made from them.
    auto model = [](auto made) -> std::function<std::unique_ptr<Vx::Properties::Node>()>
    { return [made] { return std::unique_ptr<Vx::Properties::Node>(made()); }; };
    struct Route
    {
        const char* path;
        VxApi::IResource* resource;
        VxApi::RouteDescription description;
    };
    const Route routes[] = {
        {UPGRADE_INFO_PATH, &upgradeInfo,
         {"The node's extended identity (to check a package against) and its fleet connection.",
          model([] { return new VxcUpgradeInfoProps(); }), {}, {}}},
        {START_UPGRADE_PATH, &startUpgradeCmd,
         {"Starts an upgrade with the package uploaded as \"package\"; answers once it runs.",
          model([] { return new VxcStartUpgradeCmdArgs(); }), {"package"},
          {kERROR_STREAM, kERROR_PARAMETER, kERROR_STATE, kERROR_VALIDATION, kERROR_CHECKSUM, kERROR_STORAGE}}},
        {UPGRADE_STATUS_PATH, &upgradeProgress,
         {"The upgrade's state and progress, the trial, the upload under way, the previous outcome and the "
          "attempt.",
          model([] { return new VxcUpgradeStatusProps(); }), {}, {}}},
        {UPGRADE_LOGS_PATH, &upgradeLogs,
         {"The runtime upgrader's log lines of the last attempt, in order.",
          model([] { return new VxcUpgradeLogProps(); }), {}, {}}},
        {NODE_INFO_PATH, &nodeInfo,
         {"The node's self-description record.", model([] { return new VxcRemoteInfoParams(); }), {}, {}}},
        {CONFIRM_UPGRADE_PATH, &confirmUpgradeCmd,
         {"Confirms the firmware on trial.", {}, {}, {kERROR_STATE}}},
        {ROLLBACK_UPGRADE_PATH, &rollbackUpgradeCmd,
         {"Goes back to the previous firmware and resets the node.", {}, {}, {kERROR_STATE}}},
        {UPGRADE_HISTORY_PATH, &upgradeHistory,
         {"The upgrade attempts, oldest first: one column per field.",
          model([] { return new VxcUpgradeHistoryProps(); }), {}, {}}},
        {CHECK_PACKAGE_PATH, &checkPackageCmd,
         {"The node's verdict on a package from its head (appinfo, manifest, signature) uploaded as \"head\", "
          "before the package itself is sent; changes nothing.",
          {}, {"head"}, {kERROR_PARAMETER, kERROR_STREAM}}},
    };
    size_t registered = 0;
    try
    {
        for (const auto& route : routes)
        {
            router.Register(route.path, *route.resource, route.description);
            ++registered;
        }
    }
    catch (...)
    {
        // The resources are about to go: the router must not keep reaching the ones it got.
        while (registered > 0)
        {
            router.Unregister(routes[--registered].path);
        }
        throw;
    }
}

} // namespace VxStdCommon
