// Model file with its algorithm settings and branding, and the accelerator's model file.
#include <Files/VxcModelFile.h>
#include <Krona/KronaModelFile.h>

#include <climits>
#include <cstdint>

#include "FilesTestSupport.h"

namespace
{

// Reads model documents from text and checks the resulting fields, algorithm settings and
// branding, the defaults for absent parts, and the status or log line for bad ones. Many tests go
// through ReadKrona, which builds a new KronaModelFile each time, since reading a plain
// VxcModelFile ends with an error status. The fixture keeps the document and the model as members
// and releases them before the assembly. Tests that need two reads into one object, or an object
// without a document, construct the algorithm or branding class directly.
const char* FULL_MODEL = R"(<Model version="3">
  <BuildVersion>1.2.3.4</BuildVersion>
  <ModelDisplayName>ZR-4000 Vision Accelerator</ModelDisplayName>
  <ModelDisplayName>second is ignored</ModelDisplayName>
  <Branding><BrandingType>2</BrandingType></Branding>
  <Algorithms><Gain>1.5</Gain><Exposure>-12</Exposure><Mode>fast</Mode></Algorithms>
  <EipConfig><VendorId>100</VendorId><ProductCode>7</ProductCode><DeviceType>12</DeviceType>
    <ProductName>ZR Sensor</ProductName><DomainName>example.org</DomainName><HostName>zr1</HostName></EipConfig>
  <ProfinetConfig><VendorId>200</VendorId><DeviceId>9</DeviceId><VendorName>Customer Inc</VendorName></ProfinetConfig>
  <Unknown>ignored</Unknown>
</Model>)";

// Joins the strings without escaping, so the text must not contain characters that XML reserves,
// such as < or &.
std::string Element(const std::string& name, const std::string& text)
{
    return "<" + name + ">" + text + "</" + name + ">";
}

} // namespace

class ModelFile : public FilesTest
{
protected:
    // The members live longer than the test body. They have to go before the base TearDown
    // releases the assembly that registers their classes; left to the fixture's destructor, they
    // would go after it.
    void TearDown() override
    {
        model_.reset();
        xml_.reset();
        FilesTest::TearDown();
    }

    // Reads text into a new accelerator model file.
    kStatus ReadKrona(const std::string& text)
    {
        xml_ = Xml(text);
        KronaModelFile raw = kNULL;
        EXPECT_EQ(kOK, KronaModelFile_Construct(&raw, kNULL));
        // The model is stored before the read, so a test can still look at it when the read fails.
        // As the object is new on each call, nothing carries over from an earlier read.
        model_.reset(raw);
        return VxcModelFile_Read(raw, xml_.get(), kXml_Root(xml_.get()));
    }

    // This is a borrowed handle. The next ReadKrona destroys the object behind it, so fetch it
    // again after each read.
    VxcModelFile Model() const { return model_.get(); }
    VxcModelAlgorithm Algorithm() const { return VxcModelFile_Algorithm(model_.get()); }

private:
    Owned xml_;
    Owned model_;
};

// Absent elements are no error: the read succeeds, the getters give defaults, and nothing is
// logged.
TEST_F(ModelFile, EmptyRootReadsTheDefaults)
{
    ASSERT_EQ(kOK, ReadKrona("<Model/>"));
    VxcModelFile model = Model();
    EXPECT_EQ(1u, VxcModelFile_Version(model));
    EXPECT_EQ(0u, VxcModelFile_BuildVersion(model));
    EXPECT_STREQ("", VxcModelFile_ModelDisplayName(model));
    EXPECT_EQ(VxcBrandingType::KORVAN, VxcModelBranding_Type(VxcModelFile_Branding(model)));
    // KORVAN is also the default type, so the type alone does not tell whether the document had a
    // Branding element; this flag does.
    EXPECT_FALSE(VxcModelBranding_HasBranding(VxcModelFile_Branding(model)));
    EXPECT_EQ(0u, VxcModelAlgorithm_SettingCount(Algorithm()));
    EXPECT_EQ(VX_EIP_VENDOR_ID, VxcModelFile_EipVendorId(model));
    EXPECT_EQ(1u, VxcModelFile_EipProductCode(model));
    EXPECT_EQ(43u, VxcModelFile_EipDeviceType(model));
    EXPECT_STREQ("Vexlor", VxcModelFile_EipProductName(model));
    EXPECT_STREQ(VX_EIP_DOMAIN_NAME, VxcModelFile_EipDomainName(model));
    EXPECT_STREQ("Vexlor", VxcModelFile_EipHostName(model));
    EXPECT_EQ(VX_PROFINET_VENDOR_ID, VxcModelFile_ProfinetVendorId(model));
    EXPECT_EQ(1u, VxcModelFile_ProfinetDeviceId(model));
    EXPECT_STREQ("Korvan Technologies", VxcModelFile_ProfinetVendorName(model));
    EXPECT_STREQ("", KronaModelFile_Name(model));
    EXPECT_NE(nullptr, KronaModelFile_Properties(model));
    EXPECT_TRUE(logs.empty());
}

