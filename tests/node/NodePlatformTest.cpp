// The simulated node: settings, state, firmware version, storage figures, address and text forms,
// the Halvex system, the node storage and the property-list text.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include <kApi/kApi.h>
#include <kApi/kNode.h>
#include <VxCommon/HalvexSystem.h>
#include <VxCommon/NodeStorage.h>
#include <VxCommon/XmlReader.h>
#include <VxUtils/VcUtils.h>

#include "NodeTestSupport.h"

namespace
{

std::string VersionText(kVersion version)
{
    kText32 text;
    kVersion_Format(version, text, sizeof(text));
    return text;
}

// Builds a node over dir; fails the test when construction fails.
Owned MakeNode(const TempNodeDir& dir)
{
    // Starts as null, so the returned owner has a defined handle even when construction fails.
    // EXPECT is used because the fatal ASSERT form needs a function that returns void.
    kNode node = kNULL;
    EXPECT_EQ(kOK, kNode_Construct(&node, dir.Path().c_str(), kNULL));
    return Owned(node);
}

// The children go in as raw markup without escaping, which lets a test pass elements, comments or
// whitespace exactly as the settings parser should meet them.
std::string Settings(const std::string& children)
{
    return "<?xml version=\"1.0\"?>\n<NodeSettings>" + children + "</NodeSettings>\n";
}

kNodeInfo InfoOf(kNode node)
{
    // Cleared first, so a failed kNode_Info reports its status and later comparisons still read
    // defined values.
    kNodeInfo info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(kOK, kNode_Info(node, &info));
    return info;
}

} // namespace

// The folder holds no NodeSettings.xml here, so construction must treat that file as optional,
// unlike the folder itself.
TEST(SimulatedNode, WithoutSettingsEveryValueHasItsDefault)
{
    TempNodeDir dir;
    Owned node = MakeNode(dir);
    EXPECT_EQ(dir.Path(), kNode_StoragePath(node.get()));
    EXPECT_EQ(0u, kNode_Id(node.get()));
    kNodeInfo info = InfoOf(node.get());
    EXPECT_EQ(0u, info.id);
    EXPECT_EQ(12, info.controllerType);
    EXPECT_EQ("1.0.0.0", VersionText(info.appVersion));
    EXPECT_EQ(kNODE_STATE_READY, kNode_State(node.get()));
    EXPECT_STREQ("", kNet_InterfaceName(kNode_Net(node.get())));
    // The boolean result tells "not configured" apart from a configured number. HalvexSystem uses
    // its own default in the first case.
    k64u minimum = 0;
    EXPECT_FALSE(kNode_UpgradeMinimumStorage(node.get(), &minimum));
}

// Every value differs from the default checked in the previous test, so a setting that was
// silently skipped would show up.
TEST(SimulatedNode, SettingsGiveIdTypeStateInterfaceVersionAndFigures)
{
    TempNodeDir dir;
    // Also covers what the parser must tolerate: a comment, blanks around a number (" 402117 "
    // reads as 402117) and an element it does not know.
    dir.Write("NodeSettings.xml",
              Settings("<!-- comment --><SerialNumber> 402117 </SerialNumber><ControllerType>1</ControllerType>"
                       "<NodeState>9</NodeState><NetInterface>lo</NetInterface><AppVersion>6.2.14.3</AppVersion>"
                       "<UpgradeMinimumStorage>1000</UpgradeMinimumStorage><Unknown>ignored</Unknown>"
                       "<TrustedKey>keys/a.pem</TrustedKey>"));
    Owned node = MakeNode(dir);
    EXPECT_EQ(402117u, kNode_Id(node.get()));
    kNodeInfo info = InfoOf(node.get());
    EXPECT_EQ(402117u, info.id);
    EXPECT_EQ(1, info.controllerType);
    EXPECT_EQ("6.2.14.3", VersionText(info.appVersion));
    EXPECT_EQ(kNODE_STATE_RUNNING, kNode_State(node.get()));
    EXPECT_STREQ("lo", kNet_InterfaceName(kNode_Net(node.get())));
    k64u minimum = 0;
    EXPECT_TRUE(kNode_UpgradeMinimumStorage(node.get(), &minimum));
    EXPECT_EQ(1000u, minimum);
}

