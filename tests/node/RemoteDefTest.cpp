// Remote info record: enumerations, the parameter group, version and retry rules.
#include <cstdlib>
#include <type_traits>

#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <VxHost/VxDataTree.h>

#include <Base/VxcCommonUtils.h>
#include <Base/VxcRemoteDef.h>

#include "NodeTestSupport.h"

using namespace VxStdCommon;

namespace
{

// Checks the remote info record and the parameter group that publishes it, from the numbers of the
// enumerations up to the serialized document. SampleRecord supplies one filled record, which the
// group tests push in with UpdateFrom and read back with UpdateTo or as a JSON document. The
// sample's values are part of the expectations: notification counts, JSON text and schema options
// further down are worked out from them. Texts are expected in English except for a group built
// inside a GermanLanguage scope.
VxcRemoteInfo SampleRecord()
{
    VxcRemoteInfo info;
    info.protocolVersion = 1;
    info.serialNumber = "402117";
    info.ipAddress = "10.1.2.3";
    info.apiPort = 8080;
    info.version = "6.2.14.3";
    info.runState = VxcRunState::RUNNING;
    info.localConnected = true;
    // This is the one field that keeps its default value, which the notification count in the
    // update test relies on.
    info.remoteConnected = false;
    // This is 2^40 + 6, or 1099511627782 in decimal. It does not fit 32 bits: a narrowed copy
    // would come back as 6 and fail the comparison.
    info.timeCounter = 0xFFFFFFFFFFull + 7;
    // This enumerator has the number 6 but no option in the family parameter, so the sample also
    // exercises values outside the option list.
    info.family = VxcFamily::Krona;
    info.modelNumber = "VuziPlus";
    info.modelDisplayName = "ZR-4000 Vision Accelerator";
    return info;
}

// Compares all twelve fields one by one. A field added to the record must be added here too, or
// the round-trip test would not notice that it gets lost.
bool Equal(const VxcRemoteInfo& a, const VxcRemoteInfo& b)
{
    return a.protocolVersion == b.protocolVersion && a.serialNumber == b.serialNumber && a.ipAddress == b.ipAddress &&
           a.apiPort == b.apiPort && a.version == b.version && a.runState == b.runState &&
           a.localConnected == b.localConnected && a.remoteConnected == b.remoteConnected &&
           a.timeCounter == b.timeCounter && a.family == b.family && a.modelNumber == b.modelNumber &&
           a.modelDisplayName == b.modelDisplayName;
}

} // namespace

TEST(RemoteInfo, EnumerationsKeepTheirExchangedNumbers)
{
    // The numbers do not follow the names: S6 is 102 and S4 is 105, while 6 belongs to Krona.
    // Renumbering an enumerator to close such a gap would change what is exchanged.
    const std::pair<VxcFamily, k64s> FAMILIES[] = {
        {VxcFamily::UNKNOWN, 0}, {VxcFamily::S1, 1},   {VxcFamily::S2, 2},           {VxcFamily::S3, 3},
        {VxcFamily::S200, 4},    {VxcFamily::S5, 5},   {VxcFamily::Krona, 6},        {VxcFamily::S7, 7},
        {VxcFamily::S6, 102},    {VxcFamily::S4, 105}, {VxcFamily::SmartCamera, 200}};
    for (const auto& f : FAMILIES)
    {
        EXPECT_EQ(f.second, static_cast<k64s>(f.first));
    }
    // These checks fail at compile time. The size is checked for all three enumerations, the
    // signed underlying type in the next one only for family and run state.
    static_assert(sizeof(VxcFamily) == 4 && sizeof(VxcRunState) == 4 && sizeof(VxcConnectionState) == 4,
                  "32-bit enumerations");
    static_assert(std::is_same<std::underlying_type_t<VxcFamily>, k32s>::value &&
                      std::is_same<std::underlying_type_t<VxcRunState>, k32s>::value,
                  "family and run state are signed 32-bit");
    EXPECT_EQ(0, static_cast<k32s>(VxcRunState::READY));
    EXPECT_EQ(1, static_cast<k32s>(VxcRunState::RUNNING));
    EXPECT_EQ(2, static_cast<k32s>(VxcRunState::ERROR));

    // Value and whether a peer retries, for every state.
    struct State
    {
        VxcConnectionState state;
        k32s value;
        bool retryable;
    };
    // The retry flag follows neither the sign nor the range of the value: -100 is retried and -99
    // is not, and INITIALIZING is retried although its value is positive. Each state therefore
    // needs its own row.
    const State STATES[] = {
        {VxcConnectionState::HOST, 5, false},
        {VxcConnectionState::INITIALIZING, 4, true},
        {VxcConnectionState::CONNECTING, 3, false},
        {VxcConnectionState::CONNECTABLE, 2, false},
        {VxcConnectionState::CONNECTED, 1, false},
        {VxcConnectionState::ERROR_CONNECTION, -100, true},
        {VxcConnectionState::ERROR_MISSING, -99, false},
        {VxcConnectionState::VALIDATION_ALREADY_CONNECTED, -200, true},
        {VxcConnectionState::VALIDATION_INVALID_STATE, -199, true},
        {VxcConnectionState::VALIDATION_VERSION, -198, false},
        {VxcConnectionState::VALIDATION_MODEL, -197, false},
        {VxcConnectionState::VALIDATION_TOO_MANY, -196, false},
        {VxcConnectionState::VALIDATION_RUNNING_STATE, -193, true},
        {VxcConnectionState::VALIDATION_LOCAL_DUPLICATE, -192, true},
    };
    for (const State& s : STATES)
    {
        EXPECT_EQ(s.value, static_cast<k32s>(s.state));
        EXPECT_EQ(s.retryable, VxcConnectionValidator::IsStateRetryable(s.state)) << s.value;
    }
    // Zero is the value of no state in the table, and such a value must not lead to a retry.
    EXPECT_FALSE(VxcConnectionValidator::IsStateRetryable(static_cast<VxcConnectionState>(0)));
}

