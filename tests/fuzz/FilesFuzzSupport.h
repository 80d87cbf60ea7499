// Device-file fuzz targets: the library's assembly for the whole run, a quiet log and a leak check.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <kApi/kApi.h>
#include <Plugin/VxStdCommon.h>

#include "FuzzSupport.h"

namespace FilesFuzz
{

inline void Quiet(void*, const kChar*) {}

// Registers the file classes once; the run keeps the assembly.
inline void Prepare()
{
    static kAssembly assembly = [] {
        kAssembly created = kNULL;
        if (VxStdCommonLib_Construct(&created) != kOK)
        {
            std::abort();
        }
        kLog_SetHandler(&Quiet, nullptr);
        return created;
    }();
    (void)assembly;
}

using Fuzz::Require;

inline bool SameDouble(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

using Fuzz::LeakCheck;

// Runs body on the document the bytes parse to (bytes that do not parse are skipped) and fails
// the run when the input leaves runtime allocations behind.
template <typename Body>
int FuzzDocument(const uint8_t* data, size_t size, Body body)
{
    Prepare();
    LeakCheck leakCheck;
    kXml xml = kNULL;
    if (kXml_LoadBytes(&xml, data, size, kNULL) == kOK)
    {
        body(xml);
        kDestroyRef(&xml);
    }
    return 0;
}

} // namespace FilesFuzz
