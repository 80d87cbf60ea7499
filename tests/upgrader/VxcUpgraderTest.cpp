// VxcUpgrader on real packages and a real node directory: start paths and refusals, progress and
// the "uninstall" rule, events and their threads, the status record after each path and what the
// next upgrader reports, injected failures, and a process killed mid-upgrade.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxCommon/HalvexSystem.h>
#include <Server/VxcUpgradeRes.h>
#include <Upgrade/VxcUpgrader.h>
#include <VxUtils/VcUtils.h>

#include <VxTestLanguage.h>

#include "NodeTestSupport.h"
#include "UpgraderTestSupport.h"

namespace
{

using VxStdCommon::VxcUpgrader;

// Appends four bytes to a plain tar (readers stop at its end blocks) so that its CRC-32 becomes
// target. The CRC of data||x is affine in the 32 bits of x, so x solves a 32x32 system over GF(2).
std::string WithCrc(std::string bytes, k32u target)
{
    // Gives the CRC-32 of the data with x appended, least significant byte first. zlib's crc32
    // carries on from the value passed in, so the tail extends the CRC of the data. The loop that
    // appends x at the end must keep this byte order, or the solved x would not fit.
    auto crcOf = [&](k32u x)
    {
        unsigned char tail[4] = {static_cast<unsigned char>(x), static_cast<unsigned char>(x >> 8),
                                 static_cast<unsigned char>(x >> 16), static_cast<unsigned char>(x >> 24)};
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        return static_cast<k32u>(crc32(crc, tail, 4));
    };
    // The constant part of the affine map. XORing it out of crcOf(1 << i) leaves the effect of bit
    // i alone, so crcOf(5) equals base ^ columns[0] ^ columns[2].
    k32u base = crcOf(0);
    k32u columns[32];
    for (int i = 0; i < 32; ++i)
    {
        columns[i] = crcOf(1u << i) ^ base;
    }
    // Gauss-Jordan on rows (bit j of the result) with 32 unknowns (bit i of x).
    k32u rows[32];
    // The linear part has to produce exactly this difference. When the data with four zero bytes
    // already has the target CRC, rhs is 0 and the solution is x = 0.
    k32u rhs = base ^ target;
    k32u rowBits[32];
    for (int j = 0; j < 32; ++j)
    {
        rows[j] = 0;
        for (int i = 0; i < 32; ++i)
        {
            // Transposes the system: columns[i] lists the result bits that unknown i flips, while
            // rows[j] lists the unknowns that flip result bit j. If bit 7 of columns[3] is set,
            // bit 3 of rows[7] becomes set.
            rows[j] |= ((columns[i] >> j) & 1u) << i;
        }
        rowBits[j] = (rhs >> j) & 1u;
    }
    for (int col = 0, row = 0; col < 32 && row < 32; ++col)
    {
        // Rows above this one already hold the pivots of earlier columns, so the search starts
        // here. A column without a pivot is passed over and uses up no row, which is why col and
        // row advance separately.
        int pivot = row;
        while (pivot < 32 && !((rows[pivot] >> col) & 1u))
            ++pivot;
        if (pivot == 32)
            continue;
        std::swap(rows[pivot], rows[row]);
        std::swap(rowBits[pivot], rowBits[row]);
        // The column is cleared in the rows above the pivot as well as below it. That leaves no
        // back substitution to do: each pivot unknown can be read straight from its own row.
        for (int r = 0; r < 32; ++r)
        {
            if (r != row && ((rows[r] >> col) & 1u))
            {
                rows[r] ^= rows[row];
                rowBits[r] ^= rowBits[row];
            }
        }
        ++row;
    }
    k32u x = 0;
    for (int r = 0; r < 32; ++r)
    {
        // Columns were handled from 0 upwards, so the lowest set bit of a row is its pivot, and
        // counting trailing zeros gives the number of the unknown. An all-zero row has no pivot
        // and must be skipped, because __builtin_ctz(0) is undefined. An unknown without a pivot
        // stays 0.
        if (rows[r])
        {
            x |= rowBits[r] << __builtin_ctz(rows[r]);
        }
    }
    // Checks the solution where it is made, so that an error in the elimination shows up here and
    // not as a puzzling checksum result in the calling test.
    EXPECT_EQ(target, crcOf(x));
    for (int i = 0; i < 4; ++i)
    {
        bytes += static_cast<char>(x >> (8 * i));
    }
    return bytes;
}

// The reset handler that SetUp registers, with the fixture's counter as receiver. It counts the
// request and restarts nothing, so the test process lives on to look at the upgrader while its
// reset is pending. The counter is atomic because the request arrives on the upgrade's thread
// while the test polls it.
kStatus CountReset(void* receiver, kNode, kBool flag)
{
    auto* resets = static_cast<std::atomic<int>*>(receiver);
    EXPECT_FALSE(flag);
    ++*resets;
    return kOK;
}


// Parses package bytes into a runtime archive. A parse failure is recorded but does not stop the
// caller, so bytes that may not be an archive at all must go to kArchive_ReadBytes directly, as
// the pending-reset test does.
Vx::Object<void*> ArchiveOf(const std::string& bytes)
{
    Vx::Object<void*> archive;
    EXPECT_EQ(kOK, kArchive_ReadBytes(archive.Ref(), bytes.data(), bytes.size(), kNULL));
    return archive;
}

// Writes the members to a file in a temporary directory and reads it back before returning, so
// callers hold plain bytes and do not depend on the file. The members are written as given: a
// caller that changes them after the manifest was built gets a package that contradicts its
// manifest.
std::string PackageBytes(const std::vector<VxPkg::Member>& members, VxPkg::Format format = VxPkg::Format::TAR)
{
    TempDir dir;
    VxPkg::WriteArchive(dir.Path() + "/p", members, format);
    return ReadFile(dir.Path() + "/p");
}

// A package that a default node accepts: it fits model "ZR-4000", and the empty key path leaves it
// unsigned. A node whose settings name a TrustedKey refuses it for that, and a node of model
// "ZR-9999" refuses the fit.
std::string GoodPackage(const std::string& version = "2.0.0.0", size_t files = 3, size_t bytes = 1000)
{
    return PackageBytes(VxPkg::PackageMembers(Payload(version, files, bytes), ExampleFit(version), ""));
}

// A payload whose last file has a name component longer than any folder entry can be.
std::vector<VxPkg::Member> LongNamedPayload()
{
    std::vector<VxPkg::Member> payload = Payload("x");
    payload.push_back({"lib/" + std::string(300, 'n'), "x", VxPkg::Kind::REGULAR, "", 0644});
    return payload;
}

// The node, its system, an upgrader, and what its events saw.
class VxcUpgraderTest : public ::testing::Test
{
protected:
    // Sets only what is global to the process. The node and upgrader are left to each test,
    // because Make takes the settings and model. Logging to stderr is silenced here and must be
    // switched on again in TearDown; log sinks such as CaptureSink are how the tests look at log
    // lines.
    void SetUp() override
    {
        VcUtils_SetResetNodeHandler(&CountReset, &resets);
        Vx::Logging::SetStderrEnabled(false);
    }
    void TearDown() override
    {
        // The upgrader was built on a reference to the system, so it has to go first. The reset
        // handler is taken away only after both are gone, so a request made until then still
        // reaches the counter.
        upgrader.reset();
        system.reset();
        VcUtils_SetResetNodeHandler(nullptr, nullptr);
        Vx::Logging::SetStderrEnabled(true);
    }