TEST(RemoteInfo, VersionsMatchOnMajorMinorAndTheRequiredReleaseAndBuild)
{
    // The two versions are not interchangeable: validation states the requirement and validatee is
    // measured against it, as the first two rows show by swapping their arguments.
    struct Case
    {
        kVersion validation;
        kVersion validatee;
        bool match;
    };
    const Case CASES[] = {
        {kVersion_Create(1, 2, 0, 0), kVersion_Create(1, 2, 7, 9), true},
        {kVersion_Create(1, 2, 7, 9), kVersion_Create(1, 2, 0, 0), false},
        {kVersion_Create(1, 2, 3, 4), kVersion_Create(1, 2, 3, 4), true},
        {kVersion_Create(1, 3, 0, 0), kVersion_Create(1, 2, 0, 0), false},
        {kVersion_Create(2, 2, 0, 0), kVersion_Create(1, 2, 0, 0), false},
        {kVersion_Create(1, 2, 3, 4), kVersion_Create(1, 2, 3, 5), false},
        {kVersion_Create(1, 2, 0, 4), kVersion_Create(1, 2, 3, 4), false},
        {kVersion_Create(1, 2, 3, 0), kVersion_Create(1, 2, 3, 0), true},
        {kVersion_Create(1, 2, 3, 0), kVersion_Create(1, 2, 3, 1), false},
        {0, 0, true},
    };
    for (const Case& c : CASES)
    {
        // A mismatch prints both packed versions in hexadecimal, which identifies the failing row.
        EXPECT_EQ(c.match, VxcCommonUtils::VersionsMatch(c.validation, c.validatee))
            << std::hex << c.validation << " against " << c.validatee;
    }
}

TEST(RemoteInfo, FreshRecordIsEmpty)
{
    // Declared without braces on purpose of the comparison below: a plain field lacking an
    // initializer would be indeterminate here, while the braced record has it zeroed.
    VxcRemoteInfo info;
    EXPECT_TRUE(Equal(info, VxcRemoteInfo{}));
    EXPECT_EQ(0u, info.protocolVersion);
    EXPECT_TRUE(info.serialNumber.empty() && info.ipAddress.empty() && info.version.empty());
    EXPECT_TRUE(info.modelNumber.empty() && info.modelDisplayName.empty());
    EXPECT_EQ(0u, info.apiPort);
    EXPECT_EQ(0u, info.timeCounter);
    EXPECT_FALSE(info.localConnected || info.remoteConnected);
    EXPECT_EQ(VxcRunState::READY, info.runState);
    EXPECT_EQ(VxcFamily::UNKNOWN, info.family);
}

