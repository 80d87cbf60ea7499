// VxStdCommon device files: a readable summary of a node's identity and model files.
#include <Plugin/VxcFilesReport.h>

#include <cstdarg>
#include <cstdio>

#include <kApi/kFormat.h>

#include <Plugin/VxStdCommon.h>

#include <Files/VxcIdFile.h>
#include <Files/VxcModelFile.h>
#include <Krona/KronaModelFile.h>

namespace
{

// Writes a readable text about a node directory's Id.xml and Model.xml. VxcFilesReport_Describe
// holds the library's assembly while DescribeIdentity and then DescribeModel append to one string
// through AddLine. A file that cannot be read becomes a line with its status, so the other file is
// still described. An exception ends the report early, but the lines gathered so far are returned
// with its text.
void AddLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The line break is added here, so formats are passed without one.
void AddLine(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    out += kFormat_ToString(format, args);
    va_end(args);
    out += '\n';
}

const char* BrandingName(VxcBrandingType type)
{
    switch (type)
    {
    case VxcBrandingType::KORVAN:
        return "KORVAN";
    case VxcBrandingType::UNBRANDED:
        return "UNBRANDED";
    case VxcBrandingType::CUSTOM:
        return "CUSTOM";
    }
    // Reached for a value outside the three cases, such as a number cast to the enum; the report
    // then still has text to print.
    return "?";
}

void DescribeIdentity(std::string& out, const std::string& path)
{
    // Both handles start as kNULL because the cleanup at the end runs on the failure path too,
    // where one or both may never have been filled.
    kXml xml = kNULL;
    VxcIdFile identity = kNULL;
    kChar statusText[64];
    kStatus status = kXml_Load(&xml, path.c_str(), kNULL);
    if (kSuccess(status))
    {
        status = VxcIdFile_Load(&identity, xml, kNULL);
    }
    if (!kSuccess(status))
    {
        AddLine(out, "Identity (Id.xml): not read, %s", kStatus_Format(status, statusText, sizeof(statusText)));
    }
    else
    {
        AddLine(out, "Identity (Id.xml):");
        for (kSize i = 0; i < VxcIdFile_PropertyCount(identity); ++i)
        {
            AddLine(out, "  %s: %s", VxcIdFile_PropertyNameAt(identity, i), VxcIdFile_PropertyValueAt(identity, i));
        }
    }
    kDestroyRef(&identity);
    kDestroyRef(&xml);
}

void DescribeModel(std::string& out, const std::string& path)
{
    kXml xml = kNULL;
    KronaModelFile model = kNULL;
    kChar statusText[64];
    kStatus status = kXml_Load(&xml, path.c_str(), kNULL);
    if (kSuccess(status))
    {
        // Unlike the identity, which its load function creates, the model is constructed empty
        // first and then filled from the document's root. It is a KronaModelFile, read and queried
        // through the VxcModelFile functions.
        status = KronaModelFile_Construct(&model, kNULL);
    }
    if (kSuccess(status))
    {
        status = VxcModelFile_Read(model, xml, kXml_Root(xml));
    }
    if (!kSuccess(status))
    {
        AddLine(out, "Model (Model.xml): not read, %s", kStatus_Format(status, statusText, sizeof(statusText)));
    }
    else
    {
        kChar version[32];
        kVersion_Format(VxcModelFile_BuildVersion(model), version, sizeof(version));
        AddLine(out, "Model (Model.xml):");
        AddLine(out, "  Display name: %s", VxcModelFile_ModelDisplayName(model));
        AddLine(out, "  Build version: %s", version);
        AddLine(out, "  Branding: %s", BrandingName(VxcModelBranding_Type(VxcModelFile_Branding(model))));
        AddLine(out, "  EtherNet/IP: vendor %u, product code %u, device type %u, product name %s, host name %s, domain %s",
                VxcModelFile_EipVendorId(model), VxcModelFile_EipProductCode(model), VxcModelFile_EipDeviceType(model),
                VxcModelFile_EipProductName(model), VxcModelFile_EipHostName(model), VxcModelFile_EipDomainName(model));
        AddLine(out, "  PROFINET: vendor %u, device %u, vendor name %s", VxcModelFile_ProfinetVendorId(model),
                VxcModelFile_ProfinetDeviceId(model), VxcModelFile_ProfinetVendorName(model));
        VxcModelAlgorithm algorithm = VxcModelFile_Algorithm(model);
        kSize count = VxcModelAlgorithm_SettingCount(algorithm);
        AddLine(out, "  Algorithm settings: %zu", count);
        for (kSize i = 0; i < count; ++i)
        {
            const kChar* name = VxcModelAlgorithm_SettingNameAt(algorithm, i);
            // The value is looked up by the setting's name, not by the index, so the name has to
            // be fetched first.
            AddLine(out, "    %s = %s", name, VxcModelAlgorithm_SettingText(algorithm, name));
        }
    }
    kDestroyRef(&model);
    kDestroyRef(&xml);
}

} // namespace

std::string VxcFilesReport_Describe(const char* nodeDir)
{
    // Declared outside the try, so that lines added before an exception are kept.
    std::string out;
    try
    {
        // The file classes are registered by the library's assembly; hold it while reading.
        kAssembly assembly = kNULL;
        kChar statusText[64];
        kStatus status = VxStdCommonLib_Construct(&assembly);
        if (!kSuccess(status))
        {
            AddLine(out, "Device files: assembly not available, %s", kStatus_Format(status, statusText, sizeof(statusText)));
            return out;
        }
        // A null directory means the current one: the files are then "./Id.xml" and "./Model.xml".
        // No trailing slash is needed, as "/data" gives "/data/Id.xml".
        std::string dir = nodeDir ? nodeDir : ".";
        DescribeIdentity(out, dir + "/Id.xml");
        DescribeModel(out, dir + "/Model.xml");
        kDestroyRef(&assembly);
    }
    catch (const std::exception& e)
    {
        out += "Device files: ";
        out += e.what();
        out += '\n';
    }
    return out;
}
