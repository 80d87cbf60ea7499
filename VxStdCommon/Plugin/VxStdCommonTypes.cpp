// VxStdCommon: the registration table of the library's assembly.
#include <Plugin/VxStdCommonTypes.h>

#include <Files/VxcAdjustFile.h>
#include <Files/VxcIdFile.h>
#include <Files/VxcModelAlgorithm.h>
#include <Files/VxcModelBranding.h>
#include <Files/VxcModelFile.h>
#include <Krona/KronaModelFile.h>

// Registration order matters: a class's base is registered before it (KronaModelFile after
// VxcModelFile), and hosts see the types in this order.
const VxStdCommonTypeEntry VxStdCommonTypeTable[] = {
    {xxVxcAdjustFile_Register, "VxcAdjustFile"},
    {xxVxcAdjustFileCameraClass_Register, "VxcAdjustFileCameraClass"},
    {xxVxcIdFile_Register, "VxcIdFile"},
    {xxVxcIdFileProperty_Register, "VxcIdFileProperty"},
    {xxVxcModelAlgorithm_Register, "VxcModelAlgorithm"},
    {xxVxcModelBranding_Register, "VxcModelBranding"},
    {xxVxcModelFile_Register, "VxcModelFile"},
    {xxKronaModelFile_Register, "KronaModelFile"},
};

const kSize VxStdCommonTypeCount = sizeof(VxStdCommonTypeTable) / sizeof(VxStdCommonTypeTable[0]);