TEST(RemoteInfoParams, TwelveReadOnlyMembersInRecordOrder)
{
    VxcRemoteInfoParams params;
    const char* const IDS[] = {"protocolVersion", "serialNumber", "ipAddress",      "apiPort",
                               "version",         "runState",     "localConnected", "remoteConnected",
                               "timeCounter",     "family",       "modelNumber",    "modelDisplayName"};
    const auto& children = params.Children();
    // This has to stop the test on a mismatch, because the loop indexes IDS by the number of
    // children and would run past its twelve entries.
    ASSERT_EQ(12u, children.size());
    for (size_t i = 0; i < children.size(); ++i)
    {
        EXPECT_EQ(IDS[i], children[i].first);
        // The children are handed out as nodes; title, sort order and the read-only attribute are
        // reached through the parameter base class.
        auto* base = dynamic_cast<Vx::Params::ParamsBase*>(children[i].second);
        ASSERT_NE(nullptr, base) << IDS[i];
        EXPECT_EQ(IDS[i], base->title.Get()) << "an empty title becomes the id";
        // Sort orders go up in steps of 100 from the position: protocolVersion at index 0 has 100
        // and modelDisplayName at index 11 has 1200.
        EXPECT_EQ(static_cast<k32u>(100 * (i + 1)), static_cast<k32u>(base->sortOrder.Get())) << IDS[i];
        EXPECT_TRUE(base->readOnly.Get()) << IDS[i];
        EXPECT_NE(nullptr, children[i].second->FindSchema("readOnly")) << IDS[i] << ": the attribute is published";
    }
    EXPECT_EQ(nullptr, params.FindSchema("extendedType")) << "no extended type";
}

TEST(RemoteInfoParams, OptionsOfFamilyAndRunStateInOrderAndTranslated)
{
    VxcRemoteInfoParams params;
    // The order is that of the options, not of the numbers: S4 (105) stands before S5 (5), and S6
    // (102) before S7 (7). Index 7 is therefore S6, which the German text below depends on.
    const VxcFamily FAMILIES[] = {VxcFamily::UNKNOWN, VxcFamily::S1, VxcFamily::S2, VxcFamily::S3, VxcFamily::S200,
                                  VxcFamily::S4,      VxcFamily::S5, VxcFamily::S6, VxcFamily::S7};
    ASSERT_EQ(9u, params.family.OptionCount());
    for (size_t i = 0; i < 9; ++i)
    {
        EXPECT_EQ(FAMILIES[i], params.family.OptionAt(i));
        EXPECT_FALSE(params.family.OptionTextAt(i).empty());
    }
    EXPECT_EQ("Unknown sensor family", params.family.OptionTextAt(0));
    // Both are valid enumerators with exchanged numbers, yet neither is offered as a choice.
    EXPECT_FALSE(params.family.HasOption(VxcFamily::Krona));
    EXPECT_FALSE(params.family.HasOption(VxcFamily::SmartCamera));
    ASSERT_EQ(3u, params.runState.OptionCount());
    EXPECT_EQ(VxcRunState::READY, params.runState.OptionAt(0));
    EXPECT_EQ(VxcRunState::RUNNING, params.runState.OptionAt(1));
    EXPECT_EQ(VxcRunState::ERROR, params.runState.OptionAt(2));
    EXPECT_EQ("Ready", params.runState.OptionTextAt(0));
    EXPECT_EQ("Running", params.runState.OptionTextAt(1));
    EXPECT_EQ("Error", params.runState.OptionTextAt(2));

    // The pointer lets the group outlive the language scope in which it is built. Its texts are
    // read only after the scope has ended, so they must have been fixed at construction.
    std::unique_ptr<VxcRemoteInfoParams> germanParams;
    {
        GermanLanguage language;
        germanParams = std::make_unique<VxcRemoteInfoParams>();
    }
    const VxcRemoteInfoParams& german = *germanParams;
    // A group built after the scope gets English texts, while the one built inside it keeps its
    // German ones.
    EXPECT_EQ("Unknown sensor family", VxcRemoteInfoParams().family.OptionTextAt(0)) << "English again";
    EXPECT_EQ("Unbekannte Sensorfamilie", german.family.OptionTextAt(0));
    EXPECT_EQ("Konfokaler Liniensensor der Serie S6", german.family.OptionTextAt(7));
    EXPECT_EQ("Bereit", german.runState.OptionTextAt(0));
    EXPECT_EQ("Läuft", german.runState.OptionTextAt(1));
    EXPECT_EQ("Fehler", german.runState.OptionTextAt(2));
}

TEST(RemoteInfoParams, UpdateToAfterUpdateFromGivesTheSameRecordAndOnlyChangesNotify)
{
    VxcRemoteInfoParams params;
    int notified = 0;
    // One counter serves all children, so it gives the number of changed fields, not which ones
    // they were.
    for (const auto& child : params.Children())
    {
        child.second->ChangeEvent().AddListener([&notified](Vx::Properties::Node&) { ++notified; });
    }

    // Krona has no option of its own, yet travels through unchanged.
    const VxcRemoteInfo sample = SampleRecord();
    params.UpdateFrom(sample);
    VxcRemoteInfo back;
    params.UpdateTo(back);
    EXPECT_TRUE(Equal(sample, back));
    EXPECT_EQ(VxcFamily::Krona, back.family);
    // The count also requires the other eleven sample values to differ from their defaults. Giving
    // another sample field its default value would lower it.
    EXPECT_EQ(11, notified) << "every field but remoteConnected, false already";

    // Resetting the counter makes the second, identical update count on its own.
    notified = 0;
    params.UpdateFrom(sample);
    EXPECT_EQ(0, notified) << "nothing changed";

    // Exactly two fields differ from the stored record, so two notifications are due and the ten
    // unchanged fields stay silent.
    VxcRemoteInfo changed = sample;
    changed.timeCounter += 1;
    changed.runState = VxcRunState::ERROR;
    params.UpdateFrom(changed);
    EXPECT_EQ(2, notified);
    // The record from the first round trip is reused, so UpdateTo has to overwrite what it already
    // holds.
    params.UpdateTo(back);
    EXPECT_TRUE(Equal(changed, back));
}

