// Identity file: reading, lookups, setting, storing.
#include <Files/VxcIdFile.h>

#include "FilesTestSupport.h"

namespace
{

using Properties = std::vector<std::pair<std::string, std::string>>;

// Takes identity objects through load, lookup, change and store, and compares their content as an
// ordered list of name and value pairs, because order and repeated names both matter. The list is
// collected by index, which shows repeated names that a lookup by name would hide. For the store
// test the document goes through text and a second load before it is compared. Owned handles
// release the objects before the fixture drops the assembly.
Properties PropertiesOf(VxcIdFile identity)
{
    Properties properties;
    for (kSize i = 0; i < VxcIdFile_PropertyCount(identity); ++i)
    {
        properties.emplace_back(VxcIdFile_PropertyNameAt(identity, i), VxcIdFile_PropertyValueAt(identity, i));
    }
    return properties;
}

// Holds Model twice and one element without text, the cases that the read and replace tests build
// on.
const char* FACTORY_ID = "<Identity schemaVersion=\"1\"><Model>ZR-4000</Model><ModelNumber>Vuzi</ModelNumber>"
                         "<Model>Other</Model><HardwareRevision/></Identity>";

} // namespace

class IdFile : public FilesTest
{
};

TEST_F(IdFile, ReadKeepsDocumentOrderAndFirstOfRepeatedNameWins)
{
    Owned xml = Xml(FACTORY_ID);
    VxcIdFile raw = kNULL;
    ASSERT_EQ(kOK, VxcIdFile_Load(&raw, xml.get(), kNULL));
    Owned identity(raw);

    EXPECT_EQ((Properties{{"Model", "ZR-4000"}, {"ModelNumber", "Vuzi"}, {"Model", "Other"}, {"HardwareRevision", ""}}),
              PropertiesOf(raw));
    EXPECT_STREQ("ZR-4000", VxcIdFile_PropertyValue(raw, "Model"));
    EXPECT_STREQ("", VxcIdFile_PropertyValue(raw, "HardwareRevision")) << "an element without text is an empty value";
    EXPECT_EQ(nullptr, VxcIdFile_PropertyValue(raw, "SerialNumber")) << "absent is null, not empty";
    EXPECT_EQ(nullptr, VxcIdFile_PropertyValue(raw, "model")) << "names are case-sensitive";
    EXPECT_TRUE(VxcIdFile_PropertyExists(raw, "ModelNumber"));
    EXPECT_FALSE(VxcIdFile_PropertyExists(raw, "Model "));
}

// Read does not clear the object first. To reuse one object for another document, call
// VxcIdFile_ClearProperties before reading, or the old properties stay in front of the new ones.
TEST_F(IdFile, ReadAppendsToWhatTheObjectHolds)
{
    VxcIdFile raw = kNULL;
    ASSERT_EQ(kOK, VxcIdFile_Construct(&raw, kNULL));
    Owned identity(raw);
    ASSERT_EQ(kOK, VxcIdFile_SetProperty(raw, "Series", "S0"));

    // The item argument is not used: reading starts at the document root.
    Owned xml = Xml("<Identity><Model>A</Model><Other>B</Other></Identity>");
    kXmlItem other = kXml_Child(xml.get(), kXml_Root(xml.get()), "Other");
    ASSERT_EQ(kOK, VxcIdFile_Read(raw, xml.get(), other));
    EXPECT_EQ((Properties{{"Series", "S0"}, {"Model", "A"}, {"Other", "B"}}), PropertiesOf(raw));
}

TEST_F(IdFile, SetPropertyReplacesInPlaceOrAppendsLast)
{
    Owned xml = Xml(FACTORY_ID);
    VxcIdFile raw = kNULL;
    ASSERT_EQ(kOK, VxcIdFile_Load(&raw, xml.get(), kNULL));
    Owned identity(raw);

    // Of the two Model entries just the first changes, the one a lookup by name returns; the
    // second stays "Other".
    ASSERT_EQ(kOK, VxcIdFile_SetProperty(raw, "Model", "ZR-5000"));
    ASSERT_EQ(kOK, VxcIdFile_SetProperty(raw, "CompatibleFirmwareTag", "1"));
    EXPECT_EQ((Properties{{"Model", "ZR-5000"},
                          {"ModelNumber", "Vuzi"},
                          {"Model", "Other"},
                          {"HardwareRevision", ""},
                          {"CompatibleFirmwareTag", "1"}}),
              PropertiesOf(raw));

    ASSERT_EQ(kOK, VxcIdFile_ClearProperties(raw));
    EXPECT_EQ(0u, VxcIdFile_PropertyCount(raw));
    EXPECT_FALSE(VxcIdFile_PropertyExists(raw, "Model"));
}

