// Base runtime: kXml documents, memory streams and file streams.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

namespace
{

// Holds one runtime handle and releases it at the end of the scope, also when an ASSERT leaves the
// test early. The overloaded & yields the address of the inner handle, so an object can be passed
// straight to a constructing call as its output. Such a call overwrites the handle without
// releasing the old one, so each object is filled only once.
template <typename T = kObject>
struct Owned
{
    T handle = kNULL;
    ~Owned() { kDisposeRef(&handle); }
    T* operator&() { return &handle; }
    operator T() const { return handle; }
};

// Bytes allocated by the runtime for the caller.
struct Bytes
{
    // Released through kAlloc_App, which pairs with the kNULL allocator that the tests pass to the
    // saving and loading calls.
    void* data = nullptr;
    kSize size = 0;
    ~Bytes() { kAlloc_FreeRef(kAlloc_App(), &data); }
    std::string Text() const { return std::string(static_cast<const char*>(data), size); }
};

kStatus Parse(kXml* xml, const std::string& text)
{
    // The length is passed along, so the parser does not depend on a terminator. The status goes
    // back to the caller because several tests expect a refusal.
    return kXml_LoadBytes(xml, text.data(), text.size(), kNULL);
}

// Reads through a kString, so the text may have any length, unlike the readers that fill a fixed
// buffer. The characters are copied into the result before the kString is released.
std::string ItemText(kXml xml, kXmlItem item)
{
    Owned<kString> str;
    EXPECT_EQ(kOK, kString_Construct(&str, nullptr, kNULL));
    EXPECT_EQ(kOK, kXml_ItemString(xml, item, str));
    return kString_Chars(str);
}

// ---- Documents ------------------------------------------------------------------------------

TEST(Xml, BuiltDocumentSurvivesSaveAndLoad)
{
    Owned<kXml> xml;
    ASSERT_EQ(kOK, kXml_Construct(&xml, kNULL));
    // A new document has no root yet. The first item added under a null parent becomes the root,
    // and a second one is refused because a document has exactly one.
    EXPECT_EQ(nullptr, kXml_Root(xml));
    kXmlItem root = kNULL;
    ASSERT_EQ(kOK, kXml_AddItem(xml, kNULL, "Identity", &root));
    EXPECT_EQ(kERROR_ALREADY_EXISTS, kXml_AddItem(xml, kNULL, "Second", nullptr));
    ASSERT_EQ(kOK, kXml_SetAttr32u(xml, root, "schemaVersion", 1));
    // Quotes, angle brackets and the ampersand have to be escaped on saving and restored on
    // loading, both here in an attribute and below in an item's text.
    ASSERT_EQ(kOK, kXml_SetAttrText(xml, root, "note", "a \"quoted\" <&> value"));
    kXmlItem item = kNULL;
    ASSERT_EQ(kOK, kXml_AddItem(xml, root, "Model", &item));
    ASSERT_EQ(kOK, kXml_SetItemText(xml, item, "K<1> & \"2\""));
    ASSERT_EQ(kOK, kXml_AddItem(xml, root, "Empty", nullptr));
    ASSERT_EQ(kOK, kXml_AddItem(xml, root, "Spaces", &item));
    // Text made only of white space must survive as it is, although the numeric readers ignore
    // white space around a value.
    ASSERT_EQ(kOK, kXml_SetItemText(xml, item, "  "));
    ASSERT_EQ(kOK, kXml_SetChild16u(xml, root, "U16", 65535));
    // The integer children hold the limits of their types, where a conversion through a narrower
    // or wrongly signed type would change the value.
    ASSERT_EQ(kOK, kXml_SetChild32s(xml, root, "S32", std::numeric_limits<k32s>::min()));
    ASSERT_EQ(kOK, kXml_SetChild32u(xml, root, "U32", std::numeric_limits<k32u>::max()));
    ASSERT_EQ(kOK, kXml_SetChild64s(xml, root, "S64", std::numeric_limits<k64s>::min()));
    ASSERT_EQ(kOK, kXml_SetChild64u(xml, root, "U64", std::numeric_limits<k64u>::max()));
    ASSERT_EQ(kOK, kXml_SetChild64f(xml, root, "F64", 0.1));
    ASSERT_EQ(kOK, kXml_SetChildBool(xml, root, "Flag", kTRUE));
    ASSERT_EQ(kOK, kXml_SetAttr64f(xml, root, "scale", -1.0 / 3.0));
    ASSERT_EQ(kOK, kXml_SetAttrBool(xml, root, "on", kFALSE));
    ASSERT_EQ(kOK, kXml_SetAttrSize(xml, root, "size", std::numeric_limits<kSize>::max()));
    // Setting a child again changes the first one instead of adding another.
    ASSERT_EQ(kOK, kXml_SetChild32s(xml, root, "S32", -5));

    Bytes saved;
    ASSERT_EQ(kOK, kXml_SaveBytes(xml, &saved.data, &saved.size, kNULL));
    EXPECT_NE(std::string::npos, saved.Text().find("<Flag>true</Flag>"));
    // The double is saved in a short form that still reads back to the same bits, not as a long
    // run of digits.
    EXPECT_NE(std::string::npos, saved.Text().find("<F64>0.1</F64>"));

    Owned<kXml> loaded;
    ASSERT_EQ(kOK, kXml_LoadBytes(&loaded, saved.data, saved.size, kNULL));
    kXmlItem r = kXml_Root(loaded);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("Identity", kXml_ItemName(loaded, r));
    std::vector<std::string> names;
    // Children come back in the order they were added. S32 was set twice but appears once, in its
    // first place, so the list has ten names.
    for (kXmlItem c = kXml_FirstChild(loaded, r); c; c = kXml_NextSibling(loaded, c))
    {
        names.emplace_back(kXml_ItemName(loaded, c));
        EXPECT_EQ(r, kXml_Parent(loaded, c));
    }
    EXPECT_EQ((std::vector<std::string>{"Model", "Empty", "Spaces", "U16", "S32", "U32", "S64", "U64", "F64", "Flag"}),
              names);
    EXPECT_EQ(names.size(), kXml_ChildCount(loaded, r));
    // The root reports no parent, although a null parent passed to other calls stands for the
    // document.
    EXPECT_EQ(nullptr, kXml_Parent(loaded, r));

    EXPECT_EQ("K<1> & \"2\"", ItemText(loaded, kXml_Child(loaded, r, "Model")));
    EXPECT_EQ("", ItemText(loaded, kXml_Child(loaded, r, "Empty")));
    EXPECT_EQ("  ", ItemText(loaded, kXml_Child(loaded, r, "Spaces")));
    kText64 note;
    ASSERT_EQ(kOK, kXml_AttrText(loaded, r, "note", note, sizeof(note)));
    EXPECT_STREQ("a \"quoted\" <&> value", note);

    // The starting values all differ from the expected ones, so a reader that returns kOK without
    // storing anything is caught. For that reason flag starts false and on starts true.
    k16u u16 = 0;
    k32s s32 = 0;
    k32u u32 = 0;
    k64s s64 = 0;
    k64u u64 = 0;
    k64f f64 = 0;
    kBool flag = kFALSE;
    k32u schema = 0;
    k64f scale = 0;
    kBool on = kTRUE;
    kSize size = 0;
    EXPECT_EQ(kOK, kXml_Child16u(loaded, r, "U16", &u16));
    EXPECT_EQ(kOK, kXml_Child32s(loaded, r, "S32", &s32));
    EXPECT_EQ(kOK, kXml_Child32u(loaded, r, "U32", &u32));
    EXPECT_EQ(kOK, kXml_Child64s(loaded, r, "S64", &s64));
    EXPECT_EQ(kOK, kXml_Child64u(loaded, r, "U64", &u64));
    EXPECT_EQ(kOK, kXml_Child64f(loaded, r, "F64", &f64));
    EXPECT_EQ(kOK, kXml_ChildBool(loaded, r, "Flag", &flag));
    EXPECT_EQ(kOK, kXml_Attr32u(loaded, r, "schemaVersion", &schema));
    EXPECT_EQ(kOK, kXml_Attr64f(loaded, r, "scale", &scale));
    EXPECT_EQ(kOK, kXml_AttrBool(loaded, r, "on", &on));
    EXPECT_EQ(kOK, kXml_AttrSize(loaded, r, "size", &size));
    EXPECT_EQ(65535, u16);
    EXPECT_EQ(-5, s32);
    EXPECT_EQ(std::numeric_limits<k32u>::max(), u32);
    EXPECT_EQ(std::numeric_limits<k64s>::min(), s64);
    EXPECT_EQ(std::numeric_limits<k64u>::max(), u64);
    // Exact comparison is intended here, since the saved text must give back the very same double.
    EXPECT_EQ(0.1, f64);
    EXPECT_EQ(kTRUE, flag);
    EXPECT_EQ(1u, schema);
    EXPECT_EQ(-1.0 / 3.0, scale);
    EXPECT_EQ(kFALSE, on);
    EXPECT_EQ(std::numeric_limits<kSize>::max(), size);
}

TEST(Xml, DoublesRoundTripExactly)
{
    // The list covers negative zero, the smallest and largest finite magnitudes and infinity,
    // where formatting or parsing with too few digits or too small a range would show.
    const k64f values[] = {0.0, -0.0, 1e-300, 5e-324, 1.7976931348623157e308, 123456.789, -2.5,
                           std::numeric_limits<k64f>::infinity()};
    Owned<kXml> xml;
    ASSERT_EQ(kOK, Parse(&xml, "<R/>"));
    kXmlItem root = kXml_Root(xml);
    for (k64f v : values)
    {
        // The one root item is reused, so each value must fully replace the text of the one
        // before.
        ASSERT_EQ(kOK, kXml_SetItem64f(xml, root, v));
        // 42 is not in the list, so a read that stores nothing cannot pass by accident.
        k64f read = 42;
        ASSERT_EQ(kOK, kXml_Item64f(xml, root, &read)) << ItemText(xml, root);
        // Comparing the bytes tells -0.0 from 0.0, which the == operator treats as equal.
        EXPECT_EQ(0, std::memcmp(&v, &read, sizeof(v))) << ItemText(xml, root);
    }
}

// Every typed reader on the same texts: whole text (white space around it aside) must convert
// and fit, else kERROR_FORMAT with the value untouched.
TEST(Xml, TypedReadersConvertStrictly)
{
    enum Kind { U16, S32, U32, S64, U64, F64, BOOL, SIZE };
    struct Case
    {
        Kind kind;
        const char* text;
        kStatus status;
        // One double can serve the various kinds because the expected values, such as 4294967295
        // and -9223372036854775808, are exactly representable.
        double value;  // expected on success
    };
    // Several entries sit right at a limit: 65535 fits a U16 and 65536 does not, and 2147483648 is
    // one more than an S32 can hold. Unsigned kinds refuse the minus sign itself, so "-0" fails
    // although its value would fit. A double that overflows, like "1e999", is an error and does
    // not become infinity. Booleans accept the words in different letter cases as well as 1 and 0,
    // but no other number.
    const Case cases[] = {
        {S32, " 42\n", kOK, 42},         {S32, "+7", kOK, 7},           {S32, "-2147483648", kOK, -2147483648.0},
        {S32, "2147483648", kERROR_FORMAT, 0}, {S32, "42x", kERROR_FORMAT, 0}, {S32, "", kERROR_FORMAT, 0},
        {S32, "4 2", kERROR_FORMAT, 0},  {S32, "0x10", kERROR_FORMAT, 0}, {S32, "1.0", kERROR_FORMAT, 0},
        {S32, "+-1", kERROR_FORMAT, 0},  {U16, "65535", kOK, 65535},    {U16, "65536", kERROR_FORMAT, 0},
        {U16, "-1", kERROR_FORMAT, 0},   {U32, "4294967295", kOK, 4294967295.0}, {U32, "4294967296", kERROR_FORMAT, 0},
        {U32, "-0", kERROR_FORMAT, 0},   {S64, "-9223372036854775808", kOK, -9223372036854775808.0},
        {S64, "9223372036854775808", kERROR_FORMAT, 0}, {U64, "18446744073709551616", kERROR_FORMAT, 0},
        {SIZE, "12", kOK, 12},           {SIZE, "-12", kERROR_FORMAT, 0},
        {F64, " 1e3 ", kOK, 1000},       {F64, "-0.5", kOK, -0.5},      {F64, ".5", kOK, 0.5},
        {F64, "1e999", kERROR_FORMAT, 0}, {F64, "1,5", kERROR_FORMAT, 0}, {F64, "abc", kERROR_FORMAT, 0},
        {F64, "", kERROR_FORMAT, 0},     {BOOL, "true", kOK, 1},        {BOOL, " FALSE ", kOK, 0},
        {BOOL, "True", kOK, 1},          {BOOL, "1", kOK, 1},           {BOOL, "0", kOK, 0},
        {BOOL, "yes", kERROR_FORMAT, 0}, {BOOL, "2", kERROR_FORMAT, 0}, {BOOL, "", kERROR_FORMAT, 0},
    };
    for (const Case& c : cases)
    {
        // The same text goes into an attribute and a child, so the readers for both can be
        // compared. The texts contain no quotes, angle brackets or ampersands, so they need no
        // escaping.
        std::string doc = std::string("<R a=\"") + c.text + "\"><V>" + c.text + "</V></R>";
        Owned<kXml> xml;
        ASSERT_EQ(kOK, Parse(&xml, doc));
        kXmlItem root = kXml_Root(xml);
        kXmlItem v = kXml_Child(xml, root, "V");
        // Sentinel 99 shows whether a failing read touched the value.
        k16u u16 = 99;
        k32s s32 = 99;
        k32u u32 = 99;
        k64s s64 = 99;
        k64u u64 = 99;
        k64f f64 = 99;
        kBool b = 99;
        kSize size = 99;
        // Each entry pairs the status of a call made right here with a function that fetches the
        // variable later. The readers of one kind share a variable, so values are compared only
        // after all their calls have run. On failure this shows if one of them changed the
        // sentinel.
        std::vector<std::pair<kStatus, std::function<double()>>> results;
        switch (c.kind)
        {
        case U16:
            results = {{kXml_Child16u(xml, root, "V", &u16), [&] { return u16; }},
                       {kXml_Item16u(xml, v, &u16), [&] { return u16; }}};
            break;
        case S32:
            results = {{kXml_Child32s(xml, root, "V", &s32), [&] { return s32; }},
                       {kXml_Item32s(xml, v, &s32), [&] { return s32; }},
                       {kXml_Attr32s(xml, root, "a", &s32), [&] { return s32; }}};
            break;
        case U32:
            results = {{kXml_Child32u(xml, root, "V", &u32), [&] { return u32; }},
                       {kXml_Item32u(xml, v, &u32), [&] { return u32; }},
                       {kXml_Attr32u(xml, root, "a", &u32), [&] { return u32; }}};
            break;
        case S64:
            results = {{kXml_Child64s(xml, root, "V", &s64), [&] { return double(s64); }},
                       {kXml_Item64s(xml, v, &s64), [&] { return double(s64); }}};
            break;
        case U64:
            results = {{kXml_Child64u(xml, root, "V", &u64), [&] { return double(u64); }},
                       {kXml_Item64u(xml, v, &u64), [&] { return double(u64); }}};
            break;
        case F64:
            results = {{kXml_Child64f(xml, root, "V", &f64), [&] { return f64; }},
                       {kXml_Item64f(xml, v, &f64), [&] { return f64; }},
                       {kXml_Attr64f(xml, root, "a", &f64), [&] { return f64; }}};
            break;
        case BOOL:
            results = {{kXml_ChildBool(xml, root, "V", &b), [&] { return b; }},
                       {kXml_ItemBool(xml, v, &b), [&] { return b; }},
                       {kXml_AttrBool(xml, root, "a", &b), [&] { return b; }}};
            break;
        case SIZE:
            // For this kind only the attribute reader is exercised.
            results = {{kXml_AttrSize(xml, root, "a", &size), [&] { return double(size); }}};
            break;
        }
        for (const auto& [status, value] : results)
        {
            EXPECT_EQ(c.status, status) << "'" << c.text << "' as kind " << c.kind;
            EXPECT_EQ(c.status == kOK ? c.value : 99.0, value()) << "'" << c.text << "' as kind " << c.kind;
        }
    }
}

TEST(Xml, AbsentChildOrAttributeIsNotFound)
{
    Owned<kXml> xml;
    ASSERT_EQ(kOK, Parse(&xml, "<R><A>1</A></R>"));
    kXmlItem root = kXml_Root(xml);
    // Both outputs start with recognisable content, so the checks below show that a failed lookup
    // leaves them alone.
    k32s value = 99;
    kText32 text = "untouched";
    EXPECT_EQ(nullptr, kXml_Child(xml, root, "B"));
    EXPECT_FALSE(kXml_ChildExists(xml, root, "B"));
    EXPECT_TRUE(kXml_ChildExists(xml, root, "A"));
    EXPECT_EQ(kERROR_NOT_FOUND, kXml_Child32s(xml, root, "B", &value));
    EXPECT_EQ(kERROR_NOT_FOUND, kXml_ChildText(xml, root, "B", text, sizeof(text)));
    EXPECT_EQ(kERROR_NOT_FOUND, kXml_Attr32s(xml, root, "b", &value));
    EXPECT_EQ(kERROR_NOT_FOUND, kXml_AttrText(xml, root, "b", text, sizeof(text)));
    EXPECT_FALSE(kXml_AttrExists(xml, root, "b"));
    EXPECT_EQ(99, value);
    EXPECT_STREQ("untouched", text);
    // Names are compared exactly.
    EXPECT_EQ(nullptr, kXml_Child(xml, root, "a"));
}

TEST(Xml, TextThatDoesNotFitIsCutAndReported)
{
    struct Case
    {
        std::string text;
        kSize capacity;
        kStatus status;
        std::string kept;
    };
    // The capacity counts the terminator. With 4 there is room for 3 bytes, so "abc" fits and
    // "abcd" loses its last letter. For the two-byte characters, 3 free bytes hold one whole
    // character and 4 free bytes hold two. The 300 letters are cut to 255 in a buffer of 256.
    const Case cases[] = {
        {"abc", 4, kOK, "abc"},
        {"abcd", 4, kERROR_INCOMPLETE, "abc"},
        {"", 1, kOK, ""},
        {"a", 1, kERROR_INCOMPLETE, ""},
        // "ä" is two bytes: a cut never leaves half a character behind.
        {"\xC3\xA4\xC3\xA4\xC3\xA4", 4, kERROR_INCOMPLETE, "\xC3\xA4"},
        {"\xC3\xA4\xC3\xA4\xC3\xA4", 5, kERROR_INCOMPLETE, "\xC3\xA4\xC3\xA4"},
        {std::string(300, 'x'), sizeof(kText256), kERROR_INCOMPLETE, std::string(255, 'x')},
    };
    for (const Case& c : cases)
    {
        Owned<kXml> xml;
        ASSERT_EQ(kOK, Parse(&xml, "<R a=\"" + c.text + "\"><V>" + c.text + "</V></R>"));
        kXmlItem root = kXml_Root(xml);
        // Each buffer is one byte longer than the capacity passed on and is filled with '#', so
        // the byte at index capacity acts as a guard.
        std::vector<kChar> child(c.capacity + 1, '#');
        std::vector<kChar> item(c.capacity + 1, '#');
        std::vector<kChar> attr(c.capacity + 1, '#');
        EXPECT_EQ(c.status, kXml_ChildText(xml, root, "V", child.data(), c.capacity)) << c.text;
        EXPECT_EQ(c.status, kXml_ItemText(xml, kXml_Child(xml, root, "V"), item.data(), c.capacity)) << c.text;
        EXPECT_EQ(c.status, kXml_AttrText(xml, root, "a", attr.data(), c.capacity)) << c.text;
        // The comparison stops at the terminator, so it also shows that cut text is still
        // terminated right after the kept part.
        EXPECT_EQ(c.kept, child.data());
        EXPECT_EQ(c.kept, item.data());
        EXPECT_EQ(c.kept, attr.data());
        EXPECT_EQ('#', child[c.capacity]) << "wrote past the capacity";
    }
}

TEST(Xml, MalformedDocumentsAreRefused)
{
    // Among the broken inputs are an unclosed root, a closing tag with the wrong name, two roots,
    // text without an element, a declaration alone and a name starting with a digit.
    const char* cases[] = {
        "",
        "   ",
        "<R>",
        "<R></S>",
        "<R/><S/>",
        "just text",
        "<?xml version=\"1.0\"?>",
        "<1R/>",
    };
    for (const char* text : cases)
    {
        // A plain handle is enough, because a refused load must leave it null and then there is
        // nothing to release.
        kXml xml = kNULL;
        EXPECT_EQ(kERROR_FORMAT, Parse(&xml, text)) << "'" << text << "'";
        EXPECT_EQ(nullptr, xml);
    }
    Owned<kXml> ok;
    // What may surround the root is accepted: a UTF-8 byte order mark, the declaration, line
    // breaks, and comments before and after it.
    EXPECT_EQ(kOK, Parse(&ok, "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<R/>\n<!-- d -->\n"));
}

TEST(Xml, DeepDocumentsLoadAndSaveInLinearSize)
{
    // At this depth, code that calls itself once per level could run out of stack while parsing,
    // saving or releasing the document.
    const int depth = 100000;
    std::string text;
    for (int i = 0; i < depth; ++i)
    {
        text += "<a>";
    }
    text += "x";
    for (int i = 0; i < depth; ++i)
    {
        text += "</a>";
    }
    Owned<kXml> xml;
    ASSERT_EQ(kOK, Parse(&xml, text));
    Bytes saved;
    ASSERT_EQ(kOK, kXml_SaveBytes(xml, &saved.data, &saved.size, kNULL));
    // Indented, this would be about depth * depth bytes.
    EXPECT_LT(saved.size, text.size() + 64);
    Owned<kXml> again;
    EXPECT_EQ(kOK, kXml_LoadBytes(&again, saved.data, saved.size, kNULL));
}

TEST(Xml, TextContentJoinsTextAndCdataAndSkipsElements)
{
    Owned<kXml> xml;
    // The text of A is joined from "x", the CDATA content "<y>" and "z", while the comment and the
    // element B between them add nothing. The comment before D is not counted as a child either,
    // so the children of R are A, C and D at indexes 0 to 2.
    ASSERT_EQ(kOK, Parse(&xml, "<R><A>x<!--c--><![CDATA[<y>]]><B/>z</A><C/><!--d--><D/></R>"));
    kXmlItem root = kXml_Root(xml);
    kXmlItem a = kXml_Child(xml, root, "A");
    EXPECT_EQ("x<y>z", ItemText(xml, a));
    EXPECT_EQ(3u, kXml_ChildCount(xml, root));
    EXPECT_STREQ("D", kXml_ItemName(xml, kXml_ChildAt(xml, root, 2)));
    EXPECT_EQ(nullptr, kXml_ChildAt(xml, root, 3));

    // Setting the text replaces all of it and keeps the child elements.
    ASSERT_EQ(kOK, kXml_SetItemText(xml, a, "new"));
    EXPECT_EQ("new", ItemText(xml, a));
    // B must outlive the new text, since only the text parts of A are replaced.
    EXPECT_NE(nullptr, kXml_Child(xml, a, "B"));
    ASSERT_EQ(kOK, kXml_SetItemText(xml, a, ""));
    EXPECT_EQ("", ItemText(xml, a));

    ASSERT_EQ(kOK, kXml_DeleteItem(xml, kXml_Child(xml, root, "C")));
    // Deleting C leaves A and D.
    EXPECT_EQ(2u, kXml_ChildCount(xml, root));
    // A null parent stands for the document: its only child is the root.
    EXPECT_EQ(root, kXml_Child(xml, kNULL, "R"));
}

TEST(Xml, NamesThatWouldNotParseAgainAreRefused)
{
    Owned<kXml> xml;
    ASSERT_EQ(kOK, Parse(&xml, "<R/>"));
    kXmlItem root = kXml_Root(xml);
    // A name that cannot be parsed is refused when it is set, because otherwise the document could
    // be saved but not loaded again. The rule is the same for items, attributes and typed
    // children.
    for (const char* name : {"", "a b", "1a", "<a>", "a/b", "a\"", "-a"})
    {
        EXPECT_EQ(kERROR_PARAMETER, kXml_AddItem(xml, root, name, nullptr)) << "'" << name << "'";
        EXPECT_EQ(kERROR_PARAMETER, kXml_SetAttrText(xml, root, name, "v")) << "'" << name << "'";
        EXPECT_EQ(kERROR_PARAMETER, kXml_SetChild32s(xml, root, name, 1)) << "'" << name << "'";
    }
    EXPECT_EQ(kERROR_PARAMETER, kXml_AddItem(xml, root, nullptr, nullptr));
    // Underscores, hyphens, dots and a namespace prefix are allowed, and so is a letter outside
    // ASCII, given here as its two UTF-8 bytes.
    for (const char* name : {"a", "_a", "a-b.c", "ns:a", "\xC3\xA4"})
    {
        EXPECT_EQ(kOK, kXml_AddItem(xml, root, name, nullptr)) << "'" << name << "'";
    }
    // The count matches the five accepted names, so none of the refused calls left a child behind.
    EXPECT_EQ(5u, kXml_ChildCount(xml, root));
}

TEST(Xml, ItemsOfAnotherDocumentAreRefused)
{
    Owned<kXml> a;
    Owned<kXml> b;
    ASSERT_EQ(kOK, Parse(&a, "<A><X/></A>"));
    ASSERT_EQ(kOK, Parse(&b, "<B/>"));
    // An item belongs to the document it came from. Passing it together with another document must
    // fail without changing either one, which the child count of the first confirms for the
    // deletion.
    EXPECT_EQ(kERROR_PARAMETER, kXml_DeleteItem(b, kXml_Child(a, kXml_Root(a), "X")));
    EXPECT_EQ(kERROR_PARAMETER, kXml_AddItem(b, kXml_Root(a), "Y", nullptr));
    EXPECT_EQ(1u, kXml_ChildCount(a, kXml_Root(a)));
}

TEST(Xml, FailedLoadsAndSavesLeaveNothingBehind)
{
    const std::string text = "<Identity schemaVersion=\"1\"><Model>K1</Model><Serial>12</Serial></Identity>";
    // Each round lets a later call fail, so the fault moves step by step through loading and then
    // saving. The loop ends with the first round in which no fault fired, meaning the whole
    // sequence ran to its end.
    for (k64u nth = 1;; ++nth)
    {
        kFault_Set("*", nth, kERROR_MEMORY);
        kXml xml = kNULL;
        kStatus status = Parse(&xml, text);
        Bytes saved;
        if (kSuccess(status))
        {
            status = kXml_SaveBytes(xml, &saved.data, &saved.size, kNULL);
        }
        // Read before the fault is cleared, so that clearing cannot affect the answer.
        kBool fired = kFault_Fired();
        kFault_Clear();
        // Runs in each round, including those where loading failed and the handle is still null.
        kDestroyRef(&xml);
        if (!fired)
        {
            ASSERT_EQ(kOK, status);
            EXPECT_NE(std::string::npos, saved.Text().find("<Model>K1</Model>"));
            break;
        }
        // The injected error must reach the caller unchanged, neither swallowed nor turned into
        // another status.
        EXPECT_EQ(kERROR_MEMORY, status) << "fault at call " << nth;
    }
}

// ---- Streams --------------------------------------------------------------------------------

TEST(Memory, OwnBufferGrowsAndReadsBack)
{
    Owned<kMemory> memory;
    ASSERT_EQ(kOK, kMemory_Construct(&memory, kNULL));
    std::string big(10000, 'q');
    // The marker lies 5000 bytes into the second block, and the 4 bytes of "head" come first, so
    // it is found at position 5004 after the buffer has grown.
    big[5000] = 'M';
    ASSERT_EQ(kOK, kStream_Write(memory, "head", 4));
    ASSERT_EQ(kOK, kStream_Write(memory, big.data(), big.size()));
    EXPECT_EQ(10004u, kMemory_Length(memory));
    EXPECT_EQ(10004u, kMemory_Position(memory));
    ASSERT_EQ(kOK, kStream_Flush(memory));

    ASSERT_EQ(kOK, kMemory_Seek(memory, 5004));
    char c = 0;
    ASSERT_EQ(kOK, kStream_Read(memory, &c, 1, nullptr));
    EXPECT_EQ('M', c);
    // The stream holds 10004 bytes, so position 10005 lies beyond its end and is refused.
    EXPECT_EQ(kERROR_PARAMETER, kMemory_Seek(memory, 10005));

    // Exact reads fail at the end; counted reads report what there was.
    ASSERT_EQ(kOK, kMemory_Seek(memory, 10000));
    char tail[8] = {};
    // Only 4 of the 8 requested bytes are left. A null count pointer asks for all of them or a
    // failure, while passing a pointer accepts a short read and reports 4.
    EXPECT_EQ(kERROR_STREAM, kStream_Read(memory, tail, sizeof(tail), nullptr));
    // Positioned again, so that the counted read does not depend on where the failed one stopped.
    ASSERT_EQ(kOK, kMemory_Seek(memory, 10000));
    kSize read = 0;
    ASSERT_EQ(kOK, kStream_Read(memory, tail, sizeof(tail), &read));
    EXPECT_EQ(4u, read);
    ASSERT_EQ(kOK, kStream_Read(memory, tail, sizeof(tail), &read));
    // At the very end a counted read still succeeds and reports 0, which is how a reader
    // recognises the end of the stream.
    EXPECT_EQ(0u, read);
}

TEST(Memory, AttachedBytesAreUsedInPlaceAndNeverOverrun)
{
    char buffer[8] = "abcdef";
    Owned<kMemory> memory;
    ASSERT_EQ(kOK, kMemory_Construct(&memory, kNULL));
    // The numbers are position 0, length 6 and capacity 8, so two bytes are free for writing after
    // the existing text.
    ASSERT_EQ(kOK, kMemory_Attach(memory, buffer, 0, 6, sizeof(buffer)));
    EXPECT_EQ(buffer + 2, kMemory_At(memory, 2));
    char two[2];
    ASSERT_EQ(kOK, kStream_Read(memory, two, 2, nullptr));
    EXPECT_EQ(0, std::memcmp(two, "ab", 2));
    ASSERT_EQ(kOK, kMemory_Seek(memory, 6));
    ASSERT_EQ(kOK, kStream_Write(memory, "XY", 2));
    // The write at position 6 extends the length to 8 and fills the array, overwriting its
    // terminator. The comparison therefore goes by byte count and not as a string.
    EXPECT_EQ(0, std::memcmp(buffer, "abcdefXY", 8));
    // Attached memory does not grow as an own buffer does, so one more byte fails and the length
    // stays 8.
    EXPECT_EQ(kERROR_STREAM, kStream_Write(memory, "Z", 1));
    EXPECT_EQ(8u, kMemory_Length(memory));
    // Refused because position 7 is beyond length 6. The next call fails because length 9 is
    // beyond capacity 8.
    EXPECT_EQ(kERROR_PARAMETER, kMemory_Attach(memory, buffer, 7, 6, 8));
    EXPECT_EQ(kERROR_PARAMETER, kMemory_Attach(memory, buffer, 0, 9, 8));
}

TEST(Memory, XmlWritesToAndReadsFromAStream)
{
    Owned<kXml> xml;
    ASSERT_EQ(kOK, Parse(&xml, "<Settings version=\"2.0.0.0\"><Name>" + std::string(9000, 'n') + "</Name></Settings>"));
    Owned<kMemory> memory;
    ASSERT_EQ(kOK, kMemory_Construct(&memory, kNULL));
    ASSERT_EQ(kOK, kXml_Write(xml, memory));
    // Writing leaves the position after the document, so the stream must be rewound before it can
    // be read.
    ASSERT_EQ(kOK, kMemory_Seek(memory, 0));
    Owned<kXml> back;
    ASSERT_EQ(kOK, kXml_Read(&back, memory, kNULL));
    kText16 version;
    ASSERT_EQ(kOK, kXml_AttrText(back, kXml_Root(back), "version", version, sizeof(version)));
    EXPECT_STREQ("2.0.0.0", version);
    EXPECT_EQ(std::string(9000, 'n'), ItemText(back, kXml_Child(back, kXml_Root(back), "Name")));

    // A stream that cannot take the whole document reports the failure.
    char small[16];
    // The stream now works on 16 bytes, far fewer than the document needs, and cannot grow.
    ASSERT_EQ(kOK, kMemory_Attach(memory, small, 0, 0, sizeof(small)));
    EXPECT_EQ(kERROR_STREAM, kXml_Write(xml, memory));
}

// Gives each test its own new directory, so that tests can compare the complete list of entries
// and notice stray files.
class File : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/PlinthXmlTest.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir_ = pattern;
    }

    void TearDown() override
    {
        // The directory must be empty before rmdir can remove it. Entries returns a finished list,
        // so nothing is deleted while the directory is still being read. Only plain files are
        // handled, so tests must not create subdirectories.
        for (const std::string& name : Entries())
        {
            ::unlink((dir_ + "/" + name).c_str());
        }
        ::rmdir(dir_.c_str());
    }

    std::string Path(const char* name) const { return dir_ + "/" + name; }

    // The order of the names is whatever readdir gives, so a test expecting more than one entry
    // would have to sort them first.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir_.c_str()))
        {
            while (dirent* e = ::readdir(d))
            {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                {
                    names.emplace_back(e->d_name);
                }
            }
            ::closedir(d);
        }
        return names;
    }

    std::string Load(const char* name) const
    {
        Bytes bytes;
        EXPECT_EQ(kOK, kFile_Load(Path(name).c_str(), &bytes.data, &bytes.size, kNULL));
        return bytes.Text();
    }

    std::string dir_;
};

