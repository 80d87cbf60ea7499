// Data trees, their JSON text, and documents moved between trees and property nodes.
#include <VxHost/VxDataTree.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Vx/Logging.h>
#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <VxHost/VxGetText.h>

#include "SampleDocument.h"

namespace
{

using Vx::Properties::VxDataTreeSerializer;
using VxApi::VxDataTree;
using VxApi::VxDataTreeReader;

// The message of the -997 failure of a document, or "" when it was applied.
std::string Apply(const std::string& json, Vx::Properties::Node& node)
{
    // Parsing happens inside the try block as well, so malformed text and refused values both come
    // back as a message. An unexpected status is recorded as a failure, but the message is still
    // returned for the caller to compare.
    try
    {
        VxDataTreeSerializer::Deserialize(VxDataTree::FromJson(json), node);
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(e.Status(), kERROR_PARAMETER);
        return e.what();
    }
    return std::string();
}

TEST(DataTree, JsonTextRoundTripsEveryKindOfValue)
{
    // The values sit at the edges of the format: u is the largest unsigned 64-bit number, which
    // neither a signed integer nor a double holds exactly, and o has its names out of alphabetical
    // order, so sorting them would show.
    const std::string text =
        R"({"n":null,"b":true,"i":-5,"u":18446744073709551615,"d":1.5,"s":"ä\"","a":[1,[]],"o":{"z":1,"a":2}})";
    VxDataTree tree = VxDataTree::FromJson(text);
    EXPECT_EQ(tree.ToJson(), text);
    EXPECT_EQ(tree.Member("u").GetUInt(), 18446744073709551615ull);
    EXPECT_EQ(tree.Member("i").GetInt(), -5);
    EXPECT_EQ(tree.Member("o").MemberNameAt(0), "z");
    // A name given twice is written once, at its first place, with its last value; names and
    // texts are escaped, numbers keep their shortest exact form.
    EXPECT_EQ(VxDataTree::FromJson(R"({"a":1,"b":2,"a":[3]})").ToJson(), R"({"a":[3],"b":2})");
    // The number m is the smallest signed 64-bit value, whose magnitude alone does not fit the
    // signed type.
    const std::string escaped = R"({"k\n\"\u0001":"\\ \t","e":1e+300,"f":0.1,"m":-9223372036854775808})";
    EXPECT_EQ(VxDataTree::FromJson(escaped).ToJson(), escaped);

    // Copies share the tree; a clone does not.
    VxDataTree shared = tree;
    VxDataTree clone = tree.Clone();
    // Adding a name that exists gives access to the existing member instead of a second one, so
    // the new value is visible through tree while the clone keeps true.
    shared.AddMember("b").SetBool(false);
    EXPECT_FALSE(tree.Member("b").GetBool());
    EXPECT_TRUE(clone.Member("b").GetBool());

    // Binary data has no JSON value of its own: its text is base64.
    const unsigned char bytes[] = {'V', 'x', 0xFF, 0x00};
    // The length is passed explicitly because the data ends in a zero byte. Four bytes make eight
    // base64 characters, the last two of them padding.
    tree.AddMember("blob").SetBinary(Vx::Properties::ByteVector::FromBytes(bytes, sizeof(bytes)));
    EXPECT_NE(tree.ToJson().find(R"("blob":"Vnj/AA==")"), std::string::npos);
    EXPECT_EQ(tree.Member("blob").GetBinary().Count(), 4u);

    // Text from elsewhere (a device file) may not be UTF-8: it is replaced, never refused.
    VxDataTree text8;
    // The single byte 0xFF becomes U+FFFD, written as the three bytes EF BF BD. The parser is
    // stricter: the next test expects the same byte inside JSON text to be refused.
    text8.SetString("a\xff");
    EXPECT_EQ(text8.ToJson(), "\"a\xEF\xBF\xBD\"");
}

