// Host framework: text forms of runtime containers as XML.
#pragma once

#include <string>

#include <kApi/kApi.h>

#include <Vx/VxHostDef.h>

namespace VxCommon
{

class VxHostExport XmlReader
{
public:
    // The list as an XML document, in list order:
    //   <PropertyList><Property name="SerialNumber">123</Property>...</PropertyList>
    // Throws Vx::Exception with the runtime's status.
    static std::string PropertyListToString(kPropertyList list);
};

} // namespace VxCommon