// Each text breaks one rule, and a single bad value must fail the whole construction instead of
// falling back to that value's default.
TEST(SimulatedNode, MalformedSettingsFailConstructionWithFormatStatus)
{
    // Among the limits: 4294967296 is 2^32, one more than an unsigned 32-bit id can hold; a
    // version needs four parts, so 1.2.3 fails; and 256 is too large for one part. The interface
    // name fails for its length, since a name that merely matches no interface, such as vxnone0,
    // is accepted in a later test.
    const char* const CASES[] = {
        "<NodeSettings><SerialNumber>12</NodeSettings>", // not well-formed
        "<Settings><SerialNumber>12</SerialNumber></Settings>",
        "<NodeSettings><SerialNumber>-1</SerialNumber></NodeSettings>",
        "<NodeSettings><SerialNumber>4294967296</SerialNumber></NodeSettings>",
        "<NodeSettings><ControllerType>twelve</ControllerType></NodeSettings>",
        "<NodeSettings><NodeState>7.5</NodeState></NodeSettings>",
        "<NodeSettings><NodeStateAfterRefresh/></NodeSettings>",
        "<NodeSettings><AppVersion>1.2.3</AppVersion></NodeSettings>",
        "<NodeSettings><AppVersion>1.2.3.256</AppVersion></NodeSettings>",
        "<NodeSettings><StorageCapacity>-5</StorageCapacity></NodeSettings>",
        "<NodeSettings><StorageUsed>lots</StorageUsed></NodeSettings>",
        "<NodeSettings><UpgradeMinimumStorage>1e6</UpgradeMinimumStorage></NodeSettings>",
        "<NodeSettings><NetInterface>aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</"
        "NetInterface>"
        "</NodeSettings>",
    };
    for (const char* text : CASES)
    {
        // A fresh folder for each text keeps one case's file from influencing the next.
        TempNodeDir dir;
        dir.Write("NodeSettings.xml", text);
        kNode node = kNULL;
        EXPECT_EQ(kERROR_FORMAT, kNode_Construct(&node, dir.Path().c_str(), kNULL)) << text;
        // On failure the caller gets no handle, so there is nothing to destroy.
        EXPECT_EQ(nullptr, node) << text;
    }
}

// A missing folder gives a different status from bad settings, which lets callers tell a wrong
// path from a wrong file.
TEST(SimulatedNode, MissingFolderIsNotFound)
{
    kNode node = kNULL;
    EXPECT_EQ(kERROR_NOT_FOUND, kNode_Construct(&node, "/tmp/vx-no-such-node-folder", kNULL));
    EXPECT_EQ(nullptr, node);
}

// A refresh changes the state when two conditions meet: the node is in state 4 and
// NodeStateAfterRefresh is present. Otherwise the state stays as it was.
TEST(SimulatedNode, RefreshFixesAnInconsistentStateOnlyWhereTheSettingsSaySo)
{
    struct Case
    {
        const char* settings;
        k32s before;
        k32s after;
    };
    // Row two goes from 4 to 9 because both conditions hold. Row four stays at 8 although a target
    // of 9 is given, and the last row starts from the default 7 and stays there.
    const Case CASES[] = {
        {"<NodeState>4</NodeState>", 4, 4},
        {"<NodeState>4</NodeState><NodeStateAfterRefresh>9</NodeStateAfterRefresh>", 4, 9},
        {"<NodeState>4</NodeState><NodeStateAfterRefresh>7</NodeStateAfterRefresh>", 4, 7},
        {"<NodeState>8</NodeState><NodeStateAfterRefresh>9</NodeStateAfterRefresh>", 8, 8},
        {"<NodeStateAfterRefresh>9</NodeStateAfterRefresh>", 7, 7},
    };
    for (const Case& c : CASES)
    {
        TempNodeDir dir;
        dir.Write("NodeSettings.xml", Settings(c.settings));
        Owned node = MakeNode(dir);
        EXPECT_EQ(c.before, kNode_State(node.get())) << c.settings;
        // The refresh reports success even where the state remains 4, so callers must read the
        // state again instead of relying on the status.
        EXPECT_EQ(kOK, kNode_Refresh(node.get())) << c.settings;
        EXPECT_EQ(c.after, kNode_State(node.get())) << c.settings;
    }
}

