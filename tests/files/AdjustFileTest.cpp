// Camera adjustment file: cameras by index or position, optional adjustments, version, writing.
#include <Files/VxcAdjustFile.h>

#include "FilesTestSupport.h"

namespace
{

// Black levels of the cameras, -1 for a camera without one.
std::vector<int> BlackLevels(VxcAdjustFile adjust)
{
    // A real level of -1 would look like a missing one, so the expected lists here use -1 only for
    // cameras without a level.
    std::vector<int> levels;
    for (kSize i = 0; i < VxcAdjustFile_CameraCount(adjust); ++i)
    {
        VxcAdjustFileCamera camera = VxcAdjustFile_CameraAt(adjust, i);
        levels.push_back(VxcAdjustFileCamera_HasBlackLevel(camera) ? VxcAdjustFileCamera_BlackLevel(camera) : -1);
    }
    return levels;
}

// rootAttrs is put directly behind the element name, so it has to begin with a space, as in "
// version=\"1\"". Left empty, it gives a document without a version, which the reader accepts.
std::string Adjustments(const std::string& cameras, const std::string& rootAttrs = "")
{
    return "<Adjustments" + rootAttrs + "><Cameras>" + cameras + "</Cameras></Adjustments>";
}

} // namespace

class AdjustFile : public FilesTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the adjustment file is created
        // and released while the base is in place.
        FilesTest::SetUp();
        VxcAdjustFile raw = kNULL;
        ASSERT_EQ(kOK, VxcAdjustFile_Construct(&raw, kNULL));
        adjust_.reset(raw);
    }

    void TearDown() override
    {
        adjust_.reset();
        FilesTest::TearDown();
    }

    VxcAdjustFile Adjust() const { return adjust_.get(); }

    // The document goes out of scope on return, so the tests look at the cameras after the XML
    // they came from is gone.
    kStatus Read(const std::string& text)
    {
        Owned xml = Xml(text);
        return VxcAdjustFile_Read(Adjust(), xml.get(), kNULL);
    }

private:
    Owned adjust_;
};

TEST_F(AdjustFile, CamerasAreTakenByIndexAttributeElseByPosition)
{
    // The number of elements gives the camera count. Camera i then takes the last element whose
    // index is i, or else the element at position i. When both elements name index 0, camera 0
    // takes the second one, and camera 1, which nobody names, takes the second one by position:
    // {2, 2}.
    const struct
    {
        std::string cameras;
        std::vector<int> levels;
    } CASES[] = {
        {R"(<Camera index="1"><BlackLevel>11</BlackLevel></Camera><Camera index="0"><BlackLevel>10</BlackLevel></Camera>)",
         {10, 11}},
        {"<Camera><BlackLevel>0</BlackLevel></Camera><Camera><BlackLevel>1</BlackLevel></Camera><Camera/>", {0, 1, -1}},
        // Any element counts as a camera; the last element naming an index wins.
        {R"(<Cam index="0"><BlackLevel>1</BlackLevel></Cam><Other index="0"><BlackLevel>2</BlackLevel></Other>)", {2, 2}},
        // Camera 1 has no element naming it, so it takes the one at its position.
        {R"(<Camera><BlackLevel>7</BlackLevel></Camera><Camera index="0"><BlackLevel>8</BlackLevel></Camera>)", {8, 8}},
        // An index beyond the camera count names no camera.
        {R"(<Camera index="5"><BlackLevel>5</BlackLevel></Camera>)", {5}},
        {"", {}},
    };
    // All cases read into the same object, so each one also shows that the cameras of the case
    // before are replaced, down to the empty list at the end.
    for (const auto& c : CASES)
    {
        ASSERT_EQ(kOK, Read(Adjustments(c.cameras))) << c.cameras;
        EXPECT_EQ(c.levels, BlackLevels(Adjust())) << c.cameras;
    }
}

