// XML field helpers, the list and text helpers under them, and the class checks of the file types.
#include <Files/VxcAdjustFile.h>
#include <Files/VxcFilesCommon.h>
#include <Files/VxcIdFile.h>
#include <Files/VxcModelAlgorithm.h>
#include <Files/VxcModelBranding.h>
#include <Files/VxcModelFile.h>
#include <Krona/KronaModelFile.h>

#include <VxUtils/VcUtils.h>

#include "FilesTestSupport.h"

using VxStdCommon::Optional32s;
using VxStdCommon::Optional32u;
using VxStdCommon::Optional64f;
using VxStdCommon::OptionalBool;

// Checks the readers and writers for optional fields, the list reader and the bounded text reader
// on small XML documents, then the registration and construction of the file classes. The tests
// run inside the FilesTest fixture, whose SetUp constructs the library assembly and whose TearDown
// releases it; one test calls both by hand to see a class disappear. Objects held in Owned handles
// are destroyed when the test body ends, which is before the fixture lets go of the assembly. Two
// tests hand a lambda to ExpectEveryFaultReported; such a lambda has to release what it made and
// return its status.
class FilesCommon : public FilesTest
{
};

// An element that converts sets isSet and the value, a missing one clears isSet alone, and text
// that does not convert leaves the whole record as it was. The later steps reuse s and f, so they
// start from what the first reads left there.
TEST_F(FilesCommon, OptionalReadersTellAbsentFromGivenAndRefuseBadText)
{
    // 4000000000 lies above 2147483647, the largest signed 32-bit number, so the U check needs a
    // true unsigned conversion.
    Owned xml = Xml("<R><S>-5</S><U>4000000000</U><F>2.5</F><B>true</B><Bad>x1</Bad></R>");
    kXmlItem root = kXml_Root(xml.get());

    Optional32s s = {kFALSE, 0};
    Optional32u u = {kFALSE, 0};
    Optional64f f = {kFALSE, 0};
    OptionalBool b = {kFALSE, 0};
    ASSERT_EQ(kOK, OptionalRead32s(xml.get(), root, "S", &s));
    ASSERT_EQ(kOK, OptionalRead32u(xml.get(), root, "U", &u));
    ASSERT_EQ(kOK, OptionalRead64f(xml.get(), root, "F", &f));
    ASSERT_EQ(kOK, OptionalReadBool(xml.get(), root, "B", &b));
    EXPECT_TRUE(s.isSet && u.isSet && f.isSet && b.isSet);
    EXPECT_EQ(-5, s.value);
    EXPECT_EQ(4000000000u, u.value);
    EXPECT_EQ(2.5, f.value);
    EXPECT_EQ(kTRUE, b.value);

    // Absent: unset, value as it was.
    ASSERT_EQ(kOK, OptionalRead32s(xml.get(), root, "None", &s));
    // A missing element still returns kOK, so a caller has to look at isSet; the -5 is left over
    // from the read above.
    EXPECT_FALSE(s.isSet);
    EXPECT_EQ(-5, s.value);

    // Present but not a number: the runtime's status, record unchanged.
    Optional32s bad = {kTRUE, 17};
    // The record starts as set with 17, so a reader that cleared or wrote it before the conversion
    // had succeeded would show up here.
    EXPECT_EQ(kERROR_FORMAT, OptionalRead32s(xml.get(), root, "Bad", &bad));
    EXPECT_TRUE(bad.isSet);
    EXPECT_EQ(17, bad.value);
    Optional32u negative = {kFALSE, 3};
    // S holds -5, which is valid for the signed reader. The unsigned one refuses the sign instead
    // of wrapping the number to 4294967291.
    EXPECT_EQ(kERROR_FORMAT, OptionalRead32u(xml.get(), root, "S", &negative));
    EXPECT_FALSE(negative.isSet);
    EXPECT_EQ(kERROR_FORMAT, OptionalRead64f(xml.get(), root, "Bad", &f));
    EXPECT_EQ(kERROR_FORMAT, OptionalReadBool(xml.get(), root, "Bad", &b));
}