// The version is looked up in steps: Firmware/Active names a slot, that slot's Slot.xml gives the
// version, and the AppVersion setting is used when either step yields nothing usable.
TEST(SimulatedNode, AppVersionComesFromTheActiveSlotAtEachCall)
{
    TempNodeDir dir;
    dir.Write("NodeSettings.xml", Settings("<AppVersion>2.0.0.0</AppVersion>"));
    Owned node = MakeNode(dir);
    EXPECT_EQ("2.0.0.0", VersionText(InfoOf(node.get()).appVersion)) << "no slot yet";

    // Both slots are filled with different versions, so the result shows which one the marker
    // selected.
    dir.Write("Firmware/A/Slot.xml", "<Slot><Version>3.1.0.7</Version><Package>p</Package></Slot>");
    dir.Write("Firmware/B/Slot.xml", "<Slot><Version>3.2.0.1</Version></Slot>");
    // The trailing newline must not spoil the marker, while the longer "AB" and the lowercase "a"
    // below are rejected.
    dir.Write("Firmware/Active", "B\n");
    EXPECT_EQ("3.2.0.1", VersionText(InfoOf(node.get()).appVersion));
    dir.Write("Firmware/Active", "A");
    EXPECT_EQ("3.1.0.7", VersionText(InfoOf(node.get()).appVersion)) << "read again, not cached";

    // Anything short of a readable slot falls back to the settings.
    const char* const MARKERS[] = {"C", "", "AB", "a"};
    for (const char* marker : MARKERS)
    {
        dir.Write("Firmware/Active", marker);
        EXPECT_EQ("2.0.0.0", VersionText(InfoOf(node.get()).appVersion)) << "marker '" << marker << "'";
    }
    // Puts a valid marker back, so that each fallback below is caused by Slot.xml alone.
    dir.Write("Firmware/Active", "A");
    // In order: a version with two parts, no version at all, a wrong root element, and text that
    // is not well-formed although its version is complete.
    const char* const SLOTS[] = {"<Slot><Version>3.1</Version></Slot>", "<Slot/>",
                                 "<Other><Version>3.1.0.7</Version></Other>", "<Slot><Version>3.1.0.7</Version>"};
    for (const char* slot : SLOTS)
    {
        dir.Write("Firmware/A/Slot.xml", slot);
        EXPECT_EQ("2.0.0.0", VersionText(InfoOf(node.get()).appVersion)) << slot;
    }
    dir.Remove("Firmware/A/Slot.xml");
    EXPECT_EQ("2.0.0.0", VersionText(InfoOf(node.get()).appVersion)) << "no Slot.xml";
}

// Bad content and a failed read are treated differently. Bad content falls back to the settings,
// but a failed read must surface as an error, because the fallback would report a version that is
// not the active one.
TEST(SimulatedNode, ASlotThatCannotBeReadFailsTheInfoInsteadOfReportingAnotherVersion)
{
    TempNodeDir dir;
    dir.Write("Firmware/B/Slot.xml", "<Slot><Version>3.2.0.1</Version></Slot>");
    dir.Write("Firmware/Active", "B");
    Owned node = MakeNode(dir);
    // The first two faults hit steps beneath kNode_Info, the last hits the call itself. The same
    // status must reach the caller from each depth.
    const char* const CALLS[] = {"kFile_Load", "kXml_Load", "kNode_Info"};
    for (const char* call : CALLS)
    {
        kFault_Set(call, 1, kERROR_MEMORY);
        kNodeInfo info;
        EXPECT_EQ(kERROR_MEMORY, kNode_Info(node.get(), &info)) << call;
        kFault_Clear();
    }
    // The same node answers correctly once the faults are gone, so a failed call leaves no lasting
    // mark on it.
    EXPECT_EQ("3.2.0.1", VersionText(InfoOf(node.get()).appVersion));
}