TEST(DataTree, MalformedOrTooDeepTextIsAParameterError)
{
    // One level more than permitted; the end of the test parses exactly MAX_DEPTH levels, so the
    // limit is pinned from both sides.
    const std::string deep = std::string(VxDataTree::MAX_DEPTH + 1, '[') + std::string(VxDataTree::MAX_DEPTH + 1, ']');
    // In turn: no text, an unclosed object, a missing value, a trailing comma, a cut-off literal,
    // text after the end, a byte that is not UTF-8, and excessive nesting.
    const std::string texts[] = {"", "{", R"({"a":})", "[1,]", "tru", R"({"a":1} x)", "\"\xff\"", deep};
    for (const std::string& text : texts)
    {
        try
        {
            VxDataTree::FromJson(text);
            // Only the first 20 characters are printed, since the deeply nested text would flood
            // the output.
            ADD_FAILURE() << "accepted: " << text.substr(0, 20);
        }
        catch (const Vx::Exception& e)
        {
            EXPECT_EQ(e.Status(), kERROR_PARAMETER) << text.substr(0, 20);
        }
    }
    const std::string allowed = std::string(VxDataTree::MAX_DEPTH, '[') + std::string(VxDataTree::MAX_DEPTH, ']');
    EXPECT_NO_THROW(VxDataTree::FromJson(allowed));
}

