// VxStdCommon accelerator: the accelerator's model file, a model file whose own read step succeeds.
#pragma once

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>

#include <Files/VxcModelFile.h>

typedef VxcModelFile KronaModelFile;

// Accelerator properties of the model; none so far.
typedef struct KronaModelFileProperties
{
} KronaModelFileProperties;

typedef struct KronaModelFileClass
{
    VxcModelFileClass base;
    kText256 name;
    KronaModelFileProperties properties;
} KronaModelFileClass;

extern "C" {

VxStdCommonExport extern kType xxKronaModelFile_type;

VxStdCommonExport kStatus xxKronaModelFile_Register(kAssembly assembly, const kChar* name);

VxStdCommonExport kStatus KronaModelFile_Construct(KronaModelFile* model, kAlloc alloc);
VxStdCommonExport kStatus KronaModelFile_Init(KronaModelFile model, kType type, kAlloc alloc);
VxStdCommonExport kStatus KronaModelFile_VRelease(KronaModelFile model);
// The accelerator reads nothing beyond the base part: success.
VxStdCommonExport kStatus KronaModelFile_VRead(KronaModelFile model, kXml xml, kXmlItem rootItem);
// Keeps the name, cut to 255 bytes at a character boundary when longer (null: empty); success.
VxStdCommonExport kStatus KronaModelFile_SetName(KronaModelFile model, const kChar* name);
// The name given with SetName; empty before.
VxStdCommonExport const kChar* KronaModelFile_Name(KronaModelFile model);
VxStdCommonExport const KronaModelFileProperties* KronaModelFile_Properties(KronaModelFile model);

} // extern "C"