// Capacity and usage are overridden independently, hence three nodes: one with neither, one with
// both and one with usage alone.
TEST(SimulatedNode, StorageFiguresComeFromTheFileSystemUnlessOverridden)
{
    TempNodeDir plain;
    Owned node = MakeNode(plain);
    kNodeStats stats;
    ASSERT_EQ(kOK, kNode_Stats(node.get(), &stats));
    EXPECT_GT(stats.storageCapacity, 0u);
    EXPECT_LE(stats.storageUsed, stats.storageCapacity);

    TempNodeDir both;
    // This capacity is 2^64 - 1, the largest unsigned 64-bit value, so parsing through a signed or
    // floating-point type would not return it intact.
    both.Write("NodeSettings.xml", Settings("<StorageCapacity>18446744073709551615</StorageCapacity>"
                                            "<StorageUsed>1000</StorageUsed>"));
    Owned overridden = MakeNode(both);
    ASSERT_EQ(kOK, kNode_Stats(overridden.get(), &stats));
    EXPECT_EQ(18446744073709551615ull, stats.storageCapacity);
    EXPECT_EQ(1000u, stats.storageUsed);

    TempNodeDir usedOnly;
    // Zero is a real override. Treating it as "not set" would bring back the file system's figure.
    usedOnly.Write("NodeSettings.xml", Settings("<StorageUsed>0</StorageUsed>"));
    Owned partly = MakeNode(usedOnly);
    kNodeStats fsStats;
    // Capacity is compared because it stays put between two calls, whereas the space in use may
    // change at any moment. The comparison needs both scratch folders on the same file system.
    ASSERT_EQ(kOK, kNode_Stats(node.get(), &fsStats));
    ASSERT_EQ(kOK, kNode_Stats(partly.get(), &stats));
    EXPECT_EQ(0u, stats.storageUsed);
    EXPECT_EQ(fsStats.storageCapacity, stats.storageCapacity) << "the capacity stays the file system's";

    kFault_Set("kNode_Stats", 1, kERROR_OS);
    EXPECT_EQ(kERROR_OS, kNode_Stats(node.get(), &stats));
}

TEST(SimulatedNode, TimeCounterIsMonotonicInMicroseconds)
{
    TempNodeDir dir;
    Owned node = MakeNode(dir);
    k64u first = kNode_TimeCounter(node.get());
    // The sleep takes microseconds, so 2000 is 2 ms. There is no upper bound in the check, because
    // a busy machine may wake the thread much later.
    ASSERT_EQ(kOK, kThread_Sleep(2000));
    k64u second = kNode_TimeCounter(node.get());
    // A sleep lasts at least as long as asked for; a counter in microseconds shows it.
    EXPECT_GE(second - first, 2000u);
}