    // Gives the test a fresh node directory with these settings and opens an upgrader on it. The
    // recorded events are not cleared: a test that calls this in a loop has to clear them itself,
    // or WaitStopped would be satisfied by the stop event of the case before.
    void Make(const std::string& settings = "", const char* model = "ZR-4000")
    {
        node = std::make_unique<NodeDir>(settings);
        Reopen(model);
    }
    // Puts a new system and upgrader on the same node directory, which is how the tests play a
    // restart of the node. The constructor reads the record of the previous attempt and logs what
    // it finds, so a CaptureSink has to exist before this call to see it. Listeners belong to one
    // upgrader and are attached anew each time.
    void Reopen(const char* model = "ZR-4000")
    {
        upgrader.reset();
        system.reset();
        system = std::make_unique<VxCommon::HalvexSystem>(node->Path());
        upgrader = std::make_unique<VxcUpgrader>(*system, ExampleIdentity(model), "1.0.0.0");
        // The start event arrives on the thread that calls Start, the stop event of a run on the
        // upgrade's own thread. Both append to the same list, so the listeners lock, and the tests
        // read through Events().
        upgrader->StartEvent().AddListener(
            [this]
            {
                std::lock_guard<std::mutex> guard(mutex);
                events.push_back("start");
            });
        upgrader->StopEvent().AddListener(
            [this](bool ok)
            {
                std::lock_guard<std::mutex> guard(mutex);
                events.push_back(ok ? "stop:true" : "stop:false");
                stopThread = std::this_thread::get_id();
                changed.notify_all();
            });
        // Percentages go to a list of their own. Their number depends on timing, and mixed into
        // events they would break the exact comparisons with "start" and "stop:true".
        upgrader->ProgressEvent().AddListener(
            [this](unsigned int percent)
            {
                std::lock_guard<std::mutex> guard(mutex);
                progress.push_back(percent);
            });
    }
    // Waits for the attempt's stop event.
    bool WaitStopped()
    {
        std::unique_lock<std::mutex> guard(mutex);
        // Gives up after 60 seconds and returns false, so a lost stop event fails the test and
        // does not hang it. "stop:true" and "stop:false" both end the wait; a test that cares
        // about the outcome must compare Events() afterwards. A stop event already in the list
        // ends it at once.
        return changed.wait_for(guard, std::chrono::seconds(60),
                                [this]
                                {
                                    return std::find_if(events.begin(), events.end(),
                                                        [](const std::string& e)
                                                        { return e.rfind("stop", 0) == 0; }) != events.end();
                                });
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    std::string Record() const { return ReadFile(node->Path() + "/UpgradeStatus.xml"); }
    // Cuts the message out of the raw XML text; 16 is the length of "<Status_Message>". The result
    // is "" when the record has no such element, and the tests take that to mean that no attempt
    // was recorded. Escaped characters stay escaped.
    std::string RecordMessage() const
    {
        std::string text = Record();
        auto start = text.find("<Status_Message>");
        auto end = text.find("</Status_Message>");
        return start == std::string::npos ? "" : text.substr(start + 16, end - start - 16);
    }
    // Asks the runtime and not the record, so it tells which firmware the node really runs. It
    // needs a live system but no upgrader. Until a first upgrade has switched to a slot, the
    // answer is the version from the node's settings.
    kVersion AppVersion() const
    {
        kNodeInfo info{};
        EXPECT_EQ(kOK, kNode_Info(system->LocalNode(), &info));
        return info.appVersion;
    }
    // Expects Start to throw a Vx::Exception with this status and, when message is given, with
    // that text somewhere in what(). The archive is made outside the try block, so trouble with
    // the package bytes is not taken for a refusal. Other exception types pass through and fail
    // the test.
    void StartExpecting(const std::string& bytes, kStatus status, const char* message = nullptr)
    {
        Vx::Object<void*> archive = ArchiveOf(bytes);
        try
        {
            upgrader->Start(archive);
            ADD_FAILURE() << "Start did not throw " << status;
        }
        catch (const Vx::Exception& e)
        {
            EXPECT_EQ(status, e.Status()) << e.what();
            if (message)
            {
                EXPECT_NE(std::string::npos, std::string(e.what()).find(message)) << e.what();
            }
        }
    }

    std::atomic<int> resets{0};
    std::unique_ptr<NodeDir> node;
    std::unique_ptr<VxCommon::HalvexSystem> system;
    std::unique_ptr<VxcUpgrader> upgrader;
    // The listeners use this mutex and the lists below it, yet all of them are declared after the
    // upgrader and so are destroyed before it. That works because TearDown has already dropped the
    // upgrader by then, also when an ASSERT ended the test early.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<unsigned int> progress;
    std::thread::id stopThread;
};

// Follows one upgrade from an idle upgrader to the report after the restart. The steps build on
// each other: the stop event comes before the reset request, the record is complete by then, and
// only a new upgrader on the same directory tells the outcome as that of a previous upgrade.
TEST_F(VxcUpgraderTest, SuccessfulUpgradeSwitchesFirmwareRecordsAndAsksForReset)
{
    Make();
    EXPECT_EQ(0u, upgrader->GetStatusInfo().percentComplete);
    upgrader->SignalStatusSent();
    upgrader->WaitForShutdown(kINFINITE); // nothing pending: returns at once
    upgrader->Start(ArchiveOf(GoodPackage("2.0.0.0", 8, 256 << 10)));
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ((std::vector<std::string>{"start", "stop:true"}), Events());
    EXPECT_NE(std::this_thread::get_id(), stopThread);
    // The reset request comes last on the runner; wait for it.
    for (int i = 0; i < 600 && resets.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows 600 polls of 10 ms, so about 6 seconds. Waiting for the stop event
    // alone would not do, since the request is made after it.
    EXPECT_EQ(1, resets.load());
    // The two answers differ on purpose: IsUpgradeInProgress still counts the pending reset, while
    // inProgress in the status info covers the run only and is false once the run has ended.
    EXPECT_TRUE(upgrader->IsUpgradeInProgress()) << "a reset is pending";
    auto info = upgrader->GetStatusInfo();
    EXPECT_FALSE(info.inProgress);
    EXPECT_EQ(kOK, info.statusCode);
    EXPECT_EQ(100u, info.percentComplete);
    EXPECT_EQ("Upgrade Success.", RecordMessage());
    EXPECT_NE(std::string::npos, Record().find("<Upgrade_Succeeded>true</Upgrade_Succeeded>"));
    EXPECT_NE(std::string::npos, Record().find("<Upgrade_Version>2.0.0.0</Upgrade_Version>"));
    EXPECT_EQ(kVersion_Create(2, 0, 0, 0), AppVersion());
    auto logs = upgrader->Logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.find("Uninstalling") != std::string::npos; }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Progress events stay strictly between 0 and 100. A listener learns of the end from the
        // stop event, never from a percentage. A quick run may send no progress event at all, so
        // the list is allowed to be empty.
        for (unsigned int p : progress)
        {
            EXPECT_GT(p, 0u);
            EXPECT_LT(p, 100u);
        }
    }
    // Each SignalStatusSent posts once more; WaitForShutdown consumes one post.
    upgrader->SignalStatusSent();
    upgrader->SignalStatusSent();
    upgrader->WaitForShutdown(kINFINITE);
    upgrader->WaitForShutdown(kINFINITE);

    // A new upgrader (the node after its restart) reports the outcome.
    Vx::Logging::CaptureSink capture;
    Reopen();
    EXPECT_TRUE(capture.Contains("Previous upgrade was successful."));
    EXPECT_EQ(kVersion_Create(2, 0, 0, 0), AppVersion());
}

// Holds the install of a running attempt: the runtime upgrader's log lines reach the upgrader's
// "OnLog" handler on the attempt's upgrade thread, and this sink keeps that thread inside its first
// such line that holds text (any line when text is empty) until the test opens the gate. The
// handler logs a line before it looks at it or keeps it. Lines logged on the test's own thread pass.
class InstallGate
{
public:
    // The sink is added while the members are still being initialised, and a log line may call it
    // at once. Everything the callback uses (mutex, changed, held, open, owner) must therefore be
    // declared before sink, because members are initialised in the order of their declaration.
    explicit InstallGate(std::string text = "")
        : owner(std::this_thread::get_id()),
          sink(Vx::Logging::AddSink(
              [this, text](const Vx::Logging::LogEntry& entry)
              {
                  // Searching for an empty text finds it at position 0, so a gate without text
                  // matches every "OnLog" line. Comparing with the owner's thread keeps the test
                  // from locking itself in when it logs such a line itself.
                  if (entry.tag != "OnLog" || std::this_thread::get_id() == owner ||
                      entry.message.find(text) == std::string::npos)
                      return;
                  // The wait releases the mutex, which lets WaitHeld and Open take it while the
                  // upgrade thread stands here. Once the gate is open, the condition is already
                  // true for later matching lines, and they pass without stopping.
                  std::unique_lock<std::mutex> guard(mutex);
                  held = true;
                  changed.notify_all();
                  changed.wait(guard, [this] { return open; });
              }))
    {
    }
    ~InstallGate()
    {
        // Opening comes first because a test can leave early through a failed ASSERT. The upgrade
        // thread would then still be waiting at the gate, and nobody would be left to release it.
        Open();
        Vx::Logging::RemoveSink(sink);
    }
    // True once the upgrade thread waits at the gate (it is inside kUpgrader_Run).
    bool WaitHeld()
    {
        // held is never set back, so this also returns true when the gate has been opened in the
        // meantime. The time limit makes a line that is never logged a test failure and not a
        // hang.
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(60), [this] { return held; });
    }
    // Opens the gate for good; there is no way to close it again. Calling it twice does no harm,
    // which the destructor relies on after a test has opened the gate itself.
    void Open()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
    std::thread::id owner;
    int sink;
};