TEST_F(ModelFile, FullDocumentReadsEveryField)
{
    ASSERT_EQ(kOK, ReadKrona(FULL_MODEL));
    VxcModelFile model = Model();
    EXPECT_EQ(3u, VxcModelFile_Version(model));
    // The four parts are packed one byte each with the first on top: 1 << 24 | 2 << 16 | 3 << 8 |
    // 4 gives 0x01020304.
    EXPECT_EQ(0x01020304u, VxcModelFile_BuildVersion(model));
    EXPECT_STREQ("ZR-4000 Vision Accelerator", VxcModelFile_ModelDisplayName(model)) << "the first element counts";
    EXPECT_EQ(VxcBrandingType::CUSTOM, VxcModelBranding_Type(VxcModelFile_Branding(model)));
    EXPECT_STREQ("fast", VxcModelAlgorithm_SettingText(Algorithm(), "Mode"));
    EXPECT_EQ(-12, VxcModelAlgorithm_SettingInt(Algorithm(), "Exposure"));
    EXPECT_DOUBLE_EQ(1.5, VxcModelAlgorithm_SettingFloat(Algorithm(), "Gain"));
    EXPECT_EQ(100u, VxcModelFile_EipVendorId(model));
    EXPECT_EQ(7u, VxcModelFile_EipProductCode(model));
    EXPECT_EQ(12u, VxcModelFile_EipDeviceType(model));
    EXPECT_STREQ("ZR Sensor", VxcModelFile_EipProductName(model));
    EXPECT_STREQ("example.org", VxcModelFile_EipDomainName(model));
    EXPECT_STREQ("zr1", VxcModelFile_EipHostName(model));
    EXPECT_EQ(200u, VxcModelFile_ProfinetVendorId(model));
    EXPECT_EQ(9u, VxcModelFile_ProfinetDeviceId(model));
    EXPECT_STREQ("Customer Inc", VxcModelFile_ProfinetVendorName(model));
}

// The base class has no read step of its own beyond the common fields, so its VRead answers
// kERROR_UNIMPLEMENTED. The fields are filled by then, which means that this status does not mark
// an empty object.
TEST_F(ModelFile, BaseClassReadsEveryFieldThenFailsUnimplemented)
{
    Owned xml = Xml(FULL_MODEL);
    VxcModelFile raw = kNULL;
    ASSERT_EQ(kOK, VxcModelFile_Construct(&raw, kNULL));
    Owned model(raw);
    EXPECT_EQ(kERROR_UNIMPLEMENTED, VxcModelFile_Read(raw, xml.get(), kXml_Root(xml.get())));
    EXPECT_EQ(0x01020304u, VxcModelFile_BuildVersion(raw));
    EXPECT_STREQ("ZR-4000 Vision Accelerator", VxcModelFile_ModelDisplayName(raw));
    EXPECT_EQ(VxcBrandingType::CUSTOM, VxcModelBranding_Type(VxcModelFile_Branding(raw)));
    EXPECT_EQ(3u, VxcModelAlgorithm_SettingCount(VxcModelFile_Algorithm(raw)));
    EXPECT_EQ(100u, VxcModelFile_EipVendorId(raw));
    EXPECT_STREQ("Customer Inc", VxcModelFile_ProfinetVendorName(raw));
}

