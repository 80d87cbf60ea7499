// Parameters, groups and enumerations: attributes, validation, change tracking and copies.
#include <VxApi/Params/Params.h>

#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <Vx/Logging.h>
#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <VxHost/VxDataTree.h>

#include "SampleDocument.h"

namespace
{

using ParamsTesting::SampleState;
using Vx::Params::Value;

// The exception's message, failing the test when nothing or something else is thrown.
std::string Message(const std::function<void()>& action, kStatus expectedStatus = kERROR_PARAMETER)
{
    // Only Vx::Exception is caught. Any other type leaves this function and is reported by the
    // test framework as a failure of the test.
    try
    {
        action();
    }
    catch (const Vx::Exception& e)
    {
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns a string.
        EXPECT_EQ(e.Status(), expectedStatus);
        return e.what();
    }
    // Reached only when the action returned normally. The empty string lets the caller finish its
    // comparison, which then fails against the expected message as well.
    ADD_FAILURE() << "nothing was thrown";
    return std::string();
}

TEST(Params, LimitsRefuseValuesWithTheirMessages)
{
    // Inclusive below and exclusive above: 10 to 19 pass, 9 and 20 are refused. The second
    // parameter mirrors this, with 11 to 15 allowed. Each limit has to be enabled before it is
    // set, since a setter throws on a disabled attribute.
    Value<int> bounded;
    bounded.title = "Speed";
    bounded.EnableMinimum(true).SetMinimum(10);
    bounded.EnableExclusiveMaximum(true).SetExclusiveMaximum(20);
    // Left without a title on purpose of the messages below, which then use "<unnamed>" in its
    // place.
    Value<int> exclusive;
    exclusive.EnableExclusiveMinimum(true).SetExclusiveMinimum(10);
    exclusive.EnableMaximum(true).SetMaximum(15);

    struct Case
    {
        // A reference, so the table checks the parameters above and must not outlive them.
        const Value<int>& param;
        int value;
        const char* message; // null: accepted
    };
    const Case cases[] = {
        {bounded, 9, "Speed is set to be less than its minimum."},
        {bounded, 10, nullptr},
        {bounded, 19, nullptr},
        {bounded, 20, "Speed is set to be greater than or equal to its exclusive maximum."},
        {exclusive, 10, "<unnamed> is set to be less than or equal to its exclusive minimum."},
        {exclusive, 11, nullptr},
        {exclusive, 16, "<unnamed> is set to be greater than its maximum."},
    };
    for (const Case& c : cases)
    {
        if (c.message == nullptr)
        {
            EXPECT_NO_THROW(c.param.CheckValidation(c.value, false)) << c.value;
        }
        else
        {
            EXPECT_EQ(Message([&] { c.param.CheckValidation(c.value, false); }), c.message) << c.value;
        }
    }
}

TEST(Params, LoggedValidationFailureIsAUserEntry)
{
    // In place before the failing check so that the entry can be captured.
    Vx::Logging::CaptureSink capture;
    Value<int> param;
    param.title = "Gain";
    param.EnableMaximum(true).SetMaximum(3);
    // With true as the second argument the failure is written to the log as well as thrown; the
    // other validation tests pass false.
    EXPECT_THROW(param.CheckValidation(4, true), Vx::Exception);

    bool found = false;
    // Searches by message instead of taking a fixed position, so other captured entries do not
    // disturb the test.
    for (const auto& entry : capture.Entries())
    {
        if (entry.message == "Gain is set to be greater than its maximum.")
        {
            found = true;
            EXPECT_EQ(entry.options, 0x8000000100000002ull);
            EXPECT_EQ(entry.tag, "Params validation");
        }
    }
    EXPECT_TRUE(found);
}

TEST(Params, CollectingAppendsInsteadOfThrowing)
{
    ParamsTesting::SampleStatus status;
    // Modify() lets an out-of-range value in without throwing, which leaves both breaches in place
    // for the collecting call to find.
    status.temperature.Modify() = -50;
    status.percentComplete.Modify() = 101;
    std::vector<std::string> messages;
    status.CheckValidationAndCollect(messages, SIZE_MAX);
    // The messages do not follow the order of the assignments above: percentComplete was set last
    // but is reported first.
    EXPECT_EQ(messages, (std::vector<std::string>{"percentComplete is set to be greater than its maximum.",
                                                  "temperature is set to be less than its minimum."}));

    messages.clear();
    // The second argument caps the number of messages: two values are out of range, yet one
    // message is collected.
    status.CheckValidationAndCollect(messages, 1);
    EXPECT_EQ(messages.size(), 1u);
}

// Every unsigned integer type, whatever its spelling on this ABI (k64u is unsigned long, not
// unsigned long long), starts with "minimum" 0; signed types, bool and enumerations do not.
template <typename T> void ExpectImplicitMinimum(bool expected)
{
    // Names the type in a failure report, as the calls differ in nothing else but their template
    // argument and the expected flag.
    SCOPED_TRACE(typeid(T).name());
    Value<T> param;
    EXPECT_EQ(param.MinimumEnabled(), expected);
    // The enabled flag and the schema entry have to agree, or a written schema would not show the
    // limit that is in force.
    EXPECT_EQ(param.FindSchema("minimum") != nullptr, expected);
    // GetMinimum throws while the attribute is disabled, so the value can only be looked at when a
    // minimum is expected.
    if (expected)
    {
        EXPECT_EQ(param.GetMinimum().Get(), T(0));
    }
}

TEST(Params, UnsignedParametersStartWithMinimumZero)
{
    // If both names stood for one type, the k64u line below would repeat the unsigned long long
    // line and the separate case would go untested.
    static_assert(!std::is_same<k64u, unsigned long long>::value, "the case this test exists for");
    ExpectImplicitMinimum<unsigned int>(true);
    ExpectImplicitMinimum<unsigned long long>(true);
    ExpectImplicitMinimum<k64u>(true);
    ExpectImplicitMinimum<k32u>(true);
    ExpectImplicitMinimum<k16u>(true);
    ExpectImplicitMinimum<k8u>(true);
    ExpectImplicitMinimum<int>(false);
    ExpectImplicitMinimum<k64s>(false);
    ExpectImplicitMinimum<k16s>(false);
    ExpectImplicitMinimum<bool>(false);
    ExpectImplicitMinimum<ParamsTesting::SampleState>(false);
}

// The other integer widths travel through a document too, and are held to their range.
TEST(Params, SixteenAndSixtyFourBitValuesRoundTripThroughADocument)
{
    Vx::Params::Group group("");
    Value<k16u> port;
    Value<k64u> capacity;
    group.Register("port", port, "", 100);
    group.Register("capacity", capacity, "", 100);
    // Both are the largest values of their types. 18446744073709551615 is 2^64 - 1, which neither
    // a signed 64-bit integer nor a double can hold exactly, so a detour through either would show
    // in the results.
    Vx::Properties::VxDataTreeSerializer::Deserialize(
        VxApi::VxDataTree::FromJson(R"({"port":65535,"capacity":18446744073709551615})"), group);
    EXPECT_EQ(port.Get(), 65535u);
    EXPECT_EQ(capacity.Get(), 18446744073709551615ull);
    VxApi::VxDataTree tree;
    Vx::Properties::VxDataTreeSerializer::Serialize(group, tree);
    EXPECT_EQ(tree.ToJson(), R"({"port":65535,"capacity":18446744073709551615})");
    // One above the 16-bit range. Narrowed without a check, 65536 would turn into 0.
    EXPECT_THROW(
        Vx::Properties::VxDataTreeSerializer::Deserialize(VxApi::VxDataTree::FromJson(R"({"port":65536})"), group),
        Vx::Exception);
    // A plain conversion would make 65535 of -1, the value port already holds, so here only the
    // exception can reveal a missing range check.
    EXPECT_THROW(
        Vx::Properties::VxDataTreeSerializer::Deserialize(VxApi::VxDataTree::FromJson(R"({"port":-1})"), group),
        Vx::Exception);
    // Both refused documents leave the earlier value in place.
    EXPECT_EQ(port.Get(), 65535u);
}

TEST(Params, GroupHandsOutTitlesAndSortOrders)
{
    Vx::Params::Group group("");
    Value<int> a, b, c;
    // An empty title makes the group use the member name instead, while a title that is given, as
    // for beta, is kept.
    group.Register("alpha", a, "", 100);
    group.Register("beta", b, "Beta title", 100);
    group.Register("gamma", c, "", 100);
    EXPECT_EQ(a.title.Get(), "alpha");
    EXPECT_EQ(b.title.Get(), "Beta title");
    EXPECT_EQ(c.title.Get(), "gamma");
    EXPECT_EQ(a.sortOrder.Get(), 100u);
    EXPECT_EQ(b.sortOrder.Get(), 200u);
    EXPECT_EQ(c.sortOrder.Get(), 300u);
    // Each registration takes the current counter as its sort order and moves it on by 100.
    // Members get 100, 200 and 300, and 400 is ready for the next one.
    EXPECT_EQ(group.sortOrderCounter, 400u);
    EXPECT_EQ(group.Children().size(), 3u);
    // An empty text in the group's constructor leaves the attribute out of the schema; "Kind" puts
    // it in.
    EXPECT_EQ(group.FindSchema("extendedType"), nullptr);
    EXPECT_NE(Vx::Params::Group("Kind").FindSchema("extendedType"), nullptr);
}

TEST(Params, UsedAndVisibilityExcludeEachOther)
{
    Value<int> usedFirst;
    usedFirst.EnableUsed(true);
    EXPECT_EQ(Message([&] { usedFirst.EnableVisibility(true); }), "Used is already enabled, cannot enable visibility.");
    // The refused call must not leave a half-enabled attribute behind in the schema.
    EXPECT_EQ(usedFirst.FindSchema("visibility"), nullptr);

    Value<int> visibilityFirst;
    visibilityFirst.EnableVisibility(true);
    EXPECT_EQ(Message([&] { visibilityFirst.EnableUsed(true); }), "Visibility is already enabled, cannot enable used.");
    EXPECT_EQ(visibilityFirst.FindSchema("used"), nullptr);

    Vx::Params::Group group("");
    group.EnableVisibility(true);
    // Written out instead of using Message because the function name carried by the exception is
    // checked too.
    try
    {
        group.EnableUsed(true);
        // Records the failure without throwing, so the handler below is not entered when
        // EnableUsed wrongly succeeds.
        ADD_FAILURE() << "used enabled beside visibility";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(e.Status(), kERROR_PARAMETER);
        EXPECT_STREQ(e.what(), "Visibility is already enabled, cannot enable used.");
        EXPECT_STREQ(e.Function(), "EnableUsed");
    }

    // Disabling used makes room for visibility.
    usedFirst.EnableUsed(false);
    usedFirst.EnableVisibility(true);
    usedFirst.AddVisibility(Vx::Params::ADVANCED);
    usedFirst.AddVisibility(Vx::Params::HIDDEN);
    usedFirst.RemoveVisibility(Vx::Params::HIDDEN);
    // Visibility is a set of flags: ADVANCED and HIDDEN are added, HIDDEN is taken out again, and
    // 2 remains for ADVANCED alone.
    EXPECT_EQ(usedFirst.visibility->Get(), 2u);
    EXPECT_TRUE(usedFirst.HasVisibility(Vx::Params::ADVANCED));
}

TEST(Params, AttributesMustBeEnabledBeforeUse)
{
    Value<int> param;
    // The lambdas hold param by reference and run later in the loop, so they all meet the same
    // parameter with these attributes still disabled. SetMinimum has a wording of its own, "before
    // setting the value", while AddVisibility shares that of the getters.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { param.GetUnits(); }, "Must enable 'units' before using it."},
        {[&] { param.GetActual(); }, "Must enable 'actual' before using it."},
        {[&] { param.GetMinimum(); }, "Must enable 'minimum' before using it."},
        {[&] { param.GetMaximum(); }, "Must enable 'maximum' before using it."},
        {[&] { param.GetExclusiveMinimum(); }, "Must enable 'exclusiveMinimum' before using it."},
        {[&] { param.GetExclusiveMaximum(); }, "Must enable 'exclusiveMaximum' before using it."},
        {[&] { param.GetScale(); }, "Must enable 'scale' before using it."},
        {[&] { param.GetExtendedType(); }, "Must enable 'extendedType' before using it."},
        {[&] { param.GetFormat(); }, "Must enable 'format' before using it."},
        {[&] { param.SetMinimum(1); }, "Must enable 'minimum' before setting the value."},
        {[&] { param.AddVisibility(Vx::Params::DEBUG); }, "Must enable 'visibility' before using it."},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Message(c.first), c.second);
    }

    // Enabled, a getter gives the attribute; disabled again, the attribute leaves the schema.
    param.EnableScale(true);
    // A newly enabled scale starts as SCALE_NONE, without any setter having been called.
    EXPECT_EQ(param.GetScale().Get(), Vx::Params::SCALE_NONE);
    param.EnableScale(false);
    EXPECT_EQ(param.FindSchema("scale"), nullptr);
}

