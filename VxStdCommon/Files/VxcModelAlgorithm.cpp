// VxStdCommon device files: named algorithm settings of a model ("Algorithms" in the model document).
#include <Files/VxcModelAlgorithm.h>

#include <charconv>
#include <iterator>
#include <map>
#include <new>
#include <string>

#include <kApi/kParse.h>

#include "VxcFilesPrivate.h"

// Stores a model's algorithm settings as a sorted map from name to text and converts to numbers at
// the edges. ReadAlgorithms fills the map from the XML children, and the setters format their
// value as text, both ending in Store. The getters go through Find and parse the text on each
// call. The map is a C++ object behind an untyped pointer in the record, created in Init and
// deleted in VRelease, so code that uses it checks the pointer first.
kType xxVxcModelAlgorithm_type = kNULL;

VX_DEFINE_CAST(VxcModelAlgorithm)

namespace
{

using SettingMap = std::map<std::string, std::string>;

// Size of the read buffer in characters, terminator included, which leaves 63 for the text of a
// setting read from XML. Store itself has no such limit.
const kSize SETTING_CAPACITY = 64;

SettingMap* Settings(VxcModelAlgorithmClass* obj)
{
    return static_cast<SettingMap*>(obj->algorithmSettings);
}

// The file and line are those of the public method, so that a failed cast is reported there and
// not in this helper. The result points into the map and holds until that setting is overwritten
// or the object is released; adding other settings does not move it.
const std::string* Find(VxcModelAlgorithm algorithm, const kChar* setting, const kChar* file, k32s line)
{
    VxcModelAlgorithmClass* obj = xxVxcModelAlgorithm_Cast(algorithm, file, line);
    if (!obj || !setting || !obj->algorithmSettings)
    {
        return nullptr;
    }
    auto it = Settings(obj)->find(setting);
    return it == Settings(obj)->end() ? nullptr : &it->second;
}

kStatus Store(VxcModelAlgorithm algorithm, const kChar* setting, const kChar* value, const kChar* file, k32s line)
{
    VxcModelAlgorithmClass* obj = xxVxcModelAlgorithm_Cast(algorithm, file, line);
    // A null value has to be stopped here, because assigning a null pointer to a std::string is
    // undefined.
    if (!obj || !setting || !value || !obj->algorithmSettings)
    {
        return kERROR_PARAMETER;
    }
    // Callers expect a kStatus, so running out of memory is turned into one instead of leaving as
    // an exception.
    try
    {
        (*Settings(obj))[setting] = value;
    }
    catch (const std::bad_alloc&)
    {
        return kERROR_MEMORY;
    }
    return kOK;
}

} // namespace

VX_DEFINE_FILE_CLASS(VxcModelAlgorithm, kObject)

kStatus VxcModelAlgorithm_Init(VxcModelAlgorithm algorithm, kType type, kAlloc alloc)
{
    VxcModelAlgorithmClass* obj = (VxcModelAlgorithmClass*)algorithm;
    obj->algorithmSettings = nullptr;
    kCheck(kObject_Init(algorithm, type, alloc));
    // The nothrow form gives null when memory is short, which becomes a status. VRelease copes
    // with that null, since deleting a null pointer does nothing.
    obj->algorithmSettings = new (std::nothrow) SettingMap();
    return obj->algorithmSettings ? kOK : kERROR_MEMORY;
}

kStatus VxcModelAlgorithm_VRelease(VxcModelAlgorithm algorithm)
{
    VxcModelAlgorithmClass* obj = VX_CAST(VxcModelAlgorithm, algorithm);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    delete Settings(obj);
    obj->algorithmSettings = nullptr;
    return kObject_VRelease(algorithm);
}

kStatus VxcModelAlgorithm_Read(VxcModelAlgorithm algorithm, kXml xml, kXmlItem parent)
{
    if (!VX_CAST(VxcModelAlgorithm, algorithm))
    {
        return kERROR_PARAMETER;
    }
    return VxcModelAlgorithm_ReadAlgorithms(algorithm, xml, parent);
}

