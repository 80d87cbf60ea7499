// Node info and the accelerator's node info: part numbers, family, controller type, the extended
// identity's order, host texts, and failures while loading.
#include <Krona/KronaInfo.h>
#include <Krona/KronaModelFile.h>
#include <Node/VxcNodeInfo.h>
#include <VxCommon/NodeStorage.h>

#include "NodeLibrarySupport.h"

using namespace VxStdCommon;

namespace
{

using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies the list in its own order into plain pairs, so that one comparison checks names, texts
// and order together.
Entries EntriesOf(kPropertyList list)
{
    Entries entries;
    for (kSize i = 0; i < kPropertyList_Count(list); ++i)
    {
        entries.emplace_back(kPropertyList_NameAt(list, i), kPropertyList_TextAt(list, i));
    }
    return entries;
}

// A node info whose extended identity and family a test sets directly.
class FixedNodeInfo : public VxcNodeInfo
{
public:
    // The family belongs to the base class, so it is set in the body after the base has been
    // built. The entries are kept until Load() asks for them.
    FixedNodeInfo(kNode nodeHandle, VxCommon::NodeStorage& nodeStorage, VxcFamily fixedFamily, Entries fixedEntries)
        : VxcNodeInfo(nodeHandle, nodeStorage, false), entries(std::move(fixedEntries))
    {
        family = fixedFamily;
    }

    // Without a model file the display name has to fall back to the model number text.
    VxcModelFile ModelFile() const override { return kNULL; }

protected:
    // The empty overrides here and below keep Load() from reading an identity file or filling in
    // defaults, so a test sees exactly the entries it passed in.
    void LoadIdFile() override {}
    void LoadExtendedId() override
    {
        // Builds a new list on each load. VxTest turns a failing status into an exception, which
        // the fault test relies on.
        VxTest(kPropertyList_Construct(idEx.Ref(), kAlloc_App()));
        for (const auto& entry : entries)
        {
            VxTest(kPropertyList_SetText(idEx.Get(), entry.first.c_str(), entry.second.c_str()));
        }
    }
    void FillExtendedIdGaps() override {}

private:
    Entries entries;
};

} // namespace

class NodeInfo : public NodeLibraryTest
{
protected:
    // The handle goes to its owner at once, so a failure further on cannot leak it. The storage is
    // then built over the same node.
    void SetUp() override
    {
        NodeLibraryTest::SetUp();
        kNode raw = kNULL;
        ASSERT_EQ(kOK, kNode_Construct(&raw, dir.Path().c_str(), kNULL));
        node.reset(raw);
        storage = std::make_unique<VxCommon::NodeStorage>(raw);
    }

    // The storage goes first because it was built over the node's handle; the base class follows
    // once nothing of the node is left.
    void TearDown() override
    {
        storage.reset();
        node.reset();
        NodeLibraryTest::TearDown();
    }

    // Rebuilds the node after the settings changed.
    void WriteSettings(const std::string& children)
    {
        // The new file has to be in place before the node is built again. Call this before making
        // a node info, since the old node and storage are destroyed here.
        dir.Write("NodeSettings.xml", SettingsXml(children));
        storage.reset();
        node.reset();
        kNode raw = kNULL;
        ASSERT_EQ(kOK, kNode_Construct(&raw, dir.Path().c_str(), kNULL));
        node.reset(raw);
        storage = std::make_unique<VxCommon::NodeStorage>(raw);
    }

    // Each call reads the files afresh. The result uses the fixture's node and storage, so it must
    // be gone before either is replaced. If Load() throws, the unfinished object is freed on the
    // way out.
    std::unique_ptr<KronaInfo> LoadedKrona()
    {
        auto info = std::make_unique<KronaInfo>(node.get(), *storage);
        info->Load();
        return info;
    }

    // Declared before the storage, so that destruction in reverse order also removes the storage
    // first.
    Owned node;
    std::unique_ptr<VxCommon::NodeStorage> storage;
};

// Before any test sets them, the host texts are empty (this test runs first in the program).
TEST_F(NodeInfo, HostTextsAreEmptyUntilSetAndThenCopied)
{
    // The texts are static and shared by the whole program, which is why this check depends on
    // running first and why the test sets them back to empty at the end.
    EXPECT_EQ("", VxcNodeInfo::HostAppReleaseType());
    EXPECT_EQ("", VxcNodeInfo::HostAppVersion());
    VxcNodeInfo::SetHostAppVersion("6.2.14.3");
    VxcNodeInfo::SetHostAppReleaseType("Beta");
    EXPECT_EQ("6.2.14.3", VxcNodeInfo::HostAppVersion());
    EXPECT_EQ("Beta", VxcNodeInfo::HostAppReleaseType());
    VxcNodeInfo::SetHostAppVersion("");
    VxcNodeInfo::SetHostAppReleaseType("");
}