TEST_F(AdjustFile, ReadsEveryAdjustmentAndColourGainsTolerantly)
{
    ASSERT_EQ(kOK, Read(Adjustments(R"(<Camera index="0"><BlackLevel>-4</BlackLevel>
        <DigitalGainFactor>1.5</DigitalGainFactor><AnalogGainFactor>2.25</AnalogGainFactor>
        <ExposureScale>0.75</ExposureScale><RedGainFactor>1.1</RedGainFactor><Green0GainFactor>1.2</Green0GainFactor>
        <Green1GainFactor>1.3</Green1GainFactor><BlueGainFactor>1.4</BlueGainFactor></Camera>
      <Camera index="1"><Green1GainFactor>0.9</Green1GainFactor></Camera>
      <Camera index="2"><RedGainFactor>bright</RedGainFactor></Camera>
      <Camera index="3"/>)")));
    // An element without content still counts as a camera.
    ASSERT_EQ(4u, VxcAdjustFile_CameraCount(Adjust()));

    VxcAdjustFileCamera full = VxcAdjustFile_CameraAt(Adjust(), 0);
    EXPECT_EQ(-4, VxcAdjustFileCamera_BlackLevel(full));
    EXPECT_TRUE(VxcAdjustFileCamera_HasDigitalGain(full));
    EXPECT_EQ(1.5, VxcAdjustFileCamera_DigitalGain(full));
    EXPECT_TRUE(VxcAdjustFileCamera_HasAnalogGain(full));
    EXPECT_EQ(2.25, VxcAdjustFileCamera_AnalogGain(full));
    EXPECT_TRUE(VxcAdjustFileCamera_HasExposureScale(full));
    EXPECT_EQ(0.75, VxcAdjustFileCamera_ExposureScale(full));
    EXPECT_TRUE(VxcAdjustFileCamera_HasColorGain(full));
    // Compared exactly on purpose: the text "1.1" has to convert to the same double as the
    // literal.
    EXPECT_EQ(1.1, VxcAdjustFileCamera_RedGain(full));
    EXPECT_EQ(1.2, VxcAdjustFileCamera_Green0Gain(full));
    EXPECT_EQ(1.3, VxcAdjustFileCamera_Green1Gain(full));
    EXPECT_EQ(1.4, VxcAdjustFileCamera_BlueGain(full));

    VxcAdjustFileCamera green1 = VxcAdjustFile_CameraAt(Adjust(), 1);
    // One colour element is enough to set the flag, and the three absent gains stay 0.0. The flag
    // therefore does not tell which of the four gains the document gave.
    EXPECT_TRUE(VxcAdjustFileCamera_HasColorGain(green1));
    EXPECT_EQ(0.9, VxcAdjustFileCamera_Green1Gain(green1));
    EXPECT_EQ(0.0, VxcAdjustFileCamera_RedGain(green1));
    EXPECT_EQ(0.0, VxcAdjustFileCamera_Green0Gain(green1));
    EXPECT_EQ(0.0, VxcAdjustFileCamera_BlueGain(green1));
    EXPECT_FALSE(VxcAdjustFileCamera_HasBlackLevel(green1));

    VxcAdjustFileCamera unreadable = VxcAdjustFile_CameraAt(Adjust(), 2);
    // The flag follows the presence of the element, not its content. "bright" leaves the gain at
    // 0.0 and the read succeeds, whereas an unconvertible black level or digital gain fails the
    // whole read.
    EXPECT_TRUE(VxcAdjustFileCamera_HasColorGain(unreadable)) << "a colour gain that does not convert is no failure";
    EXPECT_EQ(0.0, VxcAdjustFileCamera_RedGain(unreadable));

    VxcAdjustFileCamera empty = VxcAdjustFile_CameraAt(Adjust(), 3);
    EXPECT_FALSE(VxcAdjustFileCamera_HasBlackLevel(empty) || VxcAdjustFileCamera_HasDigitalGain(empty) ||
                 VxcAdjustFileCamera_HasAnalogGain(empty) || VxcAdjustFileCamera_HasExposureScale(empty) ||
                 VxcAdjustFileCamera_HasColorGain(empty));
    // An index equal to the count gives a null camera.
    EXPECT_EQ(nullptr, VxcAdjustFile_CameraAt(Adjust(), 4));
}

TEST_F(AdjustFile, VersionOtherThanOneFailsAndKeepsTheCameras)
{
    ASSERT_EQ(kOK, VxcAdjustFile_SetCameraCount(Adjust(), 2));
    ASSERT_EQ(kOK, VxcAdjustFileCamera_SetBlackLevel(VxcAdjustFile_CameraAt(Adjust(), 1), 3));

    // A version that is a number other than 1 gives kERROR, and one that is not a number gives
    // kERROR_FORMAT. Both are found before the cameras are touched, which is why {-1, 3} is still
    // there afterwards.
    EXPECT_EQ(kERROR, Read(Adjustments("<Camera/>", " version=\"2\"")));
    EXPECT_EQ(kERROR_FORMAT, Read(Adjustments("<Camera/>", " version=\"one\"")));
    EXPECT_EQ((std::vector<int>{-1, 3}), BlackLevels(Adjust()));

    // The same document with version 1 is accepted and replaces both cameras by its single empty
    // one.
    ASSERT_EQ(kOK, Read(Adjustments("<Camera/>", " version=\"1\"")));
    EXPECT_EQ((std::vector<int>{-1}), BlackLevels(Adjust()));
}

TEST_F(AdjustFile, DocumentWithoutCamerasDropsTheCamerasHeld)
{
    // A missing "Cameras" element is not an error, but it does not mean "keep what is there"
    // either: the three cameras are dropped.
    ASSERT_EQ(kOK, VxcAdjustFile_SetCameraCount(Adjust(), 3));
    ASSERT_EQ(kOK, Read("<Adjustments/>"));
    EXPECT_EQ(0u, VxcAdjustFile_CameraCount(Adjust()));
}

TEST_F(AdjustFile, UnconvertibleValueFailsAndLeavesLaterCamerasZero)
{
    // Unlike a wrong version, these failures come after the cameras have been resized and zeroed.
    // In the first case camera 0 gets its level 1, camera 1 fails on "x", and camera 2 is never
    // reached, which gives {1, -1, -1}. A caller cannot expect the earlier cameras to survive such
    // a read.
    const struct
    {
        std::string cameras;
        kStatus status;
        std::vector<int> levels;
    } CASES[] = {
        {"<Camera><BlackLevel>1</BlackLevel></Camera><Camera><BlackLevel>x</BlackLevel></Camera>"
         "<Camera><BlackLevel>3</BlackLevel></Camera>",
         kERROR_FORMAT, {1, -1, -1}},
        {"<Camera><BlackLevel>1</BlackLevel></Camera><Camera><DigitalGainFactor>1,5</DigitalGainFactor></Camera>",
         kERROR_FORMAT, {1, -1}},
        {"<Camera><BlackLevel>99999999999</BlackLevel></Camera>", kERROR_FORMAT, {-1}},
        // A bad index fails before any camera is read.
        {R"(<Camera><BlackLevel>1</BlackLevel></Camera><Camera index="-1"/>)", kERROR_FORMAT, {-1, -1}},
    };
    // The object is shared by the cases. The third one ends with {-1} although camera 0 held level
    // 1 before it, so old values are cleared before the new ones are read.
    for (const auto& c : CASES)
    {
        EXPECT_EQ(c.status, Read(Adjustments(c.cameras))) << c.cameras;
        EXPECT_EQ(c.levels, BlackLevels(Adjust())) << c.cameras;
    }
}

TEST_F(AdjustFile, WriteGivesSetAdjustmentsOnlyAndReadsBackWithoutColourGains)
{
    ASSERT_EQ(kOK, VxcAdjustFile_SetCameraCount(Adjust(), 2));
    VxcAdjustFileCamera first = VxcAdjustFile_CameraAt(Adjust(), 0);
    ASSERT_EQ(kOK, VxcAdjustFileCamera_SetBlackLevel(first, 12));
    ASSERT_EQ(kOK, VxcAdjustFileCamera_SetExposureScale(first, 0.5));
    // Stores the gain without setting the colour flag, so the write below leaves it out.
    ASSERT_EQ(kOK, VxcAdjustFileCamera_SetRedGain(first, 1.7));
    EXPECT_FALSE(VxcAdjustFileCamera_HasColorGain(first)) << "only a read marks colour gains";

    // raw is kept as a plain handle for the calls below, while the Owned wrapper made from it is
    // responsible for releasing the document.
    kXml raw = kNULL;
    ASSERT_EQ(kOK, kXml_Construct(&raw, kNULL));
    Owned xml(raw);
    // Without a given item, the write creates the root element itself and puts the version on it.
    ASSERT_EQ(kOK, VxcAdjustFile_Write(Adjust(), raw, kNULL));

    kXmlItem root = kXml_Root(raw);
    EXPECT_STREQ("Adjustments", kXml_ItemName(raw, root));
    k32u version = 0;
    EXPECT_EQ(kOK, kXml_Attr32u(raw, root, "version", &version));
    EXPECT_EQ(1u, version);
    kXmlItem cameras = kXml_Child(raw, root, "Cameras");
    ASSERT_EQ(2u, kXml_ChildCount(raw, cameras));
    kXmlItem second = kXml_ChildAt(raw, cameras, 1);
    EXPECT_STREQ("Camera", kXml_ItemName(raw, second));
    kSize index = 0;
    EXPECT_EQ(kOK, kXml_AttrSize(raw, second, "index", &index));
    // The index is written for every camera, even an empty one, so a reader can match cameras by
    // index and need not rely on their position.
    EXPECT_EQ(1u, index);
    EXPECT_EQ(0u, kXml_ChildCount(raw, second)) << "a camera with nothing set is an empty element";
    kXmlItem firstItem = kXml_ChildAt(raw, cameras, 0);
    // Just the black level and the exposure scale, the two adjustments whose flags are set.
    EXPECT_EQ(2u, kXml_ChildCount(raw, firstItem));
    EXPECT_FALSE(kXml_ChildExists(raw, firstItem, "RedGainFactor"));

    VxcAdjustFile backRaw = kNULL;
    ASSERT_EQ(kOK, VxcAdjustFile_Construct(&backRaw, kNULL));
    Owned back(backRaw);
    // Goes through the text form and a new parse, so the check covers the conversion of numbers to
    // text and back and not just the XML tree in memory.
    Owned reread = Xml(Text(raw));
    ASSERT_EQ(kOK, VxcAdjustFile_Read(backRaw, reread.get(), kNULL));
    EXPECT_EQ((std::vector<int>{12, -1}), BlackLevels(backRaw));
    VxcAdjustFileCamera firstBack = VxcAdjustFile_CameraAt(backRaw, 0);
    EXPECT_EQ(0.5, VxcAdjustFileCamera_ExposureScale(firstBack));
    EXPECT_FALSE(VxcAdjustFileCamera_HasDigitalGain(firstBack));
    // The 1.7 set above was never written, so it comes back as 0.0. Colour gains do not survive a
    // write and a read.
    EXPECT_EQ(0.0, VxcAdjustFileCamera_RedGain(firstBack));
}

TEST_F(AdjustFile, WriteIntoAGivenRootAddsNoVersion)
{
    kXml raw = kNULL;
    kXmlItem root = kNULL;
    ASSERT_EQ(kOK, kXml_Construct(&raw, kNULL));
    Owned xml(raw);
    // With no parent given, "Sensor" becomes the root of the document.
    ASSERT_EQ(kOK, kXml_AddItem(raw, kNULL, "Sensor", &root));
    ASSERT_EQ(kOK, VxcAdjustFile_SetCameraCount(Adjust(), 1));
    // The cameras go directly below the given element, with no "Adjustments" element in between.
    // The version belongs to a root that the write creates itself, so an embedding document gets
    // none.
    ASSERT_EQ(kOK, VxcAdjustFile_Write(Adjust(), raw, root));
    EXPECT_FALSE(kXml_AttrExists(raw, root, "version"));
    EXPECT_EQ(1u, kXml_ChildCount(raw, kXml_Child(raw, root, "Cameras")));
}

TEST_F(AdjustFile, SetCameraCountKeepsLowerCamerasAndZeroesNewOnes)
{
    ASSERT_EQ(kOK, VxcAdjustFile_SetCameraCount(Adjust(), 2));
    ASSERT_EQ(kOK, VxcAdjustFileCamera_SetBlackLevel(VxcAdjustFile_CameraAt(Adjust(), 0), 1));
    ASSERT_EQ(kOK, VxcAdjustFileCamera_SetBlackLevel(VxcAdjustFile_CameraAt(Adjust(), 1), 2));
    // Growing from 2 to 4 keeps levels 1 and 2 and adds two cameras without any adjustment.
    ASSERT_EQ(kOK, VxcAdjustFile_SetCameraCount(Adjust(), 4));
    EXPECT_EQ((std::vector<int>{1, 2, -1, -1}), BlackLevels(Adjust()));
    // Dropping camera 1 discards its level 2. Growing again must not bring that level back, so the
    // list ends as {1, -1}.
    ASSERT_EQ(kOK, VxcAdjustFile_SetCameraCount(Adjust(), 1));
    ASSERT_EQ(kOK, VxcAdjustFile_SetCameraCount(Adjust(), 2));
    EXPECT_EQ((std::vector<int>{1, -1}), BlackLevels(Adjust())) << "a dropped camera comes back zero";
}

TEST_F(AdjustFile, EveryFailingRuntimeCallIsReportedWithoutLeak)
{
    // Without colour gains: their reads go unchecked, and the same runtime reader serves the
    // checked gains, whose failures must all come back.
    const std::string document = Adjustments(R"(<Camera index="1"><BlackLevel>2</BlackLevel></Camera>
        <Camera index="0"><DigitalGainFactor>1.5</DigitalGainFactor>
        <AnalogGainFactor>1</AnalogGainFactor><ExposureScale>2</ExposureScale></Camera>)",
                                             " version=\"1\"");
    // No tolerated functions are passed, so a run in which the fault fired has to return the
    // injected status. The operation starts from nothing each time, because the loop repeats it
    // once for every runtime call it makes.
    ExpectEveryFaultReported(
        [&document] {
            // All handles start as null because any step can be the one that fails, and the
            // cleanup at the end runs for all three in every case.
            kXml xml = kNULL;
            kXml written = kNULL;
            VxcAdjustFile adjust = kNULL;
            kStatus status = kXml_LoadBytes(&xml, document.data(), document.size(), kNULL);
            // Each later step runs only after success, so the first failure is the status that
            // reaches the loop.
            if (kSuccess(status))
            {
                status = VxcAdjustFile_Construct(&adjust, kNULL);
            }
            if (kSuccess(status))
            {
                status = VxcAdjustFile_Read(adjust, xml, kNULL);
            }
            if (kSuccess(status))
            {
                status = kXml_Construct(&written, kNULL);
            }
            if (kSuccess(status))
            {
                status = VxcAdjustFile_Write(adjust, written, kNULL);
            }
            // Everything has to be released before returning: the loop compares the number of
            // outstanding allocations right after the operation ends.
            kDestroyRef(&adjust);
            kDestroyRef(&written);
            kDestroyRef(&xml);
            return status;
        });
}
