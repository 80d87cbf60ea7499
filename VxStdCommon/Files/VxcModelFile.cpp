// VxStdCommon device files: the model definition file (display name, build version, branding,
// algorithm settings, EtherNet/IP and PROFINET identities).
#include <Files/VxcModelFile.h>

#include <cstring>

#include <VxUtils/VcUtils.h>

#include "VxcFilesPrivate.h"

// The vendor's network identities, fixed when the library is built.
#if !defined(VX_EIP_VENDOR_ID) || !defined(VX_PROFINET_VENDOR_ID) || !defined(VX_EIP_DOMAIN_NAME)
#error "VX_EIP_VENDOR_ID, VX_PROFINET_VENDOR_ID and VX_EIP_DOMAIN_NAME come from the build settings"
#endif

// Reads the parts of a model definition that all model classes share and then hands over to the
// subclass. Read takes the versions and the display name, passes the document to the branding and
// algorithm objects that the model owns, fills both network configurations, and calls the VRead
// found in the table of the object's actual class. An override therefore runs last and can rely on
// the shared fields. The getters at the end return these fields, or a fallback for an object that
// fails the cast.
kType xxVxcModelFile_type = kNULL;

VX_DEFINE_CAST(VxcModelFile)

namespace
{

const k16u EIP_DEFAULT_VENDOR_ID = VX_EIP_VENDOR_ID;
const k16u EIP_DEFAULT_PRODUCT_CODE = 1;
const k16u EIP_DEFAULT_DEVICE_TYPE = 43;
const kChar* EIP_DEFAULT_PRODUCT_NAME = "Vexlor";
const kChar* EIP_DEFAULT_DOMAIN_NAME = VX_EIP_DOMAIN_NAME;
const kChar* EIP_DEFAULT_HOST_NAME = "Vexlor";
const k16u PROFINET_DEFAULT_VENDOR_ID = VX_PROFINET_VENDOR_ID;
const k16u PROFINET_DEFAULT_DEVICE_ID = 1;
const kChar* PROFINET_DEFAULT_VENDOR_NAME = "Korvan Technologies";

// The size of the literal counts its terminator, so a name that passes this check fits its field
// together with the terminator. A longer one stops the build rather than the reading of each
// model.
static_assert(sizeof(VX_EIP_DOMAIN_NAME) <= sizeof(kText64), "the default domain name must fit its field");
static_assert(VX_EIP_VENDOR_ID >= 0 && VX_EIP_VENDOR_ID <= 0xFFFF, "EtherNet/IP vendor id is 16 bits");
static_assert(VX_PROFINET_VENDOR_ID >= 0 && VX_PROFINET_VENDOR_ID <= 0xFFFF, "PROFINET vendor id is 16 bits");

// The table of the object's actual class (the subclass's overrides in place).
VxcModelFileVTable* xVxcModelFile_VTable(VxcModelFile model)
{
    return (VxcModelFileVTable*)xkType_VTable(kObject_Type(model));
}

kStatus ReadDisplayName(VxcModelFileClass* obj, kXml xml, kXmlItem rootItem)
{
    kXmlItem item = kXml_Child(xml, rootItem, "ModelDisplayName");
    // An absent element is no error and leaves the name as it was, which is empty after Init.
    if (!item)
    {
        return kOK;
    }
    kText32 text = "";
    kStatus status = VcUtils_XmlItemTextN(xml, item, text, sizeof(text));
    // A name that is too long is accepted in its shortened form and logged, so it does not make
    // the model unreadable. Other errors end the reading before the field is touched.
    if (status == kERROR_INCOMPLETE)
    {
        kLogf("%s: ModelDisplayName too long, truncated to %s", "VxcModelFile_Read", text);
    }
    else if (!kSuccess(status))
    {
        return status;
    }
    // Copies the whole buffer, not just the text, so modelDisplayName must not be smaller than a
    // kText32.
    memcpy(obj->modelDisplayName, text, sizeof(text));
    return kOK;
}

} // namespace

VX_DEFINE_FILE_CLASS_EX(VxcModelFile, kObject,
                        kCheck(xkType_AddFlags(type, kTYPE_FLAGS_CLASS));
                        kCheck(xkType_AddVMethod(type, VXC_MODEL_FILE_SLOT_VREAD, (kFunction)VxcModelFile_VRead, "VRead"));)