TEST_F(IdFile, StoreWritesIdentityRootAndReadsBackTheSame)
{
    VxcIdFile raw = kNULL;
    ASSERT_EQ(kOK, VxcIdFile_Construct(&raw, kNULL));
    Owned identity(raw);
    // The Notes value has characters that must be escaped in XML and come back unchanged, and the
    // empty value must return as an entry instead of vanishing.
    const Properties written = {{"Model", "ZR-4000"}, {"SerialNumber", "12345"}, {"Notes", "a < b & \"c\""}, {"Empty", ""}};
    for (const auto& [name, value] : written)
    {
        ASSERT_EQ(kOK, VxcIdFile_SetProperty(raw, name.c_str(), value.c_str()));
    }

    kXml stored = kNULL;
    // Store hands out a new document that the caller has to destroy, hence the Owned handle right
    // after it.
    ASSERT_EQ(kOK, VxcIdFile_Store(raw, &stored));
    Owned storedXml(stored);
    kXmlItem root = kXml_Root(stored);
    EXPECT_STREQ("Identity", kXml_ItemName(stored, root));
    k32u schemaVersion = 0;
    EXPECT_EQ(kOK, kXml_Attr32u(stored, root, "schemaVersion", &schemaVersion));
    EXPECT_EQ(1u, schemaVersion);

    // Parsing the saved text again, instead of loading the stored document directly, brings
    // escaping into the comparison.
    Owned reread = Xml(Text(stored));
    VxcIdFile back = kNULL;
    ASSERT_EQ(kOK, VxcIdFile_Load(&back, reread.get(), kNULL));
    Owned backIdentity(back);
    EXPECT_EQ(written, PropertiesOf(back));
}

TEST_F(IdFile, StoreRefusesANameThatIsNoElementName)
{
    VxcIdFile raw = kNULL;
    ASSERT_EQ(kOK, VxcIdFile_Construct(&raw, kNULL));
    Owned identity(raw);
    // Setting accepts this name. The refusal comes only in Store, where the name has to become an
    // element name and a blank is not allowed.
    ASSERT_EQ(kOK, VxcIdFile_SetProperty(raw, "Two words", "x"));

    kXml stored = kNULL;
    EXPECT_EQ(kERROR_PARAMETER, VxcIdFile_Store(raw, &stored));
    EXPECT_EQ(nullptr, stored) << "nothing is handed out on failure";
}

TEST_F(IdFile, EmptyRootAndEmptyDocumentReadAsEmptyIdentity)
{
    // Properties come from child elements, so bare text inside the root adds none.
    for (const char* text : {"<Identity/>", "<Identity>text only</Identity>"})
    {
        Owned xml = Xml(text);
        VxcIdFile raw = kNULL;
        ASSERT_EQ(kOK, VxcIdFile_Load(&raw, xml.get(), kNULL)) << text;
        EXPECT_EQ(0u, VxcIdFile_PropertyCount(raw)) << text;
        kDestroyRef(&raw);
    }
    // A document that was constructed but never given an item has no root at all. Loading it is
    // still a success with no properties.
    kXml empty = kNULL;
    ASSERT_EQ(kOK, kXml_Construct(&empty, kNULL));
    Owned emptyXml(empty);
    VxcIdFile raw = kNULL;
    ASSERT_EQ(kOK, VxcIdFile_Load(&raw, empty, kNULL));
    EXPECT_EQ(0u, VxcIdFile_PropertyCount(raw));
    kDestroyRef(&raw);
}

TEST_F(IdFile, EveryFailingRuntimeCallIsReportedWithoutLeak)
{
    const std::string document = FACTORY_ID;
    // Each step runs only if the one before it succeeded, so the first failure reaches the shared
    // release code with its status intact. The handles start as null because a fault may leave
    // some of them unset.
    ExpectEveryFaultReported([&document] {
        kXml xml = kNULL;
        VxcIdFile identity = kNULL;
        kXml stored = kNULL;
        kStatus status = kXml_LoadBytes(&xml, document.data(), document.size(), kNULL);
        if (kSuccess(status))
        {
            status = VxcIdFile_Load(&identity, xml, kNULL);
        }
        if (kSuccess(status))
        {
            status = VxcIdFile_SetProperty(identity, "Series", "S0");
        }
        if (kSuccess(status))
        {
            status = VxcIdFile_Store(identity, &stored);
        }
        kDestroyRef(&stored);
        kDestroyRef(&identity);
        kDestroyRef(&xml);
        return status;
    });
}