TEST_F(ModelFile, ReadStepIsTheClassTableEntry)
{
    EXPECT_TRUE(kType_Flags(kTypeOf(VxcModelFile)) & kTYPE_FLAGS_CLASS);
    // Takes the VRead entry straight from a type's class table. This works for VxcModelFile and
    // types derived from it, as other tables need not have that slot.
    auto slot = [](kType type) { return reinterpret_cast<VxcModelFileVTable*>(xkType_VTable(type))->VRead; };
    EXPECT_EQ(&VxcModelFile_VRead, slot(kTypeOf(VxcModelFile)));
    // The derived class has its own entry here, which is why VxcModelFile_Read can be called on an
    // accelerator file and still run the accelerator's step.
    EXPECT_EQ(&KronaModelFile_VRead, slot(kTypeOf(KronaModelFile)));
    EXPECT_STREQ("VRead", kType_VMethodName(kTypeOf(KronaModelFile), VXC_MODEL_FILE_SLOT_VREAD));
    EXPECT_EQ(kTypeOf(VxcModelFile), kType_Base(kTypeOf(KronaModelFile)));
}

TEST_F(ModelFile, BrokenDocumentsFailWithTheRuntimeStatus)
{
    // A ProductName of 64 characters is too long and fails the read, whereas an overlong
    // ModelDisplayName is merely cut.
    const std::string name64(64, 'n');
    // A section may be missing as a whole, but once present it must be complete, hence
    // kERROR_NOT_FOUND for the first two rows. 70000 does not fit 16 bits, whose maximum is 65535,
    // and 256 does not fit the one byte a version part has. The version followed by 30 blanks has
    // 37 characters and overflows its text buffer before parsing starts, so it gives
    // kERROR_INCOMPLETE and not kERROR_FORMAT.
    const struct
    {
        std::string body;
        std::string rootAttrs;
        kStatus status;
    } CASES[] = {
        {"<EipConfig><VendorId>100</VendorId></EipConfig>", "", kERROR_NOT_FOUND},
        {"<ProfinetConfig><VendorId>1</VendorId><DeviceId>2</DeviceId></ProfinetConfig>", "", kERROR_NOT_FOUND},
        {"<EipConfig><VendorId>70000</VendorId></EipConfig>", "", kERROR_FORMAT},
        {"<ProfinetConfig><VendorId>abc</VendorId></ProfinetConfig>", "", kERROR_FORMAT},
        {"<EipConfig><VendorId>1</VendorId><ProductCode>1</ProductCode><DeviceType>1</DeviceType>" +
             Element("ProductName", name64) + "</EipConfig>",
         "", kERROR_INCOMPLETE},
        {"<BuildVersion>1.2.3</BuildVersion>", "", kERROR_FORMAT},
        {"<BuildVersion>1.2.3.256</BuildVersion>", "", kERROR_FORMAT},
        {Element("BuildVersion", "1.2.3.4" + std::string(30, ' ')), "", kERROR_INCOMPLETE},
        {"", " version=\"two\"", kERROR_FORMAT},
        {"<Branding><BrandingType>two</BrandingType></Branding>", "", kERROR_FORMAT},
    };
    for (const auto& c : CASES)
    {
        // Each row gets a new model. Rows with a bad VendorId lack the later elements too, yet
        // report kERROR_FORMAT, because VendorId is read first.
        EXPECT_EQ(c.status, ReadKrona("<Model" + c.rootAttrs + ">" + c.body + "</Model>")) << c.rootAttrs << c.body;
    }
}

// Fields are stored one by one and not rolled back. VendorId is already 100 when the missing
// ProductCode ends the read, and the fields after it keep their defaults.
TEST_F(ModelFile, IncompleteEipConfigKeepsWhatWasReadBeforeTheFailure)
{
    ASSERT_EQ(kERROR_NOT_FOUND, ReadKrona("<Model><EipConfig><VendorId>100</VendorId></EipConfig></Model>"));
    EXPECT_EQ(100u, VxcModelFile_EipVendorId(Model()));
    EXPECT_EQ(1u, VxcModelFile_EipProductCode(Model()));
    EXPECT_STREQ("Vexlor", VxcModelFile_EipProductName(Model()));
}

