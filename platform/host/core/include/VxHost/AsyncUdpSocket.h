// Host framework: a datagram socket that receives on its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <kApi/kApiDef.h>

#include <Vx/VxHostDef.h>

namespace Vx
{

class VxHostExport AsyncUdpSocket
{
public:
    // Runs on the socket's receive thread, one datagram at a time.
    using ReceiveHandler =
        std::function<void(const k8u* data, size_t length, const std::string& fromAddress, k16u fromPort)>;

    // Constructed idle: no socket, no thread.
    AsyncUdpSocket() = default;
    ~AsyncUdpSocket();
    AsyncUdpSocket(const AsyncUdpSocket&) = delete;
    AsyncUdpSocket& operator=(const AsyncUdpSocket&) = delete;

    // Binds an IPv4 address and port (0 picks one) and starts receiving; returns the bound port.
    // Throws Vx::Exception kERROR_PARAMETER for a bad address, kERROR_OS when the socket cannot be bound, kERROR_STATE
    // when already open.
    k16u Open(const std::string& address, k16u port, ReceiveHandler handler);
    // Sends one datagram from the open socket; throws kERROR_CLOSED when idle, kERROR_PARAMETER for a bad address,
    // kERROR_OS when the system refuses.
    void Send(const std::string& address, k16u port, const void* data, size_t length);
    // Ends the receive thread and closes the socket; an idle socket stays idle.
    void Stop();
    bool IsOpen() const { return fd >= 0; }

private:
    void ReceiveLoop();

    std::mutex lifeMutex;
    std::atomic<int> fd{-1};
    int wakeFd = -1;
    ReceiveHandler handler;
    std::thread receiver;
};

} // namespace Vx
