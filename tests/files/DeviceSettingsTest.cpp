// Device settings file: reading, writing, loading and saving by path and through a node's storage.
#include <Files/VxcDeviceSettings.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

#include "FilesTestSupport.h"

namespace
{

// A folder that cannot be opened gives an empty list. The order is whatever readdir delivers, so
// callers compare the number of names or a list with a single one.
std::vector<std::string> FolderEntries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* folder = opendir(dir.c_str()))
    {
        while (dirent* entry = readdir(folder))
        {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
            {
                names.push_back(name);
            }
        }
        closedir(folder);
    }
    return names;
}

// A missing file gives an empty string, the same as an empty file.
std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

class DeviceSettings : public FilesTest
{
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        // A writable array and not a string literal, because mkdtemp replaces the six X characters
        // in place.
        char pattern[] = "/tmp/vxsettingsXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        kNode raw = kNULL;
        // The node uses the temporary folder as its storage, so files saved through it can also be
        // found by path.
        ASSERT_EQ(kOK, kNode_Construct(&raw, dir_.c_str(), kNULL));
        node_.reset(raw);
    }

    void TearDown() override
    {
        // The node goes first, while its storage folder still exists.
        node_.reset();
        // rmdir removes only an empty folder, so the files have to be deleted before it.
        // Subfolders are not handled, and a test that creates one would leave the folder behind.
        for (const std::string& name : FolderEntries(dir_))
        {
            unlink((dir_ + "/" + name).c_str());
        }
        rmdir(dir_.c_str());
        FilesTest::TearDown();
    }

    kStatus ReadText(VxcDeviceSettings* settings, const std::string& text)
    {
        Owned xml = Xml(text);
        return VxcDeviceSettings_Read(settings, xml.get());
    }

    std::string dir_;
    Owned node_;
};

TEST_F(DeviceSettings, InitSaveAndLoadRoundTripByPathAndThroughTheNode)
{
    for (bool throughNode : {false, true})
    {
        kNode node = throughNode ? node_.get() : kNULL;
        // Through the node, the name is relative to its storage folder; without a node it is a
        // full path. The two names differ so that both files are still there for the count at the
        // end.
        std::string fileName = throughNode ? "Settings.xml" : dir_ + "/PathSettings.xml";

        VxcDeviceSettings initial;
        VxcDeviceSettings_Init(&initial);
        EXPECT_EQ(0u, initial.voltage);
        EXPECT_EQ(5.0, initial.cableLength);
        ASSERT_EQ(kOK, VxcDeviceSettings_Save(&initial, node, fileName.c_str(), kNULL));
        // Starts from values other than the defaults, so the checks pass only if the load really
        // overwrites both fields.
        VxcDeviceSettings loaded = {7, 1.0};
        ASSERT_EQ(kOK, VxcDeviceSettings_Load(&loaded, node, fileName.c_str(), kNULL));
        EXPECT_EQ(0u, loaded.voltage);
        EXPECT_EQ(5.0, loaded.cableLength);

        const VxcDeviceSettings changed = {24, 12.75};
        // Saves over the existing file, which has to be replaced and not refused.
        ASSERT_EQ(kOK, VxcDeviceSettings_Save(&changed, node, fileName.c_str(), kNULL));
        ASSERT_EQ(kOK, VxcDeviceSettings_Load(&loaded, node, fileName.c_str(), kNULL));
        EXPECT_EQ(24u, loaded.voltage);
        EXPECT_EQ(12.75, loaded.cableLength);
    }
    // Four saves have run by now, two for each file, and only the two final names may exist.
    EXPECT_EQ(2u, FolderEntries(dir_).size()) << "no temporary is left behind";

    // Looks at the file written through the node by its path, which shows that the node puts it
    // directly into its folder.
    Owned xml = Xml(FileText(dir_ + "/Settings.xml"));
    kXmlItem root = kXml_Root(xml.get());
    EXPECT_STREQ("VxcDeviceSettings", kXml_ItemName(xml.get(), root));
    kText32 version = "";
    EXPECT_EQ(kOK, kXml_AttrText(xml.get(), root, "version", version, sizeof(version)));
    EXPECT_STREQ("1.0.0.0", version);
}

