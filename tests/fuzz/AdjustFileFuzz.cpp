// libFuzzer target: any bytes as an adjustment document; what reads must write and read back to
// the same adjustments (colour gains aside, which are never written).
#include <cstddef>
#include <cstdint>

#include <Files/VxcAdjustFile.h>

#include "FilesFuzzSupport.h"

using namespace FilesFuzz;

namespace
{

// Each document goes through two VxcAdjustFile objects: one reads the input and writes it to a
// fresh kXml, the other reads that output, and the cameras are then compared index by index.
// Optional values match when both are unset, or when both are set and equal, with two NaNs
// counting as equal; whatever value sits behind an unset flag is ignored.
bool SameOptional(const VxStdCommon::Optional64f& a, const VxStdCommon::Optional64f& b)
{
    return a.isSet == b.isSet && (!a.isSet || SameDouble(a.value, b.value));
}

} // namespace

static void Check(kXml xml)
{
    VxcAdjustFile adjust = kNULL;
    VxcAdjustFile back = kNULL;
    kXml written = kNULL;
    Require(VxcAdjustFile_Construct(&adjust, kNULL) == kOK && VxcAdjustFile_Construct(&back, kNULL) == kOK &&
                kXml_Construct(&written, kNULL) == kOK,
            "construction");
    if (VxcAdjustFile_Read(adjust, xml, kNULL) == kOK)
    {
        Require(VxcAdjustFile_Write(adjust, written, kNULL) == kOK, "what reads writes");
        Require(VxcAdjustFile_Read(back, written, kNULL) == kOK, "what is written reads");
        kSize count = VxcAdjustFile_CameraCount(adjust);
        Require(VxcAdjustFile_CameraCount(back) == count, "same camera count");
        // Valid indices end at count - 1: with two cameras index 2 must give kNULL, and with none
        // index 0 must.
        Require(VxcAdjustFile_CameraAt(adjust, count) == kNULL, "no camera beyond the count");
        for (kSize i = 0; i < count; ++i)
        {
            VxcAdjustFileCamera a = VxcAdjustFile_CameraAt(adjust, i);
            VxcAdjustFileCamera b = VxcAdjustFile_CameraAt(back, i);
            Require(a->blackLevel.isSet == b->blackLevel.isSet &&
                        (!a->blackLevel.isSet || a->blackLevel.value == b->blackLevel.value),
                    "same black level");
            Require(SameOptional(a->digitalGain, b->digitalGain) && SameOptional(a->analogGain, b->analogGain) &&
                        SameOptional(a->exposureScale, b->exposureScale),
                    "same gains and exposure");
            // Checked on the copy alone, since the first object may still hold gains it read from
            // the input.
            Require(!VxcAdjustFileCamera_HasColorGain(b), "colour gains are not written");
        }
    }
    // Reached after a refused read too, so that all three are gone before FuzzDocument compares
    // allocation counts.
    kDestroyRef(&written);
    kDestroyRef(&back);
    kDestroyRef(&adjust);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzDocument(data, size, Check);
}