TEST(IpAddressFormat, GivesTheUsualTextOfEachVersion)
{
    struct Case
    {
        k32s version;
        const char* bytes; // text form to parse into the address, or null for zero bytes
        const char* text;
    };
    // The fourth address has two zero runs of equal length, and the first one is shortened. The
    // last row shows that version 0, as in a cleared structure, is written in the IPv4 form.
    const Case CASES[] = {
        {4, "192.168.1.10", "192.168.1.10"},
        {4, "0.0.0.0", "0.0.0.0"},
        {6, "fe80::1", "fe80::1"},
        {6, "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {6, "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {0, nullptr, "0.0.0.0"},
    };
    for (const Case& c : CASES)
    {
        kIpAddress address;
        std::memset(&address, 0, sizeof(address));
        address.version = c.version;
        if (c.bytes != nullptr)
        {
            // inet_pton returns 1 on success and stores the bytes in network order, so the first
            // octet lands in address[0]. The 192 set by hand further down relies on the same
            // layout.
            ASSERT_EQ(1, ::inet_pton(c.version == 4 ? AF_INET : AF_INET6, c.bytes, address.address));
        }
        kText128 text;
        EXPECT_EQ(kOK, kIpAddress_Format(address, text, sizeof(text))) << c.text;
        EXPECT_STREQ(c.text, text);
    }

    kIpAddress other;
    std::memset(&other, 0, sizeof(other));
    // Version 5 is refused, although 0 was accepted above: not every value other than 6 counts as
    // IPv4.
    other.version = 5;
    kText128 text;
    EXPECT_EQ(kERROR_PARAMETER, kIpAddress_Format(other, text, sizeof(text)));
    other.version = 4;
    other.address[0] = 192;
    kChar small[5];
    EXPECT_EQ(kERROR_INCOMPLETE, kIpAddress_Format(other, small, sizeof(small)));
    EXPECT_STREQ("192.", small);
}

TEST(ControllerTypeFormat, NamesTheKnownCodesAndNumbersTheOthers)
{
    struct Case
    {
        k32s type;
        const char* text;
    };
    const Case CASES[] = {{1, "Virtual"},         {7, "Krona"},        {8, "Krona Custom"},   {12, "Krona Vuzi"},
                          {13, "Krona VuziPlus"}, {0, "Controller 0"}, {42, "Controller 42"}, {-3, "Controller -3"}};
    for (const Case& c : CASES)
    {
        // The longest text here, "Krona VuziPlus", has 14 characters and needs 15 with its
        // terminator, so it just fits.
        kChar text[16]; // what the accelerator's override warning uses
        EXPECT_EQ(kOK, kControllerType_Format(c.type, text, sizeof(text))) << c.type;
        EXPECT_STREQ(c.text, text);
    }
    // Type 13 cut to five characters and a terminator reads "Krona", which is also the full name
    // of type 7. The status is what tells a cut name from a whole one.
    kChar small[6];
    EXPECT_EQ(kERROR_INCOMPLETE, kControllerType_Format(13, small, sizeof(small)));
    EXPECT_STREQ("Krona", small);
}

// A configured interface name is binding: when that interface does not exist, the search fails
// instead of moving on to another one.
TEST(FirstNetInterfaceAddress, NamedInterfaceOnlyWhenConfigured)
{
    TempNodeDir loopback;
    loopback.Write("NodeSettings.xml", Settings("<NetInterface>lo</NetInterface>"));
    Owned node = MakeNode(loopback);
    kIpAddress address;
    std::memset(&address, 0, sizeof(address));
    ASSERT_TRUE(VcUtils_GetFirstNetInterfaceAddress(kNode_Net(node.get()), &address));
    kText128 text;
    ASSERT_EQ(kOK, kIpAddress_Format(address, text, sizeof(text)));
    EXPECT_STREQ("127.0.0.1", text) << "IPv4 comes before IPv6 on the interface";

    TempNodeDir missing;
    missing.Write("NodeSettings.xml", Settings("<NetInterface>vxnone0</NetInterface>"));
    Owned without = MakeNode(missing);
    // An arbitrary marker value, which shows that a failed search does not write to the caller's
    // address.
    address.version = 99;
    EXPECT_FALSE(VcUtils_GetFirstNetInterfaceAddress(kNode_Net(without.get()), &address));
    EXPECT_EQ(99, address.version) << "untouched";

    // Uses the loopback node that succeeded above, so the fault is the one reason for failure. The
    // function returns a boolean, so the status itself does not reach the caller.
    kFault_Set("VcUtils_GetFirstNetInterfaceAddress", 1, kERROR_OS);
    EXPECT_FALSE(VcUtils_GetFirstNetInterfaceAddress(kNode_Net(node.get()), &address));
}

// The outcome depends on the machine running the test, so the expectation is worked out from the
// system's own interface list.
TEST(FirstNetInterfaceAddress, LoopbackOnlyWhenNothingElseExists)
{
    TempNodeDir dir;
    Owned node = MakeNode(dir);
    kIpAddress address;
    std::memset(&address, 0, sizeof(address));
    bool found = VcUtils_GetFirstNetInterfaceAddress(kNode_Net(node.get()), &address);

    // What the machine offers besides loopback decides what must have been chosen.
    bool otherExists = false;
    ifaddrs* list = nullptr;
    ASSERT_EQ(0, ::getifaddrs(&list));
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // ifa_addr may be null for an interface without an address, so it is tested before its
        // family is read. Entries of other families, such as link-layer ones, do not count as a
        // usable address.
        if (entry->ifa_addr && (entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK) &&
            (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6))
        {
            otherExists = true;
        }
    }
    ::freeifaddrs(list);
    // Checked after the list has been freed, because a failing ASSERT leaves the test at once and
    // would skip freeifaddrs.
    ASSERT_TRUE(found) << "the loopback interface at least has an address";
    kText128 text;
    ASSERT_EQ(kOK, kIpAddress_Format(address, text, sizeof(text)));
    bool isLoopback = std::string(text) == "127.0.0.1" || std::string(text) == "::1";
    // Works in both directions: loopback is wrong when another address exists, and anything else
    // is wrong when none does.
    EXPECT_EQ(!otherExists, isLoopback) << text;
}