TEST_F(NodeInfo, DerivedPartNumberComposition)
{
    struct Case
    {
        VxcFamily family;
        Entries entries;
        const char* partNumber;
    };
    // The number is class, model and hardware revision, then "-" with the laser class or "00",
    // then "-" with the spectrum and "-" with the package where they apply. "31", "ABCD", "B",
    // "B", "P1" give 31ABCDB-00-B-P1. A spectrum of "R" or an empty one is left out, while "r" is
    // kept because case counts. With neither class nor model the number starts with 000000.
    // Families S3 and S7 put "LED" in place of the laser class, even of a stored "2M"; S2 uses the
    // stored one.
    const Case CASES[] = {
        {VxcFamily::Krona, {{"Class", "31"}, {"Model", "ABCD"}}, "31ABCD-00"},
        {VxcFamily::Krona,
         {{"Class", "31"}, {"Model", "ABCD"}, {"HardwareRevision", "B"}, {"Spectrum", "B"}, {"Package", "P1"}},
         "31ABCDB-00-B-P1"},
        {VxcFamily::Krona, {{"Class", "31"}, {"Model", "ABCD"}, {"Spectrum", "R"}, {"Package", "P1"}}, "31ABCD-00-P1"},
        {VxcFamily::Krona, {{"Class", "31"}, {"Model", "ABCD"}, {"Spectrum", ""}}, "31ABCD-00"},
        {VxcFamily::Krona, {{"Class", "31"}, {"Model", "ABCD"}, {"Spectrum", "r"}}, "31ABCD-00-r"},
        {VxcFamily::Krona, {}, "000000-00"},
        {VxcFamily::Krona, {{"LaserClass", "3B"}, {"HardwareRevision", ""}}, "000000-3B"},
        {VxcFamily::S3, {{"Class", "20"}, {"Model", "1234"}, {"LaserClass", "2M"}}, "201234-LED"},
        {VxcFamily::S7, {{"Class", "20"}, {"Model", "1234"}}, "201234-LED"},
        {VxcFamily::S2, {{"Class", "20"}, {"Model", "1234"}, {"LaserClass", "2M"}}, "201234-2M"},
    };
    for (const Case& c : CASES)
    {
        FixedNodeInfo info(node.get(), *storage, c.family, c.entries);
        info.Load();
        EXPECT_EQ(c.partNumber, info.DerivedKorvanPartNumber());
        EXPECT_EQ(c.partNumber, info.CompleteModel()) << "no PartNumber: the derived one";
    }

    // A stored PartNumber wins in CompleteModel(), but the derived number ignores it and is still
    // composed from the parts, here with the S3 ending.
    FixedNodeInfo withPartNumber(node.get(), *storage, VxcFamily::S3,
                                 {{"Class", "31"}, {"Model", "ABCD"}, {"PartNumber", "ZR-4000-VP-A1"}});
    withPartNumber.Load();
    EXPECT_EQ("ZR-4000-VP-A1", withPartNumber.CompleteModel());
    EXPECT_EQ("31ABCD-LED", withPartNumber.DerivedKorvanPartNumber());

    // Loaded before any fault is armed, so the failures checked are those of composing the number
    // alone.
    FixedNodeInfo failing(node.get(), *storage, VxcFamily::Krona, {{"Class", "31"}, {"Model", "ABCD"}});
    failing.Load();
    ExpectEveryFaultThrown([&] { failing.DerivedKorvanPartNumber(); });
}

TEST_F(NodeInfo, BaseGettersAndSharedPropertyList)
{
    WriteSettings("<SerialNumber>402117</SerialNumber><AppVersion>6.2.14.3</AppVersion>");
    FixedNodeInfo info(node.get(), *storage, VxcFamily::S1, {{"Class", "31"}});
    info.Load();
    EXPECT_EQ(402117u, info.SerialNumber());
    EXPECT_EQ(kVersion_Create(6, 2, 14, 3), info.Version());
    EXPECT_EQ(VxcFamily::S1, info.Family());
    // FixedNodeInfo overrides none of these getters, so these are the base class's own answers:
    // zero, or its text.
    EXPECT_EQ(0u, info.Series());
    EXPECT_EQ("0", info.SeriesString());
    EXPECT_EQ("0", info.ModelNumberString());
    EXPECT_EQ("0", info.ModelDisplayName()) << "no model file: the model number text";
    EXPECT_EQ(1u, LogCount("Loading node stats."));

    Vx::Object<void*> shared = info.GetPropertyList();
    // The second call's wrapper lives only to the end of this statement. That is why the next line
    // counts two references and not three.
    EXPECT_EQ(info.GetPropertyList().Get(), shared.Get()) << "the same list, not a copy";
    EXPECT_EQ(2, kObject_RefCount(shared.Get())) << "the node info's reference and this one";
}