kStatus VxcModelFile_Init(VxcModelFile model, kType type, kAlloc alloc)
{
    VxcModelFileClass* obj = (VxcModelFileClass*)model;
    kCheck(kObject_Init(model, type, alloc));
    obj->version = 0;
    obj->buildVersion = 0;
    // Both handles are null before the first of the two objects is constructed. If a construction
    // fails, the release finds either a finished object or null in each of them.
    obj->branding = kNULL;
    obj->algorithm = kNULL;
    memset(&obj->eipConfig, 0, sizeof(obj->eipConfig));
    memset(&obj->profinetConfig, 0, sizeof(obj->profinetConfig));
    obj->modelDisplayName[0] = '\0';

    kCheck(VxcModelBranding_Construct(&obj->branding, alloc));
    return VxcModelAlgorithm_Construct(&obj->algorithm, alloc);
}

kStatus VxcModelFile_VRelease(VxcModelFile model)
{
    VxcModelFileClass* obj = VX_CAST(VxcModelFile, model);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // The owned objects are released in the reverse order of their construction, and before
    // kObject_VRelease ends the model itself.
    kCheck(kDestroyRef(&obj->algorithm));
    kCheck(kDestroyRef(&obj->branding));
    return kObject_VRelease(model);
}

kStatus VxcModelFile_Read(VxcModelFile model, kXml xml, kXmlItem rootItem)
{
    VxcModelFileClass* obj = VX_CAST(VxcModelFile, model);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }

    // A document without the version attribute counts as version 1. The 0 set by Init therefore
    // means that nothing has been read yet, unless the attribute itself says 0.
    if (kXml_AttrExists(xml, rootItem, "version"))
    {
        kCheck(kXml_Attr32u(xml, rootItem, "version", &obj->version));
    }
    else
    {
        obj->version = 1;
    }

    // BuildVersion is optional and gives 0 when absent, but text that is present and does not
    // parse as a version fails the whole read.
    if (kXml_ChildExists(xml, rootItem, "BuildVersion"))
    {
        kText32 text = "";
        kCheck(kXml_ChildText(xml, rootItem, "BuildVersion", text, sizeof(text)));
        kCheck(kVersion_Parse(&obj->buildVersion, text));
    }
    else
    {
        obj->buildVersion = 0;
    }

    // Each step returns on its first error, and what earlier steps stored stays in the object.
    // After a failed Read the model may hold a mix of new and old values.
    kCheck(ReadDisplayName(obj, xml, rootItem));
    kCheck(VxcModelBranding_Read(obj->branding, xml, rootItem));
    kCheck(VxcModelAlgorithm_Read(obj->algorithm, xml, rootItem));
    kCheck(VxcModelFile_ReadEipConfig(model, xml, rootItem));
    kCheck(VxcModelFile_ReadProfinetConfig(model, xml, rootItem));

    VxcModelFileVTable* table = xVxcModelFile_VTable(model);
    // The number of slots is compared before the table is looked into, so that VRead is not
    // fetched from a table too short to have it.
    if (kType_VTableCount(kObject_Type(model)) <= VXC_MODEL_FILE_SLOT_VREAD || !table || !table->VRead)
    {
        return kERROR_UNIMPLEMENTED;
    }
    return table->VRead(model, xml, rootItem);
}

// Fills the slot for classes that do not override it. Read on a plain VxcModelFile thus ends with
// kERROR_UNIMPLEMENTED even though the shared fields have been read.
kStatus VxcModelFile_VRead(VxcModelFile model, kXml xml, kXmlItem rootItem)
{
    (void)model;
    (void)xml;
    (void)rootItem;
    return kERROR_UNIMPLEMENTED;
}