// The document is saved to text and parsed again before reading, so the values must survive their
// written form and not just the tree in memory.
TEST_F(FilesCommon, OptionalWritersWriteOnlyWhatIsSetAndReadBackTheSame)
{
    kXml raw = kNULL;
    kXmlItem root = kNULL;
    ASSERT_EQ(kOK, kXml_Construct(&raw, kNULL));
    Owned xml(raw);
    ASSERT_EQ(kOK, kXml_AddItem(raw, kNULL, "R", &root));

    const Optional32s s = {kTRUE, -7};
    const Optional32u u = {kTRUE, 4294967295u};
    // 0.1 has no exact binary form. The strict comparison after reading back holds only if enough
    // digits are written to restore the same double.
    const Optional64f f = {kTRUE, 0.1};
    // Set, but with a false value: the writer has to go by isSet, or this element would be
    // missing.
    const OptionalBool b = {kTRUE, kFALSE};
    // The unset records carry nonzero values, so a writer that looked at the value instead of
    // isSet would add elements for them.
    const Optional32s unsetS = {kFALSE, 99};
    const Optional64f unsetF = {kFALSE, 1.0};
    ASSERT_EQ(kOK, OptionalWrite32s(raw, root, "S", &s));
    ASSERT_EQ(kOK, OptionalWrite32u(raw, root, "U", &u));
    ASSERT_EQ(kOK, OptionalWrite64f(raw, root, "F", &f));
    ASSERT_EQ(kOK, OptionalWriteBool(raw, root, "B", &b));
    ASSERT_EQ(kOK, OptionalWrite32s(raw, root, "UnsetS", &unsetS));
    ASSERT_EQ(kOK, OptionalWrite64f(raw, root, "UnsetF", &unsetF));
    EXPECT_EQ(4u, kXml_ChildCount(raw, root)) << "unset records add no element";

    Owned back = Xml(Text(raw));
    kXmlItem backRoot = kXml_Root(back.get());
    Optional32s s2 = {kFALSE, 0};
    Optional32u u2 = {kFALSE, 0};
    Optional64f f2 = {kFALSE, 0};
    // b2 and unset2 start out opposite to the expected result, so a read that changed nothing
    // would fail the checks below.
    OptionalBool b2 = {kTRUE, kTRUE};
    Optional32s unset2 = {kTRUE, 5};
    ASSERT_EQ(kOK, OptionalRead32s(back.get(), backRoot, "S", &s2));
    ASSERT_EQ(kOK, OptionalRead32u(back.get(), backRoot, "U", &u2));
    ASSERT_EQ(kOK, OptionalRead64f(back.get(), backRoot, "F", &f2));
    ASSERT_EQ(kOK, OptionalReadBool(back.get(), backRoot, "B", &b2));
    ASSERT_EQ(kOK, OptionalRead32s(back.get(), backRoot, "UnsetS", &unset2));
    EXPECT_EQ(-7, s2.value);
    EXPECT_EQ(4294967295u, u2.value);
    EXPECT_EQ(0.1, f2.value);
    EXPECT_TRUE(b2.isSet);
    EXPECT_EQ(kFALSE, b2.value);
    EXPECT_FALSE(unset2.isSet);
}

// Unlike the Optional readers, this one overwrites the output when the element is absent. Text
// that does not convert leaves the output alone, so the last check still sees the 12 of the read
// before it.
TEST_F(FilesCommon, ReadNullable32uGivesAllBitsWhenAbsent)
{
    Owned xml = Xml("<R><N>12</N><Bad>-1</Bad></R>");
    kXmlItem root = kXml_Root(xml.get());
    k32u value = 0;
    ASSERT_EQ(kOK, ReadNullable32u(xml.get(), root, "None", &value));
    EXPECT_EQ(0xFFFFFFFFu, value);
    ASSERT_EQ(kOK, ReadNullable32u(xml.get(), root, "N", &value));
    EXPECT_EQ(12u, value);
    EXPECT_EQ(kERROR_FORMAT, ReadNullable32u(xml.get(), root, "Bad", &value));
    EXPECT_EQ(12u, value);
}