TEST(HalvexSystem, HoldsTheLocalNodeOverTheFolder)
{
    TempNodeDir dir;
    dir.Write("NodeSettings.xml", Settings("<SerialNumber>77</SerialNumber>"));
    VxCommon::HalvexSystem system(dir.Path());
    ASSERT_NE(nullptr, system.LocalNode());
    EXPECT_EQ(dir.Path(), kNode_StoragePath(system.LocalNode()));
    EXPECT_EQ(77u, kNode_Id(system.LocalNode()));
    kNode found = kNULL;
    ASSERT_EQ(kOK, kSystem_FindNode(system.SystemHandle(), 77, &found));
    // The search must return the very handle that the system holds, not a second node over the
    // same folder.
    EXPECT_EQ(system.LocalNode(), found);
    EXPECT_EQ(kERROR_NOT_FOUND, kSystem_FindNode(system.SystemHandle(), 78, &found));
    // This folder does not set UpgradeMinimumStorage, so the built-in default applies; the next
    // line pins it at 64 MiB, or 67108864 bytes.
    EXPECT_EQ(VxCommon::HalvexSystem::DEFAULT_UPGRADE_MINIMUM_STORAGE, system.UpgradeMinimumStorageCapacity());
    EXPECT_EQ(64ull * 1024 * 1024, VxCommon::HalvexSystem::DEFAULT_UPGRADE_MINIMUM_STORAGE);

    TempNodeDir configured;
    // A configured zero is kept as zero and does not trigger the default.
    configured.Write("NodeSettings.xml", Settings("<UpgradeMinimumStorage>0</UpgradeMinimumStorage>"));
    EXPECT_EQ(0u, VxCommon::HalvexSystem(configured.Path()).UpgradeMinimumStorageCapacity());
}

// The constructor turns status codes into exceptions, and the status must survive that step so
// that callers can still tell the causes apart.
TEST(HalvexSystem, AnUnusableFolderThrowsTheRuntimeStatus)
{
    EXPECT_EQ(kERROR_NOT_FOUND, StatusOf([] { VxCommon::HalvexSystem system("/tmp/vx-no-such-node-folder"); }));
    TempNodeDir dir;
    dir.Write("NodeSettings.xml", "<NodeSettings><NodeState>ready</NodeState></NodeSettings>");
    try
    {
        VxCommon::HalvexSystem system(dir.Path());
        // Reached when the constructor returns normally; without it the test would pass without
        // checking anything.
        ADD_FAILURE() << "no exception";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(kERROR_FORMAT, e.Status());
        // The message must carry the full path of the settings file, since the status alone does
        // not say which file is at fault.
        EXPECT_NE(std::string::npos, e.Message().find(dir.Path() + "/NodeSettings.xml")) << e.Message();
    }
}

