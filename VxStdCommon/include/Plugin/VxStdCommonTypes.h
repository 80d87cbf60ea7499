// VxStdCommon: the registration table of the library's assembly.
#pragma once

#include <Base/VxStdCommonDef.h>

struct VxStdCommonTypeEntry
{
    kTypeRegisterFx registerFx;
    const kChar* name;
};

// The classes and value types of the assembly, in registration order.
extern "C" VxStdCommonExport const VxStdCommonTypeEntry VxStdCommonTypeTable[];
extern "C" VxStdCommonExport const kSize VxStdCommonTypeCount;