TEST_F(ModelFile, LongDisplayNameIsCutWithOneLogLine)
{
    // The name field keeps at most 31 bytes of text, so 40 characters become 31 while exactly 31
    // pass uncut.
    const struct
    {
        std::string name;
        std::string kept;
    } CASES[] = {
        {std::string(40, 'D'), std::string(31, 'D')},
        {std::string(31, 'D'), std::string(31, 'D')},
        // 30 bytes, then a two-byte character that would need bytes 31 and 32: it goes whole.
        {std::string(30, 'D') + "\xC3\xA9" + "tail", std::string(30, 'D')},
    };
    for (const auto& c : CASES)
    {
        // The fixture collects messages for the whole test, so they are dropped here to judge each
        // case by its own.
        logs.clear();
        ASSERT_EQ(kOK, ReadKrona("<Model>" + Element("ModelDisplayName", c.name) + "</Model>"));
        EXPECT_EQ(c.kept, VxcModelFile_ModelDisplayName(Model()));
        // An uncut name must stay silent; a cut one gives a single message that ends with the part
        // that was kept.
        if (c.name == c.kept)
        {
            EXPECT_TRUE(logs.empty());
        }
        else
        {
            EXPECT_EQ(std::vector<std::string>{"VxcModelFile_Read: ModelDisplayName too long, truncated to " + c.kept},
                      logs);
        }
    }
}

// Numbers without a known type do not fail the read: they are logged and the type stays as it was.
// Text that is no number is different and ends the read with kERROR_FORMAT, as the
// broken-documents test shows.
TEST_F(ModelFile, BrandingTypeKnownValuesAreTakenUnknownOnesLogged)
{
    // hasBranding follows the presence of the element and not its content, so an empty Branding
    // element gives true with the default type. The -1 row shows that the number is read as
    // signed.
    const struct
    {
        std::string branding;
        VxcBrandingType type;
        bool hasBranding;
        std::string log;
    } CASES[] = {
        {"", VxcBrandingType::KORVAN, false, ""},
        {"<Branding/>", VxcBrandingType::KORVAN, true, ""},
        {"<Branding><BrandingType>1</BrandingType></Branding>", VxcBrandingType::UNBRANDED, true, ""},
        {"<Branding><BrandingType>2</BrandingType></Branding>", VxcBrandingType::CUSTOM, true, ""},
        {"<Branding><BrandingType>5</BrandingType></Branding>", VxcBrandingType::KORVAN, true, "Unknown BrandingType 5"},
        {"<Branding><BrandingType>-1</BrandingType></Branding>", VxcBrandingType::KORVAN, true, "Unknown BrandingType -1"},
    };
    for (const auto& c : CASES)
    {
        logs.clear();
        ASSERT_EQ(kOK, ReadKrona("<Model>" + c.branding + "</Model>")) << c.branding;
        VxcModelBranding branding = VxcModelFile_Branding(Model());
        EXPECT_EQ(c.type, VxcModelBranding_Type(branding)) << c.branding;
        EXPECT_EQ(c.hasBranding, (bool)VxcModelBranding_HasBranding(branding)) << c.branding;
        // An empty log text in the table stands for no message at all, so it becomes an empty
        // vector and not one holding an empty string.
        EXPECT_EQ(c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}, logs) << c.branding;
    }
}

// Both reads go into one branding object, which ReadKrona could not do. The unknown 7 leaves the
// CUSTOM of the first read in place and does not fall back to KORVAN.
TEST_F(ModelFile, UnknownBrandingKeepsTheTypeOfAnEarlierRead)
{
    Owned custom = Xml("<Model><Branding><BrandingType>2</BrandingType></Branding></Model>");
    Owned unknown = Xml("<Model><Branding><BrandingType>7</BrandingType></Branding></Model>");
    VxcModelBranding raw = kNULL;
    ASSERT_EQ(kOK, VxcModelBranding_Construct(&raw, kNULL));
    Owned branding(raw);
    ASSERT_EQ(kOK, VxcModelBranding_Read(raw, custom.get(), kXml_Root(custom.get())));
    ASSERT_EQ(kOK, VxcModelBranding_Read(raw, unknown.get(), kXml_Root(unknown.get())));
    EXPECT_EQ(VxcBrandingType::CUSTOM, VxcModelBranding_Type(raw));
}