// The item type of the list decides how tokens are converted: the same reader fills k32s, k8u and
// kString lists here.
TEST_F(FilesCommon, ReadCsvListReplacesTheListWithTheTokens)
{
    Owned xml = Xml("<R><Numbers>1, 2 ,-3</Numbers><Names>a, b,,c</Names><Empty/><Bad>1,x</Bad><Big>1,300</Big></R>");
    kXmlItem root = kXml_Root(xml.get());
    auto item = [&xml, root](const char* name) { return kXml_Child(xml.get(), root, name); };

    kArrayList rawNumbers = kNULL;
    ASSERT_EQ(kOK, kArrayList_Construct(&rawNumbers, kTypeOf(k32s), 0, kNULL));
    Owned numbers(rawNumbers);
    k32s old = 42;
    ASSERT_EQ(kOK, kArrayList_Add(rawNumbers, &old));
    // The middle token is 2 with a blank on both sides, so number conversion has to accept
    // surrounding blanks.
    ASSERT_EQ(kOK, ReadCsvList(xml.get(), item("Numbers"), rawNumbers));
    ASSERT_EQ(3u, kArrayList_Count(rawNumbers)) << "what the list held before never survives";
    EXPECT_EQ(1, kArrayList_AsT(rawNumbers, 0, k32s));
    EXPECT_EQ(2, kArrayList_AsT(rawNumbers, 1, k32s));
    EXPECT_EQ(-3, kArrayList_AsT(rawNumbers, 2, k32s));

    ASSERT_EQ(kOK, ReadCsvList(xml.get(), item("Empty"), rawNumbers));
    EXPECT_EQ(0u, kArrayList_Count(rawNumbers));
    // In "1,x" the 1 is converted and added before x fails, hence the count of one. A caller must
    // not take the list as untouched after an error.
    EXPECT_EQ(kERROR_FORMAT, ReadCsvList(xml.get(), item("Bad"), rawNumbers));
    EXPECT_EQ(1u, kArrayList_Count(rawNumbers)) << "items converted before the failure stay";

    kArrayList rawBytes = kNULL;
    ASSERT_EQ(kOK, kArrayList_Construct(&rawBytes, kTypeOf(k8u), 0, kNULL));
    Owned bytes(rawBytes);
    EXPECT_EQ(kERROR_FORMAT, ReadCsvList(xml.get(), item("Big"), rawBytes)) << "300 does not fit a byte";

    // Strings are kept as they are, untrimmed, empty ones too.
    kArrayList rawNames = kNULL;
    ASSERT_EQ(kOK, kArrayList_Construct(&rawNames, kTypeOf(kString), 0, kNULL));
    ASSERT_EQ(kOK, ReadCsvList(xml.get(), item("Names"), rawNames));
    std::vector<std::string> names;
    for (kSize i = 0; i < kArrayList_Count(rawNames); ++i)
    {
        names.push_back(kString_Chars(kArrayList_AsT(rawNames, i, kString)));
    }
    // "a, b,,c" splits at three commas into four tokens: the blank before b stays, and the two
    // adjacent commas give an empty string.
    EXPECT_EQ((std::vector<std::string>{"a", " b", "", "c"}), names);
    ASSERT_EQ(kOK, ReadCsvList(xml.get(), item("Numbers"), rawNames)) << "string items of the old text are disposed";
    EXPECT_EQ(3u, kArrayList_Count(rawNames));
    // The strings in the list are objects of their own. kDisposeRef releases them together with
    // the list, while the deleter of an Owned handle would destroy the list alone.
    kDisposeRef(&rawNames);

    ExpectEveryFaultReported(
        [&xml, &item]
        {
            // The list starts as null and is made anew on each pass, so the release below can be
            // reached even when construction fails. The document is parsed outside the loop and
            // takes no part in the faults.
            kArrayList list = kNULL;
            kStatus status = kArrayList_Construct(&list, kTypeOf(kString), 0, kNULL);
            if (kSuccess(status))
            {
                status = ReadCsvList(xml.get(), item("Names"), list);
            }
            kDisposeRef(&list);
            return status;
        });
}

TEST_F(FilesCommon, ItemTextNCutsAtACharacterBoundary)
{
    // The last character takes two bytes, C3 A9, so the text is four bytes long and needs five
    // with its terminator.
    Owned xml = Xml("<R>ab\xC3\xA9</R>");
    kChar text[4];
    // Four bytes leave room for three plus the terminator. The third would be C3 without its A9,
    // so the text ends after "ab" and the status tells the caller that something was cut.
    EXPECT_EQ(kERROR_INCOMPLETE, VcUtils_XmlItemTextN(xml.get(), kXml_Root(xml.get()), text, sizeof(text)));
    EXPECT_STREQ("ab", text);
    kChar whole[5];
    EXPECT_EQ(kOK, VcUtils_XmlItemTextN(xml.get(), kXml_Root(xml.get()), whole, sizeof(whole)));
    EXPECT_STREQ("ab\xC3\xA9", whole);
}

