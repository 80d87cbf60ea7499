// VxStdCommon: the accelerator's node server.
#include <Krona/KronaServer.h>

#include <Krona/KronaController.h>
#include <Vx/Exception.h>

namespace VxStdCommon
{

// Members built so far are destroyed in reverse by the language when a step throws: the tracker,
// then the base part with its upgrader and controller; instance is set only at the end.
KronaServer::KronaServer(VxCommon::HalvexSystem& system, VxApi::ResourceRouter& router,
                         VxCommon::ProblemsManager& problems, k32u apiPort, std::string version)
    : VxcNodeServer(system, apiPort, version), resources(), problemsManager(problems), problemsTracker(problems)
{
    if (instance != nullptr)
    {
        VxThrow(kERROR_ALREADY_EXISTS, nullptr);
    }
    // Before the controller reads the node's firmware: a trial with no start left goes back to
    // its fallback here.
    history = std::make_unique<VxcUpgradeHistory>(std::string(kNode_StoragePath(system.LocalNode())) + "/" +
                                                  UPGRADE_HISTORY_FILE);
    trial = std::make_unique<VxcTrial>(system);
    controller = std::make_unique<KronaController>(system.LocalNode(), apiPort, version);
    upgrader = std::make_unique<VxcUpgrader>(system, controller->NodeInfo().GetPropertyList(), version, trial.get(),
                                             history.get());
    resources = std::make_unique<VxcNodeServerResources>(router, *controller, apiPort, *upgrader);
    const VxcNodeInfo& info = controller->NodeInfo();
    VxcFleetSettings settings = VxcFleetSettings::Read(system.LocalNode(), info.SerialNumber());
    if (settings.enabled)
    {
        // The fleet reports success only once the upgrader's attempt says the trial confirmed it.
        fleet = std::make_unique<VxcFleetClient>(std::move(settings), *upgrader, info, system.LocalNode());
        resources->ShowFleet(*fleet);
        fleet->Start();
    }
    instance = this;
}

KronaServer::~KronaServer()
{
    instance = nullptr;
    // No trial change reaches the resources once they go.
    trial->Stop();
    udpServer.Stop();
    fleet.reset();
    // Then, by member order, the tracker and the resources, which hold the controller and the
    // upgrader and so go before the base part.
}

} // namespace VxStdCommon