TEST_F(DeviceSettings, ReadDocumentsWithTheirStatuses)
{
    const struct
    {
        std::string text;
        kStatus status;
        VxcDeviceSettings after;
    } CASES[] = {
        {R"(<VxcDeviceSettings version="1.0.0.0"><Power><Voltage>2</Voltage><CableLength>10.5</CableLength></Power></VxcDeviceSettings>)",
         kOK, {2, 10.5}},
        {R"(<VxcDeviceSettings version="2.0.0.0"><Power><Voltage>3</Voltage><CableLength>1</CableLength></Power></VxcDeviceSettings>)",
         kOK, {3, 1.0}},
        // Without "Power" the voltage is 0 and the cable length stays.
        {R"(<VxcDeviceSettings version="1.0.0.0"/>)", kOK, {0, 7.5}},
        {R"(<VxcDeviceSettings><Power><Voltage>2</Voltage><CableLength>1</CableLength></Power></VxcDeviceSettings>)",
         kERROR_NOT_FOUND, {9, 7.5}},
        {R"(<VxcDeviceSettings version="one"/>)", kERROR_FORMAT, {9, 7.5}},
        {R"(<VxcDeviceSettings version="1.0.0.0.0.0.0.0.0"/>)", kERROR_INCOMPLETE, {9, 7.5}},
        // The voltage is taken before the missing cable length fails the read.
        {R"(<VxcDeviceSettings version="1.0.0.0"><Power><Voltage>4</Voltage></Power></VxcDeviceSettings>)",
         kERROR_NOT_FOUND, {4, 7.5}},
        {R"(<VxcDeviceSettings version="1.0.0.0"><Power><Voltage>70000</Voltage><CableLength>1</CableLength></Power></VxcDeviceSettings>)",
         kERROR_FORMAT, {9, 7.5}},
    };
    for (const auto& c : CASES)
    {
        // Set anew for every case, so a 9 or 7.5 afterwards means that the read left that field
        // alone.
        VxcDeviceSettings settings = {9, 7.5};
        EXPECT_EQ(c.status, ReadText(&settings, c.text)) << c.text;
        EXPECT_EQ(c.after.voltage, settings.voltage) << c.text;
        EXPECT_EQ(c.after.cableLength, settings.cableLength) << c.text;
    }

    kXml empty = kNULL;
    ASSERT_EQ(kOK, kXml_Construct(&empty, kNULL));
    Owned emptyXml(empty);
    VxcDeviceSettings settings;
    VxcDeviceSettings_Init(&settings);
    // A document without a root element is an error for reading, yet it is just what writing
    // needs. The first write gives it a root, and the second is refused because of that root.
    EXPECT_EQ(kERROR, VxcDeviceSettings_Read(&settings, empty));
    ASSERT_EQ(kOK, VxcDeviceSettings_Write(&settings, empty));
    EXPECT_EQ(kERROR_ALREADY_EXISTS, VxcDeviceSettings_Write(&settings, empty)) << "writing needs an empty document";
}