TEST_F(File, SaveReplacesTheWholeFileAndLeavesNoTemporary)
{
    std::string path = Path("Id.xml");
    ASSERT_EQ(kOK, kFile_Save(path.c_str(), "first version, longer", 21));
    // The second text is shorter on purpose: writing it over the first without truncating would
    // leave "secondversion, longer".
    ASSERT_EQ(kOK, kFile_Save(path.c_str(), "second", 6));
    EXPECT_EQ("second", Load("Id.xml"));
    EXPECT_TRUE(kFile_Exists(path.c_str()));
    // A directory does not count as an existing file.
    EXPECT_FALSE(kFile_Exists(dir_.c_str()));
    EXPECT_EQ(std::vector<std::string>{"Id.xml"}, Entries());
    // Null data is accepted together with size 0 and leaves an empty file.
    ASSERT_EQ(kOK, kFile_Save(path.c_str(), nullptr, 0));
    EXPECT_EQ("", Load("Id.xml"));
}

TEST_F(File, MissingFilesAndFoldersAreNotFound)
{
    Bytes bytes;
    kXml xml = kNULL;
    kFile file = kNULL;
    EXPECT_EQ(kERROR_NOT_FOUND, kFile_Load(Path("none").c_str(), &bytes.data, &bytes.size, kNULL));
    EXPECT_EQ(kERROR_NOT_FOUND, kXml_Load(&xml, Path("none.xml").c_str(), kNULL));
    EXPECT_EQ(kERROR_NOT_FOUND, kFile_Construct(&file, Path("none").c_str(), kFILE_MODE_READ, kNULL));
    // Saving does not create a missing parent folder.
    EXPECT_EQ(kERROR_NOT_FOUND, kFile_Save(Path("no/dir.xml").c_str(), "x", 1));
    EXPECT_EQ(nullptr, xml);
    EXPECT_EQ(nullptr, file);
    // None of the failed calls may leave a file behind, not even an empty one.
    EXPECT_TRUE(Entries().empty());
}