TEST(HalvexSystem, EveryFaultWhileBuildingIsThrownWithoutLeaks)
{
    TempNodeDir dir;
    // Several settings are filled in so that construction passes through the handling of each,
    // which gives faults more places to strike.
    dir.Write("NodeSettings.xml", Settings("<SerialNumber>5</SerialNumber><NodeState>9</NodeState>"
                                           "<NetInterface>lo</NetInterface><AppVersion>1.2.3.4</AppVersion>"
                                           "<StorageUsed>5</StorageUsed>"));
    ExpectEveryFaultThrown(
        [&]
        {
            // The system is built and destroyed inside the lambda and the folder is only read, so
            // each run starts from the same conditions.
            VxCommon::HalvexSystem system(dir.Path());
            EXPECT_EQ(5u, kNode_Id(system.LocalNode()));
        });
}

TEST(NodeStorage, FileExistsOnlyForPlainNamesOfRegularFiles)
{
    TempNodeDir dir;
    dir.Write("Id.xml", "<Identity/>");
    dir.Write("Firmware/Active", "A");
    Owned node = MakeNode(dir);
    VxCommon::NodeStorage storage(node.get());
    EXPECT_TRUE(storage.FileExists("Id.xml"));
    EXPECT_FALSE(storage.FileExists("Model.xml"));
    EXPECT_FALSE(storage.FileExists("Firmware")) << "a folder";
    // This file exists, so the answer shows that a name with a separator is refused whatever it
    // points to.
    EXPECT_FALSE(storage.FileExists("Firmware/Active")) << "not a plain name";
    // For a folder directly below /tmp/, substr(5) drops those five characters and the path leads
    // back to the existing Id.xml. The refusal therefore comes from the form of the name, not from
    // a missing file.
    EXPECT_FALSE(storage.FileExists("../" + dir.Path().substr(5) + "/Id.xml"));
    EXPECT_FALSE(storage.FileExists(""));
}

TEST(NodeStorage, ReadXmlThrowsTheRuntimeStatus)
{
    TempNodeDir dir;
    dir.Write("Broken.xml", "<Model><Open></Model>");
    dir.Write("Good.xml", "<Model><Name>A</Name></Model>");
    Owned node = MakeNode(dir);
    VxCommon::NodeStorage storage(node.get());
    EXPECT_EQ(kERROR_NOT_FOUND, StatusOf([&] { storage.ReadXml("Missing.xml"); }));
    EXPECT_EQ(kERROR_FORMAT, StatusOf([&] { storage.ReadXml("Broken.xml"); }));
    // A name that leaves the folder is a parameter error, not "not found", which keeps a misuse
    // apart from an absent file.
    EXPECT_EQ(kERROR_PARAMETER, StatusOf([&] { storage.ReadXml("../Good.xml"); }));
    try
    {
        // The same call was shown to throw a few lines above, so this block only has to examine
        // the message.
        storage.ReadXml("Missing.xml");
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ("Cannot read \"Missing.xml\" in node storage " + dir.Path() + ".", e.Message()) << "names the file";
    }
    Vx::Object<void*> xml = storage.ReadXml("Good.xml");
    kText64 text;
    ASSERT_EQ(kOK, kXml_ChildText(xml.Get(), kXml_Root(xml.Get()), "Name", text, sizeof(text)));
    EXPECT_STREQ("A", text);
    ExpectEveryFaultThrown([&] { storage.ReadXml("Good.xml"); });
}

