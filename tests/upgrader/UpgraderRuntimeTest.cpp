// kUpgrader: validation (fit, manifest, unsafe members, signatures), installs into the A/B slots,
// progress, storage refusal, failures injected into every step, and a process killed mid-install.
#include <atomic>
#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <sys/file.h>
#include <fcntl.h>
#include <dirent.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "UpgraderTestSupport.h"

namespace
{

// The two vectors grow in step: lines[i] was logged on the thread threads[i]. There is no lock, so
// a test reads them on the thread that ran the upgrader, or after that thread was joined.
struct Logged
{
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
};

// receiver is the pointer that was given to kEvent_Add, here the Logged of an Upgrader. The text
// is copied into a std::string, so the list does not depend on the message's buffer after the call
// returns.
kStatus CollectLine(void* receiver, void*, void* args)
{
    auto* logged = static_cast<Logged*>(receiver);
    logged->lines.push_back(static_cast<kUpgLogMsg*>(args)->buffer);
    logged->threads.push_back(std::this_thread::get_id());
    return kOK;
}

// An upgrader bound to a node directory with the example node's identity.
class Upgrader
{
public:
    // The default identity fits what ExampleFit names, so a test changes one argument to get one
    // mismatch. With checked false a failure while building is kept in built and not reported as a
    // test failure, which the injected-failure loop needs because it makes construction fail on
    // purpose.
    explicit Upgrader(const std::string& nodeDir, const char* model = "ZR-4000", const char* controller = "Krona Vuzi",
                      const char* tag = "1", bool checked = true)
    {
        // Each raw handle goes to its Owned member straight after its construct call, before the
        // next step runs, so that a later failure still finds the earlier objects owned and
        // releases them.
        kUpgrader upgrader = kNULL;
        kNode node = kNULL;
        kPropertyList identity = kNULL;
        Step(kUpgrader_Construct(&upgrader, kNULL));
        upgrader_.reset(upgrader);
        Step(kNode_Construct(&node, nodeDir.c_str(), kNULL));
        node_.reset(node);
        Step(kPropertyList_Construct(&identity, kNULL));
        identity_.reset(identity);
        // Step records a failure but does not stop the constructor, so this test is what keeps the
        // setters below from running on handles that were never made.
        if (kSuccess(built))
        {
            Step(kPropertyList_SetText(identity, "Controller", controller));
            Step(kPropertyList_SetText(identity, "Model", model));
            Step(kPropertyList_SetText(identity, "ModelNumber", "VuziPlus"));
            Step(kPropertyList_SetText(identity, "CompatibleFirmwareTag", tag));
            Step(kUpgrader_SetLocalNode(upgrader, 7));
            // The address of the member logged is registered here, so an Upgrader has to stay
            // where it was built for as long as its kUpgrader lives.
            Step(kEvent_Add(kUpgrader_LogEvent(upgrader), &CollectLine, &logged));
            Step(kUpgrader_AddNode(upgrader, node, identity));
        }
        if (checked)
        {
            EXPECT_EQ(kOK, built);
        }
    }
    // First failure while building (an injected fault in the fault loop).
    kStatus built = kOK;
    kUpgrader Get() const { return upgrader_.get(); }
    // Installs, and confirms the new slot's trial as a node does whose firmware proves itself:
    // these tests install one package after another (the trial has tests of its own).
    kStatus Run(void* package)
    {
        // A failed run returns without touching the trial. After a success the confirmation
        // matters to the next call: these tests run several packages in a row on one node, and
        // each is meant to start from a settled slot.
        kStatus status = kUpgrader_Run(upgrader_.get(), kNULL, package, kTRUE);
        if (kSuccess(status))
        {
            ConfirmOpenTrial();
        }
        return status;
    }
    void ConfirmOpenTrial()
    {
        // Does nothing when the record cannot be read or is in another state. Otherwise the whole
        // record is written back with just the state changed, so its other fields keep the values
        // that the install gave them.
        kUpgTrial trial{};
        if (kSuccess(kUpgrader_ReadTrial(node_.get(), &trial)) && trial.state == kUPG_TRIAL_ON_TRIAL)
        {
            trial.state = kUPG_TRIAL_CONFIRMED;
            EXPECT_EQ(kOK, kUpgrader_WriteTrial(node_.get(), &trial));
        }
    }
    std::string Reason() const { return kUpgrader_Reason(upgrader_.get()); }
    // Declared before upgrader_, and members are destroyed in reverse order, so the log is still
    // there while the upgrader that holds its address goes away.
    Logged logged;

private:
    // Keeps the first failure. The argument is evaluated before Step is entered, so the calls
    // after a failure are still made; what is dropped is their status. If the second construct
    // fails and the third succeeds, built holds the second's status.
    void Step(kStatus status)
    {
        if (kSuccess(built))
        {
            built = status;
        }
    }

