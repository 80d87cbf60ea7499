// VxStdCommon device files: the per-camera adjustment file ("Adjustments").
#include <Files/VxcAdjustFile.h>

#include <cstring>
#include <new>
#include <vector>

#include "VxcFilesPrivate.h"

// Holds black level, gains and exposure scale for each camera and moves them between XML and a
// list of plain records. Read checks the version, empties the list, sizes it by the children of
// the cameras element, matches elements to cameras and then fills the records. Write goes through
// the list and puts out the optional values that are set. Callers reach a record through
// VxcAdjustFile_CameraAt and work on it with the generated accessors. The file object owns the
// list, and the record handles point into it.
kType xxVxcAdjustFile_type = kNULL;
kType xxVxcAdjustFileCameraClass_type = kNULL;

VX_DEFINE_CAST(VxcAdjustFile)

namespace
{

const kChar* ROOT_NAME = "Adjustments";
const kChar* VERSION_ATTR = "version";
// Read refuses any other number but accepts a root that has no version attribute at all.
const k32u SUPPORTED_VERSION = 1;
const kChar* CAMERAS_NAME = "Cameras";
const kChar* CAMERA_NAME = "Camera";
const kChar* INDEX_ATTR = "index";

// Does no range check: the index must be below the list's count. The handle points at the item
// inside the list, so fetch it again after SetCameraCount has resized that list.
VxcAdjustFileCamera CameraRecord(VxcAdjustFileClass* obj, kSize index)
{
    return kArrayList_AtT(obj->cameras, index, VxcAdjustFileCameraClass);
}

// The four optional values are strict: a missing element marks the value as not set, but one that
// is present and cannot be read ends the whole Read with its error.
kStatus ReadCamera(kXml xml, kXmlItem element, VxcAdjustFileCamera camera)
{
    kCheck(OptionalRead32s(xml, element, "BlackLevel", &camera->blackLevel));
    kCheck(OptionalRead64f(xml, element, "DigitalGainFactor", &camera->digitalGain));
    kCheck(OptionalRead64f(xml, element, "AnalogGainFactor", &camera->analogGain));
    kCheck(OptionalRead64f(xml, element, "ExposureScale", &camera->exposureScale));

    // Colour gains are tolerant: a text that does not convert leaves the gain as it was.
    const struct
    {
        const kChar* name;
        // Points into this camera's own record, so the conversion writes straight to its field;
        // that is why the table is built anew on each call.
        k64f* gain;
    } COLOR_GAINS[] = {
        {"RedGainFactor", &camera->redGain},
        {"Green0GainFactor", &camera->green0Gain},
        {"Green1GainFactor", &camera->green1Gain},
        {"BlueGainFactor", &camera->blueGain},
    };
    for (const auto& colorGain : COLOR_GAINS)
    {
        if (kXml_ChildExists(xml, element, colorGain.name))
        {
            // Raised as soon as one gain element exists, before its text is converted. With only
            // RedGainFactor 1.5 in the file, the flag is true, redGain is 1.5 and the other three
            // keep the zero that SetCameraCount gave them.
            camera->hasColorGain = kTRUE;
            kXml_Child64f(xml, element, colorGain.name, colorGain.gain);
        }
    }
    return kOK;
}

// Picks the element of every camera: the last element whose "index" names it, else the element at
// its position. Every "index" attribute is read first, so a bad one fails before any camera is read.
kStatus AssignElements(kXml xml, kXmlItem cameras, std::vector<kXmlItem>& assigned)
{
    // The caller sizes the vector to the number of cameras and fills it with null; this function
    // never grows it.
    kSize count = assigned.size();
    kSize position = 0;
    for (kXmlItem element = kXml_FirstChild(xml, cameras); element; element = kXml_NextSibling(xml, element))
    {
        if (position < count && !assigned[position])
        {
            assigned[position] = element;
        }
        ++position;
    }
    // The second pass overrules the positions. With elements A (index 2), B (no index) and C
    // (index 0), the first pass gives A, B, C and this one turns it into C, B, A. One element may
    // serve two cameras: with A (index 1) and B (no index), both cameras read A.
    for (kXmlItem element = kXml_FirstChild(xml, cameras); element; element = kXml_NextSibling(xml, element))
    {
        if (kXml_AttrExists(xml, element, INDEX_ATTR))
        {
            k32u index = 0;
            kCheck(kXml_Attr32u(xml, element, INDEX_ATTR, &index));
            // An index beyond the cameras is ignored, not refused; the element can still serve the
            // camera at its position.
            if (index < count)
            {
                assigned[index] = element;
            }
        }
    }
    return kOK;
}

} // namespace

