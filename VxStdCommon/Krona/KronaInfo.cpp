// VxStdCommon accelerator: the vision accelerator's node identity.
#include <Krona/KronaInfo.h>

#include <Files/VxcIdFile.h>
#include <Krona/KronaModelFile.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>

namespace VxStdCommon
{

namespace
{

// Builds an accelerator's identity from its stored id file, its model file and the live node. The
// base load runs first: the id file gives the family, model name and model number, then the
// extended list is made from the id properties, completed with defaults and topped with values
// taken from the node. The model file comes last because it is given the model name read earlier.
// New objects reach their members only when complete, or are dropped on failure, so a step that
// throws leaves nothing half built behind.
const char* const ID_FILE = "Id.xml";
const char* const MODEL_NUMBER_FALLBACK = "ZR";
const k64s DEFAULT_CLASS = 31;

// Hardware controller type a virtual controller is given, so that packages for that hardware
// can be tried on it.
k32s VirtualControllerType(const kChar* modelNumber)
{
    // The whole text must match, so "VuziPlus" passes this test by and gets 13 below. An empty
    // number gives 7, and any other text, such as "ABC", gives 8.
    if (kStrCompare(modelNumber, "Vuzi") == 0)
    {
        return 12;
    }
    if (kStrCompare(modelNumber, "VuziPlus") == 0)
    {
        return 13;
    }
    if (kStrCompare(modelNumber, "") == 0)
    {
        return 7;
    }
    return 8;
}

} // namespace

KronaInfo::KronaInfo(kNode nodeHandle, VxCommon::NodeStorage& nodeStorage) : VxcNodeInfo(nodeHandle, nodeStorage, false)
{
}

KronaInfo::~KronaInfo() = default;

void KronaInfo::Load()
{
    // Must come before LoadModel, which copies the modelName that LoadIdFile sets during this
    // call.
    VxcNodeInfo::Load();
    LoadModel();
}

void KronaInfo::LoadModel()
{
    Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ROUTINE, __func__, "Loading model file.");
    Vx::Object<void*> xml = LoadModelXml();
    Vx::Object<void*> model;
    VxTest(KronaModelFile_Construct(model.Ref(), kAlloc_App()));
    VxTest(VxcModelFile_Read(model.Get(), xml.Get(), kXml_Root(xml.Get())));
    VxTest(KronaModelFile_SetName(model.Get(), ModelName().c_str()));
    // Stored only after the read and the naming have succeeded, so a failure leaves the earlier
    // modelFile in place.
    modelFile = std::move(model);
}

VxcModelFile KronaInfo::ModelFile() const
{
    return modelFile.Get();
}

std::string KronaInfo::ModelNumberString() const
{
    // An id file without a ModelNumber leaves the field empty, and callers then see "ZR".
    return modelNumberString.empty() ? MODEL_NUMBER_FALLBACK : modelNumberString;
}

void KronaInfo::LoadIdFile()
{
    Vx::Object<void*> identity;
    if (!storage.FileExists(ID_FILE))
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_WARNING, __func__, "ID file %s doesn't exist",
                            ID_FILE);
        // A missing file is not an error. An empty id object takes its place, so BuildExtendedId
        // still has an object to walk, while family, modelName and modelNumberString keep the
        // values they had.
        VxTest(VxcIdFile_Construct(identity.Ref(), kAlloc_App()));
        idFile = std::move(identity);
        return;
    }

    Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ROUTINE, __func__, "Loading Id.xml.");
    Vx::Object<void*> xml = storage.ReadXml(ID_FILE);
    VxTest(VxcIdFile_Load(identity.Ref(), xml.Get(), kAlloc_App()));
    VxcIdFile id = identity.Get();

    const kChar* productFamily = VxcIdFile_PropertyValue(id, "ProductFamily");
    // Only an exact match selects SmartCamera; a missing property or any other text means Krona.
    VxcFamily loadedFamily = (productFamily != nullptr && kStrEquals(productFamily, SMART_CAMERA_PRODUCT_FAMILY))
                                 ? VxcFamily::SmartCamera
                                 : VxcFamily::Krona;
    const kChar* model = VxcIdFile_PropertyValue(id, "Model");
    const kChar* number = VxcIdFile_PropertyValue(id, "ModelNumber");
    std::string loadedModelName = model ? model : "";
    std::string loadedModelNumber = number ? number : "";

    // Only the copy in memory gains these; the file in storage is not rewritten.
    if (!VxcIdFile_PropertyExists(id, "HardwareRevision"))
    {
        // An empty revision adds nothing to the derived part number, but the property still shows
        // up in the extended list, which copies the id properties.
        VxTest(VxcIdFile_SetProperty(id, "HardwareRevision", ""));
    }
    if (!VxcIdFile_PropertyExists(id, "CompatibleFirmwareTag"))
    {
        VxTest(VxcIdFile_SetProperty(id, "CompatibleFirmwareTag", "1"));
    }

    // The members change only from here on, after the property calls that can throw, so they keep
    // describing the same id file.
    family = loadedFamily;
    modelName = loadedModelName;
    modelNumberString = loadedModelNumber;
    idFile = std::move(identity);
}

