// Tests of the upgrader on a node: the example node's extended identity and a record's element.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

#include <Vx/Object.h>

// The extended identity of the example node ("ZR-4000", "Krona Vuzi", firmware tag "1"), with
// another model when one is given.
inline Vx::Object<void*> ExampleIdentity(const char* model = "ZR-4000")
{
    Vx::Object<void*> list;
    EXPECT_EQ(kOK, kPropertyList_Construct(list.Ref(), kNULL));
    kPropertyList_SetText(list.Get(), "Controller", "Krona Vuzi");
    kPropertyList_SetText(list.Get(), "Model", model);
    kPropertyList_SetText(list.Get(), "ModelNumber", "VuziPlus");
    kPropertyList_SetText(list.Get(), "CompatibleFirmwareTag", "1");
    return list;
}

// The text of the first element name in an XML record ("" when it has none).
inline std::string Element(const std::string& text, const std::string& name)
{
    auto start = text.find("<" + name + ">");
    auto end = text.find("</" + name + ">");
    return start == std::string::npos || end == std::string::npos
               ? ""
               : text.substr(start + name.size() + 2, end - start - name.size() - 2);
}