// The gate keeps the first attempt inside its install, so the second start is sure to meet a
// running upgrade. Without it the small package could be finished before the second call, and the
// test would meet another state.
TEST_F(VxcUpgraderTest, SecondStartWhileRunningThrowsMinus1000AndChangesNothing)
{
    Make();
    InstallGate gate;
    upgrader->Start(ArchiveOf(GoodPackage("2.0.0.0")));
    ASSERT_TRUE(gate.WaitHeld());
    ASSERT_EQ(VxStdCommon::VxcUpgraderState::RUNNING, upgrader->State());
    try
    {
        upgrader->Start(ArchiveOf(GoodPackage("3.0.0.0")));
        ADD_FAILURE() << "a second start while the first runs was accepted";
    }
    catch (const Vx::Exception& e)
    {
        // This refusal is a bare status without message or cause. A start during a pending reset
        // has the same status but does carry a text, so the message is what tells the two apart.
        EXPECT_EQ(kERROR_STATE, e.Status());
        EXPECT_FALSE(e.HasMessage()) << e.what();
        EXPECT_EQ(nullptr, e.Cause());
    }
    EXPECT_TRUE(upgrader->GetStatusInfo().inProgress);
    EXPECT_EQ(VxStdCommon::VxcUpgraderState::RUNNING, upgrader->State());
    gate.Open();
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ((std::vector<std::string>{"start", "stop:true"}), Events());
    EXPECT_EQ("2.0.0.0", node->SlotVersion(node->Active()));
    EXPECT_NE(std::string::npos, Record().find("<Upgrade_Version>2.0.0.0</Upgrade_Version>"));
}

// The start event is sent while the first start still checks (before its thread runs): a start
// from its listener finds the upgrader checking and is refused the same way.
TEST_F(VxcUpgraderTest, SecondStartWhileTheFirstChecksThrowsMinus1000)
{
    Make();
    std::atomic<int> refusals{0};
    VxStdCommon::VxcUpgraderState seen = VxStdCommon::VxcUpgraderState::IDLE;
    Vx::Object<void*> second = ArchiveOf(GoodPackage("3.0.0.0"));
    upgrader->StartEvent().AddListener(
        [&]
        {
            // This listener runs on the test's own thread, inside the first Start, so seen needs
            // no lock. The nested call is caught here; if its exception left the listener, it
            // would reach the code that sends the event and blur what the first start does.
            seen = upgrader->State();
            try
            {
                upgrader->Start(second);
            }
            catch (const Vx::Exception& e)
            {
                EXPECT_EQ(kERROR_STATE, e.Status());
                EXPECT_FALSE(e.HasMessage()) << e.what();
                ++refusals;
            }
        });
    upgrader->Start(ArchiveOf(GoodPackage("2.0.0.0")));
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ(VxStdCommon::VxcUpgraderState::CHECKING, seen);
    EXPECT_EQ(1, refusals.load());
    EXPECT_EQ((std::vector<std::string>{"start", "stop:true"}), Events());
    EXPECT_EQ("2.0.0.0", node->SlotVersion(node->Active()));
}

// Two CRC values are refused and every other one tried here passes. CRC 0 passes too, but without
// the "Upgrade CRC" log line that the other accepted value produces. WithCrc gives the same good
// package each wanted CRC, so the checksum is the only thing that differs between the cases.
TEST_F(VxcUpgraderTest, ChecksumRules)
{
    std::string good = GoodPackage();
    struct Case
    {
        k32u crc;
        bool refused;
    } cases[] = {{0, false}, {0xAE57EC50u, true}, {0xFF47340Bu, true}, {0x12345678u, false}};
    for (const Case& c : cases)
    {
        Make();
        events.clear();
        Vx::Logging::CaptureSink capture;
        std::string bytes = WithCrc(good, c.crc);
        // Makes sure the runtime's CRC covers the four appended bytes as well. Otherwise the cases
        // below would not be testing the values they name.
        ASSERT_EQ(c.crc, kArchive_Crc(ArchiveOf(bytes).Get()));
        if (c.refused)
        {
            StartExpecting(bytes, kERROR_CHECKSUM, "failed integrity checks");
            // The refusal comes before the start event and before the runtime does anything: no
            // install log, no events, no active slot. The record is written all the same, so the
            // next upgrader can report the refusal.
            EXPECT_EQ(0u, upgrader->Logs().size());
            EXPECT_TRUE(Events().empty());
            EXPECT_EQ(0u, RecordMessage().find("Start upgrade failed: Package cannot be loaded because it failed "
                                               "integrity checks. Please load another package or contact Korvan"));
            EXPECT_EQ("", node->Active());
        }
        else
        {
            upgrader->Start(ArchiveOf(bytes));
            ASSERT_TRUE(WaitStopped());
            EXPECT_EQ(c.crc != 0, capture.Contains("Upgrade CRC: 0x")) << std::hex << c.crc;
        }
    }
}

TEST_F(VxcUpgraderTest, StorageAtTheMinimumPassesBelowIsRefused)
{
    for (k64u free : {k64u(100000000), k64u(99999999)})
    {
        // Capacity is the used amount plus the free amount wanted. For 99999999 that is 299999999
        // - 200000000, one byte below the minimum of 100000000; the other case meets the minimum
        // exactly and passes.
        Make("<StorageCapacity>" + std::to_string(200000000 + free) +
             "</StorageCapacity><StorageUsed>200000000</StorageUsed><UpgradeMinimumStorage>100000000</"
             "UpgradeMinimumStorage>");
        events.clear();
        Vx::Logging::CaptureSink capture;
        if (free == 100000000)
        {
            upgrader->Start(ArchiveOf(GoodPackage()));
            ASSERT_TRUE(WaitStopped());
        }
        else
        {
            StartExpecting(GoodPackage(), kERROR_STORAGE, "Insufficient storage capacity for upgrade.");
            // The advice to free up space goes to the log only. The record holds just the short
            // reason, as the exact comparison on the next line shows.
            EXPECT_TRUE(capture.Contains("Free up space by deleting unused Tablo applications"));
            EXPECT_EQ("Start upgrade failed: Insufficient storage capacity for upgrade.", RecordMessage());
            EXPECT_NE(std::string::npos, Record().find("<Upgrade_Succeeded>false</Upgrade_Succeeded>"));
            auto info = upgrader->GetStatusInfo();
            EXPECT_EQ(kOK, info.statusCode) << "never started: still reads as never started";
        }
    }
    // More used than there is: no free storage at all, not a wrapped-around huge amount.
    Make("<StorageCapacity>1000</StorageCapacity><StorageUsed>2000</StorageUsed>");
    // In unsigned 64-bit arithmetic 1000 - 2000 would come out as 18446744073709550616 and pass
    // any minimum, so the subtraction has to stop at 0.
    StartExpecting(GoodPackage(), kERROR_STORAGE, "Insufficient storage capacity for upgrade.");
}

// A package exactly as large as the free storage fits, one byte more does not: asked of the
// upgrader, and where the start command takes an upload by its announced length.
TEST_F(VxcUpgraderTest, APackageAsLargeAsTheFreeStorageFitsOneByteMoreDoesNot)
{
    const k64u room = 5000000;
    // The node's minimum below the room: the size rule decides here.
    Make("<StorageCapacity>" + std::to_string(1000000 + room) +
         "</StorageCapacity><StorageUsed>1000000</StorageUsed><UpgradeMinimumStorage>1000</UpgradeMinimumStorage>");
    ASSERT_EQ(room, upgrader->FreeStorage());
    // The command works on the same upgrader, so an upload it accepts or refuses is visible in
    // upgrader->Upload(). That is where the checks below read the result.
    VxStdCommon::VxcStartUpgradeCmd command(*upgrader);
    const struct
    {
        k64u size;
        kStatus expected;
    } cases[] = {{room, kOK}, {room + 1, kERROR_STORAGE}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        kStatus checked = kOK;
        try
        {
            upgrader->CheckRoomFor(c.size);
        }
        catch (const Vx::Exception& e)
        {
            checked = e.Status();
        }
        EXPECT_EQ(c.expected, checked);
        VxApi::RequestInfo request;
        request.method = "POST";
        // The announced length alone decides; no body is ever sent in this test. A client with a
        // package that is too large is therefore turned away before it transfers anything.
        request.headers["content-length"] = std::to_string(c.size);
        kStatus accepted = kOK;
        try
        {
            command.AcceptUpload(request);
        }
        catch (const Vx::Exception& e)
        {
            accepted = e.Status();
        }
        EXPECT_EQ(c.expected, accepted);
        const VxStdCommon::VxcUploadInfo upload = upgrader->Upload().Info();
        // A refused upload must not count as receiving, and its reason must say that room was
        // lacking. An accepted one is receiving from this moment until UploadEnded.
        EXPECT_EQ(c.expected == kOK, upload.receiving);
        EXPECT_EQ(c.expected == kOK ? VxStdCommon::VxcUploadRefusal::NONE : VxStdCommon::VxcUploadRefusal::NO_ROOM,
                  upload.refusal);
        if (accepted == kOK)
        {
            // Closes the accepted upload before the next case, which expects that nothing is being
            // received after its refusal.
            command.UploadEnded(request);
        }
    }
}

