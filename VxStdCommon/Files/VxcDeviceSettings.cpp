// VxStdCommon device files: the device settings file (power supply settings kept across restarts).
#include <Files/VxcDeviceSettings.h>

namespace
{

// Reads and writes the supply voltage and cable length of a device as a small XML document. Load
// and Save choose where it lives: in the storage of a node if one is given, otherwise in a local
// file. They leave the content to Read and Write, which work on an XML object already in memory.
// Call Init before Load or Read, since not every field is filled in all cases.
const kChar* ROOT_NAME = "VxcDeviceSettings";
const kChar* VERSION_ATTR = "version";
const kSize VERSION_CAPACITY = 16;
const kChar* POWER_NAME = "Power";
const kChar* VOLTAGE_NAME = "Voltage";
const kChar* CABLE_LENGTH_NAME = "CableLength";
const k64f DEFAULT_CABLE_LENGTH = 5.0;

} // namespace

void VxcDeviceSettings_Init(VxcDeviceSettings* settings)
{
    if (settings)
    {
        settings->voltage = 0;
        settings->cableLength = DEFAULT_CABLE_LENGTH;
    }
}

kStatus VxcDeviceSettings_Read(VxcDeviceSettings* settings, kXml xml)
{
    if (!settings)
    {
        return kERROR_PARAMETER;
    }
    kXmlItem root = kXml_Root(xml);
    if (!root)
    {
        return kERROR;
    }
    kChar versionText[VERSION_CAPACITY];
    kVersion version = 0;
    kCheck(kXml_AttrText(xml, root, VERSION_ATTR, versionText, sizeof(versionText)));
    // Every version is accepted; the text has to be one.
    kCheck(kVersion_Parse(&version, versionText));

    kXmlItem power = kXml_Child(xml, root, POWER_NAME);
    if (power)
    {
        // Once the power element exists, both children have to be readable. If the cable length
        // fails, the voltage has already been replaced.
        kCheck(kXml_Child16u(xml, power, VOLTAGE_NAME, &settings->voltage));
        kCheck(kXml_Child64f(xml, power, CABLE_LENGTH_NAME, &settings->cableLength));
    }
    else
    {
        // Only the voltage is reset here; the cable length keeps what the caller had, which is 5.0
        // after Init.
        settings->voltage = 0;
    }
    return kOK;
}

kStatus VxcDeviceSettings_Write(const VxcDeviceSettings* settings, kXml xml)
{
    if (!settings)
    {
        return kERROR_PARAMETER;
    }
    kXmlItem root = kNULL;
    kXmlItem power = kNULL;
    kChar versionText[VERSION_CAPACITY];
    kCheck(kXml_AddItem(xml, kNULL, ROOT_NAME, &root));
    kCheck(kVersion_Format(kVersion_Create(1, 0, 0, 0), versionText, sizeof(versionText)));
    kCheck(kXml_SetAttrText(xml, root, VERSION_ATTR, versionText));
    kCheck(kXml_AddItem(xml, root, POWER_NAME, &power));
    kCheck(kXml_SetChild16u(xml, power, VOLTAGE_NAME, settings->voltage));
    kCheck(kXml_SetChild64f(xml, power, CABLE_LENGTH_NAME, settings->cableLength));
    return kOK;
}

kStatus VxcDeviceSettings_Load(VxcDeviceSettings* settings, kNode node, const kChar* fileName, kAlloc alloc)
{
    if (!settings || !fileName)
    {
        return kERROR_PARAMETER;
    }
    kStream stream = kNULL;
    kXml xml = kNULL;
    kStatus status = kOK;
    if (node)
    {
        status = kStorageStream_Construct(&stream, node, 0, fileName, kSTORAGE_STREAM_READ, alloc);
        if (kSuccess(status))
        {
            status = kXml_Read(&xml, stream, alloc);
        }
    }
    else
    {
        status = kXml_Load(&xml, fileName, alloc);
    }
    if (kSuccess(status))
    {
        status = VxcDeviceSettings_Read(settings, xml);
    }
    // Every path ends here, and whatever was not constructed is still null; without a node that
    // always holds for the stream.
    kDestroyRef(&xml);
    kDestroyRef(&stream);
    return status;
}

kStatus VxcDeviceSettings_Save(const VxcDeviceSettings* settings, kNode node, const kChar* fileName, kAlloc alloc)
{
    if (!settings || !fileName)
    {
        return kERROR_PARAMETER;
    }
    kStream stream = kNULL;
    kXml xml = kNULL;
    kStatus status = kXml_Construct(&xml, alloc);
    if (kSuccess(status) && node)
    {
        // Opened before the document is built, so storage that cannot be opened ends the save
        // early.
        status = kStorageStream_Construct(&stream, node, 0, fileName, 0, alloc);
    }
    if (kSuccess(status))
    {
        status = VxcDeviceSettings_Write(settings, xml);
    }
    if (kSuccess(status))
    {
        // The storage stream replaces the file only at its flush; kXml_Save replaces it whole too.
        status = node ? kXml_Write(xml, stream) : kXml_Save(xml, fileName);
    }
    if (kSuccess(status) && node)
    {
        // This step commits the file on the node. It is skipped after any failure, so the previous
        // file stays.
        status = kStream_Flush(stream);
    }
    kDestroyRef(&stream);
    kDestroyRef(&xml);
    return status;
}