    // Destroyed from the bottom up: the identity, then the node, then the upgrader that was given
    // both.
    Owned upgrader_;
    Owned node_;
    Owned identity_;
};

// Key pairs made with vxpkg's own key generator.
struct Keys
{
    // Pairs are made on first use and stay in this folder as long as the Keys object. Within one
    // Keys a name stands for one pair, so the node's setting and the package's signature match
    // when both ask for "trusted".
    TempDir dir;
    std::string Private(const std::string& name)
    {
        Make(name);
        return dir.Path() + "/" + name + ".pem";
    }
    std::string Public(const std::string& name)
    {
        Make(name);
        return dir.Path() + "/" + name + ".pub";
    }

private:
    void Make(const std::string& name)
    {
        // Private and Public may both be asked for the same name, in either order. KeyGen throws
        // when the private key's file already exists, so the second request has to find the pair
        // and leave it alone.
        if (!Exists(dir.Path() + "/" + name + ".pub"))
        {
            VxPkg::KeyGen(dir.Path() + "/" + name + ".pem", dir.Path() + "/" + name + ".pub");
        }
    }
};

// ---- validation -------------------------------------------------------------------------------

struct ValidateCase
{
    // Printed with a failed expectation, because the generated test names carry only the case's
    // index.
    const char* what;
    // A function and not a finished list, because signing needs the Keys of the running test: the
    // same object then supplies the public key for the node's settings. It also keeps the packages
    // from being built while the table is registered.
    std::function<std::vector<VxPkg::Member>(Keys&)> members;
    bool trustKey; // node trusts key "trusted"
    kStatus expected;
    // A part of the reason text to look for; it is not used when expected is kOK.
    const char* reason;
};

// key is a name inside keys, not a path. Signing with "trusted" matches a node whose settings hold
// that public key, and any other name gives a valid signature by a key the node does not know.
std::vector<VxPkg::Member> Signed(Keys& keys, const char* key, const std::string& version = "2.0.0.0")
{
    return VxPkg::PackageMembers(Payload("v2"), ExampleFit(version), keys.Private(key));
}

// The change is applied before the package is put together, so the manifest agrees with the
// altered fit and a refusal comes from the fit itself. The empty key path leaves the package
// unsigned. Tampered does the reverse and changes the finished members.
std::vector<VxPkg::Member> WithFit(std::function<void(VxPkg::FitOptions&)> change)
{
    VxPkg::FitOptions fit = ExampleFit("2.0.0.0");
    change(fit);
    return VxPkg::PackageMembers(Payload("v2"), fit, "");
}

// Package members after the manifest was made, with one change applied.
std::vector<VxPkg::Member> Tampered(std::function<void(std::vector<VxPkg::Member>&)> change, Keys* keys = nullptr)
{
    // The manifest, and the signature when keys is given, are computed here from the untouched
    // content. Whatever change does afterwards therefore disagrees with them. The callers rely on
    // the order of the result: the manifest is the first member and the appinfo the second.
    std::vector<VxPkg::Member> members =
        VxPkg::PackageMembers(Payload("v2"), ExampleFit("2.0.0.0"), keys ? keys->Private("trusted") : "");
    change(members);
    return members;
}

// A listed payload file of the given name beside the usual ones.
std::vector<VxPkg::Member> WithPayloadNamed(const std::string& name)
{
    // The extra file joins the payload before the manifest is made, so it is listed with its right
    // hash. That leaves the name as the one thing validation can object to.
    std::vector<VxPkg::Member> payload = Payload("v2");
    payload.push_back({name, "long", VxPkg::Kind::REGULAR, "", 0644});
    return VxPkg::PackageMembers(payload, ExampleFit("2.0.0.0"), "");
}

// A name of length bytes made of components of at most 200 bytes ("ddd.../ddd.../x...").
std::string NameOfLength(kSize length)
{
    std::string name;
    // Each round adds 201 bytes, 200 letters and a slash, and the loop stops with 1 to 201 bytes
    // left, so the last component is never empty. For 500: 201, then 402, then 98 remain and are
    // filled with "x". Splitting keeps each component below NAME_MAX, so that the total length is
    // what gets tested.
    while (length - name.size() > 201)
    {
        name += std::string(200, 'd') + "/";
    }
    return name + std::string(length - name.size(), 'x');
}

// Returns a reference into the vector, valid until a member is added or removed. An unknown name
// throws, so that a misspelled case fails loudly instead of leaving the package unchanged.
VxPkg::Member& Named(std::vector<VxPkg::Member>& members, const std::string& name)
{
    for (auto& member : members)
    {
        if (member.name == name)
        {
            return member;
        }
    }
    throw std::runtime_error("no member " + name);
}

// Two tests run over the same table: one judges the whole package, the other compares that verdict
// with the one given on the package's head.
class Validate : public ::testing::TestWithParam<ValidateCase>
{
};

TEST_P(Validate, RefusesWithReason)
{
    const ValidateCase& c = GetParam();
    Keys keys;
    // The setting holds the path of the public key's file. Without trustKey the node has no key,
    // and then unsigned packages and packages signed by a stranger are both accepted.
    NodeDir node(c.trustKey ? "<TrustedKey>" + keys.Public("trusted") + "</TrustedKey>" : "");
    TempDir dir;
    Owned package = MakePackage(dir.Path(), "p.tar.gz", c.members(keys));
    ASSERT_TRUE(package);
    Upgrader upgrader(node.Path());
    // Just the validation runs here, no install, which is why even the accepted cases must leave
    // the node without an active slot below.
    EXPECT_EQ(c.expected, kUpgrader_Validate(upgrader.Get(), package.get())) << c.what;
    if (c.expected == kOK)
    {
        EXPECT_EQ("", upgrader.Reason());
    }
    else
    {
        EXPECT_NE(std::string::npos, upgrader.Reason().find(c.reason)) << c.what << ": " << upgrader.Reason();
        // An assertion that ends the test, since back() on an empty vector is undefined. The
        // refusal has to be the last line logged, with the same wording that Reason returns.
        ASSERT_FALSE(upgrader.logged.lines.empty());
        EXPECT_NE(std::string::npos, upgrader.logged.lines.back().find(c.reason));
    }
    EXPECT_FALSE(Exists(node.Path() + "/Firmware/Active"));
}

// The head of a package (its appinfo, manifest and signature, without the payload) is judged by
// the same checks as the whole package: a fit or signature refusal is the same refusal, and what
// only the payload shows (damage, unsafe names) the head cannot tell.
TEST_P(Validate, HeadIsJudgedByTheSameRules)
{
    const ValidateCase& c = GetParam();
    Keys keys;
    NodeDir node(c.trustKey ? "<TrustedKey>" + keys.Public("trusted") + "</TrustedKey>" : "");
    TempDir dir;
    const std::vector<VxPkg::Member> members = c.members(keys);
    std::vector<VxPkg::Member> head;
    for (const VxPkg::Member& member : members)
    {
        const std::string suffix = kUPG_APPINFO_SUFFIX;
        // Picks the manifest, the signature and members that end in the appinfo suffix. The size
        // test comes first so that the subtraction cannot wrap around; it also leaves out a member
        // whose whole name is the suffix.
        if (member.name == kUPG_MANIFEST_NAME || member.name == kUPG_SIGNATURE_NAME ||
            (member.name.size() > suffix.size() &&
             member.name.compare(member.name.size() - suffix.size(), suffix.size(), suffix) == 0))
        {
            head.push_back(member);
        }
    }
    Owned package = MakePackage(dir.Path(), "p.tar.gz", members);
    Owned headArchive = MakePackage(dir.Path(), "head.tar", head);
    ASSERT_TRUE(package && headArchive);
    // Two upgraders on one node, so that the refusal read from each belongs to its own call and
    // neither can be left over from the other.
    Upgrader whole(node.Path());
    Upgrader judge(node.Path());
    const kStatus validated = kUpgrader_Validate(whole.Get(), package.get());
    const kUpgraderRefusal refusal = kUpgrader_Refusal(whole.Get());
    kVersion version = 0;
    const kStatus judged = kUpgrader_CheckHead(judge.Get(), headArchive.get(), &version);
    // The refusals that can be decided from the manifest, the appinfo and the signature. With any
    // other refusal, such as a changed payload byte or a link, the whole package is refused while
    // its head must still pass.
    const std::set<kUpgraderRefusal> headTells = {kUPG_REFUSAL_NONE,     kUPG_REFUSAL_MODEL,
                                                  kUPG_REFUSAL_CONTROLLER, kUPG_REFUSAL_FIRMWARE_TAG,
                                                  kUPG_REFUSAL_FITS_NOTHING, kUPG_REFUSAL_UNSIGNED,
                                                  kUPG_REFUSAL_BAD_SIGNATURE, kUPG_REFUSAL_NO_MANIFEST};
    if (headTells.count(refusal) != 0)
    {
        EXPECT_EQ(validated, judged) << c.what;
        EXPECT_EQ(refusal, kUpgrader_Refusal(judge.Get())) << c.what;
    }
    else
    {
        EXPECT_EQ(kOK, judged) << c.what;
    }
    // version starts at 0, so a value other than 0 shows that the head check filled it in. That is
    // expected even when the package is refused for its fit or signature; the package without a
    // manifest is the one exception.
    if (refusal != kUPG_REFUSAL_NO_MANIFEST)
    {
        EXPECT_NE(0u, version) << c.what;
    }
    EXPECT_FALSE(Exists(node.Path() + "/Firmware/Active"));
}

// A refusal comes as a kind with the names it carries, beside the reason text those make up, so
// that a caller never reads the kind out of the English sentence; a later success clears it.
TEST(UpgraderRuntime, RefusalIsReportedAsAKindWithItsNames)
{
    struct Case
    {
        // Built when the array is initialised, so each case carries a ready list of members and
        // needs no keys.
        std::vector<VxPkg::Member> members;
        kUpgraderRefusal code;
        // The names in the order in which the refusal reports them. The quotation marks around
        // ZR-3000 belong to the expected argument.
        std::vector<std::string> args;
    } cases[] = {
        {WithFit([](VxPkg::FitOptions& f) { f.models = {"ZR-3000"}; }), kUPG_REFUSAL_MODEL,
         {"\"ZR-3000\"", "ZR-4000", "VuziPlus"}},
        {Tampered([](auto& m) { Named(m, "bin/app1").data[0] ^= 1; }), kUPG_REFUSAL_HASH_MISMATCH, {"bin/app1"}},
        {Tampered([](auto& m) { m.erase(m.begin()); }), kUPG_REFUSAL_NO_MANIFEST, {}},
    };
    NodeDir node;
    TempDir dir;
    // One upgrader serves the whole loop, so each refusal has to replace the one before. The last
    // case has no names and follows one that had "bin/app1", which shows that old arguments are
    // cleared.
    Upgrader upgrader(node.Path());
    for (const Case& c : cases)
    {
        Owned package = MakePackage(dir.Path(), "p.tar", c.members);
        ASSERT_TRUE(package);
        EXPECT_EQ(kERROR_VALIDATION, kUpgrader_Validate(upgrader.Get(), package.get()));
        EXPECT_EQ(c.code, kUpgrader_Refusal(upgrader.Get())) << upgrader.Reason();
        for (kSize i = 0; i < kUPG_REFUSAL_ARGS; ++i)
        {
            // Positions past the names of the case must read as an empty string. With one name,
            // index 0 is "bin/app1" and the rest are "".
            EXPECT_EQ(i < c.args.size() ? c.args[i] : "", kUpgrader_RefusalArg(upgrader.Get(), i)) << i;
        }
        for (const std::string& arg : c.args)
        {
            EXPECT_NE(std::string::npos, upgrader.Reason().find(arg)) << upgrader.Reason();
        }
    }
    Owned good = MakePackage(dir.Path(), "good.tar", WithFit([](VxPkg::FitOptions&) {}));
    EXPECT_EQ(kOK, kUpgrader_Validate(upgrader.Get(), good.get()));
    EXPECT_EQ(kUPG_REFUSAL_NONE, kUpgrader_Refusal(upgrader.Get()));
    EXPECT_STREQ("", kUpgrader_RefusalArg(upgrader.Get(), 0));
    // The first index out of range also gives an empty string, so a caller may read one too far
    // without a special case.
    EXPECT_STREQ("", kUpgrader_RefusalArg(upgrader.Get(), kUPG_REFUSAL_ARGS));
}

// The node's identity names its controller by text ("Krona VuziPlus"), packages usually by code.
TEST(UpgraderRuntime, ControllerFitsByCodeOrText)
{
    // Code 13 and the text "Krona VuziPlus" name the same controller, and the match works in both
    // directions. One matching entry is enough, as with {"8", "Krona VuziPlus"}. "13x" must not be
    // read as 13 with its tail ignored.
    struct Case
    {
        const char* identity;
        std::vector<std::string> package;
        kStatus expected;
    } cases[] = {{"Krona VuziPlus", {"13"}, kOK},
                 {"Krona VuziPlus", {"8", "Krona VuziPlus"}, kOK},
                 {"13", {"Krona VuziPlus"}, kOK},
                 {"Krona VuziPlus", {"12"}, kERROR_VALIDATION},
                 {"Krona VuziPlus", {"13x"}, kERROR_VALIDATION}};
    for (const Case& c : cases)
    {
        NodeDir node;
        TempDir dir;
        Owned package =
            MakePackage(dir.Path(), "p.tar.gz", WithFit([&](VxPkg::FitOptions& f) { f.controllers = c.package; }));
        ASSERT_TRUE(package);
        Upgrader upgrader(node.Path(), "ZR-4000", c.identity);
        EXPECT_EQ(c.expected, kUpgrader_Validate(upgrader.Get(), package.get())) << c.identity;
    }
}

// The function at the end names the cases by index, because googletest allows just letters, digits
// and underscores in a parameter's name, and the descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Validate,
    ::testing::Values(
        ValidateCase{"fits", [](Keys&) { return WithFit([](VxPkg::FitOptions&) {}); }, false, kOK, ""},
        ValidateCase{"fits by model number only",
                     [](Keys&)
                     {
                         return WithFit(
                             [](VxPkg::FitOptions& f)
                             {
                                 // With no model listed, the decision rests on the model numbers.
                                 // The node's "VuziPlus" matches the second of the two, so one hit
                                 // in the list is enough.
                                 f.models.clear();
                                 f.modelNumbers = {"Vuzi", "VuziPlus"};
                             });
                     },
                     false, kOK, ""},
        ValidateCase{"other model", [](Keys&) { return WithFit([](VxPkg::FitOptions& f) { f.models = {"ZR-3000"}; }); },
                     false, kERROR_VALIDATION, "not this node's model"},
        ValidateCase{
            "other controller",
            [](Keys&) {
                // The node's controller is "Krona Vuzi", which is the beginning of "Krona
                // VuziPlus". The refusal shows that names are compared whole and not by prefix.
                return WithFit([](VxPkg::FitOptions& f) { f.controllers = {"Krona VuziPlus", "Krona Custom"}; });
            },
            false, kERROR_VALIDATION, "controllers"},
        ValidateCase{"other firmware tag",
                     [](Keys&) { return WithFit([](VxPkg::FitOptions& f) { f.firmwareTag = "2"; }); }, false,
                     kERROR_VALIDATION, "firmware tag"},
        ValidateCase{"fits nothing named",
                     [](Keys&)
                     {
                         return WithFit(
                             [](VxPkg::FitOptions& f)
                             {
                                 // With models, controllers and firmware tag all empty the package
                                 // makes no claim to check. It must be refused instead of being
                                 // taken to fit any node.
                                 f.models.clear();
                                 f.controllers.clear();
                                 f.firmwareTag.clear();
                             });
                     },
                     false, kERROR_VALIDATION, "names no model"},
        ValidateCase{"payload byte changed",
                     [](Keys&) { return Tampered([](auto& m) { Named(m, "bin/app1").data[0] ^= 1; }); }, false,
                     kERROR_VALIDATION, "SHA-256 of \"bin/app1\""},
        ValidateCase{"payload file added",
                     [](Keys&) {
                         // Added after the manifest was made, so the file is present but unlisted.
                         // The opposite case drops the last member and leaves the manifest naming
                         // a file that the archive lacks.
                         return Tampered([](auto& m) { m.push_back({"extra", "x", VxPkg::Kind::REGULAR, "", 0644}); });
                     },
                     false, kERROR_VALIDATION, "\"extra\" is not in the manifest"},
        ValidateCase{"payload file removed", [](Keys&) { return Tampered([](auto& m) { m.pop_back(); }); }, false,
                     kERROR_VALIDATION, "does not hold"},
        ValidateCase{"no manifest", [](Keys&) { return Tampered([](auto& m) { m.erase(m.begin()); }); }, false,
                     kERROR_VALIDATION, "no manifest"},
        ValidateCase{
            "absolute member name",
            [](Keys&) {
                // This member is missing from the manifest as well, yet the expected reason is its
                // name: the name check has to speak first.
                return Tampered([](auto& m) { m.push_back({"/etc/evil", "x", VxPkg::Kind::REGULAR, "", 0644}); });
            },
            false, kERROR_VALIDATION, "unsafe member name"},
        ValidateCase{
            "dot-dot member name",
            [](Keys&) {
                // "lib/../../x" begins inside the slot, but the first ".." leads back to the
                // slot's folder and the second out of it. A check of just the start of the name
                // would let it through.
                return Tampered([](auto& m) { m.push_back({"lib/../../x", "x", VxPkg::Kind::REGULAR, "", 0644}); });
            },
            false, kERROR_VALIDATION, "unsafe member name"},
        ValidateCase{"name component longer than a folder entry can be",
                     [](Keys&) { return WithPayloadNamed("lib/" + std::string(NAME_MAX + 1, 'n') + "/x"); }, false,
                     kERROR_VALIDATION, "has a name too long for the slot"},
        ValidateCase{"name as long as a path can be",
                     [](Keys&) { return WithPayloadNamed(NameOfLength(PATH_MAX)); }, false, kERROR_VALIDATION,
                     "has a name too long for the slot"},
        ValidateCase{"symbolic link",
                     [](Keys&) {
                         return Tampered([](auto& m) { m.push_back({"lnk", "", VxPkg::Kind::SYMLINK, "/etc", 0777}); });
                     },
                     false, kERROR_VALIDATION, "link, a device"},
        ValidateCase{
            "hard link",
            [](Keys&) {
                // The link's target is a regular member of the same package. It is refused all the
                // same, since the kind of member decides and not where it points.
                return Tampered([](auto& m) { m.push_back({"hl", "", VxPkg::Kind::HARDLINK, "bin/app1", 0644}); });
            },
            false, kERROR_VALIDATION, "link, a device"},
        ValidateCase{"device",
                     [](Keys&) {
                         return Tampered([](auto& m) { m.push_back({"dev", "", VxPkg::Kind::CHAR_DEVICE, "", 0666}); });
                     },
                     false, kERROR_VALIDATION, "link, a device"},
        ValidateCase{"signed by the trusted key", [](Keys& k) { return Signed(k, "trusted"); }, true, kOK, ""},
        ValidateCase{"unsigned on a node with a trusted key", [](Keys&) { return WithFit([](VxPkg::FitOptions&) {}); },
                     true, kERROR_VALIDATION, "not signed"},
        ValidateCase{"signed by an untrusted key", [](Keys& k) { return Signed(k, "stranger"); }, true,
                     kERROR_VALIDATION, "does not verify"},
        ValidateCase{"manifest changed after signing",
                     [](Keys& k) { return Tampered([](auto& m) { Named(m, "Manifest").data += "\n"; }, &k); }, true,
                     kERROR_VALIDATION, "does not verify"},
        ValidateCase{"payload changed after signing",
                     [](Keys& k) { return Tampered([](auto& m) { Named(m, "lib/part0").data[3] ^= 4; }, &k); }, true,
                     kERROR_VALIDATION, "SHA-256 of \"lib/part0\""},
        ValidateCase{"signature of the wrong length",
                     [](Keys& k) { return Tampered([](auto& m) { Named(m, "Manifest.sig").data.pop_back(); }, &k); },
                     true, kERROR_VALIDATION, "does not verify"},
        ValidateCase{"signed package on a node without keys", [](Keys& k) { return Signed(k, "stranger"); }, false, kOK,
                     ""}),
    [](const ::testing::TestParamInfo<ValidateCase>& param) { return "Case" + std::to_string(param.index); });