// Unlike the attributes with a separate Enable call, this one is switched by its text: a non-empty
// text enables it and an empty one disables it. Clearing it when it is already off is harmless.
TEST(Params, ExtendedTypeComesAndGoesWithItsText)
{
    Value<std::string> param;
    param.SetExtendedType("");
    EXPECT_FALSE(param.ExtendedTypeEnabled());
    param.SetExtendedType("ipAddress");
    EXPECT_EQ(param.GetExtendedType().Get(), "ipAddress");
    EXPECT_NE(param.FindSchema("extendedType"), nullptr);
    param.SetExtendedType("");
    EXPECT_FALSE(param.ExtendedTypeEnabled());
    EXPECT_EQ(param.FindSchema("extendedType"), nullptr);
}

TEST(Params, ActualValueIsPresentedWhileTheStoredOneDecidesChanges)
{
    Value<int> param;
    param = 5;
    // The actual value hides the stored one from readers: Get and the conversion both give 7, and
    // GetUserValue still gives the 5 that was assigned.
    param.EnableActual(true).SetActual(7);
    EXPECT_EQ(param.Get(), 7);
    EXPECT_EQ(static_cast<const int&>(param), 7);
    EXPECT_EQ(param.GetUserValue(), 5);

    int notified = 0;
    param.ChangeEvent().AddListener([&](Vx::Properties::Node&) { ++notified; });
    // Equal to the actual value but not to the stored 5, so this counts as a change and notifies.
    // Comparing with what Get returns would miss it.
    param = 7;
    EXPECT_EQ(notified, 1);
    // Now the stored value is 7 as well. Nothing is notified, and hasChanged goes back to false
    // because it describes the latest assignment.
    param = 7;
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(param.hasChanged);
}