namespace
{

// The cast handler is a plain function without a receiver, so its results have to go into a
// variable at this level. It keeps its content between uses and must be cleared before each round.
std::vector<std::string> castFailures;

// Notes the expected class and where the cast was made. Library paths are shortened to "lib", so
// the expectations do not depend on the source directory; a failure from elsewhere keeps its full
// path and stands out.
void RecordCastFailure(const kChar* expected, kObject, const kChar* file, k32s)
{
    castFailures.push_back(std::string(expected) + "@" +
                           (std::strstr(file, "Files/") || std::strstr(file, "Krona/") ? "lib" : file));
}

} // namespace

TEST_F(FilesCommon, WrongClassesAndUnregisteredClassesGoToTheCastHandler)
{
    castFailures.clear();
    kCast_SetFailHandler(&RecordCastFailure);

    VxcModelFile rawModel = kNULL;
    ASSERT_EQ(kOK, VxcModelFile_Construct(&rawModel, kNULL));
    Owned model(rawModel);
    VxcIdFile rawId = kNULL;
    ASSERT_EQ(kOK, VxcIdFile_Construct(&rawId, kNULL));
    Owned identity(rawId);

    Owned xml = Xml("<Model/>");
    // Three calls on objects of the wrong class follow. Functions with a status answer
    // kERROR_PARAMETER, the count answers 0, and each call adds one entry in call order.
    EXPECT_EQ(kERROR_PARAMETER, VxcModelFile_Read(rawId, xml.get(), kXml_Root(xml.get())));
    EXPECT_EQ(kERROR_PARAMETER, KronaModelFile_SetName(rawModel, "base class is no accelerator file"));
    EXPECT_EQ(0u, VxcIdFile_PropertyCount(rawModel));
    EXPECT_EQ((std::vector<std::string>{"VxcModelFile@lib", "KronaModelFile@lib", "VxcIdFile@lib"}), castFailures);

    // Once the last reference to the assembly is gone, the classes are unregistered.
    castFailures.clear();
    // The handles are reset by hand because they would otherwise live until the end of the test
    // body, after the assembly has gone.
    model.reset();
    identity.reset();
    xml.reset();
    TearDown();
    VxcIdFile unregistered = kNULL;
    EXPECT_EQ(kERROR_PARAMETER, VxcIdFile_Construct(&unregistered, kNULL));
    EXPECT_EQ(nullptr, unregistered);
    // The handler is not tied to this test, so it is removed before later tests can add to
    // castFailures.
    kCast_SetFailHandler(nullptr);
    EXPECT_EQ((std::vector<std::string>{"VxcIdFile@lib"}), castFailures);
    // The fixture calls TearDown again after the body, and this gives it a live assembly and log
    // handler to release.
    SetUp();
}