TEST_F(NodeInfo, AcceleratorExtendedIdentityInOrder)
{
    // Type 13 already is a "Krona VuziPlus", so no override takes place and no warning is expected
    // further down.
    WriteSettings("<SerialNumber>402117</SerialNumber><ControllerType>13</ControllerType>"
                  "<AppVersion>6.2.14.3</AppVersion>");
    dir.Write("Id.xml", ExampleFile("Id.xml"));
    dir.Write("Model.xml", ExampleFile("Model.xml"));
    // Load() copies the release type into the list, so the shared text can be cleared right after
    // loading while the list keeps "Release".
    VxcNodeInfo::SetHostAppReleaseType("Release");
    std::unique_ptr<KronaInfo> info = LoadedKrona();
    VxcNodeInfo::SetHostAppReleaseType("");

    // Serial number, controller and full model lead the list. The full model equals the PartNumber
    // entry, because a stored part number is preferred to a composed one. The comparison is by
    // position, so moving an entry fails the test just as a wrong text does.
    EXPECT_EQ((Entries{{"SerialNumber", "402117"},
                       {"Controller", "Krona VuziPlus"},
                       {"FullModel", "ZR-4000-VP-A1"},
                       {"Model", "ZR-4000"},
                       {"ModelNumber", "VuziPlus"},
                       {"PartNumber", "ZR-4000-VP-A1"},
                       {"ProductFamily", "Vexlor"},
                       {"HardwareRevision", "C"},
                       {"CompatibleFirmwareTag", "1"},
                       {"ManufactureDate", "2026-03-17"},
                       {"Class", "31"},
                       {"Series", "S0"},
                       {"Version", "6.2.14.3"},
                       {"ReleaseType", "Release"}}),
              EntriesOf(info->GetPropertyList().Get()));
    EXPECT_EQ(VxcFamily::Krona, info->Family());
    EXPECT_EQ("ZR-4000", info->ModelName());
    EXPECT_EQ("VuziPlus", info->ModelNumberString());
    EXPECT_EQ("ZR-4000 Vision Accelerator", info->ModelDisplayName());
    // The name is held twice, in the identity and in the model file; each getter is checked
    // against its own source.
    EXPECT_STREQ("ZR-4000", KronaModelFile_Name(info->ModelFile()));
    EXPECT_EQ(1u, LogCount("Loading Id.xml."));
    EXPECT_EQ(1u, LogCount("Loading model file."));
    EXPECT_EQ(0u, LogCount("ControllerType overridden"));

    std::string xml = info->GetPropertyListXml();
    // The XML form has to carry the controller text worked out while loading, not only what Id.xml
    // holds.
    EXPECT_NE(std::string::npos, xml.find("<Property name=\"Controller\">Krona VuziPlus</Property>")) << xml;
}

TEST_F(NodeInfo, EntriesTheIdentityAlreadyHoldsKeepTheirPlaceAndTakeTheNewValue)
{
    WriteSettings("<SerialNumber>9</SerialNumber><ControllerType>7</ControllerType><AppVersion>2.1.0.5</AppVersion>");
    dir.Write("Id.xml", IdXml("<Version>0.0.0.1</Version><Controller>Old</Controller><Model>M1</Model>"
                              "<Series>S9</Series><ReleaseType>Old</ReleaseType><SerialNumber>1</SerialNumber>"
                              "<HardwareRevision>A</HardwareRevision><Class>20</Class>"));
    dir.Write("Model.xml", MINIMAL_MODEL);
    VxcNodeInfo::SetHostAppReleaseType("Beta");
    std::unique_ptr<KronaInfo> info = LoadedKrona();
    VxcNodeInfo::SetHostAppReleaseType("");

    // The three leading entries come first and take the new values, so the identity's "Old"
    // controller and serial number 1 are gone. The remaining identity entries keep their file
    // order; Version and ReleaseType change only their text, and Series stays S9 because only a
    // missing series gets a default. What the identity lacks follows at the end. The full model is
    // 20 + M1 + A + "-00", as there is no PartNumber.
    EXPECT_EQ((Entries{{"SerialNumber", "9"},
                       {"Controller", "Krona"},
                       {"FullModel", "20M1A-00"},
                       {"Version", "2.1.0.5"},
                       {"Model", "M1"},
                       {"Series", "S9"},
                       {"ReleaseType", "Beta"},
                       {"HardwareRevision", "A"},
                       {"Class", "20"},
                       {"CompatibleFirmwareTag", "1"},
                       {"ModelNumber", ""}}),
              EntriesOf(info->GetPropertyList().Get()));
    // The fallback belongs to the getter: the list above still holds the empty model number.
    EXPECT_EQ("ZR", info->ModelNumberString()) << "empty model number";
    EXPECT_EQ("ZR Test Box", info->ModelDisplayName());
}

