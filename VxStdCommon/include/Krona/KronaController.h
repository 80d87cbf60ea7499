// VxStdCommon accelerator: the vision accelerator's node controller.
#pragma once

#include <string>

#include <kApi/kNode.h>

#include <Krona/KronaInfo.h>
#include <Node/VxcNodeController.h>
#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

class VxStdCommonExport KronaController : public VxcNodeController
{
public:
    // Creates and loads the accelerator's node info; a failure throws Vx::Exception with its
    // status and leaves nothing behind.
    KronaController(kNode node, k32u apiPort, std::string version);
    ~KronaController() override;
};

} // namespace VxStdCommon