// Entries are compared by index with the assembly's types, so the table has to follow the
// registration order. A new type needs its row at the same position.
TEST_F(FilesCommon, AssemblyRegistersTheEightTypesWithTheirBasesFlagsSizesAndSlots)
{
    using Release = kStatus (*)(kObject);
    using Read = kStatus (*)(kObject, kXml, kXmlItem);
    const struct
    {
        const char* name;
        const char* base;
        k32u flags;
        kSize size;
        Release release;
        Read read;
    } TYPES[] = {
        {"VxcAdjustFile", "kObject", 0, sizeof(VxcAdjustFileClass), VxcAdjustFile_VRelease, nullptr},
        {"VxcAdjustFileCameraClass", "kValue", kTYPE_FLAGS_VALUE, sizeof(VxcAdjustFileCameraClass), nullptr, nullptr},
        {"VxcIdFile", "kObject", 0, sizeof(VxcIdFileClass), VxcIdFile_VRelease, nullptr},
        {"VxcIdFileProperty", "kValue", kTYPE_FLAGS_VALUE, sizeof(VxcIdFileProperty), nullptr, nullptr},
        {"VxcModelAlgorithm", "kObject", 0, sizeof(VxcModelAlgorithmClass), VxcModelAlgorithm_VRelease, nullptr},
        {"VxcModelBranding", "kObject", 0, sizeof(VxcModelBrandingClass), VxcModelBranding_VRelease, nullptr},
        {"VxcModelFile", "kObject", kTYPE_FLAGS_CLASS, sizeof(VxcModelFileClass), VxcModelFile_VRelease,
         VxcModelFile_VRead},
        {"KronaModelFile", "VxcModelFile", 0, sizeof(KronaModelFileClass), KronaModelFile_VRelease,
         KronaModelFile_VRead},
    };
    kAssembly assembly = xxVxStdCommonLib_assembly;
    // This must stop the test on a mismatch, because the loop runs to the assembly's count and
    // would otherwise index past TYPES.
    ASSERT_EQ(sizeof(TYPES) / sizeof(TYPES[0]), kAssembly_TypeCount(assembly));
    for (kSize i = 0; i < kAssembly_TypeCount(assembly); ++i)
    {
        const auto& t = TYPES[i];
        kType type = kAssembly_TypeAt(assembly, i);
        SCOPED_TRACE(t.name);
        EXPECT_STREQ(t.name, kType_Name(type));
        EXPECT_STREQ(t.base, kType_Name(kType_Base(type)));
        // Other flag bits are masked out. KronaModelFile expects 0, so the class flag of its base
        // VxcModelFile does not pass on to it.
        EXPECT_EQ(t.flags, kType_Flags(type) & (kTYPE_FLAGS_CLASS | kTYPE_FLAGS_VALUE));
        EXPECT_EQ(t.size, kType_Size(type));
        if (!t.release)
        {
            continue;
        }
        // The class table is read as a flat array of function pointers. The casts bring differing
        // signatures to one type for comparison, and slot 0 is the release function.
        const kFunction* slots = static_cast<const kFunction*>(xkType_VTable(type));
        EXPECT_EQ(reinterpret_cast<kFunction>(t.release), slots[0]);
        EXPECT_STREQ("VRelease", kType_VMethodName(type, 0));
        if (t.read)
        {
            // Reading slot n needs at least n + 1 entries, so the size is asserted before the slot
            // is touched.
            ASSERT_GT(kType_VTableCount(type), (kSize)VXC_MODEL_FILE_SLOT_VREAD);
            EXPECT_EQ(reinterpret_cast<kFunction>(t.read), slots[VXC_MODEL_FILE_SLOT_VREAD]);
            EXPECT_STREQ("VRead", kType_VMethodName(type, VXC_MODEL_FILE_SLOT_VREAD));
            EXPECT_EQ(nullptr, kType_VMethodName(type, VXC_MODEL_FILE_SLOT_VWRITE)) << "no class sets VWrite";
        }
        else
        {
            EXPECT_GE((kSize)VXC_MODEL_FILE_SLOT_VREAD, kType_VTableCount(type)) << "only model files have VRead";
        }
    }
}

// Every file class is built by one Construct: each failing runtime call during construction is
// reported and leaves nothing behind, whether it fails before or after the object was stamped.
TEST_F(FilesCommon, EveryFileClassConstructReportsEveryFaultWithoutLeak)
{
    using ConstructFx = kStatus (*)(kObject*, kAlloc);
    const struct
    {
        const char* name;
        ConstructFx construct;
    } classes[] = {
        {"VxcIdFile", VxcIdFile_Construct},
        {"VxcAdjustFile", VxcAdjustFile_Construct},
        {"VxcModelAlgorithm", VxcModelAlgorithm_Construct},
        {"VxcModelBranding", VxcModelBranding_Construct},
        {"VxcModelFile", VxcModelFile_Construct},
        {"KronaModelFile", KronaModelFile_Construct},
    };
    for (const auto& c : classes)
    {
        SCOPED_TRACE(c.name);
        ExpectEveryFaultReported(
            [&c]
            {
                // Starts as null on each pass, so the failure branch shows that a failed
                // construction hands out no object.
                kObject object = kNULL;
                kStatus status = c.construct(&object, kNULL);
                if (kSuccess(status))
                {
                    EXPECT_TRUE(kObject_IsValid(object));
                    kDestroyRef(&object);
                }
                else
                {
                    EXPECT_EQ(kNULL, object);
                }
                return status;
            });
        // A null output pointer is refused with a status; this runs outside the fault loop because
        // no fault is needed to provoke it.
        EXPECT_EQ(kERROR_PARAMETER, c.construct(nullptr, kNULL));
    }
}