TEST_F(File, WrittenFileReplacesTheOldOneOnlyWhenFlushed)
{
    std::string path = Path("Settings.xml");
    ASSERT_EQ(kOK, kFile_Save(path.c_str(), "old", 3));
    {
        // The inner scope matters, because the file is released at its closing brace and the
        // checks after it depend on that.
        Owned<kFile> file;
        ASSERT_EQ(kOK, kFile_Construct(&file, path.c_str(), kFILE_MODE_WRITE, kNULL));
        ASSERT_EQ(kOK, kStream_Write(file, "half-written", 12));
        // Released without a flush, as after a failed write: the old file stays.
    }
    EXPECT_EQ("old", Load("Settings.xml"));
    // The unflushed data must not remain under another name either.
    EXPECT_EQ(std::vector<std::string>{"Settings.xml"}, Entries());

    Owned<kXml> xml;
    ASSERT_EQ(kOK, Parse(&xml, "<VxcDeviceSettings version=\"1.0.0.0\"/>"));
    {
        Owned<kFile> file;
        ASSERT_EQ(kOK, kFile_Construct(&file, path.c_str(), kFILE_MODE_WRITE, kNULL));
        ASSERT_EQ(kOK, kXml_Write(xml, file));
        // Even with the whole document written, readers of the path still get the old content.
        // Only the flush that follows puts the new file in its place.
        EXPECT_EQ("old", Load("Settings.xml"));
        ASSERT_EQ(kOK, kStream_Flush(file));
    }
    EXPECT_EQ(std::vector<std::string>{"Settings.xml"}, Entries());

    Owned<kFile> file;
    ASSERT_EQ(kOK, kFile_Construct(&file, path.c_str(), kFILE_MODE_READ, kNULL));
    // A file opened for reading refuses a write as a wrong state, and the document can still be
    // read from the same handle afterwards.
    EXPECT_EQ(kERROR_STATE, kStream_Write(file, "x", 1));
    Owned<kXml> back;
    ASSERT_EQ(kOK, kXml_Read(&back, file, kNULL));
    EXPECT_STREQ("VxcDeviceSettings", kXml_ItemName(back, kXml_Root(back)));
}

TEST_F(File, XmlSavesAndLoadsByPath)
{
    Owned<kXml> xml;
    ASSERT_EQ(kOK, Parse(&xml, "<UpgradeStatus><Reboot_Required>true</Reboot_Required></UpgradeStatus>"));
    std::string path = Path("UpgradeStatus.xml");
    ASSERT_EQ(kOK, kXml_Save(xml, path.c_str()));
    Owned<kXml> back;
    ASSERT_EQ(kOK, kXml_Load(&back, path.c_str(), kNULL));
    kBool reboot = kFALSE;
    ASSERT_EQ(kOK, kXml_ChildBool(back, kXml_Root(back), "Reboot_Required", &reboot));
    EXPECT_EQ(kTRUE, reboot);

    ASSERT_EQ(kOK, kFile_Save(path.c_str(), "<broken", 7));
    kXml broken = kNULL;
    // A file that exists but does not parse gives a format error, which callers can tell apart
    // from kERROR_NOT_FOUND for a missing one.
    EXPECT_EQ(kERROR_FORMAT, kXml_Load(&broken, path.c_str(), kNULL));
}

}  // namespace