VX_DEFINE_FILE_CLASS(VxcAdjustFile, kObject)

kStatus xxVxcAdjustFileCameraClass_Register(kAssembly assembly, const kChar* name)
{
    // Registers the record as a plain value of fixed size, which lets the list hold the records
    // themselves. This must have run before Init asks for the type to construct its list.
    return xkAssembly_AddValue(assembly, &xxVxcAdjustFileCameraClass_type, name, kTypeOf(kValue), "kValue",
                               sizeof(VxcAdjustFileCameraClass), kTYPE_FLAGS_VALUE);
}

kStatus VxcAdjustFile_Init(VxcAdjustFile adjust, kType type, kAlloc alloc)
{
    VxcAdjustFileClass* obj = (VxcAdjustFileClass*)adjust;
    // Cleared before the first call that can fail, so a release never finds an uninitialized
    // pointer in this field.
    obj->cameras = kNULL;
    kCheck(kObject_Init(adjust, type, alloc));
    return kArrayList_Construct(&obj->cameras, kTypeOf(VxcAdjustFileCameraClass), 1, alloc);
}

kStatus VxcAdjustFile_VRelease(VxcAdjustFile adjust)
{
    VxcAdjustFileClass* obj = VX_CAST(VxcAdjustFile, adjust);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // The list goes first, because the object must not be touched once the base release has run.
    kCheck(kDestroyRef(&obj->cameras));
    return kObject_VRelease(adjust);
}

