// VxStdCommon device files: named algorithm settings of a model ("Algorithms" in the model document).
#pragma once

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>

typedef kObject VxcModelAlgorithm;

typedef struct VxcModelAlgorithmClass
{
    kObjectClass base;
    void* algorithmSettings;  // owned std::map<std::string, std::string> on the general heap
} VxcModelAlgorithmClass;

extern "C" {

VxStdCommonExport extern kType xxVxcModelAlgorithm_type;

VxStdCommonExport kStatus xxVxcModelAlgorithm_Register(kAssembly assembly, const kChar* name);

VxStdCommonExport kStatus VxcModelAlgorithm_Construct(VxcModelAlgorithm* algorithm, kAlloc alloc);
VxStdCommonExport kStatus VxcModelAlgorithm_Init(VxcModelAlgorithm algorithm, kType type, kAlloc alloc);
VxStdCommonExport kStatus VxcModelAlgorithm_VRelease(VxcModelAlgorithm algorithm);
// Adds the settings under parent's "Algorithms" (a later element of the same name wins); a text
// of 64 characters or more fails, is logged, and keeps the settings stored before it.
VxStdCommonExport kStatus VxcModelAlgorithm_Read(VxcModelAlgorithm algorithm, kXml xml, kXmlItem parent);
VxStdCommonExport kStatus VxcModelAlgorithm_ReadAlgorithms(VxcModelAlgorithm algorithm, kXml xml, kXmlItem parent);

VxStdCommonExport kBool VxcModelAlgorithm_SettingExists(VxcModelAlgorithm algorithm, const kChar* setting);
// Null when absent; valid until the setting is set again or the object is released.
VxStdCommonExport const kChar* VxcModelAlgorithm_SettingText(VxcModelAlgorithm algorithm, const kChar* setting);
// 0 when absent or when the text does not convert.
VxStdCommonExport k64s VxcModelAlgorithm_SettingInt(VxcModelAlgorithm algorithm, const kChar* setting);
VxStdCommonExport k64f VxcModelAlgorithm_SettingFloat(VxcModelAlgorithm algorithm, const kChar* setting);
VxStdCommonExport kStatus VxcModelAlgorithm_SetSettingText(VxcModelAlgorithm algorithm, const kChar* setting, const kChar* value);
VxStdCommonExport kStatus VxcModelAlgorithm_SetSettingInt(VxcModelAlgorithm algorithm, const kChar* setting, k64s value);
// Stored as printf's "%f" writes it (six decimals).
VxStdCommonExport kStatus VxcModelAlgorithm_SetSettingFloat(VxcModelAlgorithm algorithm, const kChar* setting, k64f value);

// Settings in name order, for listing them.
VxStdCommonExport kSize VxcModelAlgorithm_SettingCount(VxcModelAlgorithm algorithm);
VxStdCommonExport const kChar* VxcModelAlgorithm_SettingNameAt(VxcModelAlgorithm algorithm, kSize index);

} // extern "C"
