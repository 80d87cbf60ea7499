// Plinth base runtime: conversion of texts to numbers (the public face of the converters the
// XML and property-list readers use).
#include <kApi/kParse.h>

#include <cstring>
#include <limits>

#include "kPlinthInternal.h"

// Turns zero-terminated texts into numbers and Booleans by measuring the text and handing it to
// the runtime's strict converters. The 64-bit integer forms pass the full range of their type as
// limits, so only a value outside the type itself is out of range. A null text or null target
// gives kERROR_FORMAT, the same status as unreadable text.
kFx(kStatus) k64s_Parse(k64s* value, const kChar* text)
{
    if (value == nullptr || text == nullptr)
    {
        return kERROR_FORMAT;
    }
    return xkText_To64s(text, std::strlen(text), std::numeric_limits<k64s>::min(), std::numeric_limits<k64s>::max(),
                        value);
}

kFx(kStatus) k64u_Parse(k64u* value, const kChar* text)
{
    if (value == nullptr || text == nullptr)
    {
        return kERROR_FORMAT;
    }
    return xkText_To64u(text, std::strlen(text), std::numeric_limits<k64u>::max(), value);
}

kFx(kStatus) k64f_Parse(k64f* value, const kChar* text)
{
    if (value == nullptr || text == nullptr)
    {
        return kERROR_FORMAT;
    }
    return xkText_To64f(text, std::strlen(text), value);
}

kFx(kStatus) kBool_Parse(kBool* value, const kChar* text)
{
    if (value == nullptr || text == nullptr)
    {
        return kERROR_FORMAT;
    }
    return xkText_ToBool(text, std::strlen(text), value);
}
