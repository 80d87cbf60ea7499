// Host framework: Vx::Exception, Vx_Log, VxGetText, PluginLib.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kApi/kApi.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/VxGetText.h>
#include <VxPlugin/PluginLib.h>

using namespace Vx::Logging;

namespace
{

// Throws from a named function of its own, because the test below compares the recorded function
// name with this one; renaming it breaks that test.
void ThrowFromHelper()
{
    VxTest(kERROR_NOT_FOUND);
}

} // namespace

TEST(VxException, CarriesStatusPositionFunctionAndFormattedMessage)
{
    Vx::Exception e(12, "file.cpp", kERROR_PARAMETER, "Op", "Invalid connection token %s.", "abc");
    EXPECT_EQ(kERROR_PARAMETER, e.Status());
    EXPECT_STREQ("Invalid connection token abc.", e.what());
    EXPECT_EQ(12, e.Line());
    EXPECT_STREQ("Op", e.Function());
    // Describe joins status number, status text, function, file, line and message, so -997 here is
    // kERROR_PARAMETER.
    EXPECT_EQ("-997 (parameter error) in Op at file.cpp:12: Invalid connection token abc.", e.Describe());

    // Built from a status alone, the exception has no message, and what() falls back to the status
    // name and its text.
    Vx::Exception bare(kERROR_STORAGE);
    EXPECT_EQ(kERROR_STORAGE, bare.Status());
    EXPECT_FALSE(bare.HasMessage());
    EXPECT_STREQ("kERROR_STORAGE: storage too low", bare.what());
}

TEST(VxException, VxTestThrowsOnEveryStatusButSuccess)
{
    EXPECT_NO_THROW(VxTest(kOK));
    try
    {
        ThrowFromHelper();
        FAIL() << "no exception";
    }
    catch (const Vx::Exception& e)
    {
        // VxTest records where it was expanded: the function is the helper, not the test body. The
        // file is matched by its ending name because __FILE__ may carry a path.
        EXPECT_EQ(kERROR_NOT_FOUND, e.Status());
        EXPECT_STREQ("ThrowFromHelper", e.Function());
        EXPECT_NE(std::string::npos, std::string(e.File()).find("HostFrameworkTest.cpp"));
        EXPECT_FALSE(e.HasMessage());
    }
    EXPECT_THROW(VxTest(kERROR), Vx::Exception);
}

TEST(VxException, LogsItsCausesAndARealBackTrace)
{
    CaptureSink capture;
    Vx::Exception inner(1, "inner.cpp", kERROR_FORMAT, "Inner", "bad text");
    Vx::Exception outer(inner, 2, "outer.cpp", kERROR_PARAMETER, "Outer", "wrapping");
    ASSERT_NE(nullptr, outer.Cause());

    // The outer exception is logged first and its cause second, which fixes entries 0 and 1. At
    // least one back trace line must follow, hence three entries or more.
    Vx::Exception::LogException(outer, 0);
    Vx::Exception::LogBackTrace(outer);
    auto entries = capture.Entries();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(VX_LOG_ERROR, entries[0].options);
    EXPECT_NE(std::string::npos, entries[0].message.find("in Outer at outer.cpp:2: wrapping"));
    EXPECT_NE(std::string::npos, entries[1].message.find("in Inner at inner.cpp:1: bad text"));
}

TEST(VxException, BackTraceIsWalkedFromTheThrowPointDemangled)
{
    try
    {
        // The null name makes Create throw inside the library, so the trace has frames from there
        // as well as from the test.
        VxPlugin::PluginLib::Create(nullptr, 0);
        FAIL() << "no exception";
    }
    catch (const Vx::Exception& e)
    {
        // The walk starts at the constructor (demangled) and reaches the process's entry.
        ASSERT_GT(e.BackTrace().size(), 3u);
        EXPECT_NE(std::string::npos, e.BackTrace().front().find("Vx::Exception::Exception(int, char const*, int"));
        bool reachedStart = false;
        for (const std::string& frame : e.BackTrace())
        {
            // Searched as a substring, since the frame text holds more than the symbol and C
            // libraries may add a suffix to the name.
            reachedStart = reachedStart || frame.find("__libc_start_main") != std::string::npos;
        }
        EXPECT_TRUE(reachedStart);
        CaptureSink capture;
        Vx::Exception::LogBackTrace(e);
        // LogBackTrace writes one entry per frame and nothing else, so the two sizes must match.
        EXPECT_EQ(e.BackTrace().size(), capture.Entries().size());
    }
}

