// Host framework: the Halvex system of the host, holding the local node over a node folder.
#pragma once

#include <string>

#include <kApi/kNode.h>

#include <Vx/VxHostDef.h>
#include <Vx/Object.h>

namespace VxCommon
{

class VxHostExport HalvexSystem
{
public:
    // Minimum free storage an upgrade needs when the node's settings do not say: 64 MiB.
    static constexpr k64u DEFAULT_UPGRADE_MINIMUM_STORAGE = 64ull * 1024 * 1024;

    // Builds the system and its local node over nodeDir; throws Vx::Exception with the runtime's
    // status (kERROR_NOT_FOUND: no such folder, kERROR_FORMAT: unusable node settings).
    explicit HalvexSystem(const std::string& nodeDir);
    HalvexSystem(const HalvexSystem&) = delete;
    HalvexSystem& operator=(const HalvexSystem&) = delete;

    // The local node, owned by the system.
    kNode LocalNode() const;
    // The runtime's system object, owned by this object.
    kSystem SystemHandle() const;
    // In bytes: the settings' "UpgradeMinimumStorage", else DEFAULT_UPGRADE_MINIMUM_STORAGE.
    k64u UpgradeMinimumStorageCapacity() const;

private:
    Vx::Object<void*> system;
};

} // namespace VxCommon
