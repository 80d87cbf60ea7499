// libFuzzer target: any bytes as a device settings document; what reads must write and read back
// to the same settings.
#include <cstddef>
#include <cstdint>

#include <Files/VxcDeviceSettings.h>

#include "FilesFuzzSupport.h"

using namespace FilesFuzz;

static void Check(kXml xml)
{
    VxcDeviceSettings settings;
    VxcDeviceSettings_Init(&settings);
    if (VxcDeviceSettings_Read(&settings, xml) == kOK)
    {
        kXml written = kNULL;
        Require(kXml_Construct(&written, kNULL) == kOK, "construction");
        Require(VxcDeviceSettings_Write(&settings, written) == kOK, "what reads writes");
        VxcDeviceSettings back = {0, 0.0};
        Require(VxcDeviceSettings_Read(&back, written) == kOK, "what is written reads");
        Require(back.voltage == settings.voltage && SameDouble(back.cableLength, settings.cableLength),
                "same settings");
        kDestroyRef(&written);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzDocument(data, size, Check);
}