// The node's model is "ZR-9999", which the package does not list. The same upgrader is refused
// first and then succeeds, so a refused start must leave it ready for another attempt.
TEST_F(VxcUpgraderTest, SkipValidationLetsAnUnfitPackageThrough)
{
    Make("", "ZR-9999");
    StartExpecting(GoodPackage(), kERROR_VALIDATION, "incompatible with this device");
    EXPECT_TRUE(Events().empty()) << "a failure before the start event sends no stop event";
    EXPECT_EQ(kOK, upgrader->GetStatusInfo().statusCode);
    upgrader->EnableSkipValidation(true);
    upgrader->Start(ArchiveOf(GoodPackage()));
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ((std::vector<std::string>{"start", "stop:true"}), Events());
    EXPECT_EQ(kVersion_Create(2, 0, 0, 0), AppVersion());
}

TEST_F(VxcUpgraderTest, SignatureRefusalSaysWhyEvenWhenValidationIsSkipped)
{
    TempDir keys;
    VxPkg::KeyGen(keys.Path() + "/k.pem", keys.Path() + "/k.pub");
    // Naming a trusted key is what makes the node demand signatures. The nodes of the other tests
    // have no such setting and take unsigned packages.
    Make("<TrustedKey>" + keys.Path() + "/k.pub</TrustedKey>");
    StartExpecting(GoodPackage(), kERROR_VALIDATION, "not signed");
    // Skipping validation skips the fit, never the signature: refused at the start, nothing runs.
    upgrader->EnableSkipValidation(true);
    StartExpecting(GoodPackage(), kERROR_VALIDATION, "not signed");
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(0u, RecordMessage().find("Start upgrade failed: "));
    EXPECT_EQ(kVersion_Create(1, 0, 0, 0), AppVersion()) << "the settings' version before any slot";
    events.clear();
    upgrader->EnableSkipValidation(false);
    // The last package is signed with the private half of the trusted key and fits the node, so it
    // passes with validation switched on again, on the upgrader that refused twice before.
    upgrader->Start(
        ArchiveOf(PackageBytes(VxPkg::PackageMembers(Payload("s"), ExampleFit("3.0.0.0"), keys.Path() + "/k.pem"))));
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ(kVersion_Create(3, 0, 0, 0), AppVersion());
}

TEST_F(VxcUpgraderTest, AppinfoSuffixRules)
{
    // The rule is a case-sensitive suffix: "-appinfo.xml" alone is enough, "fw-APPINFO.XML" does
    // not count. Without a matching member, or without a ProductionVersion in it, the recorded
    // version is empty and appears as "<Upgrade_Version />". The last case, with an empty name,
    // adds no appinfo at all.
    struct Case
    {
        const char* name;
        std::string appinfo;
        const char* version;
    } cases[] = {{"-appinfo.xml", "<A><ProductionVersion>4.1.0.0</ProductionVersion></A>", "4.1.0.0"},
                 {"fw-APPINFO.XML", "<A><ProductionVersion>4.1.0.0</ProductionVersion></A>", ""},
                 {"fw-appinfo.xml", "<A><Other>1</Other></A>", ""},
                 {"", "", ""}};
    for (const Case& c : cases)
    {
        Make();
        events.clear();
        // These packages are put together by hand and some lack the data the fit check needs, so
        // they only get past Start with validation skipped. WaitStopped accepts a failed run too;
        // what counts here is the version in the record.
        upgrader->EnableSkipValidation(true);
        std::vector<VxPkg::Member> members = Payload("x");
        if (c.name[0])
        {
            members.push_back({c.name, c.appinfo, VxPkg::Kind::REGULAR, "", 0644});
        }
        // The manifest is computed once the appinfo member is in the list, so it covers that
        // member but not itself, and is then placed first in the archive.
        VxPkg::Member manifest{"Manifest", VxPkg::ManifestText(members), VxPkg::Kind::REGULAR, "", 0644};
        members.insert(members.begin(), manifest);
        upgrader->Start(ArchiveOf(PackageBytes(members)));
        ASSERT_TRUE(WaitStopped()) << c.name;
        std::string expected =
            c.version[0] ? std::string("<Upgrade_Version>") + c.version + "</Upgrade_Version>" : "<Upgrade_Version />";
        EXPECT_NE(std::string::npos, Record().find(expected)) << c.name << Record();
    }
}

// An appinfo member that is not XML is a package fault: refused like the other package faults,
// recorded, and the message names the member.
TEST_F(VxcUpgraderTest, MalformedAppinfoIsARefusalThatNamesTheMember)
{
    Make();
    std::vector<VxPkg::Member> members = Payload("x");
    members.push_back({"fw-appinfo.xml", "<A><ProductionVersion>2.0.0.0</Product", VxPkg::Kind::REGULAR, "", 0644});
    // The argument is evaluated before the insertion, so the manifest describes the broken appinfo
    // correctly. The cut-off XML stays the only thing wrong with the package.
    members.insert(members.begin(), {"Manifest", VxPkg::ManifestText(members), VxPkg::Kind::REGULAR, "", 0644});
    // The outcome must be the same with and without skipping, because reading the appinfo is not
    // part of the fit check that can be skipped.
    for (bool skip : {false, true})
    {
        upgrader->EnableSkipValidation(skip);
        StartExpecting(PackageBytes(members), kERROR_VALIDATION, "\"fw-appinfo.xml\" is not well-formed XML");
        EXPECT_EQ(0u, RecordMessage().find("Start upgrade failed: ")) << RecordMessage();
        EXPECT_NE(std::string::npos, RecordMessage().find("fw-appinfo.xml")) << RecordMessage();
        EXPECT_FALSE(upgrader->IsUpgradeInProgress());
    }
    EXPECT_TRUE(Events().empty());
}

// Skipping validation skips the fit check only: what is unsafe, or a manifest that does not tell
// the truth, is refused at the start before anything runs.
TEST_F(VxcUpgraderTest, UnsafePackagesAreRefusedAtTheStartEvenWhenValidationIsSkipped)
{
    // Each change is applied to a finished member list, so the manifest still describes the
    // package as it was before. Appending "z" alters the size, while flipping one bit keeps the
    // size and is caught only by the hash. The last case replaces the whole list, which keeps its
    // manifest true and leaves the long name as the only fault.
    struct Case
    {
        const char* what;
        std::function<void(std::vector<VxPkg::Member>&)> change;
        const char* reason;
    } cases[] = {
        {"dot-dot name", [](auto& m) { m.push_back({"lib/../../x", "x", VxPkg::Kind::REGULAR, "", 0644}); },
         "unsafe member name"},
        {"absolute name", [](auto& m) { m.push_back({"/etc/evil", "x", VxPkg::Kind::REGULAR, "", 0644}); },
         "unsafe member name"},
        {"symbolic link", [](auto& m) { m.push_back({"lnk", "", VxPkg::Kind::SYMLINK, "/etc", 0777}); },
         "link, a device"},
        {"device", [](auto& m) { m.push_back({"dev", "", VxPkg::Kind::CHAR_DEVICE, "", 0666}); }, "link, a device"},
        {"duplicate name", [](auto& m) { m.push_back(m.back()); }, "appears twice"},
        {"manifest lies about a size", [](auto& m) { m.back().data += "z"; }, "does not match the manifest"},
        {"manifest lies about a hash", [](auto& m) { m.back().data[0] ^= 1; }, "SHA-256"},
        {"payload named like the slot's record", [](auto& m) { m.push_back({"Slot.xml", "x", VxPkg::Kind::REGULAR, "", 0644}); },
         "reserves"},
        {"name too long for the slot",
         [](auto& m) { m = VxPkg::PackageMembers(LongNamedPayload(), ExampleFit("2.0.0.0"), ""); },
         "has a name too long for the slot"},
    };
    Make();
    for (const Case& c : cases)
    {
        // Built anew for every case, so that one change cannot add to another. The upgrader, in
        // contrast, is shared: nine cases with two settings make eighteen refusals in a row, and
        // none may leave it busy or send an event.
        std::vector<VxPkg::Member> members = VxPkg::PackageMembers(Payload("x"), ExampleFit("2.0.0.0"), "");
        c.change(members);
        for (bool skip : {true, false})
        {
            upgrader->EnableSkipValidation(skip);
            StartExpecting(PackageBytes(members), kERROR_VALIDATION, c.reason);
            EXPECT_FALSE(upgrader->IsUpgradeInProgress()) << c.what;
        }
    }
    EXPECT_TRUE(Events().empty()) << "nothing started";
    EXPECT_FALSE(Exists(node->Path() + "/Firmware/Active"));
}

