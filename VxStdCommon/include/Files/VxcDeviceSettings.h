// VxStdCommon device files: the device settings file (power supply settings kept across restarts).
#pragma once

#include <kApi/kApi.h>
#include <kApi/kNode.h>

#include <Base/VxStdCommonDef.h>

// Supply voltage setting; the host gives the codes their meaning.
typedef k16u VxcVoltageSetting;

typedef struct VxcDeviceSettings
{
    VxcVoltageSetting voltage;
    k64f cableLength;
} VxcDeviceSettings;

extern "C" {

// Voltage 0, cable length 5.0.
VxStdCommonExport void VxcDeviceSettings_Init(VxcDeviceSettings* settings);
// kERROR for a document without root; otherwise the runtime's status of the first failing step.
// Without "Power" the voltage becomes 0 and the cable length stays.
VxStdCommonExport kStatus VxcDeviceSettings_Read(VxcDeviceSettings* settings, kXml xml);
// Writes into an empty document.
VxStdCommonExport kStatus VxcDeviceSettings_Write(const VxcDeviceSettings* settings, kXml xml);
// From the node's storage (node given) or from the path fileName (node null).
VxStdCommonExport kStatus VxcDeviceSettings_Load(VxcDeviceSettings* settings, kNode node, const kChar* fileName, kAlloc alloc);
// Replaces the file whole: a failed or interrupted save leaves the old file in place.
VxStdCommonExport kStatus VxcDeviceSettings_Save(const VxcDeviceSettings* settings, kNode node, const kChar* fileName,
                                                 kAlloc alloc);

} // extern "C"
