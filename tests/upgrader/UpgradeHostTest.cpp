// Host pieces of the upgrade: the task runner, the upgrade status file and the node reset hand-off.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <set>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include <VxHost/AsyncRunner.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxUtils/VcUtils.h>

#include "UpgraderTestSupport.h"

namespace
{

// The 500 numbered tasks are posted from one other thread, which gives them a definite order to
// compare with; posts from two threads would have none.
TEST(AsyncRunner, RunsTasksInOrderOnOneNamedThread)
{
    Vx::AsyncRunner runner("DiVava.Runner");
    // Neither order nor threads has a lock: the tasks write them one after another on the runner's
    // thread, and the test reads them after WaitIdle.
    std::vector<int> order;
    std::set<std::thread::id> threads;
    char name[32] = "";
    runner.Run([&] { pthread_getname_np(pthread_self(), name, sizeof(name)); });
    std::thread other(
        [&]
        {
            for (int i = 0; i < 500; ++i)
            {
                // i is copied into the task, because the loop variable has changed or is gone by
                // the time a queued task runs.
                runner.Run(
                    [&, i]
                    {
                        order.push_back(i);
                        threads.insert(std::this_thread::get_id());
                    });
            }
        });
    // Joined before WaitIdle, so that the 500 tasks are queued when the wait begins; an earlier
    // wait could return between two posts.
    other.join();
    runner.WaitIdle();
    ASSERT_EQ(500u, order.size());
    for (int i = 0; i < 500; ++i)
    {
        EXPECT_EQ(i, order[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(1u, threads.size());
    EXPECT_EQ(0u, threads.count(std::this_thread::get_id()));
    EXPECT_STREQ("DiVava.Runner", name);
}

TEST(AsyncRunner, ThrowingTaskIsLoggedAndTheRunnerGoesOn)
{
    // Declared before the runner and so destroyed after it, which keeps the sink in place for as
    // long as tasks can log.
    Vx::Logging::CaptureSink capture;
    Vx::AsyncRunner runner;
    std::atomic<int> after{0};
    runner.Run([] { throw Vx::Exception(__LINE__, __FILE__, kERROR_PARAMETER, "Task", "bad %s", "input"); });
    runner.Run([] { throw std::runtime_error("plain failure"); });
    // An int carries no message and is no std::exception, so the log can only call it an unknown
    // exception.
    runner.Run([] { throw 42; });
    runner.Run([&] { ++after; });
    runner.WaitIdle();
    EXPECT_EQ(1, after.load());
    EXPECT_TRUE(capture.Contains("EXCEPTION THROWN: "));
    EXPECT_TRUE(capture.Contains("bad input"));
    EXPECT_TRUE(capture.Contains("plain failure"));
    EXPECT_TRUE(capture.Contains("unknown exception"));
}

TEST(AsyncRunner, DestructionFinishesQueuedTasks)
{
    std::atomic<int> ran{0};
    {
        // No WaitIdle here: the inner scope ends with tasks still queued, since 50 sleeps of at
        // least 200 microseconds take 10 ms or more. The expected 51 is those 50 plus the one the
        // last task posts.
        Vx::AsyncRunner runner;
        for (int i = 0; i < 50; ++i)
        {
            runner.Run(
                [&ran, &runner, i]
                {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    ++ran;
                    // A task posted by a task during the drain runs too.
                    if (i == 49)
                    {
                        runner.Run([&ran] { ++ran; });
                    }
                });
        }
    }
    EXPECT_EQ(51, ran.load());
}

TEST(AsyncRunner, MayBeDestroyedFromItsOwnTask)
{
    // Held by pointer so that a task can destroy it. A destructor on the runner's own thread
    // cannot join that thread, so the task queued before the reset has to run without the object.
    auto runner = std::make_unique<Vx::AsyncRunner>();
    std::atomic<bool> later{false};
    std::mutex mutex;
    std::condition_variable done;
    runner->Run(
        [&]
        {
            runner->Run(
                [&]
                {
                    // Set and notified under the mutex, so the waiter cannot see the flag, return
                    // and destroy the condition variable while notify_all still uses it.
                    std::lock_guard<std::mutex> lock(mutex);
                    later = true;
                    done.notify_all();
                });
            runner.reset();
        });
    std::unique_lock<std::mutex> lock(mutex);
    // The time limit turns a dropped task into a failed test instead of a hang.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return later.load(); }));
}

// ---- upgrade status file -----------------------------------------------------------------------

// Names of a folder's entries, "." and ".." left out.
std::set<std::string> FolderNames(const std::string& path)
{
    std::set<std::string> names;
    // A folder that cannot be opened gives an empty set, the same as an empty folder.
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

class StatusFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kNode node = kNULL;
        ASSERT_EQ(kOK, kNode_Construct(&node, dir_.Path().c_str(), kNULL));
        node_.reset(node);
    }
    kNode Node() const { return node_.get(); }
    std::string Path() const
    {
        return node_ ? std::string(kNode_StoragePath(node_.get())) + "/" VC_UPGRADE_STATUS_FILE : "";
    }

private:
    // Declared before node_, so the node is closed before its directory object is destroyed.
    NodeDir dir_;
    Owned node_;
};

TEST_F(StatusFile, WritesTheWholeRecordAndReadsItBack)
{
    VcUpgradeStatusInfo info;
    info.currentVersion = "1.0.0.0";
    info.upgradeVersion = "2.0.0.0";
    info.statusMessage = "Running upgrade.";
    info.upgradeSuccess = kFALSE;
    info.rebootRequired = kTRUE;
    ASSERT_EQ(kOK, VcUtils_WriteUpgradeStatusFile(Node(), &info));
    // The second record differs from the first in text and flag, so the checks below cannot pass
    // on the first one, and <&> has to survive XML escaping.
    info.statusMessage = "Upgrade Success. <&>";
    info.upgradeSuccess = kTRUE;
    ASSERT_EQ(kOK, VcUtils_WriteUpgradeStatusFile(Node(), &info));

    kXml xml = kNULL;
    ASSERT_EQ(kOK, kXml_Construct(&xml, kNULL));
    ASSERT_EQ(kOK, VcUtils_ReadUpgradeStatusFile(Node(), &xml));
    Owned owned(xml);
    kXmlItem root = kXml_Root(xml);
    EXPECT_STREQ("UpgradeStatus", kXml_ItemName(xml, root));
    kText256 text = "";
    ASSERT_EQ(kOK, kXml_ChildText(xml, root, "Status_Message", text, sizeof(text)));
    EXPECT_STREQ("Upgrade Success. <&>", text);
    kBool flag = kFALSE;
    ASSERT_EQ(kOK, kXml_ChildBool(xml, root, "Upgrade_Succeeded", &flag));
    EXPECT_TRUE(flag);
    ASSERT_EQ(kOK, kXml_ChildBool(xml, root, "Reboot_Required", &flag));
    EXPECT_TRUE(flag);
    ASSERT_EQ(kOK, kXml_ChildText(xml, root, "Current_Version", text, sizeof(text)));
    EXPECT_STREQ("1.0.0.0", text);
    ASSERT_EQ(kOK, kXml_ChildText(xml, root, "Upgrade_Version", text, sizeof(text)));
    EXPECT_STREQ("2.0.0.0", text);
}

TEST_F(StatusFile, ReadFailuresLeaveTheDocumentAlone)
{
    kXml xml = kNULL;
    ASSERT_EQ(kOK, kXml_Construct(&xml, kNULL));
    // Takes the handle before the reads, unlike the test above, so that owned keeps the original
    // to compare with: a failed read must not swap the caller's document.
    Owned owned(xml);
    EXPECT_EQ(kERROR_NOT_FOUND, VcUtils_ReadUpgradeStatusFile(Node(), &xml));
    EXPECT_EQ(owned.get(), xml);
    WriteFile(Path(), "<UpgradeStatus><Status_Message>cut");
    EXPECT_EQ(kERROR_FORMAT, VcUtils_ReadUpgradeStatusFile(Node(), &xml));
    EXPECT_EQ(owned.get(), xml);
    EXPECT_EQ(kERROR_PARAMETER, VcUtils_WriteUpgradeStatusFile(Node(), nullptr));
    EXPECT_EQ(kERROR_PARAMETER, VcUtils_ReadUpgradeStatusFile(kNULL, &xml));
}

TEST_F(StatusFile, AFailedWriteKeepsTheOldRecord)
{
    VcUpgradeStatusInfo info;
    info.statusMessage = "General Error";
    ASSERT_EQ(kOK, VcUtils_WriteUpgradeStatusFile(Node(), &info));
    std::string before = ReadFile(Path());
    info.statusMessage = "Start upgrade completed.";
    // Fails the 1st, 2nd, 3rd and so on fault point of one write. Once n is past the last point
    // nothing fires, the write succeeds and the loop ends; the bound of 1000 stops a loop that
    // would not end by itself.
    for (k64u n = 1;; ++n)
    {
        ASSERT_LT(n, 1000u);
        kFault_Set("*", n, kERROR_HEAP);
        kStatus status = VcUtils_WriteUpgradeStatusFile(Node(), &info);
        bool fired = kFault_Fired();
        kFault_Clear();
        if (!fired)
        {
            EXPECT_EQ(kOK, status);
            break;
        }
        EXPECT_EQ(kERROR_HEAP, status) << n;
        EXPECT_EQ(before, ReadFile(Path())) << n;
    }
    EXPECT_NE(std::string::npos, ReadFile(Path()).find("Start upgrade completed."));
}

// Every small file goes through one durable replace (temporary, fsync, rename, fsync of the
// folder): when the fsync of the temporary fails, the file keeps its old bytes and the folder holds
// no temporary, whichever writer it was.
TEST_F(StatusFile, FailedSyncOfTheTemporaryKeepsTheOldFileAndNoTemporary)
{
    const std::string folder = kNode_StoragePath(Node());
    const std::string other = folder + "/Other.xml";
    const struct
    {
        const char* writer;
        std::string path;
        // Both writers are called through the same signature, so one loop body holds them to the
        // same promise.
        std::function<kStatus()> write;
    } cases[] = {
        {"status record", Path(),
         [&]
         {
             VcUpgradeStatusInfo info;
             info.statusMessage = "Start upgrade completed.";
             return VcUtils_WriteUpgradeStatusFile(Node(), &info);
         }},
        {"kFile_Save", other, [&] { return kFile_Save(other.c_str(), "<New/>", 6); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.writer);
        WriteFile(c.path, "<Old/>");
        // Taken after the old file is written, so the comparison finds a leftover temporary as
        // well as a missing file.
        const std::set<std::string> before = FolderNames(folder);
        kFault_Set("xkSyncTemporary", 1, kERROR_OS);
        kStatus status = c.write();
        bool fired = kFault_Fired();
        kFault_Clear();
        EXPECT_TRUE(fired);
        EXPECT_EQ(kERROR_OS, status);
        EXPECT_EQ("<Old/>", ReadFile(c.path));
        EXPECT_EQ(before, FolderNames(folder));
        // Without the fault the same write replaces the file.
        ASSERT_EQ(kOK, c.write());
        EXPECT_NE("<Old/>", ReadFile(c.path));
        EXPECT_EQ(before, FolderNames(folder));
    }
}

// Two writers and a reader at once: every read sees one whole record of one writer.
TEST_F(StatusFile, ConcurrentWritersNeverShowATornRecord)
{
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    auto writer = [&](const std::string& who)
    {
        VcUpgradeStatusInfo info;
        info.currentVersion = who;
        info.upgradeVersion = who;
        for (int i = 0; i < 150; ++i)
        {
            // The dots vary from 0 to 240, so records keep changing length. The longest message is
            // 7 + 240 + 7 = 254 characters, which still fits the reader's text with its
            // terminator.
            info.statusMessage = who + std::string(static_cast<size_t>(i % 7) * 40, '.') + who;
            EXPECT_EQ(kOK, VcUtils_WriteUpgradeStatusFile(Node(), &info));
        }
    };
    std::thread reader(
        [&]
        {
            while (!stop.load())
            {
                kXml xml = kNULL;
                // Reads before the first write fail because there is no file yet, so failures are
                // skipped here and the count at the end proves that some reads were checked.
                if (kSuccess(VcUtils_ReadUpgradeStatusFile(Node(), &xml)))
                {
                    kText256 current = "";
                    kText256 message = "";
                    kXmlItem root = kXml_Root(xml);
                    EXPECT_EQ(kOK, kXml_ChildText(xml, root, "Current_Version", current, sizeof(current)));
                    EXPECT_EQ(kOK, kXml_ChildText(xml, root, "Status_Message", message, sizeof(message)));
                    std::string text = message;
                    // A whole message begins and ends with the name in Current_Version. A mix such
                    // as "request...upgrade" fails one of the two checks whichever name the
                    // version holds.
                    EXPECT_EQ(0u, text.find(current)) << text;
                    EXPECT_EQ(text.size() - std::strlen(current), text.rfind(current)) << text;
                    ++reads;
                }
                kObject_Destroy(xml);
            }
        });
    std::thread first(writer, "request");
    std::thread second(writer, "upgrade");
    first.join();
    second.join();
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
}

// ---- node reset --------------------------------------------------------------------------------

struct ResetCall
{
    int calls = 0;
    kNode node = kNULL;
    // Starts as kTRUE, so that the kFALSE of the first call is seen to arrive.
    kBool flag = kTRUE;
};

kStatus RecordReset(void* receiver, kNode node, kBool flag)
{
    auto* call = static_cast<ResetCall*>(receiver);
    ++call->calls;
    call->node = node;
    call->flag = flag;
    // The second call fails on purpose, to show that the handler's status reaches the caller.
    return call->calls == 1 ? kOK : kERROR_STATE;
}

TEST(ResetNode, GoesToTheHostHandlerOrFailsWithoutOne)
{
    NodeDir dir;
    kNode node = kNULL;
    ASSERT_EQ(kOK, kNode_Construct(&node, dir.Path().c_str(), kNULL));
    Owned owned(node);
    {
        Vx::Logging::CaptureSink capture;
        EXPECT_EQ(kERROR_UNIMPLEMENTED, VcUtils_ResetNode(node, kFALSE));
        EXPECT_TRUE(capture.Contains("no reset handler"));
    }
    ResetCall call;
    VcUtils_SetResetNodeHandler(&RecordReset, &call);
    EXPECT_EQ(kOK, VcUtils_ResetNode(node, kFALSE));
    EXPECT_EQ(1, call.calls);
    EXPECT_EQ(node, call.node);
    EXPECT_FALSE(call.flag);
    EXPECT_EQ(kERROR_STATE, VcUtils_ResetNode(node, kTRUE)) << "the handler's status is passed on";
    // The handler is set without naming a node and points at the local call, so it has to be
    // removed before this test returns.
    VcUtils_SetResetNodeHandler(nullptr, nullptr);
    EXPECT_EQ(kERROR_UNIMPLEMENTED, VcUtils_ResetNode(node, kFALSE));
}

} // namespace