// The upgrader records the version of the member the runtime installs: both take the first member
// whose name ends in "-appinfo.xml".
TEST_F(VxcUpgraderTest, OneAppinfoForTheRecordAndTheInstall)
{
    Make();
    VxPkg::FitOptions first = ExampleFit("9.9.9.9");
    std::vector<VxPkg::Member> payload = Payload("x");
    payload.push_back({"a/zz-appinfo.xml", VxPkg::AppInfoXml(first), VxPkg::Kind::REGULAR, "", 0644});
    std::vector<VxPkg::Member> members = VxPkg::PackageMembers(payload, ExampleFit("7.1.0.1"), "");
    // "a/zz-appinfo.xml" comes first in the archive, before vxpkg's own "firmware-appinfo.xml".
    std::rotate(members.begin() + 1, members.end() - 1, members.end());
    // The rotation moves the last member to position 1, just behind the manifest: [M, a, b, z]
    // becomes [M, z, a, b]. This check guards the assumption that the payload's last file is also
    // the last member of the package.
    ASSERT_EQ("a/zz-appinfo.xml", members[1].name);
    upgrader->Start(ArchiveOf(PackageBytes(members)));
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ((std::vector<std::string>{"start", "stop:true"}), Events());
    // The record is written by the upgrader and the slot's version by the runtime. If the two
    // chose different members, one of them would show 7.1.0.1.
    EXPECT_NE(std::string::npos, Record().find("<Upgrade_Version>9.9.9.9</Upgrade_Version>")) << Record();
    EXPECT_EQ("9.9.9.9", node->SlotVersion(node->Active()));
}

// The percentage a client reads stays 0 until the runtime's log has mentioned the uninstall (its
// line says "Uninstalling"), and follows the runtime's progress from then on: the install is held
// on its uninstall line, before the upgrader has seen it, and then on the line of the switch, the
// last of the install.
TEST_F(VxcUpgraderTest, PercentStaysZeroUntilUninstallIsLogged)
{
    Make();
    auto uninstallLogged = [this]
    {
        const std::list<std::string> logs = upgrader->Logs();
        return std::any_of(logs.begin(), logs.end(),
                           [](const std::string& l) { return l.find("Uninstalling") != std::string::npos; });
    };
    // Both gates are set up before the start, so neither line can slip past. The first stops the
    // upgrade thread at the line about the uninstall and the second at the switch; between them
    // the payload is written.
    InstallGate atUninstall("Uninstalling");
    InstallGate atSwitch("Switched the active firmware slot");
    upgrader->Start(ArchiveOf(GoodPackage("2.0.0.0", 8, 64 << 10)));

    ASSERT_TRUE(atUninstall.WaitHeld());
    // The upgrade thread is standing inside the log handler at this point, and the status and the
    // logs must still answer. This only works if the handler logs its line without holding the
    // lock that both calls need.
    VxStdCommon::VxcUpgradeStatusInfo info = upgrader->GetStatusInfo();
    EXPECT_TRUE(info.inProgress);
    EXPECT_EQ(0u, info.percentComplete);
    EXPECT_FALSE(uninstallLogged());
    atUninstall.Open();

    ASSERT_TRUE(atSwitch.WaitHeld());
    info = upgrader->GetStatusInfo();
    EXPECT_TRUE(info.inProgress);
    EXPECT_GT(info.percentComplete, 0u) << "every payload byte is written";
    EXPECT_TRUE(uninstallLogged());
    atSwitch.Open();
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ((std::vector<std::string>{"start", "stop:true"}), Events());
}

TEST_F(VxcUpgraderTest, ThrowingStartListenerDoesNotStopTheUpgrade)
{
    Make();
    Vx::Logging::CaptureSink capture;
    // The exception of a listener ends as a log line. It must not reach the caller of Start, and
    // the attempt goes on to its normal stop event and the new firmware.
    upgrader->StartEvent().AddListener([] { throw std::runtime_error("listener broke"); });
    upgrader->Start(ArchiveOf(GoodPackage()));
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ((std::vector<std::string>{"start", "stop:true"}), Events());
    EXPECT_TRUE(capture.Contains("Start event processing error"));
    EXPECT_EQ(kVersion_Create(2, 0, 0, 0), AppVersion());
}

TEST_F(VxcUpgraderTest, StartFailureAfterTheStartEventSendsExactlyOneStop)
{
    Make();
    // Makes the first thread construction fail. The thread is created after the start event has
    // gone out, so listeners have heard of the attempt and must be told of its end.
    kFault_Set("kThread_Construct", 1, kERROR_MEMORY);
    StartExpecting(GoodPackage(), kERROR_MEMORY, "Upgrade failed to start");
    kFault_Clear();
    // There is no WaitStopped here: no upgrade thread exists, so the stop event has to be sent
    // before Start throws.
    EXPECT_EQ((std::vector<std::string>{"start", "stop:false"}), Events());
    EXPECT_EQ(0u, RecordMessage().find("Start upgrade failed: "));
    EXPECT_FALSE(upgrader->IsUpgradeInProgress());
    EXPECT_EQ("", node->Active());
}

TEST_F(VxcUpgraderTest, FailedRunIsReportedAtTheNextStartAndAfterClearingTheFlag)
{
    Make();
    // A package refused by the runtime's install (no appinfo to record the version from), let
    // through Start's checks by a skipped validation.
    upgrader->EnableSkipValidation(true);
    std::vector<VxPkg::Member> members = Payload("x");
    members.insert(members.begin(), {"Manifest", VxPkg::ManifestText(members), VxPkg::Kind::REGULAR, "", 0644});
    upgrader->Start(ArchiveOf(PackageBytes(members)));
    ASSERT_TRUE(WaitStopped());
    // A failed run ends with the general status, a percentage of 0 and no pending reset, so
    // another start is possible without a restart.
    EXPECT_EQ(kERROR, upgrader->GetStatusInfo().statusCode);
    EXPECT_EQ(0u, upgrader->GetStatusInfo().percentComplete);
    EXPECT_FALSE(upgrader->IsUpgradeInProgress());
    // The prefix tells where an attempt ended: "Start upgrade failed: " for a refusal inside
    // Start, "Run upgrade failed: " once the upgrade thread was running.
    EXPECT_EQ(0u, RecordMessage().find("Run upgrade failed: "));
    {
        Vx::Logging::CaptureSink capture;
        Reopen();
        EXPECT_TRUE(capture.Contains("Please restart the device and re-attempt another upgrade."));
        auto entries = capture.Entries();
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                                [](const Vx::Logging::LogEntry& e)
                                { return e.tag == "sensor" && e.options == 0x8000000100000001ull; }));
    }
    // Clearing the flag changes the advice the next upgrader gives: before, it asks for a restart
    // of the device; afterwards, only for another upgrade. The failure itself stays in the record
    // and is still reported.
    upgrader->ClearRebootRequiredFlag();
    std::string cleared = Record();
    upgrader->ClearRebootRequiredFlag();
    EXPECT_EQ(cleared, Record()) << "a cleared flag leaves the file untouched";
    {
        Vx::Logging::CaptureSink capture;
        Reopen();
        EXPECT_TRUE(capture.Contains("Run upgrade failed: "));
        EXPECT_TRUE(capture.Contains(". Please re-attempt another upgrade."));
        EXPECT_FALSE(capture.Contains("Please restart the device"));
    }
}