TEST_F(DeviceSettings, MissingFilesAndUnsafeNamesAreRefused)
{
    VxcDeviceSettings settings;
    VxcDeviceSettings_Init(&settings);
    EXPECT_EQ(kERROR_NOT_FOUND, VxcDeviceSettings_Load(&settings, node_.get(), "Missing.xml", kNULL));
    EXPECT_EQ(kERROR_NOT_FOUND, VxcDeviceSettings_Load(&settings, kNULL, (dir_ + "/Missing.xml").c_str(), kNULL));
    // Names for the node's storage must be plain file names. Empty names, the dot names and names
    // with a path separator are refused with kERROR_PARAMETER.
    for (const char* name : {"", ".", "..", "../Escape.xml", "sub/Settings.xml"})
    {
        EXPECT_EQ(kERROR_PARAMETER, VxcDeviceSettings_Save(&settings, node_.get(), name, kNULL)) << name;
    }
    kStream stream = kNULL;
    EXPECT_EQ(kERROR_PARAMETER, kStorageStream_Construct(&stream, node_.get(), 1, "Settings.xml", 0, kNULL));
    // None of the refused or failed calls above may have left a file behind, not even an empty
    // one.
    EXPECT_TRUE(FolderEntries(dir_).empty());

    kNode node = kNULL;
    // Constructing a node does not create its folder. On failure the handle stays null, so there
    // is nothing to release.
    EXPECT_EQ(kERROR_NOT_FOUND, kNode_Construct(&node, (dir_ + "/none").c_str(), kNULL));
    EXPECT_EQ(nullptr, node);
    EXPECT_STREQ(dir_.c_str(), kNode_StoragePath(node_.get()));
}

TEST_F(DeviceSettings, FailedSaveLeavesTheOldFileWhole)
{
    const VxcDeviceSettings before = {1, 2.0};
    const VxcDeviceSettings after = {3, 12.5};
    for (bool throughNode : {true, false})
    {
        std::string path = dir_ + "/Settings.xml";
        kNode node = throughNode ? node_.get() : kNULL;
        std::string fileName = throughNode ? "Settings.xml" : path;
        // Written by path in both rounds. The second round needs this because the first one ended
        // with the new settings in the same file.
        ASSERT_EQ(kOK, VxcDeviceSettings_Save(&before, kNULL, path.c_str(), kNULL));
        const std::string oldText = FileText(path);

        // Every run that fails leaves the old file, so the next run starts from the same state.
        // Only the last run, in which no fault fires, replaces it and ends the loop.
        ExpectEveryFaultReported([&] {
            kStatus status = VxcDeviceSettings_Save(&after, node, fileName.c_str(), kNULL);
            std::string text = FileText(path);
            // Checked after failed and successful runs alike: a temporary file must be gone in
            // both cases.
            EXPECT_EQ((std::vector<std::string>{"Settings.xml"}), FolderEntries(dir_)) << "no temporary is left";
            if (!kSuccess(status))
            {
                EXPECT_EQ(oldText, text) << "a failed save keeps the old file";
            }
            return status;
        });

        VxcDeviceSettings loaded;
        VxcDeviceSettings_Init(&loaded);
        // The final run of the loop succeeded, so the file now has to hold the new values 3 and
        // 12.5.
        ASSERT_EQ(kOK, VxcDeviceSettings_Load(&loaded, node, fileName.c_str(), kNULL));
        EXPECT_EQ(3u, loaded.voltage);
        EXPECT_EQ(12.5, loaded.cableLength);
    }
}

TEST_F(DeviceSettings, EveryFailingRuntimeCallOfALoadIsReportedWithoutLeak)
{
    const VxcDeviceSettings saved = {2, 4.5};
    // One save is enough for both rounds, since loading leaves the file as it is.
    ASSERT_EQ(kOK, VxcDeviceSettings_Save(&saved, node_.get(), "Settings.xml", kNULL));
    for (bool throughNode : {true, false})
    {
        // Both rounds load the same file, first by its name in the node's storage and then by its
        // full path, so the faults hit both ways of opening it.
        std::string fileName = throughNode ? "Settings.xml" : dir_ + "/Settings.xml";
        kNode node = throughNode ? node_.get() : kNULL;
        ExpectEveryFaultReported([&] {
            // Local to each run, so values from an earlier, partly completed load cannot carry
            // over.
            VxcDeviceSettings settings;
            VxcDeviceSettings_Init(&settings);
            return VxcDeviceSettings_Load(&settings, node, fileName.c_str(), kNULL);
        });
    }
}