TEST_F(NodeInfo, FamilyFromTheProductFamilyProperty)
{
    struct Case
    {
        const char* children;
        VxcFamily family;
    };
    // Only the exact text "Vexlor2d" gives a smart camera. Another case, a trailing blank, an
    // empty element or no element at all gives Krona. The family is UNKNOWN only when there is no
    // identity file, which another test covers.
    const Case CASES[] = {
        {"<ProductFamily>Vexlor2d</ProductFamily>", VxcFamily::SmartCamera},
        {"<ProductFamily>Vexlor</ProductFamily>", VxcFamily::Krona},
        {"<ProductFamily>vexlor2d</ProductFamily>", VxcFamily::Krona},
        {"<ProductFamily>Vexlor2d </ProductFamily>", VxcFamily::Krona},
        {"<ProductFamily/>", VxcFamily::Krona},
        {"<Model>A</Model>", VxcFamily::Krona},
    };
    dir.Write("Model.xml", MINIMAL_MODEL);
    for (const Case& c : CASES)
    {
        // Each row replaces the file and loads a new node info, so no family can carry over from
        // the row before.
        dir.Write("Id.xml", IdXml(c.children));
        EXPECT_EQ(c.family, LoadedKrona()->Family()) << c.children;
    }
}

TEST_F(NodeInfo, VirtualControllerGetsAHardwareTypeFromTheModelNumber)
{
    // The warning holds only the part of the message that differs between rows; the check below
    // appends the common ending.
    struct Case
    {
        k32s type;
        const char* idChildren; // null: no Id.xml
        const char* controller;
        size_t warnings;
        const char* warning;
    };
    // Only type 1, the virtual controller, is replaced. Its model number picks the new type: Vuzi
    // and VuziPlus by exact case, any other text gives Custom, and an empty or missing one gives
    // plain Krona. A real type ignores the model number, so 12 stays "Krona Vuzi" next to
    // VuziPlus. A type without a name is shown by its number, as in "Controller 42".
    const Case CASES[] = {
        {1, "<ModelNumber>Vuzi</ModelNumber>", "Krona Vuzi", 1, "from `Virtual` to `Krona Vuzi`"},
        {1, "<ModelNumber>VuziPlus</ModelNumber>", "Krona VuziPlus", 1, "from `Virtual` to `Krona VuziPlus`"},
        {1, "<ModelNumber>Other</ModelNumber>", "Krona Custom", 1, "from `Virtual` to `Krona Custom`"},
        {1, "<ModelNumber>vuzi</ModelNumber>", "Krona Custom", 1, "to `Krona Custom`"},
        {1, "<ModelNumber/>", "Krona", 1, "from `Virtual` to `Krona`"},
        {1, "<Model>A</Model>", "Krona", 1, "from `Virtual` to `Krona`"},
        {1, nullptr, "Krona", 1, "from `Virtual` to `Krona`"},
        {12, "<ModelNumber>VuziPlus</ModelNumber>", "Krona Vuzi", 0, ""},
        {8, "<ModelNumber>Vuzi</ModelNumber>", "Krona Custom", 0, ""},
        {42, "<ModelNumber>Vuzi</ModelNumber>", "Controller 42", 0, ""},
    };
    for (const Case& c : CASES)
    {
        WriteSettings("<ControllerType>" + std::to_string(c.type) + "</ControllerType>");
        // Without this the row that wants no Id.xml would load the file of the row before it.
        dir.Remove("Id.xml");
        if (c.idChildren != nullptr)
        {
            dir.Write("Id.xml", IdXml(c.idChildren));
        }
        dir.Write("Model.xml", MINIMAL_MODEL);
        // Clears the entries of earlier rows, so that the counts below belong to this load.
        log.Clear();
        std::unique_ptr<KronaInfo> info = LoadedKrona();
        // Names the row when one of the checks below fails, since they do not print it themselves.
        SCOPED_TRACE(c.idChildren ? c.idChildren : "no Id.xml");
        EXPECT_STREQ(c.controller, kPropertyList_Text(info->GetPropertyList().Get(), "Controller"));
        EXPECT_EQ(c.warnings, LogCount("ControllerType overridden"));
        if (c.warnings > 0)
        {
            EXPECT_EQ(1u, LogCount(std::string(c.warning) + " (allows for upgrade testing on virtual kronas)."));
            // The counting helper looks at texts only, so the entries are walked to check the
            // level. The whole option word is compared, so an added user flag would fail too.
            for (const Vx::Logging::LogEntry& entry : log.Entries())
            {
                if (entry.message.find("ControllerType overridden") != std::string::npos)
                {
                    EXPECT_EQ(Vx::Logging::VX_LOG_WARNING, entry.options);
                }
            }
        }
    }
}