TEST_F(VxcUpgraderTest, ConstructionReportsEachKindOfRecord)
{
    using VxStdCommon::VxcUpgradeOutcome;
    // An empty file text means that no record is written, and a null statusMessage means that the
    // message and the reboot flag are not compared. The second record lacks Upgrade_Succeeded,
    // which is enough to make it unreadable: its other values are not used to guess an outcome.
    struct Case
    {
        std::string file;
        const char* expected;
        VxcUpgradeOutcome outcome;
        const char* statusMessage;
        bool rebootRequired;
    } cases[] = {
        {"", "older version which doesn't support upgrade status reporting", VxcUpgradeOutcome::NONE, "", false},
        {"<UpgradeStatus><Status_Message>x</Status_Message><Reboot_Required>true</Reboot_Required></UpgradeStatus>",
         "Failed to read upgrade status file (", VxcUpgradeOutcome::UNREADABLE, nullptr, false},
        {"<UpgradeStatus><Status_Message>Running upgrade.</Status_Message><Reboot_Required>true</Reboot_Required>"
         "<Upgrade_Succeeded>false</Upgrade_Succeeded></UpgradeStatus>",
         "Previous upgrade failed: Running upgrade.. Please restart the device", VxcUpgradeOutcome::FAILED,
         "Running upgrade.", true},
        {"<UpgradeStatus><Status_Message>Start upgrade failed: x</Status_Message><Reboot_Required>false"
         "</Reboot_Required><Upgrade_Succeeded>false</Upgrade_Succeeded></UpgradeStatus>",
         "Please re-attempt another upgrade.", VxcUpgradeOutcome::FAILED, "Start upgrade failed: x", false},
        {"<UpgradeStatus><Current_Version>1.0.0.0</Current_Version><Upgrade_Version>2.0.0.0</Upgrade_Version>"
         "<Status_Message>Upgrade Success.</Status_Message><Reboot_Required>true</Reboot_Required>"
         "<Upgrade_Succeeded>true</Upgrade_Succeeded></UpgradeStatus>",
         "Previous upgrade was successful.", VxcUpgradeOutcome::SUCCEEDED, "Upgrade Success.", true}};
    for (const Case& c : cases)
    {
        // The record is put in place before Reopen, because the constructor is what reads it and
        // logs the result.
        node = std::make_unique<NodeDir>();
        if (!c.file.empty())
        {
            WriteFile(node->Path() + "/UpgradeStatus.xml", c.file);
        }
        Vx::Logging::CaptureSink capture;
        Reopen();
        EXPECT_TRUE(capture.Contains(c.expected)) << c.expected;
        // The log sentence and the value agree; the value keeps the record's own text.
        const VxStdCommon::VxcUpgradeRecord& previous = upgrader->PreviousUpgrade();
        EXPECT_EQ(c.outcome, previous.outcome) << c.expected;
        if (c.statusMessage != nullptr)
        {
            EXPECT_EQ(c.statusMessage, previous.statusMessage) << c.expected;
            EXPECT_EQ(c.rebootRequired, previous.rebootRequired) << c.expected;
        }
        if (c.outcome == VxcUpgradeOutcome::SUCCEEDED)
        {
            EXPECT_EQ("1.0.0.0", previous.currentVersion);
            EXPECT_EQ("2.0.0.0", previous.upgradeVersion);
        }
    }
    // A record that still reads as a failure while the firmware it was installing runs: the install
    // switched before the success could be recorded.
    for (bool installed : {true, false})
    {
        node = std::make_unique<NodeDir>();
        Reopen();
        kText32 running = "";
        ASSERT_EQ(kOK, kVersion_Format(AppVersion(), running, sizeof(running)));
        WriteFile(node->Path() + "/UpgradeStatus.xml",
                  std::string("<UpgradeStatus><Upgrade_Version>") + (installed ? running : "99.0.0.1") +
                      "</Upgrade_Version><Status_Message>Running upgrade.</Status_Message>"
                      "<Reboot_Required>true</Reboot_Required><Upgrade_Succeeded>false</Upgrade_Succeeded>"
                      "</UpgradeStatus>");
        Vx::Logging::CaptureSink capture;
        Reopen();
        EXPECT_EQ(installed ? VxStdCommon::VxcUpgradeOutcome::SUCCEEDED : VxStdCommon::VxcUpgradeOutcome::FAILED,
                  upgrader->PreviousUpgrade().outcome);
        EXPECT_EQ(installed, capture.Contains("Previous upgrade was successful.")) << running;
        EXPECT_EQ(!installed, capture.Contains("Previous upgrade failed: Running upgrade.. Please restart"));
    }
    upgrader->ClearRebootRequiredFlag();
    node = std::make_unique<NodeDir>();
    Reopen();
    // Without a record there is no flag to clear. The call must neither throw nor create the file,
    // since an invented record would be reported as an earlier attempt.
    EXPECT_NO_THROW(upgrader->ClearRebootRequiredFlag());
    EXPECT_FALSE(Exists(node->Path() + "/UpgradeStatus.xml"));
}

TEST_F(VxcUpgraderTest, UserEntriesAndMessagesAreTranslated)
{
    // Capacity equals the used amount, so nothing is free and each start is refused for lack of
    // storage.
    Make("<StorageCapacity>1000</StorageCapacity><StorageUsed>1000</StorageUsed>");
    GermanLanguage german;
    Vx::Logging::CaptureSink capture;
    StartExpecting(GoodPackage(), kERROR_STORAGE,
                   "Das Upgrade konnte nicht gestartet werden: Nicht genügend Speicherplatz");
    EXPECT_TRUE(capture.Contains("Upgrade fehlgeschlagen. Nicht genügend Speicherplatz"));
    capture.Clear();
    Reopen();
    // The sentence around it is German, but the recorded message inside stays English. The record
    // is written in one language whatever the user's is, so it can be read back after the language
    // has changed.
    EXPECT_TRUE(capture.Contains("Das letzte Upgrade ist fehlgeschlagen: Start upgrade failed: "));
}

// A start while the reset after a success is pending is refused like a start during a run, says
// why, and leaves the record alone: after the reset the node reports the success.
TEST_F(VxcUpgraderTest, StartDuringPendingResetIsRefusedAndLeavesTheRecord)
{
    using VxStdCommon::VxcUpgraderState;
    Make();
    EXPECT_EQ(VxcUpgraderState::IDLE, upgrader->State());
    upgrader->Start(ArchiveOf(GoodPackage("2.0.0.0")));
    ASSERT_TRUE(WaitStopped());
    for (int i = 0; i < 600 && resets.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1, resets.load());
    EXPECT_EQ(VxcUpgraderState::RESET_PENDING, upgrader->State());
    EXPECT_EQ(VxStdCommon::VxcUpgradeOutcome::SUCCEEDED, upgrader->LastAttempt().outcome);
    // Kept to compare the whole file later. A refused start normally writes its reason to the
    // record, which here would overwrite the success before the restart could report it.
    const std::string record = Record();
    ASSERT_EQ("Upgrade Success.", RecordMessage());
    // Refused for every kind of package, also one that would fail its checks.
    for (const std::string& bytes : {GoodPackage("3.0.0.0"), std::string("not an archive at all")})
    {
        Vx::Object<void*> archive;
        // The second text may already fail to parse, and then there is nothing to start. If the
        // runtime does accept it, the upgrader has to refuse because of the pending reset before
        // it looks at the content.
        if (kSuccess(kArchive_ReadBytes(archive.Ref(), bytes.data(), bytes.size(), kNULL)))
        {
            try
            {
                upgrader->Start(archive);
                ADD_FAILURE() << "a start during a pending reset went through";
            }
            catch (const Vx::Exception& e)
            {
                EXPECT_EQ(kERROR_STATE, e.Status());
                EXPECT_NE(std::string::npos, std::string(e.what()).find("about to restart")) << e.what();
            }
        }
    }
    EXPECT_EQ(record, Record());
    EXPECT_EQ(VxcUpgraderState::RESET_PENDING, upgrader->State());
    auto info = upgrader->GetStatusInfo();
    EXPECT_FALSE(info.inProgress);
    EXPECT_EQ(100u, info.percentComplete);
    EXPECT_EQ((std::vector<std::string>{"start", "stop:true"}), Events());
    // The wait ends because a client was served the final status, and says so.
    EXPECT_FALSE(upgrader->WaitForStatusSent(1000));
    // The limited wait above ended with false because nobody had been served the final status.
    // This signal is what lets the unlimited wait below return; without it the test would block
    // there.
    upgrader->SignalStatusSent();
    EXPECT_TRUE(upgrader->WaitForStatusSent(kINFINITE));
    // A few status-poll periods after the stop: no progress event of 100 % has been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_TRUE(std::none_of(progress.begin(), progress.end(), [](unsigned int p) { return p >= 100; }));
    }
    Vx::Logging::CaptureSink capture;
    Reopen();
    EXPECT_TRUE(capture.Contains("Previous upgrade was successful."));
    EXPECT_EQ(VxStdCommon::VxcUpgradeOutcome::SUCCEEDED, upgrader->PreviousUpgrade().outcome);
    EXPECT_EQ(kVersion_Create(2, 0, 0, 0), AppVersion());
}