// Settings are kept by name, so the second Gain replaces the first and the count is two, Gain and
// Long. Identity files do the opposite: there a lookup finds the first of repeated names.
TEST_F(ModelFile, AlgorithmSettingsLaterDuplicateWinsAndTooLongTextFails)
{
    ASSERT_EQ(kOK, ReadKrona("<Model><Algorithms><Gain>1</Gain><Gain>2</Gain>" + Element("Long", std::string(63, 'x')) +
                             "</Algorithms></Model>"));
    EXPECT_EQ(2u, VxcModelAlgorithm_SettingCount(Algorithm()));
    EXPECT_STREQ("2", VxcModelAlgorithm_SettingText(Algorithm(), "Gain"));
    EXPECT_EQ(std::string(63, 'x'), VxcModelAlgorithm_SettingText(Algorithm(), "Long"));

    logs.clear();
    // A value of 63 characters fits and one of 64 does not. Reading stops at that element, so
    // After is never reached, while Before has already been stored.
    EXPECT_EQ(kERROR_INCOMPLETE, ReadKrona("<Model><Algorithms><Before>1</Before>" + Element("Long", std::string(64, 'x')) +
                                           "<After>2</After></Algorithms></Model>"));
    // The message carries the number of the status that the read returns, here kERROR_INCOMPLETE.
    EXPECT_EQ(std::vector<std::string>{"VxcModelAlgorithm_ReadAlgorithms: error -992 reading Algorithms"}, logs);
    EXPECT_TRUE(VxcModelAlgorithm_SettingExists(Algorithm(), "Before")) << "settings before the failure stay";
    EXPECT_FALSE(VxcModelAlgorithm_SettingExists(Algorithm(), "Long"));
    EXPECT_FALSE(VxcModelAlgorithm_SettingExists(Algorithm(), "After"));
}

// A second read merges by name: A keeps 1, B goes from 2 to 3, and C is added with 4.
TEST_F(ModelFile, AlgorithmSecondReadAddsAndOverwrites)
{
    Owned first = Xml("<Model><Algorithms><A>1</A><B>2</B></Algorithms></Model>");
    Owned second = Xml("<Model><Algorithms><B>3</B><C>4</C></Algorithms></Model>");
    VxcModelAlgorithm raw = kNULL;
    ASSERT_EQ(kOK, VxcModelAlgorithm_Construct(&raw, kNULL));
    Owned algorithm(raw);
    ASSERT_EQ(kOK, VxcModelAlgorithm_Read(raw, first.get(), kXml_Root(first.get())));
    ASSERT_EQ(kOK, VxcModelAlgorithm_Read(raw, second.get(), kXml_Root(second.get())));
    EXPECT_EQ(1, VxcModelAlgorithm_SettingInt(raw, "A"));
    EXPECT_EQ(3, VxcModelAlgorithm_SettingInt(raw, "B"));
    EXPECT_EQ(4, VxcModelAlgorithm_SettingInt(raw, "C"));
    EXPECT_STREQ("A", VxcModelAlgorithm_SettingNameAt(raw, 0)) << "listed in name order";
    EXPECT_STREQ("C", VxcModelAlgorithm_SettingNameAt(raw, 2));
    // Three settings occupy indexes 0 to 2, so 3 is the first one past the end; it yields null.
    EXPECT_EQ(nullptr, VxcModelAlgorithm_SettingNameAt(raw, 3));
}