TEST(VxLog, DeliversOptionWordTagAndPositionToSinks)
{
    CaptureSink capture;
    Vx_Log(77, "/src/Node.cpp", VX_LOG_ERROR | VX_LOG_USER, "sensor", "Upgrade to %s failed", "1.2.3.4");
    auto entries = capture.Entries();
    ASSERT_EQ(1u, entries.size());
    // The sink gets the option word unchanged: the error level and the user flag combined with OR.
    // LevelName still finds "error" with the extra flag set.
    EXPECT_EQ(0x8000000100000002ull, entries[0].options);
    EXPECT_TRUE(IsUserEntry(entries[0].options));
    EXPECT_STREQ("error", LevelName(entries[0].options));
    EXPECT_EQ("sensor", entries[0].tag);
    EXPECT_EQ("/src/Node.cpp", entries[0].file);
    EXPECT_EQ(77, entries[0].line);
    EXPECT_EQ("Upgrade to 1.2.3.4 failed", entries[0].message);
    EXPECT_STREQ("upgrade", LevelName(VX_LOG_UPGRADE_REPORT));
}

// A sink that logs: its own line reaches stderr only, the outer line every sink, and nothing hangs.
TEST(VxLog, SinkThatLogsFinishesAndItsLineReachesNoSink)
{
    CaptureSink capture;
    std::atomic<int> calls{0};
    int id = AddSink(
        [&calls](const LogEntry& entry)
        {
            // Logging here would recurse without end if the nested line were handed to this sink
            // again; a count of 1 shows that it is not.
            ++calls;
            Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "sink", "seen: %s", entry.message.c_str());
        });
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "test", "outer line");
    RemoveSink(id);

    EXPECT_EQ(1, calls.load());
    auto entries = capture.Entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("outer line", entries[0].message);
}

TEST(VxLog, SinkMayRemoveItselfAndAddAnother)
{
    CaptureSink capture;
    // The lambda captures the id by reference because AddSink returns it only after the lambda has
    // been built.
    int self = 0;
    int added = 0;
    std::atomic<int> addedCalls{0};
    self = AddSink(
        [&](const LogEntry&)
        {
            RemoveSink(self);
            // Adding while a line is being delivered must not bring the new sink into that
            // delivery. "first" triggers the swap and only "second" reaches the added sink, so its
            // count ends at 1, not 2.
            added = AddSink([&addedCalls](const LogEntry&) { ++addedCalls; });
        });
    Vx_Log(1, "a.cpp", VX_LOG_ROUTINE, "test", "first");
    Vx_Log(2, "a.cpp", VX_LOG_ROUTINE, "test", "second");
    RemoveSink(added);
    // A second removal of the same id must do nothing.
    RemoveSink(added);

    EXPECT_EQ(1, addedCalls.load());
    EXPECT_EQ(2u, capture.Entries().size());
}

// One thread's sink waits until another thread has logged: with the sinks run under a lock of the
// logger the second thread could not log, and the wait would give up.
TEST(VxLog, SlowSinkDoesNotStallOtherThreads)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool otherLogged = false;
    bool sawOther = false;
    int id = AddSink(
        [&](const LogEntry& entry)
        {
            // Only the slow thread's line waits. The other thread's line also passes through this
            // sink and must return at once, or it could not go on to set the flag.
            if (entry.tag != "slow")
            {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate is tested before waiting, so a flag that is already set does not
            // block. After 20 seconds without it wait_for returns false, and the test fails
            // instead of hanging.
            sawOther = changed.wait_for(lock, std::chrono::seconds(20), [&] { return otherLogged; });
        });
    std::thread slow([] { Vx_Log(1, "slow.cpp", VX_LOG_ROUTINE, "slow", "waits in the sink"); });
    std::thread other(
        [&]
        {
            // Gives the slow thread a head start so that its sink is probably waiting by now. The
            // result does not depend on it, because the predicate also covers the reverse order.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Vx_Log(2, "other.cpp", VX_LOG_ROUTINE, "other", "logs meanwhile");
            // The flag changes under the mutex so that the notification cannot fall between the
            // sink's predicate check and its wait.
            std::lock_guard<std::mutex> lock(mutex);
            otherLogged = true;
            changed.notify_all();
        });
    other.join();
    slow.join();
    // The sink refers to locals of this test, so it is removed after both threads have ended and
    // before those locals go out of scope.
    RemoveSink(id);
    EXPECT_TRUE(sawOther);
}