void KronaInfo::LoadExtendedId()
{
    try
    {
        // The list is built directly in idEx because FillExtendedIdGaps and CompleteModel read
        // that member, which is why a failure has to reset it.
        BuildExtendedId();
    }
    catch (...)
    {
        // A list built halfway is never handed out.
        idEx.Reset(nullptr, false);
        throw;
    }
}

void KronaInfo::BuildExtendedId()
{
    VxTest(kPropertyList_Construct(idEx.Ref(), kAlloc_App()));
    kPropertyList list = idEx.Get();

    // These three head the list; their values come last.
    VxTest(kPropertyList_SetText(list, "SerialNumber", ""));
    VxTest(kPropertyList_SetText(list, "Controller", ""));
    VxTest(kPropertyList_SetText(list, "FullModel", ""));

    VxcIdFile id = idFile.Get();
    kSize count = VxcIdFile_PropertyCount(id);
    for (kSize i = 0; i < count; ++i)
    {
        // An id property named SerialNumber, Controller or FullModel does not last: the steps
        // below write their own value over it.
        VxTest(kPropertyList_SetText(list, VxcIdFile_PropertyNameAt(id, i), VxcIdFile_PropertyValueAt(id, i)));
    }

    // Has to run before the controller type and the full model are worked out, since the first
    // reads ModelNumber from the list and the second may read Class and Model.
    FillExtendedIdGaps();

    VxTest(kPropertyList_SetInt(list, "SerialNumber", kNode_Id(node)));

    kNodeInfo info;
    VxTest(kNode_Info(node, &info));
    k32s controllerType = info.controllerType;
    // Only the type written to the list changes; the node itself stays virtual. With ModelNumber
    // "Vuzi" the list receives the text for type 12.
    if (controllerType == kCONTROLLER_TYPE_VIRTUAL)
    {
        kChar fromText[16];
        VxTest(kControllerType_Format(controllerType, fromText, sizeof(fromText)));
        controllerType = VirtualControllerType(kPropertyList_Text(list, "ModelNumber"));
        kChar toText[16];
        VxTest(kControllerType_Format(controllerType, toText, sizeof(toText)));
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_WARNING, __func__,
                            "ControllerType overridden from `%s` to `%s` (allows for upgrade testing on virtual "
                            "kronas).",
                            fromText, toText);
    }
    kText256 controllerText;
    VxTest(kControllerType_Format(controllerType, controllerText, sizeof(controllerText)));
    VxTest(kPropertyList_SetText(list, "Controller", controllerText));

    VxTest(kPropertyList_SetVersion(list, "Version", firmwareVersion));
    // CompleteModel reads idEx, so it is called once the id properties and defaults are in. A
    // PartNumber from the id file wins over the derived text.
    VxTest(kPropertyList_SetText(list, "FullModel", CompleteModel().c_str()));
    VxTest(kPropertyList_SetText(list, "ReleaseType", HostAppReleaseType().c_str()));
}

void KronaInfo::FillExtendedIdGaps()
{
    kPropertyList list = idEx.Get();
    // The tests here ask whether a property exists, not whether it has text, so one that the id
    // file holds as empty is kept as it is.
    if (!kPropertyList_Exists(list, "Class"))
    {
        VxTest(kPropertyList_SetInt(list, "Class", DEFAULT_CLASS));
    }
    if (!kPropertyList_Exists(list, "Model"))
    {
        VxTest(kPropertyList_SetText(list, "Model", modelName.c_str()));
    }
    if (!kPropertyList_Exists(list, "ModelNumber"))
    {
        // The field itself, possibly empty: the "ZR" fallback is for display only.
        VxTest(kPropertyList_SetText(list, "ModelNumber", modelNumberString.c_str()));
    }
    if (!kPropertyList_Exists(list, "Series"))
    {
        Vx::Object<void*> text;
        VxTest(kString_Construct(text.Ref(), nullptr, kAlloc_App()));
        // A series of 3 is written as "S3".
        VxTest(kString_Setf(text.Get(), "S%u", Series()));
        VxTest(kPropertyList_SetText(list, "Series", kString_Chars(text.Get())));
    }
}

} // namespace VxStdCommon
