// libFuzzer target: any bytes as a model document, read by the accelerator's model file and by the
// base class, which must fail exactly where the accelerator's read succeeds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <Files/VxcModelFile.h>
#include <Krona/KronaModelFile.h>

#include "FilesFuzzSupport.h"

using namespace FilesFuzz;

// Reads the same document root through an accelerator object and a base object and compares the
// two statuses. After a successful accelerator read, it checks text lengths and the branding type,
// and converts each algorithm setting to a number.
static void Check(kXml xml)
{
    KronaModelFile krona = kNULL;
    VxcModelFile base = kNULL;
    Require(KronaModelFile_Construct(&krona, kNULL) == kOK && VxcModelFile_Construct(&base, kNULL) == kOK,
            "construction");
    kStatus kronaStatus = VxcModelFile_Read(krona, xml, kXml_Root(xml));
    kStatus baseStatus = VxcModelFile_Read(base, xml, kXml_Root(xml));
    // If the accelerator's read fails, the base must return that very status; any other code, kOK
    // included, aborts the run.
    Require(kronaStatus == kOK ? baseStatus == kERROR_UNIMPLEMENTED : baseStatus == kronaStatus,
            "the base class fails where the accelerator's read succeeds, and like it otherwise");
    if (kronaStatus == kOK)
    {
        Require(std::strlen(VxcModelFile_ModelDisplayName(krona)) < sizeof(kText32), "display name fits");
        Require(std::strlen(VxcModelFile_EipProductName(krona)) < sizeof(kText64), "product name fits");
        Require(std::strlen(VxcModelFile_ProfinetVendorName(krona)) < sizeof(kText64), "vendor name fits");
        VxcModelAlgorithm algorithm = VxcModelFile_Algorithm(krona);
        for (kSize i = 0; i < VxcModelAlgorithm_SettingCount(algorithm); ++i)
        {
            const kChar* name = VxcModelAlgorithm_SettingNameAt(algorithm, i);
            // 63 characters pass and 64 fail, which leaves room for the terminator in 64.
            Require(std::strlen(VxcModelAlgorithm_SettingText(algorithm, name)) < 64, "setting fits");
            // The results are dropped because the text need not be a number; the calls just run
            // both conversions on it.
            VxcModelAlgorithm_SettingInt(algorithm, name);
            VxcModelAlgorithm_SettingFloat(algorithm, name);
        }
        k32s type = (k32s)VxcModelBranding_Type(VxcModelFile_Branding(krona));
        Require(type >= 0 && type <= 2, "known branding type");
        // Any display name that a read let through must also be accepted as a new name.
        Require(KronaModelFile_SetName(krona, VxcModelFile_ModelDisplayName(krona)) == kOK, "naming");
    }
    kDestroyRef(&base);
    kDestroyRef(&krona);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzDocument(data, size, Check);
}
