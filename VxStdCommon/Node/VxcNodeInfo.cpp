// VxStdCommon node: the identity of one node and its extended identity list.
#include <Node/VxcNodeInfo.h>

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxCommon/XmlReader.h>

namespace VxStdCommon
{

namespace
{

// Holds what is common to node identities: the load sequence, plain getters and the part number
// built from the extended list. Load takes the firmware version from the node, then runs the id
// file and extended list steps, each of which relies on what came before. The part number and list
// getters read idEx, so they are meant for use once that list exists. The host application's
// version and release type are static and so shared by all node infos in the process.
const char* const MODEL_FILE = "Model.xml";

// The text of name in the list, or fallback when the list does not hold it.
std::string TextOr(kPropertyList list, const char* name, const char* fallback)
{
    // The fallback covers a missing property or a null text. A property that is present but empty
    // comes back empty.
    const kChar* text = kPropertyList_Exists(list, name) ? kPropertyList_Text(list, name) : nullptr;
    return text ? text : fallback;
}

} // namespace

std::string VxcNodeInfo::hostAppVersion;
std::string VxcNodeInfo::hostAppReleaseType;

VxcNodeInfo::VxcNodeInfo(kNode nodeHandle, VxCommon::NodeStorage& nodeStorage, bool isRemoted)
    : node(nodeHandle), storage(nodeStorage), remoted(isRemoted)
{
}

VxcNodeInfo::~VxcNodeInfo() = default;

void VxcNodeInfo::Load()
{
    // The order matters: the extended list records the firmware version read here and copies the
    // properties of the id file loaded next.
    LoadNode();
    LoadIdFile();
    LoadExtendedId();
}

VxcFamily VxcNodeInfo::Family() const
{
    return family;
}

std::string VxcNodeInfo::ModelNumberString() const
{
    return std::to_string(ModelNumber());
}

k32u VxcNodeInfo::SerialNumber() const
{
    return kNode_Id(node);
}

kVersion VxcNodeInfo::Version() const
{
    return firmwareVersion;
}

std::string VxcNodeInfo::ModelName() const
{
    return modelName;
}

std::string VxcNodeInfo::ModelDisplayName() const
{
    VxcModelFile model = ModelFile();
    const kChar* name = model ? VxcModelFile_ModelDisplayName(model) : nullptr;
    // Without a model file, or with one that has no display name, the model number text is shown
    // instead, so a caller need not test for a missing model.
    if (name == nullptr || name[0] == '\0')
    {
        return ModelNumberString();
    }
    return name;
}

k32u VxcNodeInfo::Series() const
{
    return series;
}

std::string VxcNodeInfo::SeriesString() const
{
    return std::to_string(series);
}

k32u VxcNodeInfo::ModelNumber() const
{
    return modelNumber;
}

std::string VxcNodeInfo::CompleteModel() const
{
    // A PartNumber in the list is used as it stands, even when empty; the derived number is built
    // only when the property is absent.
    if (kPropertyList_Exists(idEx.Get(), "PartNumber"))
    {
        return TextOr(idEx.Get(), "PartNumber", "");
    }
    return DerivedKorvanPartNumber();
}

std::string VxcNodeInfo::DerivedKorvanPartNumber() const
{
    kPropertyList list = idEx.Get();
    // An empty list gives "00", "0000" and "00", which join to "000000-00".
    std::string partClass = TextOr(list, "Class", "00");
    std::string model = TextOr(list, "Model", "0000");
    std::string laserClass = TextOr(list, "LaserClass", "00");
    std::string hardwareRevision = TextOr(list, "HardwareRevision", "");
    std::string package = TextOr(list, "Package", "");
    std::string spectrum = TextOr(list, "Spectrum", "");
    // Sensors of these families have an LED, not a laser.
    if (Family() == VxcFamily::S3 || Family() == VxcFamily::S7)
    {
        // Replaces whatever LaserClass the list holds, so the part number ends its first section
        // with "-LED".
        laserClass = "LED";
    }

    Vx::Object<void*> text;
    VxTest(kString_Construct(text.Ref(), partClass.c_str(), kAlloc_App()));
    VxTest(kString_Add(text.Get(), model.c_str()));
    // The revision follows the model without a dash. Class "31", model "2130", revision "B" and
    // laser class "2M" give "312130B-2M".
    if (!hardwareRevision.empty())
    {
        VxTest(kString_Add(text.Get(), hardwareRevision.c_str()));
    }
    VxTest(kString_Addf(text.Get(), "-%s", laserClass.c_str()));
    // Spectrum "R" is left out just like an empty one. Continuing the example, spectrum "B" and
    // package "01" give "312130B-2M-B-01", while spectrum "R" gives "312130B-2M-01".
    if (!spectrum.empty() && spectrum != "R")
    {
        VxTest(kString_Addf(text.Get(), "-%s", spectrum.c_str()));
    }
    if (!package.empty())
    {
        VxTest(kString_Addf(text.Get(), "-%s", package.c_str()));
    }
    // The characters are copied into the returned string before text releases its own.
    return kString_Chars(text.Get());
}

Vx::Object<void*> VxcNodeInfo::GetPropertyList() const
{
    return idEx;
}

std::string VxcNodeInfo::GetPropertyListXml() const
{
    return VxCommon::XmlReader::PropertyListToString(idEx.Get());
}

void VxcNodeInfo::SetHostAppVersion(const std::string& text)
{
    hostAppVersion = text;
}

void VxcNodeInfo::SetHostAppReleaseType(const std::string& text)
{
    // Set this before a node info is loaded: KronaInfo copies the release type into its list while
    // loading, and a later change does not reach that list.
    hostAppReleaseType = text;
}

std::string VxcNodeInfo::HostAppVersion()
{
    return hostAppVersion;
}

std::string VxcNodeInfo::HostAppReleaseType()
{
    return hostAppReleaseType;
}

Vx::Object<void*> VxcNodeInfo::LoadModelXml() const
{
    return storage.ReadXml(MODEL_FILE);
}

void VxcNodeInfo::LoadNode()
{
    Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ROUTINE, __func__, "Loading node stats.");
    kNodeInfo info;
    VxTest(kNode_Info(node, &info));
    // Kept as a member so that the extended list can be given the version the node reports.
    firmwareVersion = info.appVersion;
}

} // namespace VxStdCommon
