// VxStdCommon device files: a readable summary of a node's identity and model files.
#pragma once

#include <string>

#include <Base/VxStdCommonDef.h>

// Lines describing "Id.xml" and "Model.xml" of the node folder nodeDir (identity properties,
// display name, build version, branding, network identities, algorithm settings), read through
// the file classes; a file that is missing or fails to read gets a line saying so. Never throws.
VxStdCommonExport std::string VxcFilesReport_Describe(const char* nodeDir);