// Several threads log through sinks that log while others are added and removed (run under TSan).
TEST(VxLog, ThreadsLogThroughLoggingSinksWhileSinksComeAndGo)
{
    CaptureSink capture;
    std::atomic<int> calls{0};
    int logging = AddSink(
        [&calls](const LogEntry&)
        {
            ++calls;
            Vx_Log(3, "sink.cpp", VX_LOG_ROUTINE, "nested", "from the sink");
        });
    // The setting is shared by the whole process, so it is turned back on once the threads are
    // joined; otherwise later tests would log without stderr.
    SetStderrEnabled(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < 200; ++i)
                {
                    Vx_Log(i, "thread.cpp", VX_LOG_ROUTINE, "thread", "thread %d line %d", t, i);
                }
            });
    }
    std::thread churn(
        []
        {
            for (int i = 0; i < 100; ++i)
            {
                // Built and destroyed on each pass, so a sink joins and leaves while the other
                // threads are delivering lines.
                CaptureSink transient;
                Vx_Log(i, "churn.cpp", VX_LOG_ROUTINE, "churn", "line %d", i);
            }
        });
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    churn.join();
    SetStderrEnabled(true);
    RemoveSink(logging);

    // Four threads with 200 lines each and the churn thread with 100 give 900. The nested lines
    // would raise both counts if they reached the sinks.
    EXPECT_EQ(900, calls.load());
    EXPECT_EQ(900u, capture.Entries().size());
    EXPECT_FALSE(capture.Contains("from the sink"));
}

TEST(VxGetText, UntranslatedTextIsReturnedAsIs)
{
    const char* text = "No translation exists for this text.";
    // For two char pointers EXPECT_EQ compares addresses, so the lookup must hand back the
    // caller's own pointer and not an equal copy.
    EXPECT_EQ(text, Vx::VxGetText::GetInstance().DPGetText("BE", "beApp", text));
}

// Runs in a child process so that the language does not leak into other tests.
TEST(VxGetTextDeathTest, GermanCatalogueTranslatesInContext)
{
    // The child reports through its exit code: 0 only when the text is translated in its own
    // context and left as it is in the context "other".
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "de", 1);
            setenv("LC_ALL", "C.UTF-8", 1);
            const char* translated = VxTr("Upgrade Success.");
            const char* otherContext = Vx::VxGetText::GetInstance().DPGetText("BE", "other", "Upgrade Success.");
            std::exit(std::string(translated) == "Aktualisierung erfolgreich." &&
                              std::string(otherContext) == "Upgrade Success."
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PluginLib, HoldsItsAssemblyReferenceUntilDeleted)
{
    kAssembly assembly = nullptr;
    ASSERT_EQ(kOK, PlinthLib_Construct(&assembly));
    // The second reference is the one the wrapper below takes over without adding its own. Without
    // it the plugin's release would destroy the assembly while the test still uses it.
    ASSERT_EQ(kOK, kObject_Share(assembly));
    {
        std::unique_ptr<VxPlugin::PluginLib> plugin(VxPlugin::PluginLib::Create("Test", kVersion_Create(1, 2, 0, 0)));
        plugin->AddAssembly(Vx::Object<void*>(assembly));
        EXPECT_EQ("Test", plugin->Name());
        ASSERT_EQ(1u, plugin->Assemblies().size());
        // One reference is the test's and one is the plugin's; the temporary wrapper has already
        // gone.
        EXPECT_EQ(2, kObject_RefCount(assembly));
        // An object without a handle is refused with an exception.
        EXPECT_THROW(plugin->AddAssembly(Vx::Object<void*>()), Vx::Exception);
    }
    EXPECT_EQ(1, kObject_RefCount(assembly));
    kDestroyRef(&assembly);
}