// The states an upgrader passes through, and what a failed start leaves.
TEST_F(VxcUpgraderTest, StateFollowsTheAttempt)
{
    using VxStdCommon::VxcUpgraderState;
    Make("", "ZR-9999");
    StartExpecting(GoodPackage(), kERROR_VALIDATION, "incompatible with this device");
    EXPECT_EQ(VxcUpgraderState::IDLE, upgrader->State()) << "a refused start on a fresh upgrader changes nothing";
    EXPECT_EQ(VxStdCommon::VxcUpgradeOutcome::NONE, upgrader->LastAttempt().outcome);
    EXPECT_EQ(kOK, upgrader->GetStatusInfo().statusCode);
    // A run that fails: FAILED, and a refused start after it keeps FAILED.
    upgrader->EnableSkipValidation(true);
    // Makes the runtime call of the upgrade thread fail, so Start itself succeeds and the attempt
    // fails later. The fault has to stay armed until the stop event has arrived, because it is
    // used up on that other thread.
    kFault_Set("kUpgrader_Run", 1, kERROR_MEMORY);
    upgrader->Start(ArchiveOf(GoodPackage()));
    ASSERT_TRUE(WaitStopped());
    kFault_Clear();
    EXPECT_EQ(VxcUpgraderState::FAILED, upgrader->State());
    EXPECT_EQ(VxStdCommon::VxcUpgradeOutcome::FAILED, upgrader->LastAttempt().outcome);
    EXPECT_EQ(0u, upgrader->LastAttempt().statusMessage.find("Run upgrade failed: "));
    EXPECT_FALSE(upgrader->IsUpgradeInProgress());
    upgrader->EnableSkipValidation(false);
    // Only the status is checked here. A refusal does not replace the outcome of the last attempt
    // that really ran, so state and status go on describing the failed run.
    StartExpecting(GoodPackage(), kERROR_VALIDATION);
    EXPECT_EQ(VxcUpgraderState::FAILED, upgrader->State());
    // The injected status was kERROR_MEMORY, but the status info gives the general kERROR; the
    // detail is found in the message.
    EXPECT_EQ(kERROR, upgrader->GetStatusInfo().statusCode);
}

// Refusals say what they are about, in the user's language, with the reason translated.
TEST_F(VxcUpgraderTest, RefusalsNameTheirKindAndTranslateTheReason)
{
    TempDir keys;
    VxPkg::KeyGen(keys.Path() + "/k.pem", keys.Path() + "/k.pub");
    VxPkg::KeyGen(keys.Path() + "/other.pem", keys.Path() + "/other.pub");
    Make("<TrustedKey>" + keys.Path() + "/k.pub</TrustedKey>");
    // An empty key name leaves the package unsigned; otherwise it names a key file in the
    // temporary directory. The model goes into the package's fit, so signature and fit can be made
    // wrong independently of each other.
    auto signedBy = [&](const std::string& key, const char* model = "ZR-4000")
    {
        VxPkg::FitOptions fit = ExampleFit("3.0.0.0");
        fit.models = {model};
        return PackageBytes(VxPkg::PackageMembers(Payload("s"), fit, key.empty() ? "" : keys.Path() + "/" + key));
    };
    StartExpecting(signedBy(""), kERROR_VALIDATION,
                   "not signed by a key this node trusts (the package is not signed and this node accepts only");
    StartExpecting(signedBy("other.pem"), kERROR_VALIDATION, "not signed by a key this node trusts");
    StartExpecting(signedBy("k.pem", "ZR-9999"), kERROR_VALIDATION,
                   "incompatible with this device. Please check the selected file to ensure it matches this device "
                   "(the package fits models \"ZR-9999\", not this node's model \"ZR-4000\"");
    const std::string longNamed =
        PackageBytes(VxPkg::PackageMembers(LongNamedPayload(), ExampleFit("3.0.0.0"), keys.Path() + "/k.pem"));
    // The full name has 304 characters. The message shows the first 60 of them, "lib/" and 56
    // letters, followed by dots.
    const std::string shown = "lib/" + std::string(56, 'n') + "...";
    StartExpecting(longNamed, kERROR_VALIDATION,
                   ("damaged or unsafe and cannot be installed (member \"" + shown +
                    "\" has a name too long for the slot)")
                       .c_str());
    {
        // The language lasts for this block only. The reason in brackets must be translated along
        // with the sentence, while names such as the member and the model stay as they are.
        GermanLanguage german;
        StartExpecting(
            longNamed, kERROR_VALIDATION,
            ("(der Eintrag \"" + shown + "\" hat einen Namen, der für den Firmware-Platz zu lang ist)").c_str());
        StartExpecting(signedBy(""), kERROR_VALIDATION,
                       "nicht mit einem Schlüssel signiert, dem dieser Knoten vertraut (das Paket ist nicht signiert");
        StartExpecting(signedBy("k.pem", "ZR-9999"), kERROR_VALIDATION, "passt zu den Modellen \"ZR-9999\", nicht zum Modell");
    }
    EXPECT_TRUE(Events().empty());
}

// Status and log requests never wait for a start: a start listener (run inside Start, after the
// package checks) has another thread read both and waits for it. Were Start holding the lock that
// GetStatusInfo and Logs take, this would never return.
TEST_F(VxcUpgraderTest, StatusAndLogsAnswerWhileAStartIsUnderWay)
{
    Make();
    VxStdCommon::VxcUpgradeStatusInfo during;
    std::list<std::string> logsDuring;
    VxStdCommon::VxcUpgraderState stateDuring = VxStdCommon::VxcUpgraderState::IDLE;
    upgrader->StartEvent().AddListener(
        [&]
        {
            // The reading happens on a second thread because a recursive lock held by Start would
            // let the same thread through and hide the problem. The join makes the plain variables
            // readable for the test without a lock of their own.
            std::thread reader(
                [&]
                {
                    during = upgrader->GetStatusInfo();
                    logsDuring = upgrader->Logs();
                    stateDuring = upgrader->State();
                });
            reader.join();
        });
    upgrader->Start(ArchiveOf(GoodPackage()));
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ(VxStdCommon::VxcUpgraderState::CHECKING, stateDuring);
    // Nothing runs yet: the snapshot is still the fresh upgrader's.
    EXPECT_FALSE(during.inProgress);
    EXPECT_EQ(kOK, during.statusCode);
    EXPECT_EQ(0u, during.percentComplete);
}

// A node that trusts two keys accepts a package signed by either, and none signed by another.
TEST_F(VxcUpgraderTest, EitherOfTwoTrustedKeysIsAccepted)
{
    TempDir keys;
    for (const char* name : {"first", "second", "stranger"})
    {
        VxPkg::KeyGen(keys.Path() + "/" + name + ".pem", keys.Path() + "/" + name + ".pub");
    }
    // The settings element may be repeated, once for each key. The accepted package below is
    // signed with the second key, so checking only the first one would refuse it.
    Make("<TrustedKey>" + keys.Path() + "/first.pub</TrustedKey><TrustedKey>" + keys.Path() +
         "/second.pub</TrustedKey>");
    // A signature by an unknown key has its own wording, different from that of a package without
    // any signature. The refusal leaves the upgrader ready for the good package that follows.
    StartExpecting(PackageBytes(VxPkg::PackageMembers(Payload("s"), ExampleFit("3.0.0.0"),
                                                      keys.Path() + "/stranger.pem")),
                   kERROR_VALIDATION, "does not verify with any trusted key");
    upgrader->Start(ArchiveOf(
        PackageBytes(VxPkg::PackageMembers(Payload("s"), ExampleFit("3.0.0.0"), keys.Path() + "/second.pem"))));
    ASSERT_TRUE(WaitStopped());
    EXPECT_EQ((std::vector<std::string>{"start", "stop:true"}), Events());
    EXPECT_EQ(kVersion_Create(3, 0, 0, 0), AppVersion());
}

// Every runtime call of Start fails in turn: the error is reported, the record tells the truth,
// the active firmware stays, nothing leaks.
TEST_F(VxcUpgraderTest, EveryInjectedStartFailureLeavesTheFirmware)
{
    std::string bytes = GoodPackage();
    // In round n, the nth runtime call fails, whichever it is. The loop ends in the first round
    // where no fault fired, because then n is past the last call made and the upgrade has run
    // undisturbed. The limit of 2000 stops a loop that would never get there.
    for (k64u n = 1;; ++n)
    {
        ASSERT_LT(n, 2000u);
        // Taken before the node, system, upgrader and archive of this round exist. All of their
        // runtime objects must be gone again before the comparison, or they would count as leaks.
        kSize before = kAlloc_Outstanding(kAlloc_App());
        Make();
        events.clear();
        // Read before the fault is armed, so the count begins with the first call of Start and not
        // with the parsing of the package.
        Vx::Object<void*> archive = ArchiveOf(bytes);
        kStatus status = kOK;
        kFault_Set("*", n, kERROR_HEAP);
        try
        {
            upgrader->Start(archive);
        }
        catch (const Vx::Exception& e)
        {
            status = e.Status();
        }
        bool fired = kFault_Fired();
        std::string firedIn = fired ? kFault_FiredIn() : "";
        kFault_Clear();
        // Start can also succeed although a fault fired, when the call that failed was not one it
        // depends on. Then the run must still come to its stop event and give back its memory, and
        // the loop goes on.
        if (status == kOK)
        {
            ASSERT_TRUE(WaitStopped()) << n;
            upgrader.reset();
            system.reset();
            archive.Reset(nullptr, false);
            EXPECT_EQ(before, kAlloc_Outstanding(kAlloc_App())) << n << " " << firedIn;
            if (!fired)
            {
                // A fresh node has no active slot, and its first undisturbed upgrade ends in slot
                // "A".
                EXPECT_EQ("A", node->Active());
                break;
            }
            continue;
        }
        // A failing validation is the package's refusal; the runtime's own status is not passed on.
        if (status != kERROR_VALIDATION)
        {
            EXPECT_EQ(kERROR_HEAP, status) << n << " " << firedIn;
        }
        EXPECT_EQ("", node->Active()) << n;
        std::string message = RecordMessage();
        // An empty message is accepted because a start can fail without having put its reason in
        // the record. If there is a message, it must be that of a failed start and not one of a
        // run.
        EXPECT_TRUE(message.empty() || message.find("Start upgrade failed: ") == 0) << n << " " << firedIn << message;
        auto seen = Events();
        // Listeners hear of the attempt either not at all or with a matching end. A "start"
        // without a "stop:false" would leave them waiting.
        EXPECT_TRUE(seen.empty() || seen == (std::vector<std::string>{"start", "stop:false"})) << n;
        upgrader.reset();
        system.reset();
        archive.Reset(nullptr, false);
        EXPECT_EQ(before, kAlloc_Outstanding(kAlloc_App())) << "leak with call " << n << " (" << firedIn << ")";
    }
}