TEST(Params, ChangedParametersAreRetrievedAndReset)
{
    ParamsTesting::SampleStatus status;
    status.percentComplete = 50;
    status.label = "x";
    // The repeated assignment stores nothing new and clears hasChanged, so label is missing from
    // the list although its text did change one line earlier.
    status.label = "x";
    std::vector<Vx::Properties::Node*> changed;
    status.RetrieveChangedParameters(changed);
    // Compares addresses: the list refers to the nodes inside status and is valid only as long as
    // status lives.
    EXPECT_EQ(changed, (std::vector<Vx::Properties::Node*>{&status.percentComplete}));

    // Clears the marks but not the values, so a second retrieval finds nothing.
    status.ResetChangedParameters();
    changed.clear();
    status.RetrieveChangedParameters(changed);
    EXPECT_TRUE(changed.empty());
}

TEST(Params, CopiesCarryValuesAndAttributes)
{
    Value<int> source;
    source.title = "Exposure";
    source.sortOrder = 300;
    source = 12;
    // Puts readOnly into the schema; the value set on the next line is separate from that, and the
    // copy has to take over both.
    source.EnableReadOnly();
    source.readOnly = true;
    source.EnableVisibility(true).AddVisibility(Vx::Params::EXPERIMENTAL);
    source.EnableDescription(true).SetDescription("Exposure time");
    source.EnableUnits(true).SetUnits("us");
    source.EnableMinimum(true).SetMinimum(4);
    source.EnableScale(true).SetScale(Vx::Params::SCALE_LOGARITHMIC);
    source.EnableFormat(true).SetFormat("%d");
    source.SetExtendedType("duration");

    Value<int> target;
    // A limit the source does not have. The copy must switch it off, not merely add the source's
    // attributes to those of the target.
    target.EnableMaximum(true).SetMaximum(99);
    target.CopyValues(source);

    EXPECT_EQ(target.Get(), 12);
    EXPECT_EQ(target.title.Get(), "Exposure");
    EXPECT_EQ(target.sortOrder.Get(), 300u);
    EXPECT_TRUE(target.readOnly.Get());
    EXPECT_NE(target.FindSchema("readOnly"), nullptr);
    EXPECT_TRUE(target.HasVisibility(Vx::Params::EXPERIMENTAL));
    EXPECT_EQ(target.GetDescription(), "Exposure time");
    EXPECT_EQ(target.GetUnits().Get(), "us");
    EXPECT_EQ(target.GetMinimum().Get(), 4);
    EXPECT_FALSE(target.MaximumEnabled());
    EXPECT_EQ(target.FindSchema("maximum"), nullptr);
    EXPECT_EQ(target.GetScale().Get(), Vx::Params::SCALE_LOGARITHMIC);
    EXPECT_EQ(target.GetFormat().Get(), "%d");
    EXPECT_EQ(target.GetExtendedType().Get(), "duration");
    // The copy's schema refers to its own attribute nodes, never to the source's.
    for (const auto& entry : target.Schema())
    {
        // Compares every pair, not only entries of the same name. A shared node would tie the
        // copy's schema to the lifetime and later changes of the source.
        for (const auto& foreign : source.Schema())
        {
            EXPECT_NE(entry.second, foreign.second) << entry.first;
        }
    }

    Value<int> kept;
    // Set on the target, this makes CopyValues leave it untouched: the value stays 3 and the title
    // stays empty.
    kept.NeverCopy();
    kept = 3;
    kept.CopyValues(source);
    EXPECT_EQ(kept.Get(), 3);
    EXPECT_EQ(kept.title.Get(), "");
}

