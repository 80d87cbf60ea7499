// The host's problems list and datagram socket.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <VxHost/AsyncUdpSocket.h>
#include <Vx/Exception.h>
#include <VxCommon/ProblemsManager.h>

namespace
{

// A problem is identified by its tracker together with its code, so code 1 of first and code 1 of
// second stand side by side.
TEST(ProblemsTracker, ReportsReplaceByCodeAndGoWithTheirTracker)
{
    VxCommon::ProblemsManager manager;
    {
        VxCommon::ProblemsTracker first(manager);
        VxCommon::ProblemsTracker second(manager);
        first.Report(1, "storage low");
        second.Report(1, "link down");
        // Replaces the text where it stands: the entry stays at index 0, ahead of "link down",
        // which was reported later than the original.
        first.Report(1, "storage very low");
        first.Report(2, "fan");
        std::vector<VxCommon::Problem> problems = manager.Problems();
        ASSERT_EQ(problems.size(), 3u);
        EXPECT_EQ(problems[0].text, "storage very low");
        EXPECT_EQ(problems[1].text, "link down");
        EXPECT_EQ(problems[2].code, 2);
        first.Clear(1);
        // Clearing a code that was never reported changes nothing. "link down" and "fan" remain,
        // and ClearAll on second then takes just "link down".
        first.Clear(99);
        EXPECT_EQ(manager.Count(), 2u);
        second.ClearAll();
        EXPECT_EQ(manager.Count(), 1u);
    }
    EXPECT_EQ(manager.Count(), 0u);
}

TEST(AsyncUdpSocket, IdleUntilOpenedThenReceivesOnItsThreadUntilStopped)
{
    Vx::AsyncUdpSocket idle;
    EXPECT_FALSE(idle.IsOpen());
    // Stop must be harmless on a socket that was never opened, while Send on it throws.
    idle.Stop();
    EXPECT_THROW(idle.Send("127.0.0.1", 9, "x", 1), Vx::Exception);

    // The handler uses these three by reference on the socket's thread, so they are declared
    // before the server and outlive it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> received;
    Vx::AsyncUdpSocket server;
    // Port 0 lets the system choose a free port, and Open returns the one chosen.
    k16u port =
        server.Open("127.0.0.1", 0,
                    [&](const k8u* data, size_t length, const std::string& from, k16u)
                    {
                        if (length == 5 && std::string(reinterpret_cast<const char*>(data), length) == "throw")
                        {
                            throw std::runtime_error("a handler that throws does not end the socket");
                        }
                        std::lock_guard<std::mutex> guard(mutex);
                        received.push_back(from + " " + std::string(reinterpret_cast<const char*>(data), length));
                        arrived.notify_all();
                    });
    EXPECT_GT(port, 0);
    EXPECT_TRUE(server.IsOpen());
    try
    {
        server.Open("127.0.0.1", 0, nullptr);
        ADD_FAILURE();
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(e.Status(), kERROR_STATE);
    }

    Vx::AsyncUdpSocket client;
    k16u clientPort = client.Open("127.0.0.1", 0, [](const k8u*, size_t, const std::string&, k16u) {});
    // Sent first on purpose: when "hello" still arrives, the receiving thread has survived the
    // handler's exception.
    client.Send("127.0.0.1", port, "throw", 5);
    client.Send("127.0.0.1", port, "hello", 5);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a datagram that arrives before the wait begins, and the time limit
        // turns a lost one into a failure instead of a hang.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
        EXPECT_EQ(received[0], "127.0.0.1 hello");
    }
    EXPECT_THROW(client.Send("not an address", port, "x", 1), Vx::Exception);
    server.Stop();
    EXPECT_FALSE(server.IsOpen());
    Vx::AsyncUdpSocket clash;
    try
    {
        // The client is still open on this port, so the bind fails with kERROR_OS, unlike the
        // kERROR_STATE of opening one socket twice.
        clash.Open("127.0.0.1", clientPort, nullptr);
        ADD_FAILURE();
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(e.Status(), kERROR_OS);
    }
    EXPECT_FALSE(clash.IsOpen());
}

} // namespace