kStatus VxcModelFile_ReadEipConfig(VxcModelFile model, kXml xml, kXmlItem parent)
{
    VxcModelFileClass* obj = VX_CAST(VxcModelFile, model);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    VxcModelEipConfig* eip = &obj->eipConfig;
    // The defaults are written on each call before the document is looked at, so a second Read
    // does not keep values of the first. With no EipConfig element they are the final values and
    // the call succeeds.
    eip->vendorId = EIP_DEFAULT_VENDOR_ID;
    eip->productCode = EIP_DEFAULT_PRODUCT_CODE;
    eip->deviceType = EIP_DEFAULT_DEVICE_TYPE;
    kCheck(kStrCopy(eip->productName, sizeof(eip->productName), EIP_DEFAULT_PRODUCT_NAME));
    kCheck(kStrCopy(eip->domainName, sizeof(eip->domainName), EIP_DEFAULT_DOMAIN_NAME));
    kCheck(kStrCopy(eip->hostName, sizeof(eip->hostName), EIP_DEFAULT_HOST_NAME));

    kXmlItem config = kXml_Child(xml, parent, "EipConfig");
    if (!config)
    {
        return kOK;
    }
    // Values from the document replace the defaults one at a time. A read that returns an error
    // ends the method there, leaving the later fields at their defaults.
    kCheck(kXml_Child16u(xml, config, "VendorId", &eip->vendorId));
    kCheck(kXml_Child16u(xml, config, "ProductCode", &eip->productCode));
    kCheck(kXml_Child16u(xml, config, "DeviceType", &eip->deviceType));
    kCheck(kXml_ChildText(xml, config, "ProductName", eip->productName, sizeof(eip->productName)));
    kCheck(kXml_ChildText(xml, config, "DomainName", eip->domainName, sizeof(eip->domainName)));
    kCheck(kXml_ChildText(xml, config, "HostName", eip->hostName, sizeof(eip->hostName)));
    return kOK;
}

kStatus VxcModelFile_ReadProfinetConfig(VxcModelFile model, kXml xml, kXmlItem parent)
{
    VxcModelFileClass* obj = VX_CAST(VxcModelFile, model);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    VxcModelProfinetConfig* profinet = &obj->profinetConfig;
    // Same scheme as for EtherNet/IP: the defaults first, then the values of ProfinetConfig over
    // them if that element exists.
    profinet->vendorId = PROFINET_DEFAULT_VENDOR_ID;
    profinet->deviceId = PROFINET_DEFAULT_DEVICE_ID;
    kCheck(kStrCopy(profinet->vendorName, sizeof(profinet->vendorName), PROFINET_DEFAULT_VENDOR_NAME));

    kXmlItem config = kXml_Child(xml, parent, "ProfinetConfig");
    if (!config)
    {
        return kOK;
    }
    kCheck(kXml_Child16u(xml, config, "VendorId", &profinet->vendorId));
    kCheck(kXml_Child16u(xml, config, "DeviceId", &profinet->deviceId));
    kCheck(kXml_ChildText(xml, config, "VendorName", profinet->vendorName, sizeof(profinet->vendorName)));
    return kOK;
}

// Generates one getter per field. The expression is evaluated only after the cast succeeded, so it
// may use obj freely; a null or foreign object gives the fallback instead.
#define VX_MODEL_FIELD(NAME, TYPE, FALLBACK, EXPRESSION)       \
    TYPE VxcModelFile_##NAME(VxcModelFile model)               \
    {                                                          \
        VxcModelFileClass* obj = VX_CAST(VxcModelFile, model); \
        return obj ? (EXPRESSION) : (FALLBACK);                \
    }

// The text and object getters return the model's own storage and not copies: their results must
// not outlive the model, and another Read can change the text behind a pointer obtained earlier.
VX_MODEL_FIELD(Version, k32u, 0, obj->version)
VX_MODEL_FIELD(BuildVersion, kVersion, 0, obj->buildVersion)
VX_MODEL_FIELD(ModelDisplayName, const kChar*, kNULL, obj->modelDisplayName)
VX_MODEL_FIELD(Branding, VxcModelBranding, kNULL, obj->branding)
VX_MODEL_FIELD(Algorithm, VxcModelAlgorithm, kNULL, obj->algorithm)
VX_MODEL_FIELD(EipVendorId, k16u, 0, obj->eipConfig.vendorId)
VX_MODEL_FIELD(EipProductCode, k16u, 0, obj->eipConfig.productCode)
VX_MODEL_FIELD(EipDeviceType, k16u, 0, obj->eipConfig.deviceType)
VX_MODEL_FIELD(EipProductName, const kChar*, kNULL, obj->eipConfig.productName)
VX_MODEL_FIELD(EipDomainName, const kChar*, kNULL, obj->eipConfig.domainName)
VX_MODEL_FIELD(EipHostName, const kChar*, kNULL, obj->eipConfig.hostName)
VX_MODEL_FIELD(ProfinetVendorId, k16u, 0, obj->profinetConfig.vendorId)
VX_MODEL_FIELD(ProfinetDeviceId, k16u, 0, obj->profinetConfig.deviceId)
VX_MODEL_FIELD(ProfinetVendorName, const kChar*, kNULL, obj->profinetConfig.vendorName)