kStatus VxcAdjustFile_Read(VxcAdjustFile adjust, kXml xml, kXmlItem root)
{
    VxcAdjustFileClass* obj = VX_CAST(VxcAdjustFile, adjust);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // A null root stands for the root of the document; pass an element when the adjustments are
    // nested in a larger one.
    if (!root)
    {
        root = kXml_Root(xml);
    }
    if (kXml_AttrExists(xml, root, VERSION_ATTR))
    {
        k32u version = 0;
        kCheck(kXml_Attr32u(xml, root, VERSION_ATTR, &version));
        if (version != SUPPORTED_VERSION)
        {
            return kERROR;
        }
    }

    // Going through zero makes the next resize clear every record. Growing straight from 2 to 3
    // would clear only the third, and the first two could keep colour gains from an earlier read,
    // since ReadCamera does not reset those. A version error above returns before this point and
    // leaves the old cameras in place.
    kCheck(VxcAdjustFile_SetCameraCount(adjust, 0));
    kXmlItem cameras = kXml_Child(xml, root, CAMERAS_NAME);
    // No cameras element means no cameras; that is a success.
    if (!cameras)
    {
        return kOK;
    }
    // Every child counts as a camera, whatever its tag is called.
    kSize count = kXml_ChildCount(xml, cameras);
    kCheck(VxcAdjustFile_SetCameraCount(adjust, count));

    try
    {
        std::vector<kXmlItem> assigned(count, kNULL);
        kCheck(AssignElements(xml, cameras, assigned));
        for (kSize i = 0; i < count; ++i)
        {
            if (assigned[i])
            {
                kCheck(ReadCamera(xml, assigned[i], CameraRecord(obj, i)));
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        // The functions here report through kStatus, so a failed vector allocation is turned into
        // a status instead of leaving as an exception.
        return kERROR_MEMORY;
    }
    return kOK;
}

kStatus VxcAdjustFile_Write(VxcAdjustFile adjust, kXml xml, kXmlItem root)
{
    VxcAdjustFileClass* obj = VX_CAST(VxcAdjustFile, adjust);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // Only a root created here gets the name and the version attribute. A caller that passes its
    // own element has to label it itself.
    if (!root)
    {
        kCheck(kXml_AddItem(xml, kNULL, ROOT_NAME, &root));
        kCheck(kXml_SetAttr32u(xml, root, VERSION_ATTR, SUPPORTED_VERSION));
    }
    kXmlItem cameras = kNULL;
    kCheck(kXml_AddItem(xml, root, CAMERAS_NAME, &cameras));

    kSize count = kArrayList_Count(obj->cameras);
    for (kSize i = 0; i < count; ++i)
    {
        VxcAdjustFileCamera camera = CameraRecord(obj, i);
        kXmlItem element = kNULL;
        kCheck(kXml_AddItem(xml, cameras, CAMERA_NAME, &element));
        // The position is written as the index, so Read puts each record back in its place even if
        // the elements have been reordered.
        kCheck(kXml_SetAttrSize(xml, element, INDEX_ATTR, i));
        // A value that is not set produces no element, which Read takes as not set again.
        kCheck(OptionalWrite32s(xml, element, "BlackLevel", &camera->blackLevel));
        kCheck(OptionalWrite64f(xml, element, "DigitalGainFactor", &camera->digitalGain));
        kCheck(OptionalWrite64f(xml, element, "AnalogGainFactor", &camera->analogGain));
        kCheck(OptionalWrite64f(xml, element, "ExposureScale", &camera->exposureScale));
    }
    return kOK;
}

kStatus VxcAdjustFile_SetCameraCount(VxcAdjustFile adjust, kSize count)
{
    VxcAdjustFileClass* obj = VX_CAST(VxcAdjustFile, adjust);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    kSize oldCount = kArrayList_Count(obj->cameras);
    kCheck(kArrayList_Resize(obj->cameras, count));
    // Only records that are new get cleared. From 2 to 4 this touches items 2 and 3 and keeps 0
    // and 1; when shrinking, the loop does not run.
    for (kSize i = oldCount; i < count; ++i)
    {
        // All zero is the empty record: no optional value is set and there is no colour gain.
        memset(CameraRecord(obj, i), 0, sizeof(VxcAdjustFileCameraClass));
    }
    return kOK;
}

kSize VxcAdjustFile_CameraCount(VxcAdjustFile adjust)
{
    VxcAdjustFileClass* obj = VX_CAST(VxcAdjustFile, adjust);
    return obj ? kArrayList_Count(obj->cameras) : 0;
}

// An index out of range gives null, which the accessors below accept, so a getter can be called on
// the result without a check.
VxcAdjustFileCamera VxcAdjustFile_CameraAt(VxcAdjustFile adjust, kSize index)
{
    VxcAdjustFileClass* obj = VX_CAST(VxcAdjustFile, adjust);
    if (!obj || index >= kArrayList_Count(obj->cameras))
    {
        return kNULL;
    }
    return CameraRecord(obj, index);
}

// Camera accessors: a null camera reads as all zero and refuses to be set.
#define VX_CAMERA_OPTIONAL(NAME, FIELD, TYPE)                                           \
    kBool VxcAdjustFileCamera_Has##NAME(VxcAdjustFileCamera camera)                     \
    {                                                                                   \
        return camera ? camera->FIELD.isSet : kFALSE;                                   \
    }                                                                                   \
    TYPE VxcAdjustFileCamera_##NAME(VxcAdjustFileCamera camera)                         \
    {                                                                                   \
        return camera ? camera->FIELD.value : 0;                                        \
    }                                                                                   \
    kStatus VxcAdjustFileCamera_Set##NAME(VxcAdjustFileCamera camera, TYPE value)       \
    {                                                                                   \
        if (!camera)                                                                    \
        {                                                                               \
            return kERROR_PARAMETER;                                                    \
        }                                                                               \
        camera->FIELD.value = value;                                                    \
        camera->FIELD.isSet = kTRUE;                                                    \
        return kOK;                                                                     \
    }

// These gains have no flag of their own, so a gain that reads 0 may be a stored zero or one that
// was never given.
#define VX_CAMERA_COLOR_GAIN(NAME, FIELD)                                               \
    k64f VxcAdjustFileCamera_##NAME(VxcAdjustFileCamera camera)                         \
    {                                                                                   \
        return camera ? camera->FIELD : 0;                                              \
    }                                                                                   \
    kStatus VxcAdjustFileCamera_Set##NAME(VxcAdjustFileCamera camera, k64f gain)        \
    {                                                                                   \
        if (!camera)                                                                    \
        {                                                                               \
            return kERROR_PARAMETER;                                                    \
        }                                                                               \
        camera->FIELD = gain;                                                           \
        return kOK;                                                                     \
    }

// Each line generates whole functions that a text search will not find. This one yields
// VxcAdjustFileCamera_HasBlackLevel, VxcAdjustFileCamera_BlackLevel and
// VxcAdjustFileCamera_SetBlackLevel. Ask the Has function first, because the getter does not look
// at the flag.
VX_CAMERA_OPTIONAL(BlackLevel, blackLevel, k32s)
VX_CAMERA_OPTIONAL(DigitalGain, digitalGain, k64f)
VX_CAMERA_OPTIONAL(AnalogGain, analogGain, k64f)
VX_CAMERA_OPTIONAL(ExposureScale, exposureScale, k64f)
VX_CAMERA_COLOR_GAIN(RedGain, redGain)
VX_CAMERA_COLOR_GAIN(Green0Gain, green0Gain)
VX_CAMERA_COLOR_GAIN(Green1Gain, green1Gain)
VX_CAMERA_COLOR_GAIN(BlueGain, blueGain)

kBool VxcAdjustFileCamera_HasColorGain(VxcAdjustFileCamera camera)
{
    return camera ? camera->hasColorGain : kFALSE;
}
