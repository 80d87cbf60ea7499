// VxStdCommon node server base.
#include <Server/VxcNodeServer.h>

namespace VxStdCommon
{

// Gives access to a node server's shared instance, controller and upgrader; GetInfo and
// GetController dereference the controller directly, so IsControllerCreated must be true before
// either is called, and Upgrader likewise needs its object.
VxcNodeServer* VxcNodeServer::instance = nullptr;

VxcNodeServer* VxcNodeServer::GetInstance()
{
    return instance;
}

VxcNodeServer::VxcNodeServer(VxCommon::HalvexSystem&, k32u, std::string) {}

VxcNodeServer::~VxcNodeServer() = default;

std::unique_ptr<VxcRemoteInfo> VxcNodeServer::GetInfo() const
{
    return controller->NodeInfoProps();
}

VxcNodeController& VxcNodeServer::GetController()
{
    return *controller;
}

bool VxcNodeServer::IsControllerCreated() const
{
    return controller != nullptr;
}

VxcUpgrader& VxcNodeServer::Upgrader()
{
    return *upgrader;
}

} // namespace VxStdCommon
