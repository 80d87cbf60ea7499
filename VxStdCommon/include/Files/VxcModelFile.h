// VxStdCommon device files: the model definition file (display name, build version, branding,
// algorithm settings, EtherNet/IP and PROFINET identities).
#pragma once

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>

#include <Files/VxcModelAlgorithm.h>
#include <Files/VxcModelBranding.h>

typedef kObject VxcModelFile;

typedef struct VxcModelEipConfig
{
    k16u vendorId;
    k16u productCode;
    k16u deviceType;
    kText64 productName;
    kText64 domainName;
    kText64 hostName;
} VxcModelEipConfig;

typedef struct VxcModelProfinetConfig
{
    k16u vendorId;
    k16u deviceId;
    kText64 vendorName;
} VxcModelProfinetConfig;

typedef struct VxcModelFileClass
{
    kObjectClass base;
    k32u version;
    kVersion buildVersion;
    VxcModelBranding branding;
    VxcModelAlgorithm algorithm;
    VxcModelEipConfig eipConfig;
    VxcModelProfinetConfig profinetConfig;
    kText32 modelDisplayName;
} VxcModelFileClass;

// The runtime's slots, then the model file's own: VRead (slot 9) and VWrite (slot 10).
typedef struct VxcModelFileVTable
{
    kObjectVTable base;
    kStatus (*VRead)(VxcModelFile model, kXml xml, kXmlItem rootItem);
    kStatus (*VWrite)(VxcModelFile model, kXml xml, kXmlItem rootItem);
} VxcModelFileVTable;

#define VXC_MODEL_FILE_SLOT_VREAD (kOBJECT_VTABLE_SLOTS + 0)
#define VXC_MODEL_FILE_SLOT_VWRITE (kOBJECT_VTABLE_SLOTS + 1)

extern "C" {

VxStdCommonExport extern kType xxVxcModelFile_type;

VxStdCommonExport kStatus xxVxcModelFile_Register(kAssembly assembly, const kChar* name);

VxStdCommonExport kStatus VxcModelFile_Construct(VxcModelFile* model, kAlloc alloc);
// On failure leaves what it built to the object's release (Construct takes the object apart).
VxStdCommonExport kStatus VxcModelFile_Init(VxcModelFile model, kType type, kAlloc alloc);
VxStdCommonExport kStatus VxcModelFile_VRelease(VxcModelFile model);

// Reads every field, then the class's own VRead; nothing is rolled back on failure.
VxStdCommonExport kStatus VxcModelFile_Read(VxcModelFile model, kXml xml, kXmlItem rootItem);
// The base class reads nothing of its own: kERROR_UNIMPLEMENTED.
VxStdCommonExport kStatus VxcModelFile_VRead(VxcModelFile model, kXml xml, kXmlItem rootItem);
// Defaults, then "EipConfig" / "ProfinetConfig" when present (all children required).
VxStdCommonExport kStatus VxcModelFile_ReadEipConfig(VxcModelFile model, kXml xml, kXmlItem parent);
VxStdCommonExport kStatus VxcModelFile_ReadProfinetConfig(VxcModelFile model, kXml xml, kXmlItem parent);

// Format version of the last read document (1 when it had no "version" attribute).
VxStdCommonExport k32u VxcModelFile_Version(VxcModelFile model);
VxStdCommonExport kVersion VxcModelFile_BuildVersion(VxcModelFile model);
VxStdCommonExport const kChar* VxcModelFile_ModelDisplayName(VxcModelFile model);
VxStdCommonExport VxcModelBranding VxcModelFile_Branding(VxcModelFile model);
VxStdCommonExport VxcModelAlgorithm VxcModelFile_Algorithm(VxcModelFile model);
VxStdCommonExport k16u VxcModelFile_EipVendorId(VxcModelFile model);
VxStdCommonExport k16u VxcModelFile_EipProductCode(VxcModelFile model);
VxStdCommonExport k16u VxcModelFile_EipDeviceType(VxcModelFile model);
VxStdCommonExport const kChar* VxcModelFile_EipProductName(VxcModelFile model);
VxStdCommonExport const kChar* VxcModelFile_EipDomainName(VxcModelFile model);
VxStdCommonExport const kChar* VxcModelFile_EipHostName(VxcModelFile model);
VxStdCommonExport k16u VxcModelFile_ProfinetVendorId(VxcModelFile model);
VxStdCommonExport k16u VxcModelFile_ProfinetDeviceId(VxcModelFile model);
VxStdCommonExport const kChar* VxcModelFile_ProfinetVendorName(VxcModelFile model);

} // extern "C"