TEST(UpgraderRuntime, TrustedKeyThatCannotBeReadRefusesEverything)
{
    Keys keys;
    // The setting names a key file that was never written. Such a key counts as configured but
    // unusable, and must not be treated like a node without keys, which would accept unsigned
    // packages.
    NodeDir node("<TrustedKey>missing.pub</TrustedKey>");
    TempDir dir;
    Owned package = MakePackage(dir.Path(), "p.tgz", Signed(keys, "trusted"));
    Upgrader upgrader(node.Path());
    // The package carries a proper signature, so what refuses it is the unreadable key, as the
    // reason text confirms.
    EXPECT_EQ(kERROR_VALIDATION, kUpgrader_Validate(upgrader.Get(), package.get()));
    EXPECT_NE(std::string::npos, upgrader.Reason().find("cannot be read"));
    kBool has = kFALSE;
    Owned nodeObject;
    kNode n = kNULL;
    ASSERT_EQ(kOK, kNode_Construct(&n, node.Path().c_str(), kNULL));
    nodeObject.reset(n);
    // Answers from the setting alone: the key's file does not exist and the result is still true.
    EXPECT_EQ(kOK, kUpgrader_HasTrustedKeys(n, &has));
    EXPECT_TRUE(has);
}

TEST(UpgraderRuntime, HasTrustedKeysFollowsTheSettings)
{
    struct Case
    {
        std::string settings;
        kStatus status;
        kBool has;
    } cases[] = {{"", kOK, kFALSE},
                 {"<SerialNumber>5</SerialNumber>", kOK, kFALSE},
                 {"<TrustedKey>a.pub</TrustedKey><TrustedKey>/b.pub</TrustedKey>", kOK, kTRUE}};
    for (const Case& c : cases)
    {
        NodeDir node(c.settings.empty() ? "" : c.settings);
        kNode n = kNULL;
        ASSERT_EQ(kOK, kNode_Construct(&n, node.Path().c_str(), kNULL));
        Owned owned(n);
        // Neither kTRUE nor kFALSE, so a call that returned kOK without writing its result would
        // fail the comparison below in each case.
        kBool has = 2;
        EXPECT_EQ(c.status, kUpgrader_HasTrustedKeys(n, &has)) << c.settings;
        EXPECT_EQ(c.has, has) << c.settings;
    }
    // Settings broken after the node was opened (a node refuses to open on broken settings).
    NodeDir broken;
    kNode n = kNULL;
    ASSERT_EQ(kOK, kNode_Construct(&n, broken.Path().c_str(), kNULL));
    Owned owned(n);
    // The node was opened while its settings were well formed. The format error after this write
    // shows that the call reads the file again and does not answer from what the node loaded when
    // it was constructed.
    WriteFile(broken.Path() + "/NodeSettings.xml", "<NodeSettings><TrustedKey>");
    kBool has = kFALSE;
    EXPECT_EQ(kERROR_FORMAT, kUpgrader_HasTrustedKeys(n, &has));
}

// ---- installs ---------------------------------------------------------------------------------

std::string SlotFile(const NodeDir& node, const std::string& slot, const std::string& name)
{
    // name is the path inside the slot, folders included, as the payload member spells it.
    return ReadFile(node.Path() + "/Firmware/" + slot + "/" + name);
}

