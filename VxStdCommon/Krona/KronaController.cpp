// VxStdCommon accelerator: the vision accelerator's node controller.
#include <Krona/KronaController.h>

#include <memory>

namespace VxStdCommon
{

KronaController::KronaController(kNode nodeHandle, k32u port, std::string versionText)
    : VxcNodeController(nodeHandle, port, std::move(versionText))
{
    // The info is kept only once loaded, so a controller that exists has a loaded node info.
    auto info = std::make_unique<KronaInfo>(nodeHandle, storage);
    info->Load();
    nodeInfo = std::move(info);
}

KronaController::~KronaController() = default;

} // namespace VxStdCommon
