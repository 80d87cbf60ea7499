// VxStdCommon: the accelerator's node server.
#pragma once

#include <memory>
#include <string>

#include <kApi/kApi.h>

#include <Fleet/VxcFleetClient.h>
#include <Server/VxcNodeServer.h>
#include <Server/VxcNodeServerRes.h>
#include <VxRouter/ResourceRouter.h>
#include <VxCommon/HalvexSystem.h>
#include <VxCommon/ProblemsManager.h>
#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

class VxStdCommonExport KronaServer : public VxcNodeServer
{
public:
    // Builds the controller, the upgrader and the REST resources, then publishes the server as
    // the instance. Throws Vx::Exception kERROR_ALREADY_EXISTS when a server exists, else what a step throws,
    // after taking apart what was built.
    KronaServer(VxCommon::HalvexSystem& system, VxApi::ResourceRouter& router, VxCommon::ProblemsManager& problems,
                k32u apiPort, std::string version);
    // The router must no longer reach the resources (stop it first).
    ~KronaServer() override;

private:
    std::unique_ptr<VxcNodeServerResources> resources;
    // Off unless the node's settings name a fleet server; goes first, as it uses the upgrader.
    std::unique_ptr<VxcFleetClient> fleet;
    // Kept for the node's later problem reports; nothing reads it yet.
    [[maybe_unused]] VxCommon::ProblemsManager& problemsManager;
    VxCommon::ProblemsTracker problemsTracker;
};

} // namespace VxStdCommon