TEST(UpgraderRuntime, InstallsIntoTheInactiveSlotAndSwitches)
{
    NodeDir node;
    TempDir dir;
    Upgrader upgrader(node.Path());
    Owned v2 = MakePackage(dir.Path(), "v2.tgz", VxPkg::PackageMembers(Payload("v2"), ExampleFit("2.0.0.0"), ""));
    EXPECT_EQ(0u, kUpgrader_Progress(upgrader.Get()));
    ASSERT_EQ(kOK, upgrader.Run(v2.get())) << upgrader.Reason();
    EXPECT_EQ(100u, kUpgrader_Progress(upgrader.Get()));
    // A node that never had an install has no active slot, and its first one goes into A. Later
    // installs alternate: v3 goes to B and v4 back to A.
    EXPECT_EQ("A", node.Active());
    EXPECT_EQ("2.0.0.0", node.SlotVersion("A"));
    // Payload returns the same content for the same arguments, so the expected bytes can be made
    // afresh here. Element 1 is "bin/app1".
    EXPECT_EQ(Payload("v2")[1].data, SlotFile(node, "A", "bin/app1"));
    std::string slotXml = SlotFile(node, "A", "Slot.xml");
    EXPECT_NE(std::string::npos, slotXml.find("<Package>firmware-appinfo.xml</Package>"));
    // The slot's record holds SHA-256 hashes of the installed files, in the same hex form that
    // vxpkg writes.
    EXPECT_NE(std::string::npos, slotXml.find(VxPkg::Sha256Hex(Payload("v2")[0].data)));

    // The log: an "uninstall" line before anything else of the install, the switch last, and all
    // of it on the installing thread.
    ASSERT_GE(upgrader.logged.lines.size(), 3u);
    EXPECT_NE(std::string::npos, upgrader.logged.lines[1].find("Uninstalling"));
    EXPECT_NE(std::string::npos, upgrader.logged.lines.back().find("Switched the active firmware slot to A"));
    for (auto id : upgrader.logged.threads)
    {
        EXPECT_EQ(std::this_thread::get_id(), id);
    }

    // The archive formats differ on purpose: a compressed tar before, a ZIP here and a plain tar
    // below go through the same install.
    Owned v3 = MakePackage(dir.Path(), "v3.zip", VxPkg::PackageMembers(Payload("v3", 5), ExampleFit("3.0.0.0"), ""),
                           VxPkg::Format::ZIP);
    ASSERT_EQ(kOK, upgrader.Run(v3.get()));
    EXPECT_EQ("B", node.Active());
    EXPECT_EQ("3.0.0.0", node.SlotVersion("B"));
    // The old slot stays as the fallback until the next install clears it.
    EXPECT_EQ("2.0.0.0", node.SlotVersion("A"));

    Owned v4 = MakePackage(dir.Path(), "v4.tar", VxPkg::PackageMembers(Payload("v4", 1), ExampleFit("4.0.0.0"), ""),
                           VxPkg::Format::TAR);
    ASSERT_EQ(kOK, upgrader.Run(v4.get()));
    EXPECT_EQ("A", node.Active());
    // The v4 payload is made with a count of 1 and has no "bin/app1". The v2 file of that name was
    // in slot A before, so its absence shows that the slot is emptied and not just written over.
    EXPECT_FALSE(Exists(node.Path() + "/Firmware/A/bin/app1")) << "the uninstalled slot kept an old file";
    EXPECT_EQ("4.0.0.0", node.SlotVersion("A"));
}

// A payload file's path in the slot is the slot's folder, "/" and its name: the longest path and
// the longest component the system takes are installed, one byte more is refused by the
// validation, before anything is written.
TEST(UpgraderRuntime, NamesAsLongAsTheSlotTakesInstallOneByteMoreIsRefused)
{
    NodeDir node;
    TempDir dir;
    // The length of "<node>/Firmware/A/" with its last slash. Slot B's path is just as long, so
    // the limits hold for whichever slot an install goes to.
    const kSize slotPath = (node.Path() + "/Firmware/A/").size();
    struct Case
    {
        std::string name;
        // PATH_MAX counts the terminating null byte. With a slot path of 40 bytes and a PATH_MAX
        // of 4096, a name of 4055 bytes gives a path of 4095 plus the null, which fits; 4056 is
        // one too many. NAME_MAX does not count the null, so a component of exactly NAME_MAX bytes
        // is still accepted.
        kStatus expected;
    } cases[] = {
        {"lib/" + std::string(NAME_MAX, 'n'), kOK},
        {"lib/" + std::string(NAME_MAX + 1, 'n'), kERROR_VALIDATION},
        {NameOfLength(PATH_MAX - 1 - slotPath), kOK},
        {NameOfLength(PATH_MAX - slotPath), kERROR_VALIDATION},
    };
    Upgrader upgrader(node.Path());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name.size());
        Owned package = MakePackage(dir.Path(), "p.tgz", WithPayloadNamed(c.name));
        ASSERT_TRUE(package);
        // Taken anew for each case, because an accepted package switches the slot: from none to A
        // in the first case, from A to B in the third. The refused packages in between must leave
        // the value as it was.
        const std::string before = node.Active();
        EXPECT_EQ(c.expected, kUpgrader_Validate(upgrader.Get(), package.get())) << upgrader.Reason();
        EXPECT_EQ(c.expected, upgrader.Run(package.get())) << upgrader.Reason();
        if (c.expected == kOK)
        {
            ASSERT_NE(before, node.Active());
            EXPECT_EQ("long", SlotFile(node, node.Active(), c.name));
        }
        else
        {
            EXPECT_EQ(kUPG_REFUSAL_NAME_TOO_LONG, kUpgrader_Refusal(upgrader.Get()));
            // Long names are cut in the refusal: the first 60 bytes, followed by three dots.
            EXPECT_EQ(c.name.substr(0, 60) + "...", kUpgrader_RefusalArg(upgrader.Get(), 0));
            EXPECT_EQ(before, node.Active());
        }
    }
}

TEST(UpgraderRuntime, RunChecksFitUnlessSkippedButNeverSafetyOrSignature)
{
    Keys keys;
    TempDir dir;
    Owned unfit = MakePackage(dir.Path(), "unfit.tgz", WithFit([](VxPkg::FitOptions& f) { f.models = {"Other"}; }));
    Owned unsafe = MakePackage(dir.Path(), "unsafe.tgz",
                               Tampered(
                                   [](auto& m) {
                                       m.push_back({"../escape", "x", VxPkg::Kind::REGULAR, "", 0644});
                                   }));
    Owned linked = MakePackage(dir.Path(), "link.tgz",
                               Tampered(
                                   [](auto& m) {
                                       // The payload also holds "bin/app1". If the link were
                                       // created and followed, that file would be written below
                                       // /tmp, outside the slot.
                                       m.push_back({"bin", "", VxPkg::Kind::SYMLINK, "/tmp", 0777});
                                   }));
    Owned tampered =
        MakePackage(dir.Path(), "tampered.tgz", Tampered([](auto& m) { Named(m, "bin/app1").data[5] ^= 1; }, &keys));
    Owned unsigned_ = MakePackage(dir.Path(), "unsigned.tgz", WithFit([](VxPkg::FitOptions&) {}));
    Owned stranger = MakePackage(dir.Path(), "stranger.tgz", Signed(keys, "stranger"));
    Owned good = MakePackage(dir.Path(), "good.tgz", Signed(keys, "trusted"));

    for (kBool skip : {kFALSE, kTRUE})
    {
        NodeDir node("<TrustedKey>" + keys.Public("trusted") + "</TrustedKey>");
        // The node is a model "Other", which the trusted, well signed package does not name. Its
        // fit is thus the single thing that skip can change.
        Upgrader upgrader(node.Path(), "Other");
        ASSERT_EQ(kOK, kUpgrader_SkipValidation(upgrader.Get(), skip));
        for (void* package : {unsafe.get(), linked.get(), tampered.get(), unsigned_.get(), stranger.get()})
        {
            // These two packages are unsigned, so on this node with a key their refusal does not
            // show which check caught them. The node without keys below tests them again, where
            // the missing signature plays no part.
            if (package != unsafe.get() && package != linked.get())
            {
                EXPECT_EQ(kERROR_VALIDATION, kUpgrader_Validate(upgrader.Get(), package)) << "skip " << skip;
            }
            EXPECT_EQ(kERROR_VALIDATION, upgrader.Run(package)) << "skip " << skip << ": " << upgrader.Reason();
            EXPECT_EQ("", node.Active());
        }
        // The signed package fits "ZR-4000" only: refused for fit unless the fit check is skipped.
        EXPECT_EQ(skip ? kOK : kERROR_VALIDATION, kUpgrader_Validate(upgrader.Get(), good.get()));
        // The expectation depends on skip here, unlike in the loop above, where the result must be
        // the same for both values.
        EXPECT_EQ(skip ? kOK : kERROR_VALIDATION, upgrader.Run(good.get())) << upgrader.Reason();
        EXPECT_EQ(skip ? "A" : "", node.Active());
        EXPECT_FALSE(Exists(dir.Path() + "/escape"));
    }
    NodeDir plain;
    Upgrader upgrader(plain.Path());
    ASSERT_EQ(kOK, kUpgrader_SkipValidation(upgrader.Get(), kTRUE));
    // Without trusted keys a skipped validation still refuses what is unsafe or lies in its
    // manifest; it skips the fit only.
    for (void* package : {unsafe.get(), linked.get(), tampered.get()})
    {
        EXPECT_EQ(kERROR_VALIDATION, kUpgrader_Validate(upgrader.Get(), package)) << upgrader.Reason();
        EXPECT_EQ(kERROR_VALIDATION, upgrader.Run(package));
    }
    // The same unsigned package with the wrong model is accepted for both reasons at once: the
    // node has no trusted key, and the fit check is off.
    EXPECT_EQ(kOK, kUpgrader_Validate(upgrader.Get(), unfit.get())) << upgrader.Reason();
    EXPECT_EQ(kOK, upgrader.Run(unfit.get()));
}