// "used" and "visibility" exclude each other: a copy leaves the target with the source's choice,
// whole, in both directions, for parameters and for groups.
template <typename Node> void ExpectCopyTakesUsedOrVisibility(bool sourceUsesVisibility)
{
    SCOPED_TRACE(sourceUsesVisibility ? "visibility into used" : "used into visibility");
    Node source;
    Node target;
    // Assigning the roles through references lets one setup serve both directions: whichever node
    // is the source, one side has visibility enabled and the other has used.
    Node& withVisibility = sourceUsesVisibility ? source : target;
    Node& withUsed = sourceUsesVisibility ? target : source;
    withVisibility.EnableVisibility(true).AddVisibility(Vx::Params::ADVANCED);
    withUsed.EnableUsed(true);
    // The value is checked at the end when the source uses this attribute, so that copying the
    // enabled state alone is not enough.
    withUsed.used = false;
    source.title = "Source";
    source.EnableDescription(true).SetDescription("copied after the choice");

    // The target still holds the opposite attribute here, and enabling one beside the other
    // throws. The copy has to disable the old one first; otherwise it would stop partway and the
    // description could be missing.
    ASSERT_NO_THROW(target.CopyValues(source));
    EXPECT_EQ(target.title.Get(), "Source");
    EXPECT_EQ(target.GetDescription(), "copied after the choice");
    EXPECT_EQ(target.VisibilityEnabled(), sourceUsesVisibility);
    // Flag and schema entry are checked separately because both have to change with the copy.
    EXPECT_EQ(target.FindSchema("visibility") != nullptr, sourceUsesVisibility);
    EXPECT_EQ(target.UsedEnabled(), !sourceUsesVisibility);
    EXPECT_EQ(target.FindSchema("used") != nullptr, !sourceUsesVisibility);
    if (sourceUsesVisibility)
    {
        EXPECT_TRUE(target.HasVisibility(Vx::Params::ADVANCED));
    }
    else
    {
        EXPECT_FALSE(target.used.Get());
    }
}

