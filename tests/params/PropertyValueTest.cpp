// Vx::Properties::Value: store rules, schema, type nodes, per-type I/O and copies.
#include <VxApi/Properties/Nodes/Value.h>

#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <VxHost/VxDataTree.h>

#include "SampleDocument.h"

namespace
{

using Vx::Properties::Value;
using Vx::Properties::VxDataTreeSerializer;
using ParamsTesting::RecordingWriter;
using ParamsTesting::SampleState;

// Serializes the schema alone, without the node's value. Compact text lets a single comparison
// cover the names, values and order of the entries.
template <typename T>
std::string SchemaJson(const Value<T>& node)
{
    VxApi::VxDataTree tree;
    VxDataTreeSerializer::SerializeSchema(node, tree);
    return tree.ToJson();
}

TEST(PropertyValue, StoreNotifiesBeforeStoringAndTracksTheLatestAttempt)
{
    Value<std::string> node("old");
    std::vector<std::string> seen;
    node.ChangeEvent().AddListener([&](Vx::Properties::Node& changed) {
        // Reads the node during the notification, so what lands in seen is the value before the
        // store. The cast holds because this listener is attached to a string node only.
        seen.push_back(static_cast<Value<std::string>&>(changed).Get());
    });

    node.Set("new");
    EXPECT_EQ(seen, (std::vector<std::string>{"old"}));
    EXPECT_TRUE(node.hasChanged);

    // Through the wrapper the same store path runs: an equal value notifies nothing and
    // clears hasChanged.
    Vx::Properties::Internal::ValueWrapper<std::string>& wrapper = node;
    wrapper = "new";
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(node.hasChanged);

    // The listener sees "new", the value being replaced, and "third" is in place once Set returns.
    wrapper.Set("third");
    EXPECT_EQ(seen, (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(node.Get(), "third");
    EXPECT_TRUE(node == std::string("third"));
}

TEST(PropertyValue, ThrowingChangeListenerKeepsTheOldValue)
{
    Value<int> node(1);
    // Listeners run before the value is stored, so an exception from one of them leaves Set early
    // and the node still holds 1.
    node.ChangeEvent().AddListener([](Vx::Properties::Node&) { throw Vx::Exception(kERROR_STATE); });
    EXPECT_THROW(node.Set(2), Vx::Exception);
    EXPECT_EQ(node.Get(), 1);
}

TEST(PropertyValue, SchemaCarriesTheTypeTextsOfEachValueType)
{
    EXPECT_EQ(SchemaJson(Value<bool>()), R"({"type":"boolean"})");
    EXPECT_EQ(SchemaJson(Value<std::string>()), R"({"type":"string"})");
    EXPECT_EQ(SchemaJson(Value<int>()), R"({"type":"integer"})");
    EXPECT_EQ(SchemaJson(Value<unsigned int>()), R"({"type":"integer"})");
    EXPECT_EQ(SchemaJson(Value<unsigned long long>()), R"({"type":"integer"})");
    EXPECT_EQ(SchemaJson(Value<Vx::Params::ScaleOption>()), R"({"type":"integer"})");
    EXPECT_EQ(SchemaJson(Value<SampleState>()), R"({"type":"integer"})");
    EXPECT_EQ(SchemaJson(Value<std::vector<std::string>>()), R"({"type":"array","items":{"type":"string"}})");
    // An array describes its elements under "items" with the text of the element type, which for
    // an enumeration is "integer".
    EXPECT_EQ(SchemaJson(Value<std::vector<SampleState>>()), R"({"type":"array","items":{"type":"integer"}})");
}

TEST(PropertyValue, DefaultValuesAreValueInitialised)
{
    EXPECT_EQ(Value<int>().Get(), 0);
    EXPECT_FALSE(Value<bool>().Get());
    EXPECT_EQ(Value<SampleState>().Get(), static_cast<SampleState>(0));
    EXPECT_TRUE(Value<std::vector<std::string>>().Get().empty());
}

TEST(PropertyValue, TypeNodeIsWrittenAsTextAndNeverRead)
{
    Vx::Properties::Internal::NodeType node("integer");
    EXPECT_TRUE(node.IsWriteOnly());

    RecordingWriter writer;
    node.WriteValue(writer);
    EXPECT_EQ(writer.calls, (std::vector<std::string>{"String:integer"}));

    VxApi::VxDataTree tree;
    // Offers a text other than the node's own, so the final check for "integer" would notice if
    // the read had gone through.
    tree.SetString("number");
    VxApi::VxDataTreeReader reader(tree, "type");
    Vx::Event<> endRead;
    try
    {
        node.ReadValue(reader, endRead);
        // FAIL records the failure and returns from the test. It throws nothing, so the handler
        // below does not see it.
        FAIL() << "a type node was read";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(e.Status(), kERROR_UNIMPLEMENTED);
    }
    try
    {
        node.SetWriteOnly(false);
        FAIL() << "a type node was made readable";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(e.Status(), -982);
    }
    // Asking for the state the node is already in is accepted; only the switch to readable throws.
    node.SetWriteOnly(true);
    EXPECT_TRUE(node.IsWriteOnly());
    EXPECT_EQ(node.Get(), "integer");
}

TEST(PropertyValue, WritesFollowTheUnderlyingType)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> expected;
        // Each case has its own recorder, which keeps the calls of one value apart from those of
        // the next.
        RecordingWriter writer;
    };
    Case cases[] = {
        {"scale option", {"UInt:2"}, {}},
        {"signed enumeration", {"Int:-1"}, {}},
        {"bool", {"Bool:true"}, {}},
        {"unsigned long long", {"ULong:18446744073709551615"}, {}},
        {"string vector", {"BeginArray", "String:a", "String:b", "EndArray"}, {}},
        {"empty vector", {"BeginArray", "EndArray"}, {}},
    };
    // The indexes tie these calls to the table above, so both must be kept in the same order. An
    // enumeration is written by the signedness of its underlying type: SCALE_LINEAR as UInt:2,
    // STATE_FAILED as Int:-1.
    Value<Vx::Params::ScaleOption>(Vx::Params::SCALE_LINEAR).WriteValue(cases[0].writer);
    Value<SampleState>(ParamsTesting::STATE_FAILED).WriteValue(cases[1].writer);
    Value<bool>(true).WriteValue(cases[2].writer);
    // All 64 bits set is 2^64 - 1, the 18446744073709551615 in the table, which would come out as
    // -1 through a signed call.
    Value<unsigned long long>(~0ull).WriteValue(cases[3].writer);
    Value<std::vector<std::string>>({"a", "b"}).WriteValue(cases[4].writer);
    Value<std::vector<SampleState>>().WriteValue(cases[5].writer);
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.writer.calls, c.expected) << c.what;
    }
}

