// Device-file fuzz targets: the library's assembly for the whole run, a quiet log and a leak check.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <kApi/kApi.h>
#include <Plugin/VxStdCommon.h>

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

inline void Require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline bool SameDouble(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Fails the run when one input leaves runtime allocations behind.
class LeakCheck
{
public:
    LeakCheck() : blocks_(kAlloc_Outstanding(kAlloc_App())) {}
    ~LeakCheck() { Require(kAlloc_Outstanding(kAlloc_App()) == blocks_, "runtime allocations leaked"); }

private:
    kSize blocks_;
};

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
