// Host framework: plain helpers of the vision support library.
#pragma once

#include <kApi/kApi.h>

#include <Vx/VxHostDef.h>

kBEGIN_C

// Appends one item to list per kString in tokens, converted to the list's item type: kString
// (a new string with the token's text, list's allocator), kBool ("true"/"false"/"1"/"0"),
// k8u, k16u, k32s, k32u, k64s, k64u, kSize, k64f (decimal numbers; surrounding white space is
// ignored), kText64 and kText256 (the text, kERROR_INCOMPLETE when it does not fit).
// Blank tokens are skipped for every item type but kString, which keeps them unless the blank
// token is the only one, so that an empty text gives an empty list. kERROR_FORMAT for a token that does not convert, kERROR_UNIMPLEMENTED for an item
// type not listed; the items converted before a failure stay in the list.
VxHostExport kStatus VvUtils_TokensToList(kArrayList tokens, kArrayList list);

kEND_C
