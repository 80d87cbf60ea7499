// Host framework: text forms of runtime containers as XML.
#include <VxCommon/XmlReader.h>

#include <Vx/Exception.h>
#include <Vx/Object.h>

namespace VxCommon
{

std::string XmlReader::PropertyListToString(kPropertyList list)
{
    Vx::Object<void*> xml;
    VxTest(kXml_Construct(xml.Ref(), kAlloc_App()));
    kXmlItem root = kNULL;
    VxTest(kXml_AddItem(xml.Get(), kNULL, "PropertyList", &root));
    kSize count = kPropertyList_Count(list);
    for (kSize i = 0; i < count; ++i)
    {
        // Names need not be XML names, so they travel in an attribute.
        kXmlItem item = kNULL;
        VxTest(kXml_AddItem(xml.Get(), root, "Property", &item));
        VxTest(kXml_SetAttrText(xml.Get(), item, "name", kPropertyList_NameAt(list, i)));
        VxTest(kXml_SetItemText(xml.Get(), item, kPropertyList_TextAt(list, i)));
    }
    void* data = nullptr;
    kSize size = 0;
    VxTest(kXml_SaveBytes(xml.Get(), &data, &size, kAlloc_App()));
    std::string text(static_cast<const char*>(data), size);
    kAlloc_Free(kAlloc_App(), data);
    return text;
}

} // namespace VxCommon
