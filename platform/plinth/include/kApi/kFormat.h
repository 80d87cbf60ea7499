// Plinth base runtime: printf-style expansion into storage the caller provides, shared by
// kString and the host framework's exceptions and log.
#pragma once

#include <stdarg.h>

#include <kApi/kApiDef.h>

kBEGIN_C

    // Returns storage for length characters plus the terminator, or null when there is none.
    typedef kChar* (*kFormatReserveFx)(void* receiver, kSize length);

// Expands format with args into the storage reserve gives for the expanded length (args may point
// into the caller's old text: it is read before reserve's storage is written). kERROR_PARAMETER
// for a null format or reserve, kERROR_FORMAT when the format cannot be expanded, kERROR_MEMORY
// when reserve gives no storage. args is left unused (the caller still owns and ends it).
kFx(kStatus) kFormat_Expand(const kChar* format, va_list args, kFormatReserveFx reserve, void* receiver);

kEND_C

#ifdef __cplusplus
#include <string>

    // The expansion as a std::string; empty for a null or broken format.
    inline std::string
    kFormat_ToString(const kChar* format, va_list args)
{
    std::string text;
    kFormat_Expand(
        format, args,
        [](void* receiver, kSize length) -> kChar*
        {
            std::string* target = static_cast<std::string*>(receiver);
            target->resize(length);
            return &(*target)[0];
        },
        &text);
    return text;
}
#endif
