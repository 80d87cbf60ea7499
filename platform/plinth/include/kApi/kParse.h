// Plinth base runtime: conversion of texts to numbers.
#pragma once

#include <kApi/kApiDef.h>

kBEGIN_C

// Each parser accepts the whole text, with optional white space around the number, and nothing
// else; kERROR_FORMAT (value untouched) for any other text, a null text or a value out of range.
// Integers are decimal with an optional sign; doubles in the C locale's form, whatever the
// process locale.
kFx(kStatus) k64s_Parse(k64s* value, const kChar* text);
kFx(kStatus) k64u_Parse(k64u* value, const kChar* text);
kFx(kStatus) k64f_Parse(k64f* value, const kChar* text);
// "true"/"false"/"1"/"0", any letter case.
kFx(kStatus) kBool_Parse(kBool* value, const kChar* text);

kEND_C