TEST(PropertyValue, ReadingAnArrayReplacesTheItems)
{
    // Starts with more items than either document has. Appending, or overwriting only the leading
    // items, would leave some of "x", "y" and "z" behind.
    Value<std::vector<std::string>> node({"x", "y", "z"});
    Vx::Event<> endRead;

    VxApi::VxDataTree one = VxApi::VxDataTree::FromJson(R"(["a"])");
    VxApi::VxDataTreeReader oneReader(one, "tags");
    node.ReadValue(oneReader, endRead);
    EXPECT_EQ(node.Get(), (std::vector<std::string>{"a"}));

    VxApi::VxDataTree none = VxApi::VxDataTree::FromJson("[]");
    VxApi::VxDataTreeReader noneReader(none, "tags");
    // An empty array is a value like any other and clears the list instead of being skipped.
    node.ReadValue(noneReader, endRead);
    EXPECT_TRUE(node.Get().empty());
}

// Counts the checks that validation asks for.
class CountingValue : public Value<int>
{
public:
    void CheckValidation(const int&, bool) const override { ++checks; }
    // Mutable because the overridden check is const and still has to count.
    mutable int checks = 0;
};

TEST(PropertyValue, ValidatingAnUnchangedValueNeverChecksIt)
{
    CountingValue node;
    node.Set(5);
    VxApi::VxDataTree tree;

    tree.SetInt(5);
    VxApi::VxDataTreeReader same(tree, "v");
    // The tree offers 5, which the node already holds, so validation ends before CheckValidation
    // is reached.
    node.ValidateValue(same);
    EXPECT_EQ(node.checks, 0);

    tree.SetInt(6);
    VxApi::VxDataTreeReader other(tree, "v");
    node.ValidateValue(other);
    EXPECT_EQ(node.checks, 1);
    // Validation compares and checks but does not store: the 6 was checked once and the node still
    // holds 5.
    EXPECT_EQ(node.Get(), 5);
}

TEST(PropertyValue, CopiesNeedTheSameValueType)
{
    Value<int> source(42);
    Value<int> target;
    target.CopyValues(source);
    EXPECT_EQ(target.Get(), 42);

    Value<unsigned int> other(7);
    // The types must match exactly. 7 would fit into an int, but the copy is refused and the
    // target keeps its 42.
    EXPECT_THROW(target.CopyValues(other), std::bad_cast);
    EXPECT_EQ(target.Get(), 42);
    Vx::Properties::Internal::NodeType type("integer");
    EXPECT_THROW(type.CopyValues(source), std::bad_cast);
}

} // namespace