TEST(Params, CopyTakesTheSourcesChoiceOfUsedOrVisibility)
{
    for (bool sourceUsesVisibility : {true, false})
    {
        // Runs once for a single parameter and once for a whole group, which must follow the same
        // rule.
        ExpectCopyTakesUsedOrVisibility<Value<int>>(sourceUsesVisibility);
        ExpectCopyTakesUsedOrVisibility<ParamsTesting::SampleStatus>(sourceUsesVisibility);
    }
}

TEST(Params, GroupAndEnumCopiesTakeMembersAndOptions)
{
    ParamsTesting::SampleStatus source;
    source.title = "Status";
    source.EnableDescription(true).SetDescription("Upgrade status");
    source.state = ParamsTesting::STATE_RUNNING;
    source.percentComplete = 40;
    source.tags = std::vector<std::string>{"a"};
    // Set directly, so the copied counter can be told apart from one that the target reached by
    // registering its own members.
    source.sortOrderCounter = 900;

    ParamsTesting::SampleStatus target;
    // Emptied so that the options found after the copy must have come from the source.
    target.state.ClearOptions();
    target.CopyValues(source);
    EXPECT_EQ(target.title.Get(), "Status");
    EXPECT_EQ(target.GetDescription(), "Upgrade status");
    EXPECT_NE(target.FindSchema("description"), nullptr);
    EXPECT_EQ(target.state.Get(), ParamsTesting::STATE_RUNNING);
    EXPECT_EQ(target.state.OptionCount(), 3u);
    // The options arrive with their texts and in the source's order, index 2 being the running
    // state.
    EXPECT_EQ(target.state.OptionTextAt(2), "Upgrade is running");
    EXPECT_EQ(target.percentComplete.Get(), 40u);
    EXPECT_EQ(target.tags.Get(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(target.sortOrderCounter, 900u);
}

TEST(Params, MismatchedCopiesThrowBadCast)
{
    // A plain value of the same type: its value is stored before the parameter check fails.
    Vx::Properties::Value<int> plain(8);
    Value<int> param;
    EXPECT_THROW(param.CopyValues(plain), std::bad_cast);
    // The exception does not undo the copy: param keeps the 8 taken from plain, so a caller that
    // catches bad_cast must not assume an unchanged target.
    EXPECT_EQ(param.Get(), 8);

    Vx::Params::Enum<SampleState> states;
    // Shares the value type and is a parameter too, but has no options to hand over, so an Enum
    // refuses it as a source.
    Value<SampleState> notAnEnum;
    EXPECT_THROW(states.CopyValues(notAnEnum), std::bad_cast);

    Vx::Params::Group group("");
    // A structure is not enough as the source for a group, and a single parameter is not enough
    // for a structure.
    Vx::Properties::Structure structure(true);
    EXPECT_THROW(group.CopyValues(structure), std::bad_cast);
    EXPECT_THROW(structure.CopyValues(param), std::bad_cast);
}

TEST(Params, EnumAcceptsOnlyItsOptionsOnceItHasSome)
{
    Vx::Params::Enum<SampleState> state;
    state.title = "State";
    // Without options there is nothing to compare with, so even 42 passes. The first AddOption
    // turns the check on.
    EXPECT_NO_THROW(state.CheckValidation(static_cast<SampleState>(42), false));

    state.AddOption(ParamsTesting::STATE_RUNNING, "Running");
    EXPECT_NO_THROW(state.CheckValidation(ParamsTesting::STATE_RUNNING, false));
    EXPECT_EQ(Message([&] { state.CheckValidation(ParamsTesting::STATE_FAILED, false); }),
              "State is set to a value outside of the enum.");

    // A repeated option is appended, not merged: the count rises to 2 and the same value sits at
    // both indexes.
    state.AddOption(ParamsTesting::STATE_RUNNING, "Running");
    EXPECT_EQ(state.OptionCount(), 2u);
    EXPECT_TRUE(state.HasOption(ParamsTesting::STATE_RUNNING));
    EXPECT_EQ(state.OptionAt(1), ParamsTesting::STATE_RUNNING);
}

} // namespace
