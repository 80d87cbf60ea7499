// Host framework: datagram socket with a receive thread.
#include <VxHost/AsyncUdpSocket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include <Vx/Boundary.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>

namespace Vx
{

namespace
{

// Binds an IPv4 datagram socket and passes each datagram to a handler on a thread of its own,
// while other threads send through the same descriptor. Open fills in the descriptors and the
// handler before it starts the thread, and Stop clears them only after joining it, so the receive
// loop reads them without the lock. An eventfd polled beside the socket ends the loop. lifeMutex
// orders Open, Send and Stop among themselves.
sockaddr_in ToAddress(const std::string& address, k16u port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1)
    {
        VxThrow(kERROR_PARAMETER, "'%s' is not an IPv4 address.", address.c_str());
    }
    return result;
}

} // namespace

AsyncUdpSocket::~AsyncUdpSocket()
{
    Stop();
}

// Returns the port actually bound: port 0 lets the system choose one, and getsockname reads the
// choice back into local.
k16u AsyncUdpSocket::Open(const std::string& address, k16u port, ReceiveHandler receiveHandler)
{
    std::lock_guard<std::mutex> guard(lifeMutex);
    if (fd >= 0)
    {
        VxThrow(kERROR_STATE, "The datagram socket is already open.");
    }
    sockaddr_in local = ToAddress(address, port);
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
    {
        VxThrow(kERROR_OS, "Cannot create a datagram socket (errno %d).", errno);
    }
    socklen_t length = sizeof(local);
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    {
        // close may change errno, so the value is saved for the message first.
        int error = errno;
        close(sock);
        VxThrow(kERROR_OS, "Cannot bind a datagram socket to %s:%u (errno %d).", address.c_str(), port, error);
    }
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0)
    {
        close(sock);
        VxThrow(kERROR_OS, "Cannot create the datagram socket's wake-up (errno %d).", errno);
    }
    fd = sock;
    wakeFd = wake;
    handler = std::move(receiveHandler);
    receiver = std::thread([this] { ReceiveLoop(); });
    return ntohs(local.sin_port);
}

void AsyncUdpSocket::Send(const std::string& address, k16u port, const void* data, size_t length)
{
    sockaddr_in remote = ToAddress(address, port);
    std::lock_guard<std::mutex> guard(lifeMutex);
    if (fd < 0)
    {
        VxThrow(kERROR_CLOSED, "The datagram socket is not open.");
    }
    if (sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) !=
        static_cast<ssize_t>(length))
    {
        VxThrow(kERROR_OS, "Cannot send a datagram to %s:%u (errno %d).", address.c_str(), port, errno);
    }
}

void AsyncUdpSocket::Stop()
{
    std::thread stopping;
    {
        std::lock_guard<std::mutex> guard(lifeMutex);
        // Once a Stop has moved the thread out, receiver is no longer joinable although fd is
        // still open: a second Stop returns here without waiting for the first, and Open keeps
        // throwing until the descriptors are closed.
        if (fd < 0 || !receiver.joinable())
        {
            return;
        }
        // The write adds to a counter that the loop never reads, so the wake-up stays pending even
        // if the thread is busy in a handler and polls only later.
        const uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof(one));
        stopping = std::move(receiver);
    }
    // Joined outside the lock: a handler may be sending from the receive thread.
    stopping.join();
    std::lock_guard<std::mutex> guard(lifeMutex);
    close(fd);
    close(wakeFd);
    fd = -1;
    wakeFd = -1;
    handler = nullptr;
}

// The receive thread: a boundary, so nothing a handler throws ends the process.
void AsyncUdpSocket::ReceiveLoop()
{
    pthread_setname_np(pthread_self(), "Vx.UdpSocket");
    std::vector<k8u> buffer(65536);
    for (;;)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "ReceiveLoop", "poll failed (errno %d)",
                                errno);
            return;
        }
        if (fds[1].revents != 0)
        {
            return;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        ssize_t received =
            recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0)
        {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        try
        {
            handler(buffer.data(), static_cast<size_t>(received), text, ntohs(from.sin_port));
        }
        catch (const std::exception& e)
        {
            Vx::LogThrown("ReceiveLoop", e);
        }
    }
}

} // namespace Vx
