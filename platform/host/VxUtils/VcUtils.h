// Host framework: plain helpers of the host common library.
#pragma once

#include <kApi/kApi.h>
#include <kApi/kNode.h>

#include <Vx/VxHostDef.h>

kBEGIN_C

// Copies the text content of item into text (capacity bytes, terminator included). When the text
// does not fit it is cut at a character boundary (never inside a UTF-8 sequence), stays
// terminated, and kERROR_INCOMPLETE is returned; other failures are the runtime's.
VxHostExport kStatus VcUtils_XmlItemTextN(kXml xml, kXmlItem item, kChar* text, kSize capacity);

// First address of the node's network: of the interface the net names, or else of the first
// interface that is up and not loopback; a loopback address only when no other address exists.
// IPv4 addresses before IPv6 ones. kFALSE (address untouched) when there is none.
VxHostExport kBool VcUtils_GetFirstNetInterfaceAddress(kNet net, kIpAddress* address);

kEND_C
