// VxStdCommon device files: the branding of a model ("Branding" in the model document).
#pragma once

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>

typedef kObject VxcModelBranding;

enum class VxcBrandingType : k32s
{
    KORVAN = 0,
    UNBRANDED = 1,
    CUSTOM = 2,
};

typedef struct VxcModelBrandingClass
{
    kObjectClass base;
    kBool hasBranding;
    VxcBrandingType brandingType;
} VxcModelBrandingClass;

extern "C" {

VxStdCommonExport extern kType xxVxcModelBranding_type;

VxStdCommonExport kStatus xxVxcModelBranding_Register(kAssembly assembly, const kChar* name);

VxStdCommonExport kStatus VxcModelBranding_Construct(VxcModelBranding* branding, kAlloc alloc);
VxStdCommonExport kStatus VxcModelBranding_Init(VxcModelBranding branding, kType type, kAlloc alloc);
VxStdCommonExport kStatus VxcModelBranding_VRelease(VxcModelBranding branding);
// Reads "Branding" under parent; an unknown type value is logged and ignored; only a type text
// that is not an integer fails.
VxStdCommonExport kStatus VxcModelBranding_Read(VxcModelBranding branding, kXml xml, kXmlItem parent);
VxStdCommonExport VxcBrandingType VxcModelBranding_Type(VxcModelBranding branding);
// Whether the last read found a "Branding" element.
VxStdCommonExport kBool VxcModelBranding_HasBranding(VxcModelBranding branding);

} // extern "C"
