// Base runtime: kString, kArrayList and kPropertyList.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

namespace
{

// Owns a runtime object for the length of a test; disposes it (and the items it holds) at the end.
template <typename T = kObject>
struct Owned
{
    // Starts as null, so a test that stops before construction hands the destructor a null handle
    // and not an indeterminate one.
    T handle = kNULL;
    ~Owned() { kDisposeRef(&handle); }
    // Lets &str be passed straight to a construct function, which then fills the inner handle. Use
    // it only while the handle is null: writing over a live handle would lose the object it refers
    // to.
    T* operator&() { return &handle; }
    // Lends the handle to runtime calls; ownership stays with the wrapper, so callers must not
    // destroy what they get here.
    operator T() const { return handle; }
};

// Copies the texts out so that they can be compared with a plain vector in one step. The list must
// hold kString items, because each one is read as a string handle.
std::vector<std::string> Texts(kArrayList tokens)
{
    std::vector<std::string> texts;
    for (kSize i = 0; i < kArrayList_Count(tokens); ++i)
    {
        texts.emplace_back(kString_Chars(kArrayList_AsT(tokens, i, kString)));
    }
    return texts;
}

// Reads the storage directly as k32u without looking at the item type, so it suits only lists
// built with xxk32u_type. The end pointer is counted in items, not bytes.
std::vector<k32u> Values(kArrayList list)
{
    const k32u* data = static_cast<const k32u*>(kArrayList_Data(list));
    return std::vector<k32u>(data, data + kArrayList_Count(list));
}

// ---- kString --------------------------------------------------------------------------------

TEST(String, SetAddAndFormatAcceptTheirOwnText)
{
    Owned<kString> str;
    ASSERT_EQ(kOK, kString_Construct(&str, "abc", kNULL));
    ASSERT_EQ(kOK, kString_Add(str, "def"));
    ASSERT_STREQ("abcdef", kString_Chars(str));

    // Arguments that point into the string itself while it grows.
    ASSERT_EQ(kOK, kString_Addf(str, "-%s-%d", kString_Chars(str), 7));
    EXPECT_STREQ("abcdef-abcdef-7", kString_Chars(str));
    // Offset 7 skips "abcdef-", so the source is the tail "abcdef-7" of the same string. Growing
    // may move the text, so the source has to be read before the old storage goes away.
    ASSERT_EQ(kOK, kString_Add(str, kString_Chars(str) + 7));
    EXPECT_STREQ("abcdef-abcdef-7abcdef-7", kString_Chars(str));
    // Offset 14 is the first '7'. Source and destination lie in the same text, and the nine
    // characters "7abcdef-7" have to arrive at the front unharmed.
    ASSERT_EQ(kOK, kString_Set(str, kString_Chars(str) + 14));
    EXPECT_STREQ("7abcdef-7", kString_Chars(str));
    // The old text is both the argument and the thing being replaced, so formatting must finish
    // before it is overwritten. Nine characters plus two brackets give the length of 11 checked
    // below.
    ASSERT_EQ(kOK, kString_Setf(str, "[%s]", kString_Chars(str)));
    EXPECT_STREQ("[7abcdef-7]", kString_Chars(str));
    EXPECT_EQ(11u, kString_Length(str));

    ASSERT_EQ(kOK, kString_Clear(str));
    EXPECT_STREQ("", kString_Chars(str));
    EXPECT_EQ(0u, kString_Length(str));
}

TEST(String, TrimRemovesOnlySurroundingWhiteSpace)
{
    // Covers space, tab, carriage return, line feed, vertical tab and form feed. The inner blank
    // of "a b" stays, and text made only of blanks ends up empty.
    const std::pair<const char*, const char*> cases[] = {
        {"  a b  ", "a b"}, {"\t\r\n x\v\f", "x"}, {"   ", ""}, {"", ""}, {"a", "a"},
    };
    for (const auto& [input, expected] : cases)
    {
        Owned<kString> str;
        ASSERT_EQ(kOK, kString_Construct(&str, input, kNULL));
        ASSERT_EQ(kOK, kString_Trim(str));
        EXPECT_STREQ(expected, kString_Chars(str)) << "input '" << input << "'";
        // The text comparison stops at the first terminator, so the length is checked on its own
        // to catch one that was not updated by the trim.
        EXPECT_EQ(std::string(expected).size(), kString_Length(str));
    }
}

TEST(String, SplitKeepsEmptyTokensUnlessExtended)
{
    struct Case
    {
        const char* text;
        const char* delimiters;
        kBool extended;
        std::vector<std::string> tokens;
    };
    // Without the extended flag, n delimiters give n + 1 tokens: "," gives two empty ones and
    // empty text gives one. With the flag, empty tokens are dropped, so empty text gives none.
    // Each character of the delimiter text separates by itself, which is why "; " cuts "a;b c"
    // into three. Tokens are not trimmed, and an empty delimiter text leaves the input whole.
    const Case cases[] = {
        {"a,b,c", ",", kFALSE, {"a", "b", "c"}},
        {"a,,b", ",", kFALSE, {"a", "", "b"}},
        {"a,,b", ",", kTRUE, {"a", "b"}},
        {"", ",", kFALSE, {""}},
        {"", ",", kTRUE, {}},
        {",", ",", kFALSE, {"", ""}},
        {" a , b ", ",", kFALSE, {" a ", " b "}},
        {"a;b c", "; ", kFALSE, {"a", "b", "c"}},
        {"abc", "", kFALSE, {"abc"}},
    };
    for (const Case& c : cases)
    {
        Owned<kString> str;
        Owned<kArrayList> tokens;
        ASSERT_EQ(kOK, kString_Construct(&str, c.text, kNULL));
        ASSERT_EQ(kOK, kString_SplitEx(str, c.delimiters, &tokens, c.extended, kNULL));
        // Checked before Texts reads the items as strings, and also for the result with no tokens,
        // whose list must still carry the string type.
        EXPECT_EQ(xxkString_type, kArrayList_ItemType(tokens));
        EXPECT_EQ(c.tokens, Texts(tokens)) << "'" << c.text << "' extended " << c.extended;
    }
}

TEST(String, SplitFailureLeavesNothingBehind)
{
    Owned<kString> str;
    // Built before a fault is armed, so only the calls of the split itself are made to fail.
    ASSERT_EQ(kOK, kString_Construct(&str, "one,two,three,four,five", kNULL));
    // Fail each runtime call of the split in turn; the leak check of the test proves the clean-up.
    for (k64u nth = 1;; ++nth)
    {
        // A fresh null handle in each round makes the later null check show that this round's
        // failed split handed nothing out.
        kArrayList tokens = kNULL;
        kFault_Set("*", nth, kERROR_MEMORY);
        kStatus status = kString_SplitEx(str, ",", &tokens, kFALSE, kNULL);
        // When the fault did not fire, nth has gone past the last counted call and the split ran
        // undisturbed. That round checks the normal result and ends the loop.
        if (!kFault_Fired())
        {
            ASSERT_EQ(kOK, status);
            EXPECT_EQ(5u, kArrayList_Count(tokens));
            kDisposeRef(&tokens);
            // Rounds 1 to nth - 1 each hit a fault, so a final nth of at least 6 means that five
            // or more different calls were made to fail.
            EXPECT_GT(nth, 5u);
            break;
        }
        EXPECT_EQ(kERROR_MEMORY, status) << "fault at call " << nth << " in " << kFault_FiredIn();
        EXPECT_EQ(nullptr, tokens);
    }
    // The fault of the last round never fired and is still armed; without this it could hit a
    // runtime call of a later test.
    kFault_Clear();
}

TEST(String, CompareAndEqualsTreatNullAsEmpty)
{
    EXPECT_EQ(0, kString_Compare(nullptr, ""));
    EXPECT_LT(kString_Compare("a", "b"), 0);
    EXPECT_GT(kString_Compare("b", "a"), 0);
    EXPECT_EQ(0, kString_Compare("Model", "Model"));

    Owned<kString> a;
    Owned<kString> b;
    ASSERT_EQ(kOK, kString_Construct(&a, "x", kNULL));
    ASSERT_EQ(kOK, kString_Construct(&b, "x", kNULL));
    // The two handles are different objects with the same text, so equality goes by content and
    // not by identity.
    EXPECT_TRUE(kString_Equals(a, b));
    ASSERT_EQ(kOK, kString_Add(b, "y"));
    EXPECT_FALSE(kString_Equals(a, b));
}

// ---- kArrayList -----------------------------------------------------------------------------

TEST(ArrayList, ValueItemsAreCopiedAndKeptInOrder)
{
    Owned<kArrayList> list;
    ASSERT_EQ(kOK, kArrayList_Construct(&list, xxk32u_type, 0, kNULL));
    EXPECT_EQ(sizeof(k32u), kArrayList_ItemSize(list));
    for (k32u v : {10u, 20u, 30u})
    {
        ASSERT_EQ(kOK, kArrayList_Add(list, &v));
    }
    // One variable is reused for the inserts below. The earlier items keep their values only
    // because the list copies what the pointer refers to.
    k32u v = 5;
    ASSERT_EQ(kOK, kArrayList_Insert(list, 0, &v));
    v = 25;
    // Indices count the items already inserted: the list is {5, 10, 20, 30} here, so index 3 puts
    // 25 before 30. The next insert uses index 5, equal to the count, and so appends.
    ASSERT_EQ(kOK, kArrayList_Insert(list, 3, &v));
    v = 35;
    ASSERT_EQ(kOK, kArrayList_Insert(list, 5, &v));
    EXPECT_EQ((std::vector<k32u>{5, 10, 20, 25, 30, 35}), Values(list));

    k32u removed = 0;
    // Hands out the removed value and closes the gap, leaving {5, 20, 25, 30, 35}; index 4 is then
    // the last item, 35.
    ASSERT_EQ(kOK, kArrayList_Remove(list, 1, &removed));
    EXPECT_EQ(10u, removed);
    v = 99;
    ASSERT_EQ(kOK, kArrayList_SetItem(list, 0, &v));
    k32u read = 0;
    ASSERT_EQ(kOK, kArrayList_Item(list, 4, &read));
    EXPECT_EQ(35u, read);
    EXPECT_EQ((std::vector<k32u>{99, 20, 25, 30, 35}), Values(list));

    // Indices at or past the count are refused, and the list stays as it was.
    EXPECT_EQ(kERROR_PARAMETER, kArrayList_Item(list, 5, &read));
    EXPECT_EQ(kERROR_PARAMETER, kArrayList_SetItem(list, 5, &v));
    EXPECT_EQ(kERROR_PARAMETER, kArrayList_Remove(list, 5, nullptr));
    // Insert has one more valid index than the other calls, because inserting at the count
    // appends. With five items, 6 is the first index refused.
    EXPECT_EQ(kERROR_PARAMETER, kArrayList_Insert(list, 6, &v));
    EXPECT_EQ(5u, kArrayList_Count(list));
}

TEST(ArrayList, ResizeZeroesNewItemsAndKeepsOldOnes)
{
    Owned<kArrayList> list;
    ASSERT_EQ(kOK, kArrayList_Construct(&list, xxk32u_type, 0, kNULL));
    for (k32u v : {1u, 2u, 3u})
    {
        ASSERT_EQ(kOK, kArrayList_Add(list, &v));
    }
    ASSERT_EQ(kOK, kArrayList_Resize(list, 1));
    // Stale bytes beyond the count must not come back when the list grows again.
    ASSERT_EQ(kOK, kArrayList_Resize(list, 40));
    // Of the three items only the 1 survives the shrink. After growth to 40, the places that held
    // 2 and 3 must read as zero like the rest.
    std::vector<k32u> expected(40, 0);
    expected[0] = 1;
    EXPECT_EQ(expected, Values(list));
    EXPECT_GE(kArrayList_Capacity(list), 40u);
}

TEST(ArrayList, AddingAnItemOfTheListItselfSurvivesGrowth)
{
    Owned<kArrayList> list;
    // A capacity of 1 is filled by the first item, so the self-referencing adds below begin with
    // the list already full.
    ASSERT_EQ(kOK, kArrayList_Construct(&list, xxk64u_type, 1, kNULL));
    // The eight bytes all differ, so a partly copied or shifted item would not compare equal.
    k64u first = 0x1122334455667788ull;
    ASSERT_EQ(kOK, kArrayList_Add(list, &first));
    for (int i = 0; i < 20; ++i)
    {
        // The source points into the list's own storage, which may move when the list grows. The
        // insert that follows is harder still: making room at the front also shifts the item being
        // read.
        ASSERT_EQ(kOK, kArrayList_Add(list, kArrayList_At(list, 0)));
        ASSERT_EQ(kOK, kArrayList_Insert(list, 0, kArrayList_At(list, kArrayList_Count(list) - 1)));
    }
    // One item plus two per round over 20 rounds gives 41.
    ASSERT_EQ(41u, kArrayList_Count(list));
    for (kSize i = 0; i < kArrayList_Count(list); ++i)
    {
        EXPECT_EQ(first, kArrayList_AsT(list, i, k64u)) << i;
    }
}

// Appending a run of items: copies them after the last, grows as needed, and reads a run taken
// from the list itself before the storage moves.
TEST(ArrayList, AddItemsAppendsARunEvenFromTheListItself)
{
    Owned<kArrayList> list;
    // The first run of three is already larger than this capacity, so the first append has to grow
    // the list.
    ASSERT_EQ(kOK, kArrayList_Construct(&list, xxk32u_type, 2, kNULL));
    const k32u run[] = {1, 2, 3};
    ASSERT_EQ(kOK, kArrayList_AddItems(list, run, 3));
    // A null source is accepted when the run is empty; the same null with a count of 1 is refused
    // further down.
    ASSERT_EQ(kOK, kArrayList_AddItems(list, nullptr, 0));
    for (int i = 0; i < 4; ++i)
    {
        // Appends the whole list to itself, doubling it each time: 3, 6, 12, 24, 48. That equals
        // the 16 copies of the run expected below.
        ASSERT_EQ(kOK, kArrayList_AddItems(list, kArrayList_Data(list), kArrayList_Count(list)));
    }
    std::vector<k32u> expected;
    for (int i = 0; i < 16; ++i)
    {
        expected.insert(expected.end(), {1u, 2u, 3u});
    }
    EXPECT_EQ(expected, Values(list));
    EXPECT_EQ(kERROR_PARAMETER, kArrayList_AddItems(list, nullptr, 1));
    EXPECT_EQ(48u, kArrayList_Count(list));
}

TEST(ArrayList, PurgeDisposesReferenceItemsAndKeepsTheType)
{
    Owned<kArrayList> list;
    ASSERT_EQ(kOK, kArrayList_Construct(&list, xxkString_type, 0, kNULL));
    for (const char* text : {"a", "b", "c"})
    {
        kString str = kNULL;
        ASSERT_EQ(kOK, kString_Construct(&str, text, kNULL));
        // The list stores the handle and takes over the string, so the loop does not destroy it;
        // the purge below does.
        ASSERT_EQ(kOK, kArrayList_Add(list, &str));
    }
    kSize before = kAlloc_Outstanding(kAlloc_App());
    ASSERT_EQ(kOK, kArrayList_Purge(list));
    EXPECT_EQ(0u, kArrayList_Count(list));
    EXPECT_EQ(xxkString_type, kArrayList_ItemType(list));
    // Only a drop is required, not an exact number, so the test does not depend on how many blocks
    // a string uses.
    EXPECT_LT(kAlloc_Outstanding(kAlloc_App()), before);

    // Clear drops handles without disposing them: the caller still owns the item.
    kString kept = kNULL;
    ASSERT_EQ(kOK, kString_Construct(&kept, "kept", kNULL));
    ASSERT_EQ(kOK, kArrayList_Add(list, &kept));
    ASSERT_EQ(kOK, kArrayList_Clear(list));
    EXPECT_STREQ("kept", kString_Chars(kept));
    // The list no longer knows this string after the clear, so without this call it would leak.
    kDestroyRef(&kept);

    // Disposing the list disposes what it holds (the leak check of the test proves it).
    kString str = kNULL;
    ASSERT_EQ(kOK, kString_Construct(&str, "owned by the list", kNULL));
    ASSERT_EQ(kOK, kArrayList_Add(list, &str));
}

TEST(ArrayList, AllocateChangesTheItemTypeAndDropsItems)
{
    Owned<kArrayList> list;
    ASSERT_EQ(kOK, kArrayList_Construct(&list, xxk32u_type, 0, kNULL));
    k32u v = 1;
    ASSERT_EQ(kOK, kArrayList_Add(list, &v));
    ASSERT_EQ(kOK, kArrayList_Allocate(list, xxk64f_type, 8));
    EXPECT_EQ(0u, kArrayList_Count(list));
    EXPECT_EQ(xxk64f_type, kArrayList_ItemType(list));
    EXPECT_EQ(sizeof(k64f), kArrayList_ItemSize(list));
    // Asks for the exact capacity, unlike the resize test, which accepts more room than requested.
    EXPECT_EQ(8u, kArrayList_Capacity(list));
    EXPECT_EQ(kERROR_PARAMETER, kArrayList_Allocate(list, kNULL, 0));
}

// The handler lambda below captures nothing, so it needs a variable outside the test to write to.
std::vector<std::string> castFailures;

TEST(ArrayList, AtBeyondTheCountIsReportedAndGivesNull)
{
    castFailures.clear();
    // The default handler aborts the process on a failed cast, so it is replaced before the access
    // that is meant to fail.
    kCast_SetFailHandler([](const kChar* expected, kObject, const kChar*, k32s) { castFailures.emplace_back(expected); });
    Owned<kArrayList> list;
    ASSERT_EQ(kOK, kArrayList_Construct(&list, xxk32u_type, 4, kNULL));
    k32u v = 7;
    ASSERT_EQ(kOK, kArrayList_Add(list, &v));
    EXPECT_NE(nullptr, kArrayList_At(list, 0));
    // Index 1 lies within the capacity of 4 but equals the count, so the count is the bound that
    // matters.
    EXPECT_EQ(nullptr, kArrayList_At(list, 1));
    // Put back before the final check, so that a failing assertion there cannot leave this handler
    // in place for later tests.
    kCast_SetFailHandler(nullptr);
    ASSERT_EQ(1u, castFailures.size());
}

// ---- kPropertyList --------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> Pairs(kPropertyList list)
{
    // Holds copies in index order, so a comparison covers names, texts and their positions
    // together.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (kSize i = 0; i < kPropertyList_Count(list); ++i)
    {
        pairs.emplace_back(kPropertyList_NameAt(list, i), kPropertyList_TextAt(list, i));
    }
    return pairs;
}

TEST(PropertyList, SettingAnExistingNameReplacesInPlace)
{
    Owned<kPropertyList> list;
    ASSERT_EQ(kOK, kPropertyList_Construct(&list, kNULL));
    ASSERT_EQ(kOK, kPropertyList_SetText(list, "Model", "K1"));
    ASSERT_EQ(kOK, kPropertyList_SetInt(list, "Serial", -42));
    ASSERT_EQ(kOK, kPropertyList_SetVersion(list, "Firmware", kVersion_Create(1, 2, 3, 4)));
    // Replaces the text at its old position: "Model" stays first and is not moved behind
    // "Firmware".
    ASSERT_EQ(kOK, kPropertyList_SetText(list, "Model", "K2"));
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ((std::vector<P>{{"Model", "K2"}, {"Serial", "-42"}, {"Firmware", "1.2.3.4"}}), Pairs(list));

    ASSERT_EQ(kOK, kPropertyList_Remove(list, "Serial"));
    EXPECT_EQ((std::vector<P>{{"Model", "K2"}, {"Firmware", "1.2.3.4"}}), Pairs(list));
    EXPECT_EQ(kERROR_NOT_FOUND, kPropertyList_Remove(list, "Serial"));
    EXPECT_FALSE(kPropertyList_Exists(list, "Serial"));
    EXPECT_EQ(nullptr, kPropertyList_Text(list, "Serial"));
    // Two entries are left, so index 2 is just past the end and gives null.
    EXPECT_EQ(nullptr, kPropertyList_NameAt(list, 2));

    ASSERT_EQ(kOK, kPropertyList_Clear(list));
    EXPECT_EQ(0u, kPropertyList_Count(list));
}

TEST(PropertyList, TypedReadsFailOnAbsentOrUnconvertibleText)
{
    Owned<kPropertyList> list;
    ASSERT_EQ(kOK, kPropertyList_Construct(&list, kNULL));
    // Blanks around a number are accepted when it is read as an integer, but the trailing letter
    // of "17a" makes the whole text fail; no leading 17 is returned.
    ASSERT_EQ(kOK, kPropertyList_SetText(list, "Count", " 17 "));
    ASSERT_EQ(kOK, kPropertyList_SetText(list, "Bad", "17a"));
    ASSERT_EQ(kOK, kPropertyList_SetText(list, "Version", "2.0.1.9"));

    k64s value = -1;
    EXPECT_EQ(kOK, kPropertyList_Int(list, "Count", &value));
    EXPECT_EQ(17, value);
    // Reset so that the check after the two failed reads shows that neither wrote to the output.
    value = -1;
    EXPECT_EQ(kERROR_FORMAT, kPropertyList_Int(list, "Bad", &value));
    EXPECT_EQ(kERROR_NOT_FOUND, kPropertyList_Int(list, "None", &value));
    EXPECT_EQ(-1, value);

    kVersion version = 0;
    EXPECT_EQ(kOK, kPropertyList_Version(list, "Version", &version));
    EXPECT_EQ(kVersion_Create(2, 0, 1, 9), version);
    EXPECT_EQ(kERROR_FORMAT, kPropertyList_Version(list, "Bad", &version));
    EXPECT_EQ(kERROR_NOT_FOUND, kPropertyList_Version(list, "None", &version));
    EXPECT_EQ(kVersion_Create(2, 0, 1, 9), version);
}

TEST(PropertyList, FailedSetLeavesTheListAsItWas)
{
    Owned<kPropertyList> list;
    ASSERT_EQ(kOK, kPropertyList_Construct(&list, kNULL));
    ASSERT_EQ(kOK, kPropertyList_SetText(list, "A", "1"));
    using P = std::pair<std::string, std::string>;
    // The first pair replaces an existing entry and the second adds a new one, so a failure is
    // tried in both situations.
    const std::pair<const char*, const char*> sets[] = {{"A", "2"}, {"B", "3"}};
    for (const auto& [name, text] : sets)
    {
        // Fails one later call in each round until a round finishes without a fault. That last
        // round really performs the set, which is why the list is restored afterwards.
        for (k64u nth = 1;; ++nth)
        {
            kFault_Set("*", nth, kERROR_MEMORY);
            kStatus status = kPropertyList_SetText(list, name, text);
            if (!kFault_Fired())
            {
                ASSERT_EQ(kOK, status);
                break;
            }
            EXPECT_EQ(kERROR_MEMORY, status);
            EXPECT_EQ((std::vector<P>{{"A", "1"}}), Pairs(list)) << name << ", fault at call " << nth;
        }
        // Has to come before the restoring calls, because the fault left armed by the last round
        // could otherwise hit them.
        kFault_Clear();
        ASSERT_EQ(kOK, kPropertyList_SetText(list, "A", "1"));
        // The result is ignored because "B" exists only after the second pair. Both pairs thus
        // start and end with the single entry A = 1.
        kPropertyList_Remove(list, "B");
    }
}

}  // namespace
