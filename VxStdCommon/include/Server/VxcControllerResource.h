// VxStdCommon node server: what every resource that reads the node controller has.
#pragma once

#include <Node/VxcNodeController.h>
#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

class VxStdCommonExport VxcControllerResourceBase
{
public:
    explicit VxcControllerResourceBase(VxcNodeController& nodeController) : controller(nodeController) {}

protected:
    VxcNodeController& controller;
};

} // namespace VxStdCommon
