// Plinth base runtime: printf-style expansion in two passes (measure, then write).
#include <kApi/kFormat.h>

#include <cstdio>

// Expands a format in two passes: the first vsnprintf counts the characters, reserve supplies
// storage for that count, and the second writes. The count excludes the terminator, so storage
// must hold one more: "%d" with 42 reserves 2 and writes 3 bytes.
kFx(kStatus) kFormat_Expand(const kChar* format, va_list args, kFormatReserveFx reserve, void* receiver)
{
    if (format == nullptr || reserve == nullptr)
    {
        return kERROR_PARAMETER;
    }
    va_list measure;
    // vsnprintf uses up the list it is given, so each pass works on its own copy.
    va_copy(measure, args);
    int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed < 0)
    {
        return kERROR_FORMAT;
    }
    kChar* storage = reserve(receiver, static_cast<kSize>(needed));
    if (storage == nullptr)
    {
        return kERROR_MEMORY;
    }
    va_list write;
    va_copy(write, args);
    std::vsnprintf(storage, static_cast<kSize>(needed) + 1, format, write);
    va_end(write);
    return kOK;
}