TEST(NodeStorage, WriteXmlReplacesTheFileWholeOrNotAtAll)
{
    TempNodeDir dir;
    // The old text is deliberately longer than the new one: overwriting in place without
    // truncating would leave its tail behind.
    dir.Write("UpgradeStatus.xml", "<UpgradeStatus><Old>a long old text that is longer than the new one</Old>"
                                   "</UpgradeStatus>");
    Owned node = MakeNode(dir);
    VxCommon::NodeStorage storage(node.get());
    kXml raw = kNULL;
    const std::string NEW_TEXT = "<UpgradeStatus><New>1</New></UpgradeStatus>";
    ASSERT_EQ(kOK, kXml_LoadBytes(&raw, NEW_TEXT.data(), NEW_TEXT.size(), kNULL));
    // Owns the handle for the rest of the test. WriteXml gets the raw handle and does not take it
    // over, as the repeated calls with it show.
    Owned xml(raw);
    const std::string before = dir.Read("UpgradeStatus.xml");

    // A failure at any step leaves the old file and nothing beside it.
    for (const char* call : {"kStorageStream_Construct", "kXml_Write", "kStream_Write", "kStream_Flush"})
    {
        // Each pass breaks a different step of the write, from opening the stream to flushing it.
        kFault_Set(call, 1, kERROR_STORAGE);
        EXPECT_EQ(kERROR_STORAGE, StatusOf([&] { storage.WriteXml("UpgradeStatus.xml", raw); })) << call;
        kFault_Clear();
        EXPECT_EQ(before, dir.Read("UpgradeStatus.xml")) << call;
        // A count of one means that no partly written extra file stays in the folder after the
        // failure.
        EXPECT_EQ(1u, dir.EntryCount()) << call;
    }

    // The same storage object and document work after four failed attempts, so a failure does not
    // block a later write.
    storage.WriteXml("UpgradeStatus.xml", raw);
    Vx::Object<void*> back = storage.ReadXml("UpgradeStatus.xml");
    EXPECT_TRUE(kXml_ChildExists(back.Get(), kXml_Root(back.Get()), "New"));
    EXPECT_FALSE(kXml_ChildExists(back.Get(), kXml_Root(back.Get()), "Old"));
    EXPECT_EQ(std::string::npos, dir.Read("UpgradeStatus.xml").find("longer")) << "no tail of the old file";
    EXPECT_EQ(1u, dir.EntryCount());
    // Writing applies the same plain-name rule as reading, so a file in a subfolder is refused.
    EXPECT_EQ(kERROR_PARAMETER, StatusOf([&] { storage.WriteXml("sub/File.xml", raw); }));
}

TEST(XmlReader, PropertyListToStringKeepsOrderAndEscapesTexts)
{
    kPropertyList raw = kNULL;
    ASSERT_EQ(kOK, kPropertyList_Construct(&raw, kNULL));
    Owned list(raw);
    ASSERT_EQ(kOK, kPropertyList_SetText(raw, "SerialNumber", "402117"));
    // Unescaped, the ampersand and the angle brackets would break the XML or change its structure.
    ASSERT_EQ(kOK, kPropertyList_SetText(raw, "Model", "A&B <x>"));
    ASSERT_EQ(kOK, kPropertyList_SetText(raw, "Empty", ""));
    // An XML element name cannot contain a blank, so this property works only because names are
    // stored in an attribute.
    ASSERT_EQ(kOK, kPropertyList_SetText(raw, "Odd name", "v"));
    std::string text = VxCommon::XmlReader::PropertyListToString(raw);

    kXml parsed = kNULL;
    // The text is parsed back instead of compared literally, which leaves indentation and the
    // choice of escapes open.
    ASSERT_EQ(kOK, kXml_LoadBytes(&parsed, text.data(), text.size(), kNULL)) << text;
    Owned xml(parsed);
    kXmlItem root = kXml_Root(parsed);
    EXPECT_STREQ("PropertyList", kXml_ItemName(parsed, root));
    // Fatal on purpose, since the loop below indexes four children. The empty property must count
    // as one and not be dropped.
    ASSERT_EQ(4u, kXml_ChildCount(parsed, root));
    const char* const NAMES[] = {"SerialNumber", "Model", "Empty", "Odd name"};
    const char* const VALUES[] = {"402117", "A&B <x>", "", "v"};
    for (kSize i = 0; i < 4; ++i)
    {
        kXmlItem item = kXml_ChildAt(parsed, root, i);
        kText64 name;
        kText64 value;
        ASSERT_EQ(kOK, kXml_AttrText(parsed, item, "name", name, sizeof(name)));
        ASSERT_EQ(kOK, kXml_ItemText(parsed, item, value, sizeof(value)));
        EXPECT_STREQ(NAMES[i], name);
        EXPECT_STREQ(VALUES[i], value);
    }
    ExpectEveryFaultThrown([&] { VxCommon::XmlReader::PropertyListToString(raw); });
}