// A real process runs the upgrader and is killed at several moments; the node still has a whole
// firmware and the next upgrader tells the truth about the attempt.
TEST_F(VxcUpgraderTest, KilledProcessIsReportedByTheNextUpgrader)
{
    // A bigger payload makes the install last longer, so more of the kill delays below fall into
    // the middle of it.
    std::string bytes = GoodPackage("2.0.0.0", 48, 128 << 10);
    int interrupted = 0;
    for (int delayUs : {0, 1000, 5000, 20000, 60000, 150000, 2000000})
    {
        // The test lets go of its own upgrader and system before the child starts, so only one
        // process at a time works on the node directory. The old version is read through a system
        // that lives just for that question.
        upgrader.reset();
        system.reset();
        node = std::make_unique<NodeDir>();
        system = std::make_unique<VxCommon::HalvexSystem>(node->Path());
        const kVersion old = AppVersion();
        system.reset();
        int wstatus = RunKilledAfterReady(delayUs, [&](const std::function<void()>& ready) {
            Vx::Logging::SetStderrEnabled(false);
            VxCommon::HalvexSystem childSystem(node->Path());
            VxcUpgrader childUpgrader(childSystem, ExampleIdentity(), "1.0.0.0");
            // The package is parsed before ready() is called, so the delay until the kill is spent
            // in the upgrade and not in preparations.
            Vx::Object<void*> archive = ArchiveOf(bytes);
            ready();
            try
            {
                // If Start throws, the child exits with code 3, and the check for a death by
                // signal then fails in the parent. Otherwise the child sleeps for 30 seconds, well
                // beyond the longest delay of 2 seconds, so the kill always finds it. _exit skips
                // destructors and leaves the directory as the attempt left it.
                childUpgrader.Start(archive);
            }
            catch (...)
            {
                ::_exit(3);
            }
            ::sleep(30);
            ::_exit(0);
            return 0;
        });
        ASSERT_NE(-1, wstatus);
        ASSERT_TRUE(WIFSIGNALED(wstatus));

        Vx::Logging::CaptureSink capture;
        Reopen();
        kVersion version = AppVersion();
        // Whatever the moment of the kill, the node runs the old version or the new one. The
        // switch between slots has to be a single step, with nothing half installed ever becoming
        // active.
        ASSERT_TRUE(version == old || version == kVersion_Create(2, 0, 0, 0)) << delayUs;
        std::string message = RecordMessage();
        if (message == "Upgrade Success.")
        {
            EXPECT_EQ(kVersion_Create(2, 0, 0, 0), version);
            EXPECT_TRUE(capture.Contains("Previous upgrade was successful."));
        }
        else if (message.empty())
        {
            // No message means that the kill came before the attempt was recorded, so the firmware
            // cannot have changed yet.
            EXPECT_EQ(old, version);
            EXPECT_TRUE(capture.Contains("older version"));
        }
        else
        {
            // The record was left in the middle of an attempt. Each of the three texts below
            // belongs to a stage before the success is recorded, so the running version has to
            // decide how the attempt ended.
            ++interrupted;
            EXPECT_TRUE(message == "General Error" || message == "Start upgrade completed." ||
                        message == "Running upgrade.")
                << message;
            if (version == kVersion_Create(2, 0, 0, 0))
            {
                // Killed between the firmware switch and the success record: the new firmware runs.
                EXPECT_TRUE(capture.Contains("Previous upgrade was successful.")) << message;
                EXPECT_FALSE(capture.Contains("Previous upgrade failed"));
            }
            else
            {
                // The recorded text is quoted as it is and a full stop follows, so "Running
                // upgrade." shows up with two dots.
                EXPECT_TRUE(capture.Contains("Previous upgrade failed: " + message + ". Please restart the device"));
            }
        }
        if (version == kVersion_Create(2, 0, 0, 0))
        {
            // Reporting the new version is not enough: each payload file in the active slot is
            // compared with the bytes it was built from, so a file cut short by the kill would be
            // noticed.
            for (const auto& member : Payload("2.0.0.0", 48, 128 << 10))
            {
                EXPECT_EQ(member.data, ReadFile(node->Path() + "/Firmware/" + node->Active() + "/" + member.name));
            }
        }
    }
    // At least one of the seven delays must hit an attempt in progress. Otherwise the test would
    // pass without having looked at an interrupted upgrade.
    EXPECT_GT(interrupted, 0);
}

} // namespace

// Whoever reads the node at the attempt's event that ends its receiving (a refusal of the whole
// package, a start, a cut) finds the upload over, never the package still arriving.
TEST_F(VxcUpgraderTest, TheUploadIsOverAtTheEventThatEndsItsReceiving)
{
    using VxStdCommon::VxcAttemptPhase;
    Make();
    // Kept beyond the test's body: the upgrader's end announces the attempt too, and a started
    // upgrade announces its next phases from its own threads.
    struct Seen
    {
        std::mutex mutex;
        std::vector<std::pair<VxcAttemptPhase, bool>> phases;
    };
    auto heard = std::make_shared<Seen>();
    // Taken as a plain pointer because the listener is also called while the upgrader is being
    // destroyed. At that time the fixture's unique_ptr is already null, so going through
    // upgrader-> there would fail.
    VxStdCommon::VxcUpload* upload = &upgrader->Upload();
    upgrader->AttemptEvent().AddListener(
        [heard, upload](const VxStdCommon::VxcAttempt& attempt)
        {
            // The upload is asked before the lock is taken, so the list's mutex is never held
            // during a call into the upgrader.
            const bool receiving = upload->Info().receiving;
            std::lock_guard<std::mutex> guard(heard->mutex);
            heard->phases.emplace_back(attempt.phase, receiving);
        });
    // Hands over what was heard so far and empties the list, so each case sees only its own
    // announcements.
    const auto taken = [heard]
    {
        std::lock_guard<std::mutex> guard(heard->mutex);
        auto phases = heard->phases;
        heard->phases.clear();
        return phases;
    };
    // Each entry ends the receiving in a different way and names the phase that must follow. The
    // started upgrade stands last because it goes on running after its case is done.
    const struct
    {
        const char* story;
        std::function<void()> end;
        VxcAttemptPhase ended;
    } cases[] = {
        {"refused whole", [&] { upgrader->RefuseUpload("unreadable", "Archive parsing failed"); }, VxcAttemptPhase::REFUSED},
        {"cut off", [&] { upgrader->EndUpload(); }, VxcAttemptPhase::FAILED},
        {"started", [&] { upgrader->Start(ArchiveOf(GoodPackage()), "vxctl"); }, VxcAttemptPhase::CHECKING},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.story);
        // The result is dropped on purpose: it may hold announcements from before this upload
        // began.
        taken();
        upgrader->BeginUpload("vxctl", 4u << 20);
        upgrader->UploadReceived(1u << 20, 4u << 20);
        c.end();
        const auto seen = taken();
        // Finds the first announcement that is no longer RECEIVING. Later ones are left alone, as
        // the upgrade thread may already have added further phases when the list is taken.
        const auto moved = std::find_if(seen.begin(), seen.end(),
                                        [](const auto& s) { return s.first != VxcAttemptPhase::RECEIVING; });
        ASSERT_NE(seen.end(), moved);
        // Up to that point, every event must still have found the upload receiving; the event that
        // ends it must find it over. Together the two checks pin the change to exactly that event.
        EXPECT_TRUE(std::all_of(seen.begin(), moved, [](const auto& s) { return s.second; }));
        EXPECT_EQ(std::make_pair(c.ended, false), *moved);
    }
    // The last case left an upgrade running. The test waits for its end, so that the fixture is
    // not taken down in the middle of the install.
    ASSERT_TRUE(WaitStopped());
}