TEST_F(NodeInfo, MissingIdentityFileGivesAnEmptyIdentityAndGapDefaults)
{
    // No controller type is set, and the expected list shows what a node then reports: "Krona
    // Vuzi".
    WriteSettings("<SerialNumber>55</SerialNumber><AppVersion>1.2.3.4</AppVersion>");
    dir.Write("Model.xml", "<Model version=\"1\"><ModelDisplayName></ModelDisplayName></Model>");
    std::unique_ptr<KronaInfo> info = LoadedKrona();
    EXPECT_EQ(1u, LogCount("ID file Id.xml doesn't exist"));
    EXPECT_EQ(0u, LogCount("Loading Id.xml."));
    // A missing identity is not an error. The family stays unknown and the load goes on to the
    // model file.
    EXPECT_EQ(VxcFamily::UNKNOWN, info->Family());
    EXPECT_EQ("", info->ModelName());
    EXPECT_EQ("ZR", info->ModelNumberString());
    EXPECT_EQ("ZR", info->ModelDisplayName()) << "empty display name";
    EXPECT_EQ(0u, VxcIdFile_PropertyCount(info->IdFile())) << "the empty identity gains nothing";
    // The full model "31-00" already contains the default class, so the class has to be filled in
    // before the full model is composed, although it stands after it in the list. The model counts
    // as empty here, not as missing, so no zeros take its place.
    EXPECT_EQ((Entries{{"SerialNumber", "55"},
                       {"Controller", "Krona Vuzi"},
                       {"FullModel", "31-00"},
                       {"Class", "31"},
                       {"Model", ""},
                       {"ModelNumber", ""},
                       {"Series", "S0"},
                       {"Version", "1.2.3.4"},
                       {"ReleaseType", ""}}),
              EntriesOf(info->GetPropertyList().Get()));
}

TEST_F(NodeInfo, IdentityGainsMissingRevisionAndFirmwareTagInMemoryOnly)
{
    // Kept as text so that the file can be compared byte for byte after loading.
    const std::string ID = IdXml("<Model>A</Model>");
    dir.Write("Id.xml", ID);
    dir.Write("Model.xml", MINIMAL_MODEL);
    std::unique_ptr<KronaInfo> info = LoadedKrona();
    // EXPECT_STREQ tells a null pointer from an empty text, so the revision must really be there
    // with an empty value.
    EXPECT_STREQ("", VxcIdFile_PropertyValue(info->IdFile(), "HardwareRevision"));
    EXPECT_STREQ("1", VxcIdFile_PropertyValue(info->IdFile(), "CompatibleFirmwareTag"));
    EXPECT_EQ(ID, dir.Read("Id.xml")) << "the file is not rewritten";

    dir.Write("Id.xml",
              IdXml("<CompatibleFirmwareTag>7</CompatibleFirmwareTag><HardwareRevision>D</HardwareRevision>"));
    info = LoadedKrona();
    EXPECT_STREQ("D", VxcIdFile_PropertyValue(info->IdFile(), "HardwareRevision"));
    EXPECT_STREQ("7", VxcIdFile_PropertyValue(info->IdFile(), "CompatibleFirmwareTag"));
    // Both properties were present, so nothing was added and the values D and 7 were kept. A count
    // of 3 or more would mean that a default was added beside an existing entry.
    EXPECT_EQ(2u, VxcIdFile_PropertyCount(info->IdFile()));
}