TEST(UpgraderRuntime, PayloadLargerThanFreeStorageIsRefusedBeforeWriting)
{
    TempDir dir;
    Owned package =
        MakePackage(dir.Path(), "p.tgz", VxPkg::PackageMembers(Payload("v2", 3, 1000), ExampleFit("2.0.0.0"), ""));
    // The space needed is the sum of the payload files plus the appinfo, which is installed too.
    // The manifest is not part of it.
    kSize payload = 0;
    for (const auto& member : Payload("v2", 3, 1000))
    {
        payload += member.data.size();
    }
    payload += VxPkg::AppInfoXml(ExampleFit("2.0.0.0")).size();
    struct Case
    {
        k64u free;
        // Both sides of the limit: one byte less than needed is refused, and exactly the needed
        // size is enough.
        kStatus status;
    } cases[] = {{payload - 1, kERROR_STORAGE}, {payload, kOK}};
    for (const Case& c : cases)
    {
        // Free space is the capacity minus what is used. With 1000000 used and a capacity of
        // 1000000 + free, the difference is exactly c.free.
        NodeDir node("<StorageCapacity>" + std::to_string(1000000 + c.free) +
                     "</StorageCapacity><StorageUsed>1000000</StorageUsed>");
        Upgrader upgrader(node.Path());
        EXPECT_EQ(c.status, upgrader.Run(package.get())) << c.free;
        if (c.status == kERROR_STORAGE)
        {
            // No record in the slot shows that the size was judged before the install got as far
            // as completing a slot.
            EXPECT_FALSE(Exists(node.Path() + "/Firmware/A/Slot.xml"));
            EXPECT_NE(std::string::npos, upgrader.logged.lines.back().find("does not fit the free storage"));
        }
    }
}

TEST(UpgraderRuntime, RunWithoutNodeOrWithAppinfoMissingFails)
{
    TempDir dir;
    kUpgrader bare = kNULL;
    ASSERT_EQ(kOK, kUpgrader_Construct(&bare, kNULL));
    Owned owned(bare);
    Owned package = MakePackage(dir.Path(), "p.tgz", VxPkg::PackageMembers(Payload("v2"), ExampleFit("2.0.0.0"), ""));
    // No node was added to this upgrader. That is reported as a parameter error and not as a
    // refusal of the package, which is a good one.
    EXPECT_EQ(kERROR_PARAMETER, kUpgrader_Run(bare, kNULL, package.get(), kTRUE));

    NodeDir node;
    Upgrader upgrader(node.Path());
    // With the fit check off, the appinfo is not needed to judge the fit. The package must still
    // be refused, because an install cannot do without it.
    kUpgrader_SkipValidation(upgrader.Get(), kTRUE);
    Owned noAppinfo = MakePackage(dir.Path(), "n.tgz",
                                  Tampered(
                                      [](auto& m)
                                      {
                                          m.erase(m.begin() + 1);
                                          // Runs after the appinfo was erased, so begin() + 1 is
                                          // now the first payload file. The new manifest lists
                                          // exactly what is left, which makes the absent appinfo
                                          // the one defect.
                                          Named(m, "Manifest").data = VxPkg::ManifestText({m.begin() + 1, m.end()});
                                      }));
    EXPECT_EQ(kERROR_VALIDATION, upgrader.Run(noAppinfo.get()));
    EXPECT_NE(std::string::npos, upgrader.Reason().find("-appinfo.xml"));
}

// Every runtime call and every step of an install fails in turn: each failure is reported, leaks
// nothing, and leaves the node on its old firmware, whole.
TEST(UpgraderRuntime, EveryInjectedFailureLeavesTheActiveSlotUntouched)
{
    TempDir dir;
    Owned v1 = MakePackage(dir.Path(), "v1.tgz", VxPkg::PackageMembers(Payload("v1"), ExampleFit("1.5.0.0"), ""));
    Owned v2 = MakePackage(dir.Path(), "v2.tgz", VxPkg::PackageMembers(Payload("v2", 4), ExampleFit("2.0.0.0"), ""));
    // Names of the functions in which a failure was injected, checked at the end against the steps
    // that must have been covered.
    std::set<std::string> failedIn;
    {
        // The archive keeps the small members it decompressed on request (manifest, appinfo):
        // asked for once here, they are not counted as a leak of the loop below.
        NodeDir scratch;
        Upgrader warm(scratch.Path());
        ASSERT_EQ(kOK, kUpgrader_Validate(warm.Get(), v2.get()));
    }
    // Round n lets the nth call that can fail do so. The loop ends at the first n for which no
    // failure fired, which means the install makes fewer than n such calls.
    for (k64u n = 1;; ++n)
    {
        // Stops a run whose calls never come to an end, for example when each retry adds further
        // ones.
        ASSERT_LT(n, 10000u);
        NodeDir node;
        {
            // A fresh node with v1 in slot A for each round, so no round sees what an earlier
            // failure left. The block ends before the allocations are counted, so this upgrader is
            // not in the count.
            Upgrader first(node.Path());
            ASSERT_EQ(kOK, first.Run(v1.get()));
        }
        std::string slotA = SlotFile(node, "A", "Slot.xml");
        kSize before = kAlloc_Outstanding(kAlloc_App());
        kStatus status = kOK;
        bool fired = false;
        std::string firedIn;
        {
            // Armed before the upgrader is built, so that construction is part of the sweep too.
            // "*" stands for any function, and n counts the calls across them.
            kFault_Set("*", n, kERROR_HEAP);
            Upgrader upgrader(node.Path(), "ZR-4000", "Krona Vuzi", "1", false);
            status = upgrader.built;
            if (kSuccess(status))
            {
                kStatus validate = kUpgrader_Validate(upgrader.Get(), v2.get());
                // Calls kUpgrader_Run itself and not the wrapper, whose confirmation of the trial
                // makes further calls that could take the injected failure and then trip their own
                // expectation.
                status = kSuccess(validate) ? kUpgrader_Run(upgrader.Get(), kNULL, v2.get(), kTRUE) : validate;
            }
            // Whether and where it fired is read before the clear, and the name is copied into a
            // std::string.
            fired = kFault_Fired();
            firedIn = fired ? kFault_FiredIn() : "";
            kFault_Clear();
        }
        // The block above has ended, so the upgrader, its node and its identity are gone and the
        // count must be back at its earlier value, whichever call failed.
        EXPECT_EQ(before, kAlloc_Outstanding(kAlloc_App())) << "leak with call " << n << " failing";
        // The sweep is over: this round ran without a failure, so it also serves as the plain
        // check that the same sequence installs v2 into B.
        if (!fired)
        {
            ASSERT_EQ(kOK, status);
            EXPECT_EQ("B", node.Active());
            EXPECT_EQ("2.0.0.0", node.SlotVersion("B"));
            break;
        }
        failedIn.insert(firedIn);
        if (status != kOK)
        {
            EXPECT_EQ("A", node.Active()) << n << " " << firedIn;
            EXPECT_EQ(slotA, SlotFile(node, "A", "Slot.xml")) << n;
            EXPECT_EQ(Payload("v1")[1].data, SlotFile(node, "A", "bin/app1")) << n;
        }
        else
        {
            // Tolerated only where the switch is already done: the new slot is active and whole.
            EXPECT_EQ("B", node.Active()) << n << " " << firedIn;
            EXPECT_EQ("2.0.0.0", node.SlotVersion("B")) << n;
        }
    }
    // Guards the sweep itself. If a step no longer went through the injection hook, the loop would
    // still pass, just with less tested; a missing name here makes that visible.
    for (const char* step : {"kUpgrader_Run", "kUpgrader_Validate", "xkUpgrader_ClearSlot", "xkUpgrader_WriteFile",
                             "xkUpgrader_ReplaceFile", "xkUpgrader_SyncDir", "xkUpgrader_SyncPayload",
                             "xkUpgrader_SyncFile", "xkUpgrader_ReplaceTrial", "kArchive_ReadData",
                             "kArchive_FileSha256"})
    {
        EXPECT_TRUE(failedIn.count(step)) << step << " was never failed";
    }
}

TEST(UpgraderRuntime, ProgressIsReadableFromAnotherThreadWhileInstalling)
{
    NodeDir node;
    TempDir dir;
    Owned package =
        MakePackage(dir.Path(), "p.tar", VxPkg::PackageMembers(Payload("v2", 16, 256 << 10), ExampleFit("2.0.0.0"), ""),
                    VxPkg::Format::TAR);
    Upgrader upgrader(node.Path());
    std::atomic<bool> done{false};
    // Written by the watcher alone and read by the test after join, so it needs no lock. The end
    // of the install reaches the watcher through the atomic done.
    std::vector<k32u> seen;
    std::thread watcher(
        [&]
        {
            while (!done.load())
            {
                seen.push_back(kUpgrader_Progress(upgrader.Get()));
                std::this_thread::yield();
            }
        });
    kStatus status = upgrader.Run(package.get());
    done = true;
    watcher.join();
    EXPECT_EQ(kOK, status);
    for (size_t i = 1; i < seen.size(); ++i)
    {
        // Each sample is at least as large as the one before, so progress does not jump back
        // between the phases of an install.
        EXPECT_LE(seen[i - 1], seen[i]);
        EXPECT_LE(seen[i], 100u);
    }
    EXPECT_EQ(100u, kUpgrader_Progress(upgrader.Get()));
}