TEST(RemoteInfoParams, DocumentCarriesEveryFieldAndItsReadOnlySchema)
{
    VxcRemoteInfoParams params;
    params.UpdateFrom(SampleRecord());
    VxApi::VxDataTree reply;
    // The last argument asks for the schema beside the value; the checks below need both members
    // of the reply.
    Vx::Properties::VxDataTreeSerializer::SerializeDocument(params, reply, true);
    // Compared as text, so the member order counts as well. RUNNING appears as 1, Krona as 6 and
    // the time counter as its full decimal value.
    EXPECT_EQ(R"({"protocolVersion":1,"serialNumber":"402117","ipAddress":"10.1.2.3","apiPort":8080,)"
              R"("version":"6.2.14.3","runState":1,"localConnected":true,"remoteConnected":false,)"
              R"("timeCounter":1099511627782,"family":6,"modelNumber":"VuziPlus",)"
              R"("modelDisplayName":"ZR-4000 Vision Accelerator"})",
              reply.Member("value").ToJson());
    // Both enumerations travel as signed integers (written with WriteInt).
    EXPECT_EQ(VxApi::VxDataType::INT, reply.Member("value").Member("family").Type());
    EXPECT_EQ(VxApi::VxDataType::INT, reply.Member("value").Member("runState").Type());
    EXPECT_EQ(VxApi::VxDataType::INT, reply.Member("schema").Member("properties").Member("family").Member("enum").ItemAt(0).Type());
    const std::string schema = reply.Member("schema").ToJson();
    EXPECT_NE(std::string::npos,
              schema.find(R"("runState":{"type":"integer","title":"runState","sortOrder":600,"enum":[0,1,2],)"
                          R"("enumText":["Ready","Running","Error"],"readOnly":true})"))
        << schema;
    // Krona (6) has no option: the served schema lists it last, without a text, so that the document
    // validates against it.
    EXPECT_NE(std::string::npos, schema.find(R"("family":{"type":"integer","title":"family","sortOrder":1000,)"
                                             R"("enum":[0,1,2,3,4,105,5,102,7,6],)"))
        << schema;
    EXPECT_NE(std::string::npos, schema.find(R"("Unknown sensor family",)")) << schema;
    // The empty text stands right after that of S7, the last real option, and so pairs with the 6
    // that ends the enum list.
    EXPECT_NE(std::string::npos, schema.find(R"(structured-light sensor",""],)")) << schema;
    // Nine options plus the added value give ten texts, which keeps enumText parallel to enum.
    EXPECT_EQ(10u, reply.Member("schema").Member("properties").Member("family").Member("enumText").Count());

    // A value with an option is not repeated; the options themselves are unchanged, and a client's
    // write of a value without an option is still refused.
    VxcRemoteInfo sensor = SampleRecord();
    // S4 has an option (105), so the list falls back to nine entries.
    sensor.family = VxcFamily::S4;
    params.UpdateFrom(sensor);
    VxApi::VxDataTree again;
    Vx::Properties::VxDataTreeSerializer::SerializeDocument(params, again, true);
    EXPECT_EQ(9u, again.Member("schema").Member("properties").Member("family").Member("enum").Count());
    // Serving Krona in the first document must not have turned it into an option of the parameter.
    EXPECT_FALSE(params.family.HasOption(VxcFamily::Krona));
    try
    {
        // UpdateFrom took this same value without complaint; only the validation applied to a
        // write refuses it.
        params.family.CheckValidation(VxcFamily::Krona, false);
        ADD_FAILURE() << "a family without an option was accepted";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(kERROR_PARAMETER, e.Status());
    }
    // This still searches the schema text of the first reply, not that of the second.
    EXPECT_NE(std::string::npos, schema.find(R"("modelDisplayName":{"type":"string","title":"modelDisplayName",)"
                                             R"("sortOrder":1200,"readOnly":true})"))
        << schema;
}