TEST_F(NodeInfo, UnreadableFilesFailTheLoadWithTheirStatus)
{
    struct Case
    {
        const char* id;    // null: no Id.xml
        const char* model; // null: no Model.xml
        kStatus status;
    };
    // The model file is required, so its absence fails even with a good identity. The second row
    // has a broken identity beside a good model, the third a model whose build version is not a
    // number. In the last row the missing identity is accepted, so the status is that of the
    // broken model.
    const Case CASES[] = {
        {"<Identity><Model>A</Model></Identity>", nullptr, kERROR_NOT_FOUND},
        {"<Identity><Model>A</Identity>", MINIMAL_MODEL, kERROR_FORMAT},
        {"<Identity><Model>A</Model></Identity>", "<Model><BuildVersion>x</BuildVersion></Model>", kERROR_FORMAT},
        {nullptr, "<Model", kERROR_FORMAT},
    };
    for (const Case& c : CASES)
    {
        // Both files go before each row, because a null entry means that the file is absent and
        // one from an earlier row would hide that.
        dir.Remove("Id.xml");
        dir.Remove("Model.xml");
        if (c.id)
        {
            dir.Write("Id.xml", c.id);
        }
        if (c.model)
        {
            dir.Write("Model.xml", c.model);
        }
        // Built here and not through LoadedKrona(), which would destroy the object when Load()
        // throws; the check after the failure needs it.
        KronaInfo info(node.get(), *storage);
        EXPECT_EQ(c.status, StatusOf([&] { info.Load(); })) << (c.id ? c.id : "-") << " " << (c.model ? c.model : "-");
        // A failed load must leave no model file, even one that was only partly read.
        EXPECT_EQ(nullptr, info.ModelFile());
    }
}

TEST_F(NodeInfo, EveryFaultWhileLoadingIsThrownWithoutLeaks)
{
    // Type 1 sends the load through the controller override as well, so faults in that branch are
    // reached too.
    WriteSettings("<SerialNumber>402117</SerialNumber><ControllerType>1</ControllerType>");
    dir.Write("Id.xml", ExampleFile("Id.xml"));
    dir.Write("Model.xml", ExampleFile("Model.xml"));
    dir.Write("Firmware/A/Slot.xml", "<Slot><Version>7.0.0.1</Version></Slot>");
    dir.Write("Firmware/Active", "A\n");
    ExpectEveryFaultThrown(
        [&]
        {
            // Made anew inside the lambda, so that each fault meets an unused object and its
            // destruction falls within the leak check.
            KronaInfo info(node.get(), *storage);
            try
            {
                info.Load();
            }
            catch (const Vx::Exception&)
            {
                // Nothing half-built is handed out: no model file, and no list or a complete one.
                EXPECT_EQ(nullptr, info.ModelFile());
                // The temporary wrapper goes at the end of this statement. The raw handle stays
                // valid because the node info holds its own reference, and it is null when no list
                // was handed over.
                kPropertyList list = info.GetPropertyList().Get();
                // ReleaseType is the last entry put into the list, so its presence stands for a
                // complete one.
                EXPECT_TRUE(list == kNULL || kPropertyList_Exists(list, "ReleaseType"));
                // Thrown on unchanged: the surrounding helper has to see the exception to accept
                // the fault as reported.
                throw;
            }
            // Reached only when Load() did not throw, so a fault that was swallowed would still
            // have to produce the full result.
            EXPECT_EQ(kVersion_Create(7, 0, 0, 1), info.Version());
            EXPECT_STREQ("Krona VuziPlus", kPropertyList_Text(info.GetPropertyList().Get(), "Controller"));
        });
}

TEST_F(NodeInfo, EmptyDisplayNameFallsBackToTheModelNumberText)
{
    // The model number is set so that the fallback gives "Vuzi" and can be told from the last
    // resort "ZR".
    dir.Write("Id.xml", IdXml("<ModelNumber>Vuzi</ModelNumber>"));
    dir.Write("Model.xml", "<Model version=\"1\"><ModelDisplayName/></Model>");
    EXPECT_EQ("Vuzi", LoadedKrona()->ModelDisplayName());
    // A missing display name element has to behave like the empty one above.
    dir.Write("Model.xml", "<Model version=\"1\"/>");
    EXPECT_EQ("Vuzi", LoadedKrona()->ModelDisplayName());
}