// Names of the firmware folder's entries, "." and ".." left out.
std::set<std::string> FolderNames(const std::string& path)
{
    // A set, so two listings compare equal whatever order readdir gives. A folder that cannot be
    // opened yields an empty set, and entries of subfolders are not included.
    std::set<std::string> names;
    if (DIR* dir = ::opendir(path.c_str()))
    {
        while (dirent* entry = ::readdir(dir))
        {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            {
                names.insert(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// The slot's record and the switch are each made durable before they count: a failed fsync of
// either (the 1st and 2nd record written) leaves the active slot, its record and the switch as
// they were, with no temporary left behind; progress never reads 100 on the way.
TEST(UpgraderRuntime, FailedSyncOfTheSlotRecordOrTheSwitchChangesNothing)
{
    TempDir dir;
    Owned v1 = MakePackage(dir.Path(), "v1.tar", VxPkg::PackageMembers(Payload("v1"), ExampleFit("1.5.0.0"), ""),
                           VxPkg::Format::TAR);
    Owned v2 = MakePackage(dir.Path(), "v2.tar",
                           VxPkg::PackageMembers(Payload("v2", 8, 64 << 10), ExampleFit("2.0.0.0"), ""),
                           VxPkg::Format::TAR);
    // The first file synced by an install is the record of slot B, the second the switch. The
    // expectation on B's Slot.xml below tells them apart: absent when the first fails, present
    // when the second does.
    for (k64u record : {1u, 2u})
    {
        NodeDir node;
        {
            Upgrader first(node.Path());
            ASSERT_EQ(kOK, first.Run(v1.get()));
        }
        std::string active = ReadFile(node.Path() + "/Firmware/Active");
        std::string slotA = SlotFile(node, "A", "Slot.xml");
        std::set<std::string> names = FolderNames(node.Path() + "/Firmware");
        Upgrader upgrader(node.Path());
        std::atomic<bool> done{false};
        std::atomic<k32u> highest{0};
        std::thread watcher(
            [&]
            {
                while (!done.load())
                {
                    k32u now = kUpgrader_Progress(upgrader.Get());
                    // Loading, comparing and storing are separate operations here. That is enough
                    // because the watcher is the one thread that writes highest.
                    highest = std::max(highest.load(), now);
                }
            });
        // Tied to one function by name, so calls that the watcher makes meanwhile do not use up
        // the count.
        kFault_Set("xkUpgrader_SyncFile", record, kERROR_OS);
        kStatus status = upgrader.Run(v2.get());
        bool fired = kFault_Fired();
        kFault_Clear();
        done = true;
        watcher.join();
        EXPECT_TRUE(fired) << record;
        // The injected error comes back unchanged instead of being turned into a general failure
        // of the install.
        EXPECT_EQ(kERROR_OS, status) << record;
        EXPECT_EQ(active, ReadFile(node.Path() + "/Firmware/Active")) << record;
        EXPECT_EQ(slotA, SlotFile(node, "A", "Slot.xml")) << record;
        EXPECT_EQ(Payload("v1")[1].data, SlotFile(node, "A", "bin/app1")) << record;
        EXPECT_EQ(record == 1, !Exists(node.Path() + "/Firmware/B/Slot.xml")) << record;
        // Besides the half-written inactive slot, nothing new: no temporary was left behind.
        std::set<std::string> after = FolderNames(node.Path() + "/Firmware");
        // A slot B that is partly filled is allowed, since the node does not run from it. Removing
        // it from the listing leaves the entries that must match exactly, temporaries among them.
        after.erase("B");
        EXPECT_EQ(names, after) << record;
        EXPECT_LT(highest.load(), 100u) << record;
        EXPECT_LT(kUpgrader_Progress(upgrader.Get()), 100u) << record;
        // The next attempt installs whole.
        ASSERT_EQ(kOK, upgrader.Run(v2.get())) << upgrader.Reason();
        EXPECT_EQ("B", node.Active());
        EXPECT_EQ(100u, kUpgrader_Progress(upgrader.Get()));
    }
}

// Another process installing into the same node holds the node's install lock: a second install
// is refused with kERROR_STATE before it touches the inactive slot.
TEST(UpgraderRuntime, SecondInstallerOnTheSameNodeIsRefused)
{
    TempDir dir;
    NodeDir node;
    Owned v1 = MakePackage(dir.Path(), "v1.tar", VxPkg::PackageMembers(Payload("v1"), ExampleFit("1.5.0.0"), ""),
                           VxPkg::Format::TAR);
    Owned v2 = MakePackage(dir.Path(), "v2.tar", VxPkg::PackageMembers(Payload("v2"), ExampleFit("2.0.0.0"), ""),
                           VxPkg::Format::TAR);
    {
        Upgrader first(node.Path());
        ASSERT_EQ(kOK, first.Run(v1.get()));
        // After the second run B is active, which makes A the slot that a third install would
        // clear. That gives the refused install something to damage.
        ASSERT_EQ(kOK, first.Run(v2.get()));
    }
    // Slot A holds 1.5 and is the inactive one now; the refused install must leave it so.
    std::string slotA = SlotFile(node, "A", "Slot.xml");
    // Two pipes in opposite directions: through locked the child reports whether it got the lock,
    // and through release the parent lets it go.
    int locked[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(locked));
    ASSERT_EQ(0, ::pipe(release));
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child keeps just the pipe ends it uses. If it held its own copy of release[1], its read
    // would never see the end of the pipe when the parent closes that side. It leaves through
    // _exit, so no destructor of the test removes the folders that the parent still uses.
    if (holder == 0)
    {
        ::close(locked[0]);
        ::close(release[1]);
        // Opened by the child itself, because a flock lock belongs to the open file and a
        // descriptor inherited over fork would share it. No O_CREAT: the installs before have made
        // the file.
        int fd = ::open((node.Path() + "/Firmware/.lock").c_str(), O_RDWR | O_CLOEXEC);
        // LOCK_NB keeps the child from waiting for the lock. It sends 0 if it could not get it, so
        // the parent learns of the failure and does not hang.
        char byte = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
        (void)!::write(locked[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(locked[1]);
    ::close(release[0]);
    char byte = 0;
    // The parent has closed its copy of the write end, so if the child dies without writing, read
    // returns 0 and held becomes false.
    bool held = ::read(locked[0], &byte, 1) == 1 && byte == 1;
    kStatus status = kOK;
    std::string reason;
    if (held)
    {
        Upgrader second(node.Path());
        status = second.Run(v1.get());
        // Copied out because second, and its log with it, is gone at the end of the block.
        reason = second.logged.lines.empty() ? "" : second.logged.lines.back();
    }
    ::close(release[1]);
    ::close(locked[0]);
    int wstatus = 0;
    ::waitpid(holder, &wstatus, 0);
    // Comes after the child was released and reaped. An assertion returns from the test, and any
    // earlier one would leave that process behind.
    ASSERT_TRUE(held) << "the other process could not take the lock";
    EXPECT_EQ(kERROR_STATE, status);
    EXPECT_NE(std::string::npos, reason.find("Another install")) << reason;
    EXPECT_EQ("B", node.Active());
    EXPECT_EQ(slotA, SlotFile(node, "A", "Slot.xml"));
    EXPECT_EQ(Payload("v1")[1].data, SlotFile(node, "A", "bin/app1"));
}

// The slot's record is the one name a payload cannot take; every other name, those of the
// temporaries included, is installed as it is.
TEST(UpgraderRuntime, PayloadNamesBesideTheSlotRecord)
{
    TempDir dir;
    std::vector<VxPkg::Member> payload = Payload("v2");
    // Names that resemble the installer's own temporaries but are ordinary files of the package.
    // They have to survive the install with their content, and cleaning up must not take them.
    payload.push_back({"Slot.xml.tmp", "payload, not a temporary", VxPkg::Kind::REGULAR, "", 0644});
    payload.push_back({"Active.tmp", "also payload", VxPkg::Kind::REGULAR, "", 0644});
    payload.push_back({"lib/Slot.xml", "a record's name in a folder", VxPkg::Kind::REGULAR, "", 0644});
    NodeDir node;
    Upgrader upgrader(node.Path());
    Owned package = MakePackage(dir.Path(), "p.tar", VxPkg::PackageMembers(payload, ExampleFit("2.0.0.0"), ""),
                                VxPkg::Format::TAR);
    ASSERT_EQ(kOK, upgrader.Run(package.get())) << upgrader.Reason();
    for (const VxPkg::Member& member : payload)
    {
        EXPECT_EQ(member.data, SlotFile(node, "A", member.name)) << member.name;
    }
    EXPECT_EQ("2.0.0.0", node.SlotVersion("A"));

    std::vector<VxPkg::Member> reserved = Payload("v3");
    reserved.push_back({"Slot.xml", "<Slot/>", VxPkg::Kind::REGULAR, "", 0644});
    // vxpkg already refuses the reserved name when it packs, so the package for the node's own
    // check has to be made another way.
    EXPECT_THROW(VxPkg::PackageMembers(reserved, ExampleFit("3.0.0.0"), ""), std::invalid_argument);
    // Made by hand past vxpkg's own check.
    std::vector<VxPkg::Member> members = VxPkg::PackageMembers(Payload("v3"), ExampleFit("3.0.0.0"), "");
    members.push_back(reserved.back());
    for (auto& member : members)
    {
        if (member.name == "Manifest")
        {
            // Lists the members after the manifest itself, including the added "Slot.xml". With a
            // correct hash for each file, the reserved name is what is left to refuse.
            member.data = VxPkg::ManifestText({members.begin() + 1, members.end()});
        }
    }
    Owned refused = MakePackage(dir.Path(), "r.tar", members, VxPkg::Format::TAR);
    EXPECT_EQ(kERROR_VALIDATION, kUpgrader_Validate(upgrader.Get(), refused.get()));
    EXPECT_NE(std::string::npos, upgrader.Reason().find("\"Slot.xml\"")) << upgrader.Reason();
    EXPECT_EQ(kERROR_VALIDATION, upgrader.Run(refused.get()));
    EXPECT_EQ("A", node.Active());
}

// A run checks the package it is given: a validation of another package on the same upgrader lends
// it neither its verdict nor its hashes nor its version.
TEST(UpgraderRuntime, RunOfAnotherPackageThanTheValidatedOneChecksThatPackage)
{
    TempDir dir;
    Owned validated =
        MakePackage(dir.Path(), "v2.tar", VxPkg::PackageMembers(Payload("v2"), ExampleFit("2.0.0.0"), ""),
                    VxPkg::Format::TAR);
    Owned tampered = MakePackage(dir.Path(), "tampered.tar",
                                 Tampered([](auto& m) { Named(m, "bin/app1").data[0] ^= 1; }), VxPkg::Format::TAR);
    Owned unfit = MakePackage(dir.Path(), "unfit.tar", WithFit([](VxPkg::FitOptions& f) { f.models = {"Other"}; }),
                              VxPkg::Format::TAR);
    Owned v3 = MakePackage(dir.Path(), "v3.tar", VxPkg::PackageMembers(Payload("v3", 2), ExampleFit("3.0.0.0"), ""),
                           VxPkg::Format::TAR);
    // Each case runs after a successful validation of the v2 package. A run that reused that
    // verdict would accept the first two, and one that reused its hashes or version would get the
    // third wrong.
    const struct
    {
        const char* what;
        void* package;
        kStatus status;
        kUpgraderRefusal refusal;
        const char* active; // slot holding the installed version, "" for none
    } cases[] = {
        {"tampered", tampered.get(), kERROR_VALIDATION, kUPG_REFUSAL_HASH_MISMATCH, ""},
        {"unfit", unfit.get(), kERROR_VALIDATION, kUPG_REFUSAL_MODEL, ""},
        {"another version", v3.get(), kOK, kUPG_REFUSAL_NONE, "A"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        NodeDir node;
        Upgrader upgrader(node.Path());
        ASSERT_EQ(kOK, kUpgrader_Validate(upgrader.Get(), validated.get())) << upgrader.Reason();
        EXPECT_EQ(c.status, upgrader.Run(c.package)) << upgrader.Reason();
        // The refusal must belong to the package that was run. For the third case it must be none.
        EXPECT_EQ(c.refusal, kUpgrader_Refusal(upgrader.Get()));
        EXPECT_EQ(c.active, node.Active());
        if (*c.active != '\0')
        {
            EXPECT_EQ("3.0.0.0", node.SlotVersion(c.active));
            // The content is compared with the v3 payload, so that a right version number over the
            // wrong files would be noticed.
            EXPECT_EQ(Payload("v3", 2)[1].data, SlotFile(node, c.active, "bin/app1"));
        }
    }
}

// Temporaries that killed writers left behind: the record temporaries of the firmware folder go at
// the next install, a storage file's temporary of an ended process when the node is opened; the
// temporary of a process that still runs stays.
TEST(UpgraderRuntime, StaleTemporariesAreRemovedAtStart)
{
    NodeDir node;
    // Provides the id of a process that has certainly ended, which no fixed number could promise.
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
    {
        ::_exit(0);
    }
    // Without this wait the child would remain a zombie, and its id would still count as in use.
    ASSERT_EQ(gone, ::waitpid(gone, nullptr, 0));
    const std::string pid = std::to_string(gone);
    const std::string dead = node.Path() + "/UpgradeStatus.xml.tmp" + pid + ".3";
    // The file's own name, "a.tmp.b", contains the marker as well. The pid and the counter must be
    // taken from the last ".tmp", as a search from the front would stop at ".b".
    const std::string deadDotted = node.Path() + "/a.tmp.b.tmp" + pid + ".12";
    // Only the exact name a temporary gets goes: "<file>.tmp<pid>.<n>" with nothing after the
    // counter. Names that merely look like one stay, whoever the pid was.
    const std::string kept[] = {
        node.Path() + "/Id.xml.tmp" + std::to_string(::getpid()) + ".1", // its process still runs
        node.Path() + "/notes.tmp12.txt",
        node.Path() + "/x.tmp" + pid + ".1.bak",
        node.Path() + "/x.tmp" + pid + ".1a",
        node.Path() + "/x.tmp" + pid + ".",
        node.Path() + "/x.tmp" + pid,
        node.Path() + "/x.tmp" + pid + "x.1",
        node.Path() + "/x.tmp-" + pid + ".1",
        node.Path() + "/.tmp" + pid + ".1",
    };
    WriteFile(dead, "half");
    WriteFile(deadDotted, "half");
    for (const std::string& path : kept)
    {
        WriteFile(path, "half");
    }
    {
        kNode opened = kNULL;
        // Constructing the node is what removes the dead temporaries. It is destroyed at once, as
        // nothing else is needed from it.
        ASSERT_EQ(kOK, kNode_Construct(&opened, node.Path().c_str(), kNULL));
        kObject_Destroy(opened);
    }
    EXPECT_FALSE(Exists(dead));
    EXPECT_FALSE(Exists(deadDotted));
    for (const std::string& path : kept)
    {
        EXPECT_TRUE(Exists(path)) << path;
    }

    // Made by hand because no install has run on this node yet.
    ASSERT_EQ(0, ::mkdir((node.Path() + "/Firmware").c_str(), 0755));
    // Temporaries in the firmware folder are expected to go without regard to process 77, which
    // the test neither starts nor looks for. This differs from the files in the node's own folder
    // above.
    for (const char* name : {"Active.tmp77.0", "Slot.xml.tmp77.1", "Trial.xml.tmp77.2"})
    {
        WriteFile(node.Path() + "/Firmware/" + name, "half");
    }
    TempDir dir;
    Upgrader upgrader(node.Path());
    Owned package = MakePackage(dir.Path(), "p.tar", VxPkg::PackageMembers(Payload("v2"), ExampleFit("2.0.0.0"), ""),
                                VxPkg::Format::TAR);
    ASSERT_EQ(kOK, upgrader.Run(package.get()));
    // The complete listing after a first install: the lock file, the one slot used, the switch and
    // the trial record. A leftover temporary would show up as an extra name.
    EXPECT_EQ((std::set<std::string>{".lock", "A", "Active", "Trial.xml"}), FolderNames(node.Path() + "/Firmware"));
}

// A real process installs and is killed with SIGKILL at several moments; each time the node still
// boots a whole firmware (the old one, or the new one complete), and a later install succeeds.
TEST(UpgraderRuntime, KilledInstallLeavesAWholeFirmware)
{
    TempDir dir;
    auto v1Payload = Payload("v1", 4, 4096);
    // Much larger than v1, so that the install takes long enough for some of the delays below to
    // end inside it.
    auto v2Payload = Payload("v2", 48, 128 << 10);
    std::string v1Path = dir.Path() + "/v1.tar";
    std::string v2Path = dir.Path() + "/v2.tar";
    VxPkg::WriteArchive(v1Path, VxPkg::PackageMembers(v1Payload, ExampleFit("1.5.0.0"), ""), VxPkg::Format::TAR);
    VxPkg::WriteArchive(v2Path, VxPkg::PackageMembers(v2Payload, ExampleFit("2.0.0.0"), ""), VxPkg::Format::TAR);
    int sawOld = 0;
    int sawNew = 0;
    // From an immediate kill to a full second. Where each one lands depends on the machine, so the
    // checks accept either outcome and require just that the active slot is whole.
    for (int delayUs : {0, 500, 2000, 5000, 10000, 20000, 40000, 80000, 160000, 1000000})
    {
        NodeDir node;
        {
            Upgrader first(node.Path());
            Owned v1 = ReadArchive(v1Path);
            ASSERT_EQ(kOK, first.Run(v1.get()));
        }
        int wstatus = RunKilledAfterReady(delayUs, [&](const std::function<void()>& ready) {
            Upgrader upgrader(node.Path());
            Owned v2 = ReadArchive(v2Path);
            // Called when the upgrader is built and the archive opened, so that the delay runs
            // against the install and not against the preparation.
            ready();
            kStatus status = upgrader.Run(v2.get());
            ::_exit(status == kOK ? 0 : 3);
            // Not reached, since _exit comes before it; it gives the lambda its int result.
            return 3;
        });
        ASSERT_NE(-1, wstatus);
        // Killed, or finished with exit code 0 before the signal came. Exit code 3 means that the
        // install itself reported an error, and fails the test.
        EXPECT_TRUE(WIFSIGNALED(wstatus) || (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) << delayUs;

        std::string active = node.Active();
        ASSERT_TRUE(active == "A" || active == "B") << delayUs;
        // The old firmware was in A and the new one can only have gone to B, so the letter tells
        // which payload to compare, file by file.
        if (active == "A")
        {
            ++sawOld;
            EXPECT_EQ("1.5.0.0", node.SlotVersion("A"));
            for (const auto& member : v1Payload)
            {
                EXPECT_EQ(member.data, SlotFile(node, "A", member.name)) << delayUs;
            }
        }
        else
        {
            ++sawNew;
            EXPECT_EQ("2.0.0.0", node.SlotVersion("B"));
            for (const auto& member : v2Payload)
            {
                EXPECT_EQ(member.data, SlotFile(node, "B", member.name)) << delayUs;
            }
        }
        // The interrupted attempt does not block the next one. A kill after the switch but before
        // the confirmation leaves the new firmware on trial, which the node settles at its next start
        // (the trial's own tests); confirmed here, as a firmware that proves itself.
        Upgrader again(node.Path());
        again.ConfirmOpenTrial();
        Owned v2 = ReadArchive(v2Path);
        ASSERT_EQ(kOK, again.Run(v2.get())) << again.Reason();
        // The slot is not fixed here: after a kill that left A active the repeat goes to B, and
        // after a completed install it goes to A.
        EXPECT_EQ("2.0.0.0", node.SlotVersion(node.Active()));
    }
    std::printf("killed installs: %d left the old firmware, %d had completed\n", sawOld, sawNew);
    // The count of completed installs is printed but not required, as it depends on the machine's
    // speed. Without any interrupted install, though, the test would have shown nothing.
    EXPECT_GT(sawOld, 0) << "no kill landed inside an install";
}

} // namespace

namespace
{

// In the form that execve takes, with a null pointer at the end. The scripts need PATH to find
// sleep and mv.
const char* const CHECK_ENV[] = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", nullptr};

// A check script in dir, started by kUpgrader_RunCheck.
std::string CheckScript(const TempDir& dir, const std::string& body)
{
    // The name is fixed, so a second call for the same folder replaces the first script.
    const std::string path = dir.Path() + "/check";
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(0, ::chmod(path.c_str(), 0755));
    return path;
}

// At its time limit a check dies with its whole group: what it started in the background too.
TEST(UpgraderRuntime, ACheckAtItsLimitDiesWithItsWholeGroup)
{
    TempDir dir;
    // The script starts a sleeper and stores its id. Writing to child.tmp and renaming makes
    // child.pid appear complete, so that a reader cannot catch half a number. The final wait keeps
    // the script itself running until the limit ends it.
    const std::string check = CheckScript(dir, "sleep 300 &\necho $! > child.tmp\nmv child.tmp child.pid\nwait");
    // The limit must pass after the child's id is written: a limit that passed before is tried
    // again, doubled, a bounded number of times.
    pid_t child = 0;
    // Starts at 200000 and doubles while no id was found, up to 200000 << 7, which is 25600000.
    // That makes eight attempts at most.
    for (k64u limit = 200000; child == 0 && limit <= 200000u << 7; limit *= 2)
    {
        kUpgCheckResult result{};
        ASSERT_EQ(kOK, kUpgrader_RunCheck(check.c_str(), dir.Path().c_str(), CHECK_ENV, limit, nullptr, nullptr,
                                          nullptr, &result));
        EXPECT_TRUE(result.timedOut);
        child = WaitPidFile(dir.Path() + "/child.pid", 1);
    }
    ASSERT_NE(0, child) << "the check never wrote its child's id";
    Leftover leftover(child);
    // The sleeper would run for 300 seconds by itself, so its end shows that the whole group was
    // hit and not just the script.
    EXPECT_TRUE(WaitEnded(child)) << "the check's background child outlived the limit";
}

// Passed to TellGroup as its receiver. The test sets answer and ran before the call, and TellGroup
// fills in group and ranBefore.
struct Told
{
    kUpgCheckGroup group{};
    bool ranBefore = false;
    kStatus answer = kOK;
    std::string ran;
};

// The state letter of /proc/<pid>/stat, 0 when it is gone.
char StateOf(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses and may itself contain spaces or a ")", so the
    // search runs from the end. In "4711 (sh) S 1 ..." the state is two characters after the last
    // parenthesis.
    const size_t name = stat.rfind(')');
    return name == std::string::npos || name + 2 >= stat.size() ? 0 : stat[name + 2];
}

// Waits (bounded) until the check's process is asleep at its gate or has ended, then looks
// whether the program ran.
kStatus TellGroup(void* receiver, const kUpgCheckGroup* group)
{
    Told* told = static_cast<Told*>(receiver);
    told->group = *group;
    // At most 3000 rounds of 10 ms, about 30 seconds. Waiting for the process to sleep or end
    // gives a program started too early the time to write its file, so that the look afterwards
    // means something.
    for (int i = 0; i < 3000 && StateOf(group->id) != 'S' && StateOf(group->id) != 'Z'; ++i)
    {
        ::usleep(10000);
    }
    told->ranBefore = Exists(told->ran);
    return told->answer;
}

// The check starts only once its group was told, and not at all when the one told refuses it.
TEST(UpgraderRuntime, ACheckStartsOnlyOnceItsGroupIsTold)
{
    for (kStatus answer : {kOK, kERROR_OS})
    {
        SCOPED_TRACE(answer);
        TempDir dir;
        // The script writes its own process id, which proves that it ran and also tells which
        // process it was.
        const std::string check = CheckScript(dir, "echo $$ > ran");
        Told told;
        told.answer = answer;
        told.ran = dir.Path() + "/ran";
        kUpgCheckResult result{};
        // What the told function answers comes back as the status of the whole call, so the
        // refusal reaches the caller as the same kERROR_OS.
        EXPECT_EQ(answer, kUpgrader_RunCheck(check.c_str(), dir.Path().c_str(), CHECK_ENV, 30000000, nullptr,
                                             &TellGroup, &told, &result));
        EXPECT_FALSE(told.ranBefore);
        EXPECT_GT(told.group.id, 1);
        EXPECT_EQ(::getsid(0), told.group.session);
        EXPECT_NE(0u, told.group.leaderStart);
        // The kernel's file holds an id of 36 characters and a line end; substr drops the line
        // end.
        EXPECT_EQ(ReadFile("/proc/sys/kernel/random/boot_id").substr(0, 36), told.group.bootId);
        if (answer == kOK)
        {
            EXPECT_EQ(0, result.exitCode);
            // The id told before the start equals the id the script sees for itself, because exec
            // keeps the process id. The gated process thus becomes the check and remains the
            // leader.
            EXPECT_EQ(std::to_string(told.group.id) + "\n", ReadFile(told.ran)) << "the check leads its group";
        }
        else
        {
            EXPECT_FALSE(Exists(told.ran)) << "the check ran although its group was not recorded";
        }
    }
}

// A process in a group of its own, as a check's leader is: `sleep 300`, in the test's session.
pid_t StartGroupLeader()
{
    pid_t pid = ::fork();
    if (pid == 0)
    {
        ::setpgid(0, 0);
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Both sides set the group, because it is open which of them runs first after the fork. When
    // this function returns, the group exists, even if the child has not got that far. If the
    // child was first and has already executed sleep, this call fails without harm.
    if (pid > 0)
    {
        ::setpgid(pid, pid);
    }
    return pid;
}

// The group of pid as a check's start records it.
kUpgCheckGroup GroupOf(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    std::istringstream fields(name == std::string::npos ? std::string() : stat.substr(name + 2));
    std::vector<std::string> field;
    for (std::string one; fields >> one;)
    {
        field.push_back(one);
    }
    kUpgCheckGroup group{};
    group.id = pid;
    // After the name: state (3), ppid, pgrp, session (6), ..., starttime (22).
    EXPECT_GT(field.size(), 19u);
    // field[0] is the state, number 3 in the kernel's counting, so number k is field[k - 3]: the
    // session (6) is field[3] and the start time (22) is field[19]. The size is tested again
    // because the expectation above does not stop the function.
    group.session = field.size() > 19 ? std::stoi(field[3]) : 0;
    group.leaderStart = field.size() > 19 ? std::stoull(field[19]) : 0;
    std::snprintf(group.bootId, sizeof(group.bootId), "%s",
                  ReadFile("/proc/sys/kernel/random/boot_id").substr(0, 36).c_str());
    return group;
}

// A start ends the check group that the record names while it is that group, and forgets it in
// any case: a group of another boot, of another session or whose leader started at another time
// reused the id and is left alone.
TEST(UpgraderRuntime, RecoveryEndsOnlyTheCheckGroupItRecorded)
{
    struct Case
    {
        const char* name;
        // Changes the record after it was filled from the live process, so that exactly one
        // property no longer matches. The id itself stays right in each case.
        std::function<void(kUpgCheckGroup&)> recorded;
        bool killed;
    };
    const Case cases[] = {
        {"the group as recorded", [](kUpgCheckGroup&) {}, true},
        {"another boot",
         [](kUpgCheckGroup& g) { std::snprintf(g.bootId, sizeof(g.bootId), "%s", "0-another-boot"); }, false},
        {"another session", [](kUpgCheckGroup& g) { g.session += 1; }, false},
        {"a leader that started at another time", [](kUpgCheckGroup& g) { g.leaderStart -= 1; }, false},
        {"a process older than the check", [](kUpgCheckGroup& g) { g.leaderStart += 1; }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NodeDir node("");
        const pid_t leader = StartGroupLeader();
        ASSERT_GT(leader, 0);
        kUpgTrial trial{};
        trial.checkGroup = GroupOf(leader);
        c.recorded(trial.checkGroup);
        kNode handle = kNULL;
        EXPECT_EQ(kOK, kNode_Construct(&handle, node.Path().c_str(), kNULL));
        Owned owned(handle);
        // A condition and not an assertion, because an early return would leave the sleeping
        // leader running.
        if (handle != kNULL)
        {
            EXPECT_EQ(kOK, kUpgrader_WriteTrial(handle, &trial));
            kUpgTrial recovered{};
            // Returns kOK and a cleared group in each case, whether the group was killed or left
            // alone.
            EXPECT_EQ(kOK, kUpgrader_RecoverTrial(handle, &recovered));
            EXPECT_EQ(0, recovered.checkGroup.id);
            kUpgTrial kept{};
            // Read again from the node, to show that the group was cleared in the stored record
            // and not just in the returned copy.
            EXPECT_EQ(kOK, kUpgrader_ReadTrial(handle, &kept));
            EXPECT_EQ(0, kept.checkGroup.id) << "the record forgets the group";
        }
        // Whichever signal came first ends it: the recovery's SIGKILL, or this SIGTERM.
        ::kill(leader, SIGTERM);
        int wstatus = 0;
        ASSERT_EQ(leader, ::waitpid(leader, &wstatus, 0));
        ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
        // The leader is this process's own child and is not reaped before waitpid, so its id
        // cannot be reused in between. SIGTERM as the cause of death shows that the recovery did
        // not send its SIGKILL.
        EXPECT_EQ(c.killed ? SIGKILL : SIGTERM, WTERMSIG(wstatus));
    }
}

TEST(VxPkgKeys, PrivateKeyIsOwnerOnlyAndNeverOverwritten)
{
    TempDir dir;
    std::string key = dir.Path() + "/k.pem";
    VxPkg::KeyGen(key, dir.Path() + "/k.pub");
    struct stat info;
    ASSERT_EQ(0, ::stat(key.c_str(), &info));
    // Read and write for the owner and nothing for group or others; the mask leaves out the file
    // type bits.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    std::string before = ReadFile(key);
    // The public path is a new one, so the existing private key is what makes the call throw. The
    // comparison below shows that the file was not touched before the refusal.
    EXPECT_THROW(VxPkg::KeyGen(key, dir.Path() + "/other.pub"), std::runtime_error);
    EXPECT_EQ(before, ReadFile(key));
}

} // namespace
