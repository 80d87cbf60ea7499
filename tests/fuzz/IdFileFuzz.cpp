// libFuzzer target: any bytes as an identity document; a document that reads must store and read
// back to the same properties.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <Files/VxcIdFile.h>

#include "FilesFuzzSupport.h"

using namespace FilesFuzz;

// Loads an identity, checks that each listed name can be looked up, then stores it and loads the
// result into a second identity. Names and values are compared position by position, so a changed
// order fails as well. The comparison runs only when the store succeeds.
static void Check(kXml xml)
{
    VxcIdFile identity = kNULL;
    if (VxcIdFile_Load(&identity, xml, kNULL) == kOK)
    {
        for (kSize i = 0; i < VxcIdFile_PropertyCount(identity); ++i)
        {
            const kChar* name = VxcIdFile_PropertyNameAt(identity, i);
            Require(VxcIdFile_PropertyExists(identity, name), "a listed name exists");
        }
        kXml stored = kNULL;
        if (VxcIdFile_Store(identity, &stored) == kOK)
        {
            VxcIdFile back = kNULL;
            Require(VxcIdFile_Load(&back, stored, kNULL) == kOK, "a stored identity reads");
            // Comes before the loop, which uses one index on both identities.
            Require(VxcIdFile_PropertyCount(back) == VxcIdFile_PropertyCount(identity), "same count");
            for (kSize i = 0; i < VxcIdFile_PropertyCount(back); ++i)
            {
                Require(std::strcmp(VxcIdFile_PropertyNameAt(back, i), VxcIdFile_PropertyNameAt(identity, i)) == 0,
                        "same names");
                Require(std::strcmp(VxcIdFile_PropertyValueAt(back, i), VxcIdFile_PropertyValueAt(identity, i)) == 0,
                        "same values");
            }
            kDestroyRef(&back);
            kDestroyRef(&stored);
        }
        // Released only after a successful load; an object left allocated by a failed one would
        // trip FuzzDocument's leak check.
        kDestroyRef(&identity);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzDocument(data, size, Check);
}
