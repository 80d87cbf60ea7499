// Host framework: the Halvex system of the host.
#include <VxCommon/HalvexSystem.h>

#include <Vx/Exception.h>

namespace VxCommon
{

// Opens the node of a directory and lends out its handles; any status but kOK throws in the
// constructor, so the accessors run only on a system that opened.
HalvexSystem::HalvexSystem(const std::string& nodeDir)
{
    kStatus status = kSystem_Construct(system.Ref(), nodeDir.c_str(), kAlloc_App());
    if (status == kERROR_FORMAT)
    {
        VxThrow(status, "Node settings file \"%s/%s\" is not valid.", nodeDir.c_str(), kNODE_SETTINGS_FILE);
    }
    if (status != kOK)
    {
        VxThrow(status, "Cannot open the node in \"%s\".", nodeDir.c_str());
    }
}

kNode HalvexSystem::LocalNode() const
{
    return kSystem_LocalNode(system.Get());
}

kSystem HalvexSystem::SystemHandle() const
{
    // Get adds no reference, so the caller borrows the handle from this object.
    return system.Get();
}

k64u HalvexSystem::UpgradeMinimumStorageCapacity() const
{
    k64u bytes = 0;
    return kNode_UpgradeMinimumStorage(LocalNode(), &bytes) ? bytes : DEFAULT_UPGRADE_MINIMUM_STORAGE;
}

} // namespace VxCommon
