// Host framework: plain helpers of the host common library.
#pragma once

#include <kApi/kApi.h>

#include <Vx/VxHostDef.h>

kBEGIN_C

// Copies the text content of item into text (capacity bytes, terminator included). When the text
// does not fit it is cut at a character boundary (never inside a UTF-8 sequence), stays
// terminated, and kERROR_INCOMPLETE is returned; other failures are the runtime's.
VxHostExport kStatus VcUtils_XmlItemTextN(kXml xml, kXmlItem item, kChar* text, kSize capacity);

kEND_C
