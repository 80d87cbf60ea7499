// Host framework: plain helpers of the host common library.
#include <VxUtils/VcUtils.h>

kStatus VcUtils_XmlItemTextN(kXml xml, kXmlItem item, kChar* text, kSize capacity)
{
    if (!text || capacity == 0)
    {
        return kERROR_PARAMETER;
    }
    // The runtime cuts a text that does not fit before a whole UTF-8 character and terminates it.
    return kXml_ItemText(xml, item, text, capacity);
}
