// Host framework: the router's reading of a POST request's arguments, apart from the server so
// that the fuzz target can feed it requests without a socket. Not for plug-ins.
#pragma once

#include <cstddef>

#include <httplib.h>

#include <VxHost/Properties/ByteVector.h>
#include <Vx/VxHostDef.h>
#include <VxHost/VxDataTree.h>

namespace VxApi
{

// The arguments of a command request: a multipart form (text fields, "true"/"false" as Booleans,
// file parts as binary; with fileAsBinary the first file part goes to file instead) or a JSON
// object ({"$binary": "<base64>"} members decoded), an empty body giving no arguments. A body
// over maxBodyBytes sets tooLarge and gives what was read so far. Anything else throws
// Vx::Exception kERROR_PARAMETER with a message for the client.
VxHostExport VxDataTree ReadRequestArguments(const httplib::Request& req, const httplib::ContentReader& reader,
                                             size_t maxBodyBytes, bool fileAsBinary, Vx::Properties::ByteVector& file,
                                             bool& tooLarge);

} // namespace VxApi