// Settings are held as text, and the typed getters parse it on each call. A missing setting and
// one that does not convert both read as 0, so SettingExists is needed to tell a missing one from
// a real zero.
TEST_F(ModelFile, AlgorithmTypedAccessorsConvertOnEachCall)
{
    VxcModelAlgorithm raw = kNULL;
    ASSERT_EQ(kOK, VxcModelAlgorithm_Construct(&raw, kNULL));
    Owned algorithm(raw);

    EXPECT_FALSE(VxcModelAlgorithm_SettingExists(raw, "Gain"));
    EXPECT_EQ(nullptr, VxcModelAlgorithm_SettingText(raw, "Gain"));
    EXPECT_EQ(0, VxcModelAlgorithm_SettingInt(raw, "Gain"));
    EXPECT_EQ(0.0, VxcModelAlgorithm_SettingFloat(raw, "Gain"));

    // The two limits show that the whole signed 64-bit range survives the way into text and back.
    for (k64s value : {(k64s)0, (k64s)-12, (k64s)INT64_MAX, (k64s)INT64_MIN})
    {
        ASSERT_EQ(kOK, VxcModelAlgorithm_SetSettingInt(raw, "Int", value));
        EXPECT_EQ(value, VxcModelAlgorithm_SettingInt(raw, "Int"));
    }
    ASSERT_EQ(kOK, VxcModelAlgorithm_SetSettingInt(raw, "Int", -12));
    EXPECT_STREQ("-12", VxcModelAlgorithm_SettingText(raw, "Int"));

    // Floats are written with six decimals, so smaller parts are lost: 1e-9 is stored as
    // "0.000000" and would read back as zero.
    const struct
    {
        k64f value;
        const char* text;
    } FLOATS[] = {{1.25, "1.250000"}, {0.5, "0.500000"}, {-3.0, "-3.000000"}, {1e-9, "0.000000"}};
    for (const auto& f : FLOATS)
    {
        ASSERT_EQ(kOK, VxcModelAlgorithm_SetSettingFloat(raw, "Float", f.value));
        EXPECT_STREQ(f.text, VxcModelAlgorithm_SettingText(raw, "Float"));
    }
    // 1.25 is exact both in six decimals and in binary, which allows a strict comparison after the
    // round trip.
    ASSERT_EQ(kOK, VxcModelAlgorithm_SetSettingFloat(raw, "Float", 1.25));
    EXPECT_EQ(1.25, VxcModelAlgorithm_SettingFloat(raw, "Float"));

    ASSERT_EQ(kOK, VxcModelAlgorithm_SetSettingText(raw, "Mode", "fast"));
    EXPECT_EQ(0, VxcModelAlgorithm_SettingInt(raw, "Mode")) << "a text that does not convert reads as 0";
    EXPECT_EQ(0.0, VxcModelAlgorithm_SettingFloat(raw, "Mode"));
}

// Cutting is silent here: SetName returns kOK for a name that is too long, so a caller who needs
// the full name has to compare it with what was kept.
TEST_F(ModelFile, AcceleratorNameIsKeptAndCutToItsField)
{
    ASSERT_EQ(kOK, ReadKrona("<Model/>"));
    ASSERT_EQ(kOK, KronaModelFile_SetName(Model(), "ZR-4000"));
    EXPECT_STREQ("ZR-4000", KronaModelFile_Name(Model()));
    ASSERT_EQ(kOK, KronaModelFile_SetName(Model(), std::string(300, 'N').c_str()));
    EXPECT_EQ(std::string(255, 'N'), KronaModelFile_Name(Model()));
    // 254 letters and a two-byte character make 256 bytes, one more than the 255 that fit. The
    // character is dropped whole, leaving 254 bytes and not 255 with half a character.
    ASSERT_EQ(kOK, KronaModelFile_SetName(Model(), (std::string(254, 'N') + "\xC3\xA9").c_str()));
    EXPECT_EQ(std::string(254, 'N'), KronaModelFile_Name(Model())) << "a character is never split";
}

TEST_F(ModelFile, EveryFailingRuntimeCallIsReportedWithoutLeak)
{
    // Replacing zero characters inserts the prefix before the display name, which makes it longer
    // than 31 bytes. That way the cutting path also runs under the injected faults.
    const std::string document = std::string(FULL_MODEL).replace(std::string(FULL_MODEL).find("ZR-4000 Vision"), 0,
                                                                  "A display name longer than thirty-one bytes: ");
    // Parsing, construction and reading are all repeated on each pass, so faults can strike in any
    // of them. The first failure skips the later steps, and both handles, null from the start, are
    // released on the way out.
    ExpectEveryFaultReported([&document] {
        kXml xml = kNULL;
        KronaModelFile model = kNULL;
        kStatus status = kXml_LoadBytes(&xml, document.data(), document.size(), kNULL);
        if (kSuccess(status))
        {
            status = KronaModelFile_Construct(&model, kNULL);
        }
        if (kSuccess(status))
        {
            status = VxcModelFile_Read(model, xml, kXml_Root(xml));
        }
        kDestroyRef(&model);
        kDestroyRef(&xml);
        return status;
    });
}