kStatus VxcModelAlgorithm_ReadAlgorithms(VxcModelAlgorithm algorithm, kXml xml, kXmlItem parent)
{
    VxcModelAlgorithmClass* obj = VX_CAST(VxcModelAlgorithm, algorithm);
    if (!obj || !obj->algorithmSettings)
    {
        return kERROR_PARAMETER;
    }
    kXmlItem algorithms = kXml_Child(xml, parent, "Algorithms");
    if (!algorithms)
    {
        return kOK;
    }

    kStatus status = kOK;
    // Each child's element name is the setting and its text the value. A name that occurs twice
    // keeps the later text, because Store overwrites.
    for (kXmlItem item = kXml_FirstChild(xml, algorithms); item; item = kXml_NextSibling(xml, item))
    {
        kChar value[SETTING_CAPACITY];
        status = kXml_ItemText(xml, item, value, sizeof(value));
        if (kSuccess(status))
        {
            status = Store(algorithm, kXml_ItemName(xml, item), value, __FILE__, __LINE__);
        }
        // The first failure stops the reading, is logged and returned. Settings stored before it
        // remain in the map.
        if (!kSuccess(status))
        {
            break;
        }
    }
    if (!kSuccess(status))
    {
        kLogf("%s: error %d reading Algorithms", "VxcModelAlgorithm_ReadAlgorithms", status);
        return status;
    }
    return kOK;
}

kBool VxcModelAlgorithm_SettingExists(VxcModelAlgorithm algorithm, const kChar* setting)
{
    return Find(algorithm, setting, __FILE__, __LINE__) ? kTRUE : kFALSE;
}

const kChar* VxcModelAlgorithm_SettingText(VxcModelAlgorithm algorithm, const kChar* setting)
{
    const std::string* value = Find(algorithm, setting, __FILE__, __LINE__);
    return value ? value->c_str() : kNULL;
}

// Gives 0 for an absent setting as well as for text that does not convert; SettingExists tells the
// absent case apart.
k64s VxcModelAlgorithm_SettingInt(VxcModelAlgorithm algorithm, const kChar* setting)
{
    k64s result = 0;
    const std::string* value = Find(algorithm, setting, __FILE__, __LINE__);
    if (value)
    {
        // An unconvertible text leaves the 0.
        k64s_Parse(&result, value->c_str());
    }
    return result;
}

k64f VxcModelAlgorithm_SettingFloat(VxcModelAlgorithm algorithm, const kChar* setting)
{
    k64f result = 0;
    const std::string* value = Find(algorithm, setting, __FILE__, __LINE__);
    if (value)
    {
        k64f_Parse(&result, value->c_str());
    }
    return result;
}

kStatus VxcModelAlgorithm_SetSettingText(VxcModelAlgorithm algorithm, const kChar* setting, const kChar* value)
{
    return Store(algorithm, setting, value, __FILE__, __LINE__);
}

kStatus VxcModelAlgorithm_SetSettingInt(VxcModelAlgorithm algorithm, const kChar* setting, k64s value)
{
    kChar text[32];
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the 31 offered here
    // suffice and the result needs no error check. One place is kept back because to_chars writes
    // no terminator.
    auto result = std::to_chars(text, text + sizeof(text) - 1, value);
    *result.ptr = '\0';
    return Store(algorithm, setting, text, __FILE__, __LINE__);
}

kStatus VxcModelAlgorithm_SetSettingFloat(VxcModelAlgorithm algorithm, const kChar* setting, k64f value)
{
    // "%f" in the C locale whatever the process locale, so that SettingFloat reads it back.
    kChar text[512];
    // Six decimals are kept: 1.5 is stored as 1.500000 and 0.1234567 as 0.123457. The largest
    // finite double needs 309 digits before the point, so 511 places hold it with sign, point and
    // decimals.
    auto result = std::to_chars(text, text + sizeof(text) - 1, value, std::chars_format::fixed, 6);
    if (result.ec != std::errc())
    {
        return kERROR_PARAMETER;
    }
    *result.ptr = '\0';
    return Store(algorithm, setting, text, __FILE__, __LINE__);
}

kSize VxcModelAlgorithm_SettingCount(VxcModelAlgorithm algorithm)
{
    VxcModelAlgorithmClass* obj = VX_CAST(VxcModelAlgorithm, algorithm);
    return (obj && obj->algorithmSettings) ? Settings(obj)->size() : 0;
}

// The index follows the map's order by name, not the order of insertion. With settings b and c,
// index 0 is b; after a is added, index 0 is a, so indexes must not be kept across a change.
const kChar* VxcModelAlgorithm_SettingNameAt(VxcModelAlgorithm algorithm, kSize index)
{
    VxcModelAlgorithmClass* obj = VX_CAST(VxcModelAlgorithm, algorithm);
    if (!obj || !obj->algorithmSettings || index >= Settings(obj)->size())
    {
        return kNULL;
    }
    // Map iterators step one at a time, so each call walks from the start to the index.
    return std::next(Settings(obj)->begin(), (std::ptrdiff_t)index)->first.c_str();
}