// Errors name the line that made the failing call, not a line of the tree's own source.
TEST(DataTree, ErrorsReportTheCallersPosition)
{
    struct Case
    {
        const char* what;
        std::function<void(int&)> call; // notes the line of its failing call (the next one), then makes it
    };
    // The tree and the document are captured by reference in the cases, so they have to outlive
    // the loop that runs them.
    VxDataTree tree = VxDataTree::FromJson(R"({"n":5,"list":[1]})");
    ParamsTesting::SampleStatus document;
    const Case cases[] = {
        {"FromJson",
         [](int& line)
         {
             // The failing call must stay on the very next line. Even a comment put between the
             // two would shift it and make the expected line wrong, here and in each case below.
             line = __LINE__ + 1;
             VxDataTree::FromJson("{");
         }},
        {"GetString",
         [&](int& line)
         {
             line = __LINE__ + 1;
             tree.Member("n").GetString();
         }},
        {"Member",
         [&](int& line)
         {
             line = __LINE__ + 1;
             tree.Member("absent");
         }},
        {"ItemAt",
         [&](int& line)
         {
             // The list holds a single item, so index 3 is out of range.
             line = __LINE__ + 1;
             tree.Member("list").ItemAt(3);
         }},
        {"reader",
         [&](int& line)
         {
             line = __LINE__ + 1;
             VxDataTreeReader(tree.Member("n"), "n").ReadString();
         }},
        {"Deserialize",
         [&](int& line)
         {
             // The text itself parses; the failure comes from a string being given for the integer
             // percentComplete.
             line = __LINE__ + 1;
             VxDataTreeSerializer::Deserialize(VxDataTree::FromJson(R"({"percentComplete":"x"})"), document);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Zero is no real line number, so a case that forgets to note its line fails the
        // comparison.
        int line = 0;
        try
        {
            c.call(line);
            ADD_FAILURE() << "no exception";
        }
        catch (const Vx::Exception& e)
        {
            EXPECT_EQ(line, e.Line());
            // The name is searched for instead of compared, because the recorded file may include
            // its directory.
            EXPECT_NE(std::string::npos, std::string(e.File()).find("DataTreeTest.cpp")) << e.File();
        }
    }
}

TEST(DataTree, ReaderRefusesWrongTypesAndRangesByName)
{
    // The value of big is 2^32, one more than an unsigned 32-bit integer can hold.
    VxDataTree tree =
        VxDataTree::FromJson(R"({"big":4294967296,"neg":-1,"text":"1","half":2.5,"whole":3.0,"list":[1,"x"]})");
    struct Case
    {
        const char* member;
        std::function<void(VxDataTreeReader&)> read;
        const char* message; // null: accepted
    };
    // Range and type are judged by the requested read: big fails ReadUInt but passes ReadULong. A
    // number written as 3.0 counts as an integer because it has no fraction, while 2.5 does not,
    // and the string "1" is never converted.
    const Case cases[] = {
        {"big", [](VxDataTreeReader& r) { r.ReadUInt(); }, "big is out of range."},
        {"big", [](VxDataTreeReader& r) { r.ReadULong(); }, nullptr},
        {"neg", [](VxDataTreeReader& r) { r.ReadUInt(); }, "neg is out of range."},
        {"neg", [](VxDataTreeReader& r) { r.ReadChar(); }, nullptr},
        {"text", [](VxDataTreeReader& r) { r.ReadInt(); }, "text must be an integer."},
        {"text", [](VxDataTreeReader& r) { r.ReadBool(); }, "text must be a boolean."},
        {"half", [](VxDataTreeReader& r) { r.ReadInt(); }, "half must be an integer."},
        {"whole", [](VxDataTreeReader& r) { EXPECT_EQ(r.ReadInt(), 3); }, nullptr},
        {"neg", [](VxDataTreeReader& r) { r.BeginReadArray(); }, "neg must be an array."},
        {"text", [](VxDataTreeReader& r) { r.ReadBinary(); }, "text must be binary data."},
        {"list",
         [](VxDataTreeReader& r)
         {
             // NextArrayItem moves to the next item and ReadInt does not, so the first item can be
             // read twice. The error then names the element by its index, as list[1].
             r.BeginReadArray();
             // Inside a lambda this leaves only the lambda. The row then ends without an exception
             // and is reported a second time by the loop, since it expects a message.
             ASSERT_TRUE(r.NextArrayItem());
             EXPECT_EQ(r.ReadInt(), 1);
             EXPECT_EQ(r.ReadInt(), 1);
             ASSERT_TRUE(r.NextArrayItem());
             r.ReadInt();
         },
         "list[1] must be an integer."},
    };
    for (const Case& c : cases)
    {
        // The name passed here is the one that the error messages begin with.
        VxDataTreeReader reader(tree.Member(c.member), c.member);
        try
        {
            c.read(reader);
            // Reached only when nothing was thrown, which is right only for rows without a
            // message.
            EXPECT_EQ(c.message, nullptr) << c.member;
        }
        catch (const Vx::Exception& e)
        {
            EXPECT_EQ(e.Status(), kERROR_PARAMETER);
            // The placeholder makes a row that should have been accepted fail with a readable text
            // when it throws.
            EXPECT_STREQ(e.what(), c.message ? c.message : "(accepted)") << c.member;
        }
    }
}

TEST(Document, ValuesAndSchemaFormOneReply)
{
    ParamsTesting::SampleStatus status;
    // Only two members are set; the rest of the expected value shows their defaults.
    status.percentComplete = 40;
    status.tags = std::vector<std::string>{"x", "y"};
    VxDataTree reply;
    VxDataTreeSerializer::SerializeDocument(status, reply, true);
    EXPECT_EQ(reply.Member("value").ToJson(),
              R"({"state":0,"percentComplete":40,"label":"","temperature":0,"serial":0,"tags":["x","y"]})");
    // Label publishes a title of its own, while state and the other parameters fall back to their
    // ids. The temperature limits are of different kinds: -40 is allowed, 86 is not.
    EXPECT_EQ(reply.Member("schema").ToJson(),
              R"({"type":"object","title":"","sortOrder":0,"properties":{)"
              R"("state":{"type":"integer","title":"state","sortOrder":100,"enum":[-1,0,1],)"
              R"("enumText":["Upgrade failed","Upgrade completed","Upgrade is running"]},)"
              R"("percentComplete":{"type":"integer","title":"percentComplete","sortOrder":200,"minimum":0,)"
              R"("maximum":100,"units":"%"},)"
              R"("label":{"type":"string","title":"Label","sortOrder":300},)"
              R"("temperature":{"type":"integer","title":"temperature","sortOrder":400,"minimum":-40,)"
              R"("exclusiveMaximum":86},)"
              R"("serial":{"type":"integer","title":"serial","sortOrder":500,"minimum":0,"readOnly":true},)"
              R"("tags":{"type":"array","items":{"type":"string"}}},)"
              R"("$schema":"https://json-schema.org/draft/2020-12/schema"})");

    VxDataTree valuesOnly;
    VxDataTreeSerializer::SerializeDocument(status, valuesOnly, false);
    EXPECT_FALSE(valuesOnly.HasMember("schema"));

    // An enumeration without options publishes no "enum": an empty one would allow nothing.
    Vx::Params::Enum<ParamsTesting::SampleState> open;
    // The schema of a single node can be written on its own, without a document around it.
    VxDataTree schema;
    VxDataTreeSerializer::SerializeSchema(open, schema);
    EXPECT_FALSE(schema.HasMember("enum"));
}

TEST(DataTree, SharedTextIsWrittenAsItStandsAndParsedWhenRead)
{
    const VxDataTree source = VxDataTree::FromJson(R"({"a":[1,"x",{"b":true}],"c":-2.5})");
    const VxApi::VxDataText text = source.ToText();
    // The text equals what the tree writes, so either can stand in a reply.
    EXPECT_EQ(text.Json(), source.ToJson());

    VxDataTree reply;
    reply.AddMember("first").SetUInt(1);
    reply.AddMember("shared").SetText(text);
    const std::string expected = R"({"first":1,"shared":{"a":[1,"x",{"b":true}],"c":-2.5}})";
    EXPECT_EQ(reply.ToJson(), expected);
    // With indentation the shared text cannot simply be copied in. The result has to match that of
    // a tree whose nodes were all parsed.
    EXPECT_EQ(reply.ToJson(2), VxDataTree::FromJson(expected).ToJson(2));

    // A copy keeps the text; reading it parses the copy's node, never the original's text.
    VxDataTree copy = reply.Clone();
    EXPECT_EQ(copy.Member("shared").Member("a").ItemAt(1).GetString(), "x");
    // Changes the copy after its text was parsed; the checks below show that neither the original
    // reply nor the shared text gained the member d.
    copy.Member("shared").AddMember("d").SetBool(false);
    EXPECT_EQ(copy.Member("shared").ToJson(), R"({"a":[1,"x",{"b":true}],"c":-2.5,"d":false})");
    EXPECT_EQ(reply.ToJson(), expected);
    EXPECT_EQ(text.Json(), source.ToJson());

    // A setter replaces the text; an empty text is null.
    reply.Member("shared").SetString("y");
    EXPECT_EQ(reply.ToJson(), R"({"first":1,"shared":"y"})");
    reply.Member("shared").SetText(VxApi::VxDataText());
    EXPECT_TRUE(reply.Member("shared").IsNull());
    EXPECT_EQ(reply.ToJson(), R"({"first":1,"shared":null})");
}

TEST(Document, KeptSchemasAreTheSchemasMadeAfreshByLanguage)
{
    // Sets the language of the calling thread for a block. The destructor does not remember an
    // earlier language, so leaving a nested scope would not bring back that of the outer one.
    struct LanguageScope
    {
        explicit LanguageScope(const char* language) { Vx::VxGetText::SetThreadLanguage(language); }
        ~LanguageScope() { Vx::VxGetText::SetThreadLanguage(std::string()); }
    };
    // Lives across the calls of kept, which is what lets a later call use a schema made by an
    // earlier one.
    Vx::Properties::DocumentSchemas schemas;
    ParamsTesting::SampleStatus status;
    // Makes the schema anew on each call and so serves as the reference for kept.
    const auto fresh = [&status]
    {
        VxDataTree reply;
        VxDataTreeSerializer::SerializeDocument(status, reply, true);
        return reply.ToJson();
    };
    const auto kept = [&status, &schemas]
    {
        VxDataTree reply;
        VxDataTreeSerializer::SerializeDocument(status, reply, schemas);
        return reply.ToJson();
    };

    LanguageScope english("en");
    EXPECT_EQ(kept(), fresh());
    status.percentComplete = 40;
    // The second call may reuse the schema, but the value beside it must be the current 40.
    EXPECT_EQ(kept(), fresh());

    // A value outside its options is listed by its document's schema, and only by that one.
    status.state = static_cast<ParamsTesting::SampleState>(5);
    const std::string outside = fresh();
    EXPECT_NE(outside.find(R"("enum":[-1,0,1,5])"), std::string::npos) << outside;
    EXPECT_EQ(kept(), outside);
    status.state = ParamsTesting::STATE_RUNNING;
    // With state back on one of its options, the extra 5 must be gone from the kept schema.
    EXPECT_EQ(kept(), fresh());

    // Kept by language: a schema made for one language is not served for another.
    status.label.title.Set("Beschriftung");
    EXPECT_NE(kept(), fresh());
    // No schema has been kept for this language yet, so the next one is made now and contains the
    // new title.
    LanguageScope german("de");
    EXPECT_EQ(kept(), fresh());
}

TEST(Document, UpdatedEventsFollowTheEndOfTheRead)
{
    ParamsTesting::SampleStatus status;
    // Set before the listeners are added, so that the same value in the document counts as no
    // change.
    status.label = "same";
    std::vector<std::string> events;
    // Builds a listener that logs a fixed text. The generic parameter lets one helper serve both
    // kinds of event, whatever argument they pass.
    auto record = [&events](const char* what) { return [&events, what](auto&) { events.push_back(what); }; };
    status.percentComplete.ChangeEvent().AddListener(record("change percentComplete"));
    status.label.ChangeEvent().AddListener(record("change label"));
    status.tags.ChangeEvent().AddListener(record("change tags"));
    status.percentComplete.OnUpdatedEvent().AddListener(record("updated percentComplete"));
    status.label.OnUpdatedEvent().AddListener(record("updated label"));
    status.tags.OnUpdatedEvent().AddListener(record("updated tags"));

    EXPECT_EQ(Apply(R"({"percentComplete":10,"label":"same","tags":["t"],"unknown":{"x":1}})", status), "");
    // Both changes are reported before the first updated event, so a listener of the latter sees
    // the whole document applied. The unchanged label raises neither event, and the unknown member
    // is skipped without an error.
    EXPECT_EQ(events, (std::vector<std::string>{"change percentComplete", "change tags", "updated percentComplete",
                                                "updated tags"}));

    // Absent members are left alone; a direct store never raises the updated event.
    events.clear();
    EXPECT_EQ(Apply(R"({"label":"other"})", status), "");
    status.percentComplete = 11;
    // The last entry comes from the direct store of 11, which raises the change event alone.
    EXPECT_EQ(events, (std::vector<std::string>{"change label", "updated label", "change percentComplete"}));
    EXPECT_EQ(status.percentComplete.Get(), 11u);
    EXPECT_EQ(status.tags.Get(), (std::vector<std::string>{"t"}));
}

TEST(Document, OneBadMemberLeavesTheWholeDocumentUnchanged)
{
    ParamsTesting::SampleStatus status;
    // Counts changes of one valid member and one invalid member; neither may be stored.
    int changes = 0;
    status.label.ChangeEvent().AddListener([&](Vx::Properties::Node&) { ++changes; });
    status.temperature.ChangeEvent().AddListener([&](Vx::Properties::Node&) { ++changes; });

    const std::string message =
        Apply(R"({"label":"new","temperature":-41,"percentComplete":"ten","state":7,"tags":[1]})", status);
    // All faults are gathered into one message, in the order of the document's own members and not
    // that of the JSON text: temperature comes before state in the text but after it here.
    EXPECT_EQ(message, "The document holds invalid values: "
                       "state is set to a value outside of the enum. "
                       "percentComplete must be an integer. "
                       "temperature is set to be less than its minimum. "
                       "tags[0] must be a string.");
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(status.label.Get(), "");
    EXPECT_EQ(status.temperature.Get(), 0);

    // A root that is no object has no member name, so the message calls it document.
    EXPECT_EQ(Apply("[1]", status), "The document holds invalid values: document must be an object.");
}

TEST(Document, ReadOnlyMemberIsIgnoredWhenValidatedFirst)
{
    ParamsTesting::SampleStatus status;
    // The sink has to exist before the document is applied, because the log entry is written
    // during validation.
    Vx::Logging::CaptureSink capture;
    // The read-only member causes no failure: the call succeeds, serial keeps 0 and label from the
    // same document is stored.
    EXPECT_EQ(Apply(R"({"serial":77,"label":"x"})", status), "");
    EXPECT_EQ(status.serial.Get(), 0u);
    EXPECT_EQ(status.label.Get(), "x");
    int readOnlyEntries = 0;
    for (const auto& entry : capture.Entries())
    {
        if (entry.message == "serial is read-only and will not fail validation.")
        {
            ++readOnlyEntries;
            EXPECT_EQ(entry.options, 0x8000000000000001ull);
            EXPECT_EQ(entry.tag, "CheckValidation");
        }
    }
    EXPECT_EQ(readOnlyEntries, 1);

    // Read without validation, the read-only member takes the value.
    VxDataTree value = VxDataTree::FromJson("77");
    VxDataTreeReader reader(value, "serial");
    Vx::Event<> endRead;
    // The value is stored at once: the check below finds it although this test never raises
    // endRead.
    status.serial.ReadValue(reader, endRead);
    EXPECT_EQ(status.serial.Get(), 77u);
}

TEST(Document, FailedDocumentLeavesNothingForALaterRead)
{
    ParamsTesting::SampleStatus status;
    // The text holds a read-only member that is merely ignored and a temperature one below its
    // minimum of -40, which fails the document as a whole.
    EXPECT_EQ(Apply(R"({"serial":77,"temperature":-41})", status),
              "The document holds invalid values: temperature is set to be less than its minimum.");

    // A later read without validation takes the value the failed document carried.
    VxDataTree value = VxDataTree::FromJson("77");
    VxDataTreeReader reader(value, "serial");
    Vx::Event<> endRead;
    // If the failed document had left serial marked as one to skip, this read would lose its
    // value.
    status.serial.ReadValue(reader, endRead);
    EXPECT_EQ(status.serial.Get(), 77u);

    // Validated again, the read-only member is still protected.
    EXPECT_EQ(Apply(R"({"serial":78})", status), "");
    EXPECT_EQ(status.serial.Get(), 77u);
}

TEST(Document, UnknownEnumeratorIsReadUnlessValidated)
{
    ParamsTesting::SampleStatus status;
    VxDataTree value = VxDataTree::FromJson("5");
    VxDataTreeReader reader(value, "state");
    Vx::Event<> endRead;
    // Reading directly makes no check against the options, so 5 is stored although only -1, 0 and
    // 1 are offered.
    status.state.ReadValue(reader, endRead);
    EXPECT_EQ(status.state.Get(), static_cast<ParamsTesting::SampleState>(5));

    EXPECT_EQ(Apply(R"({"state":6})", status),
              "The document holds invalid values: state is set to a value outside of the enum.");
    // The refused 6 leaves the earlier 5 in place, even though that value has no option either.
    EXPECT_EQ(status.state.Get(), static_cast<ParamsTesting::SampleState>(5));
}

TEST(Document, ValidationMessagesAreTranslated)
{
    ParamsTesting::SampleStatus status;
    // The variables must be set before setlocale, which takes the locale from the environment when
    // given an empty name.
    setenv("LANGUAGE", "de", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    std::setlocale(LC_ALL, "");
    // The message is kept in a variable and compared only after the language has been put back.
    // The temperature of 86 is exactly the exclusive maximum, the smallest value refused at that
    // end.
    const std::string message = Apply(R"({"temperature":86,"tags":"x"})", status);
    // Only LANGUAGE is cleared; LC_ALL stays at C.UTF-8 for the rest of the process.
    setenv("LANGUAGE", "", 1);
    std::setlocale(LC_ALL, "");
    EXPECT_EQ(message, "Das Dokument enthält ungültige Werte: "
                       "temperature ist größer als sein exklusives Maximum oder gleich diesem. "
                       "tags muss ein Array sein.");
    // The same document object now reports in English, so the message text is chosen when the
    // failure occurs and not when the object is built.
    EXPECT_EQ(Apply(R"({"temperature":86})", status),
              "The document holds invalid values: temperature is set to be greater than or equal to its exclusive "
              "maximum.");
}

} // namespace
