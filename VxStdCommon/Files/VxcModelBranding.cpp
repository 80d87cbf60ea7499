// VxStdCommon device files: the branding of a model ("Branding" in the model document).
#include <Files/VxcModelBranding.h>

#include <Files/VxcFilesCommon.h>
#include "VxcFilesPrivate.h"

// Holds whether a model document has a Branding element and which branding type it names. Init
// sets the defaults, Read overwrites them from the XML, and the two getters return them, falling
// back to the same defaults when the object is null or of another class.
kType xxVxcModelBranding_type = kNULL;

VX_DEFINE_CAST(VxcModelBranding)

VX_DEFINE_FILE_CLASS(VxcModelBranding, kObject)

kStatus VxcModelBranding_Init(VxcModelBranding branding, kType type, kAlloc alloc)
{
    VxcModelBrandingClass* obj = (VxcModelBrandingClass*)branding;
    kCheck(kObject_Init(branding, type, alloc));
    obj->hasBranding = kFALSE;
    obj->brandingType = VxcBrandingType::KORVAN;
    return kOK;
}

kStatus VxcModelBranding_VRelease(VxcModelBranding branding)
{
    if (!VX_CAST(VxcModelBranding, branding))
    {
        return kERROR_PARAMETER;
    }
    return kObject_VRelease(branding);
}

kStatus VxcModelBranding_Read(VxcModelBranding branding, kXml xml, kXmlItem parent)
{
    VxcModelBrandingClass* obj = VX_CAST(VxcModelBranding, branding);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    kXmlItem element = kXml_Child(xml, parent, "Branding");
    // Records that the element is there, even if its type turns out to be absent or unknown.
    // Without the element the type keeps the value it had.
    obj->hasBranding = element ? kTRUE : kFALSE;
    if (!element)
    {
        return kOK;
    }

    VxStdCommon::Optional32s type = {kFALSE, 0};
    kCheck(OptionalRead32s(xml, element, "BrandingType", &type));
    if (!type.isSet)
    {
        return kOK;
    }
    // The number is cast to the enum only after it matched a listed value. Any other number is
    // logged and the earlier type kept, with success returned, so one unknown value does not stop
    // the rest of the model from being read. A new enum value needs its own case here.
    switch (type.value)
    {
    case (k32s)VxcBrandingType::KORVAN:
    case (k32s)VxcBrandingType::UNBRANDED:
    case (k32s)VxcBrandingType::CUSTOM:
        obj->brandingType = (VxcBrandingType)type.value;
        break;
    default:
        kLogf("Unknown BrandingType %d", type.value);
        break;
    }
    return kOK;
}

VxcBrandingType VxcModelBranding_Type(VxcModelBranding branding)
{
    VxcModelBrandingClass* obj = VX_CAST(VxcModelBranding, branding);
    return obj ? obj->brandingType : VxcBrandingType::KORVAN;
}

kBool VxcModelBranding_HasBranding(VxcModelBranding branding)
{
    VxcModelBrandingClass* obj = VX_CAST(VxcModelBranding, branding);
    return obj ? obj->hasBranding : kFALSE;
}
