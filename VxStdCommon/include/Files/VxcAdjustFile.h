// VxStdCommon device files: the per-camera adjustment file ("Adjustments").
#pragma once

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>

#include <Files/VxcFilesCommon.h>

typedef kObject VxcAdjustFile;

// One camera's adjustments, held by value in the camera list; all zero when new.
typedef struct VxcAdjustFileCameraClass
{
    VxStdCommon::Optional32s blackLevel;
    VxStdCommon::Optional64f digitalGain;
    VxStdCommon::Optional64f analogGain;
    kBool hasColorGain;
    k64f redGain;
    k64f green0Gain;
    k64f green1Gain;
    k64f blueGain;
    VxStdCommon::Optional64f exposureScale;
} VxcAdjustFileCameraClass;

// A camera's record inside the list; valid until the camera count changes or the file is read
// again or released.
typedef VxcAdjustFileCameraClass* VxcAdjustFileCamera;

typedef struct VxcAdjustFileClass
{
    kObjectClass base;
    kArrayList cameras;  // of VxcAdjustFileCameraClass, index = camera index
} VxcAdjustFileClass;

extern "C" {

VxStdCommonExport extern kType xxVxcAdjustFile_type;
VxStdCommonExport extern kType xxVxcAdjustFileCameraClass_type;

VxStdCommonExport kStatus xxVxcAdjustFile_Register(kAssembly assembly, const kChar* name);
VxStdCommonExport kStatus xxVxcAdjustFileCameraClass_Register(kAssembly assembly, const kChar* name);

VxStdCommonExport kStatus VxcAdjustFile_Construct(VxcAdjustFile* adjust, kAlloc alloc);
VxStdCommonExport kStatus VxcAdjustFile_Init(VxcAdjustFile adjust, kType type, kAlloc alloc);
VxStdCommonExport kStatus VxcAdjustFile_VRelease(VxcAdjustFile adjust);
// Replaces the cameras with the document's (root null: the document root). A "version" other than
// 1 gives kERROR with the cameras untouched; other failures are the runtime's.
VxStdCommonExport kStatus VxcAdjustFile_Read(VxcAdjustFile adjust, kXml xml, kXmlItem root);
// Writes the cameras and their set adjustments (root null: a new root "Adjustments" with version
// 1); colour gains are not written. May leave the document partly written on failure.
VxStdCommonExport kStatus VxcAdjustFile_Write(VxcAdjustFile adjust, kXml xml, kXmlItem root);
// Keeps the records below both counts; new records are zero.
VxStdCommonExport kStatus VxcAdjustFile_SetCameraCount(VxcAdjustFile adjust, kSize count);
VxStdCommonExport kSize VxcAdjustFile_CameraCount(VxcAdjustFile adjust);
// Null when index is not below the count.
VxStdCommonExport VxcAdjustFileCamera VxcAdjustFile_CameraAt(VxcAdjustFile adjust, kSize index);

VxStdCommonExport kBool VxcAdjustFileCamera_HasBlackLevel(VxcAdjustFileCamera camera);
VxStdCommonExport k32s VxcAdjustFileCamera_BlackLevel(VxcAdjustFileCamera camera);
VxStdCommonExport kStatus VxcAdjustFileCamera_SetBlackLevel(VxcAdjustFileCamera camera, k32s blackLevel);
VxStdCommonExport kBool VxcAdjustFileCamera_HasDigitalGain(VxcAdjustFileCamera camera);
VxStdCommonExport k64f VxcAdjustFileCamera_DigitalGain(VxcAdjustFileCamera camera);
VxStdCommonExport kStatus VxcAdjustFileCamera_SetDigitalGain(VxcAdjustFileCamera camera, k64f gain);
VxStdCommonExport kBool VxcAdjustFileCamera_HasAnalogGain(VxcAdjustFileCamera camera);
VxStdCommonExport k64f VxcAdjustFileCamera_AnalogGain(VxcAdjustFileCamera camera);
VxStdCommonExport kStatus VxcAdjustFileCamera_SetAnalogGain(VxcAdjustFileCamera camera, k64f gain);
// Set only by a read; the colour-gain setters store the value without changing it.
VxStdCommonExport kBool VxcAdjustFileCamera_HasColorGain(VxcAdjustFileCamera camera);
VxStdCommonExport k64f VxcAdjustFileCamera_RedGain(VxcAdjustFileCamera camera);
VxStdCommonExport k64f VxcAdjustFileCamera_Green0Gain(VxcAdjustFileCamera camera);
VxStdCommonExport k64f VxcAdjustFileCamera_Green1Gain(VxcAdjustFileCamera camera);
VxStdCommonExport k64f VxcAdjustFileCamera_BlueGain(VxcAdjustFileCamera camera);
VxStdCommonExport kStatus VxcAdjustFileCamera_SetRedGain(VxcAdjustFileCamera camera, k64f gain);
VxStdCommonExport kStatus VxcAdjustFileCamera_SetGreen0Gain(VxcAdjustFileCamera camera, k64f gain);
VxStdCommonExport kStatus VxcAdjustFileCamera_SetGreen1Gain(VxcAdjustFileCamera camera, k64f gain);
VxStdCommonExport kStatus VxcAdjustFileCamera_SetBlueGain(VxcAdjustFileCamera camera, k64f gain);
VxStdCommonExport kBool VxcAdjustFileCamera_HasExposureScale(VxcAdjustFileCamera camera);
VxStdCommonExport k64f VxcAdjustFileCamera_ExposureScale(VxcAdjustFileCamera camera);
VxStdCommonExport kStatus VxcAdjustFileCamera_SetExposureScale(VxcAdjustFileCamera camera, k64f scale);

} // extern "C"
