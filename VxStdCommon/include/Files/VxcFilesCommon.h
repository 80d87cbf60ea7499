// VxStdCommon device files: optional-value records and the XML field helpers shared by the files.
#pragma once

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

// An optional field: value carries meaning only while isSet is true.
struct Optional32s
{
    kBool isSet;
    k32s value;
};

struct Optional32u
{
    kBool isSet;
    k32u value;
};

struct Optional64f
{
    kBool isSet;
    k64f value;
};

struct OptionalBool
{
    kBool isSet;
    kBool value;
};

} // namespace VxStdCommon

// Null value of an unsigned 32-bit field.
#define VX_NULL_32U ((k32u)0xFFFFFFFFu)

extern "C" {

// Optional readers: an absent child clears isSet and leaves value alone; a child whose text does
// not convert fails with the runtime's status and leaves the record unchanged.
VxStdCommonExport kStatus OptionalRead32s(kXml xml, kXmlItem parent, const kChar* name, VxStdCommon::Optional32s* value);
VxStdCommonExport kStatus OptionalRead32u(kXml xml, kXmlItem parent, const kChar* name, VxStdCommon::Optional32u* value);
VxStdCommonExport kStatus OptionalRead64f(kXml xml, kXmlItem parent, const kChar* name, VxStdCommon::Optional64f* value);
VxStdCommonExport kStatus OptionalReadBool(kXml xml, kXmlItem parent, const kChar* name, VxStdCommon::OptionalBool* value);

// Optional writers: write the child only while isSet is true; a writer failure is returned.
VxStdCommonExport kStatus OptionalWrite32s(kXml xml, kXmlItem parent, const kChar* name, const VxStdCommon::Optional32s* value);
VxStdCommonExport kStatus OptionalWrite32u(kXml xml, kXmlItem parent, const kChar* name, const VxStdCommon::Optional32u* value);
VxStdCommonExport kStatus OptionalWrite64f(kXml xml, kXmlItem parent, const kChar* name, const VxStdCommon::Optional64f* value);
VxStdCommonExport kStatus OptionalWriteBool(kXml xml, kXmlItem parent, const kChar* name, const VxStdCommon::OptionalBool* value);

// Reads an unsigned child; VX_NULL_32U when absent; an unconvertible text fails.
VxStdCommonExport kStatus ReadNullable32u(kXml xml, kXmlItem parent, const kChar* name, k32u* value);

// Empties list, then fills it from the comma-separated text of element; the first failing step's
// status is returned (the list may then hold the items converted so far).
VxStdCommonExport kStatus ReadCsvList(kXml xml, kXmlItem element, kArrayList list);

} // extern "C"
