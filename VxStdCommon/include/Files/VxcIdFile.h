// VxStdCommon device files: the identity file, a flat list of named text properties.
#pragma once

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>

typedef kObject VxcIdFile;

// One property: both strings are owned by the identity file.
typedef struct VxcIdFileProperty
{
    kString name;
    kString value;
} VxcIdFileProperty;

typedef struct VxcIdFileClass
{
    kObjectClass base;
    kArrayList properties;  // of VxcIdFileProperty, in document or insertion order
} VxcIdFileClass;

extern "C" {

VxStdCommonExport extern kType xxVxcIdFile_type;
VxStdCommonExport extern kType xxVxcIdFileProperty_type;

VxStdCommonExport kStatus xxVxcIdFile_Register(kAssembly assembly, const kChar* name);
VxStdCommonExport kStatus xxVxcIdFileProperty_Register(kAssembly assembly, const kChar* name);

// Empty identity; on failure *identity stays null.
VxStdCommonExport kStatus VxcIdFile_Construct(VxcIdFile* identity, kAlloc alloc);
VxStdCommonExport kStatus VxcIdFile_Init(VxcIdFile identity, kType type, kAlloc alloc);
VxStdCommonExport kStatus VxcIdFile_VRelease(VxcIdFile identity);

// New identity read from the document's root; on failure nothing is handed out.
VxStdCommonExport kStatus VxcIdFile_Load(VxcIdFile* identity, kXml xml, kAlloc alloc);
// New document with the root "Identity"; on failure *xml is not written.
VxStdCommonExport kStatus VxcIdFile_Store(VxcIdFile identity, kXml* xml);
// Appends every child element of the document root (item is not used); stops at the first failure.
VxStdCommonExport kStatus VxcIdFile_Read(VxcIdFile identity, kXml xml, kXmlItem item);
// Writes schemaVersion and one child per property under item; may leave it partly written.
VxStdCommonExport kStatus VxcIdFile_Write(VxcIdFile identity, kXml xml, kXmlItem item);

VxStdCommonExport kSize VxcIdFile_PropertyCount(VxcIdFile identity);
// Index below the count; texts valid until the property changes or the identity is released.
VxStdCommonExport const kChar* VxcIdFile_PropertyNameAt(VxcIdFile identity, kSize index);
VxStdCommonExport const kChar* VxcIdFile_PropertyValueAt(VxcIdFile identity, kSize index);
// Exact, case-sensitive lookups; the first property of a repeated name decides.
VxStdCommonExport kBool VxcIdFile_PropertyExists(VxcIdFile identity, const kChar* name);
// Null when absent.
VxStdCommonExport const kChar* VxcIdFile_PropertyValue(VxcIdFile identity, const kChar* name);
// Replaces the value of the first property of that name in place, or appends a new property.
VxStdCommonExport kStatus VxcIdFile_SetProperty(VxcIdFile identity, const kChar* name, const kChar* value);
VxStdCommonExport kStatus VxcIdFile_ClearProperties(VxcIdFile identity);

} // extern "C"
