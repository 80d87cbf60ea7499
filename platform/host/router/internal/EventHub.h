// Host framework, router: the fan-out of notifications to the open event streams, and the events
// kept for streams that open later. Knows nothing of HTTP: a stream that has nothing to send is
// parked, and the hub wakes it when a message arrives, when it is due a keep-alive comment, or
// when the hub closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace VxApi
{
namespace Internal
{

class EventHub
{
public:
    using Clock = std::chrono::steady_clock;

    struct Subscriber
    {
        std::deque<std::string> pending;
        // The message being written and how much of it went out.
        std::string current;
        size_t sent = 0;
        bool ended = false;
        bool parked = false;
        bool keepAliveDue = false;
        Clock::time_point lastSent;
        // Wakes the parked stream; called with the hub's lock held.
        std::function<void()> wake;
    };

    enum class Take
    {
        DATA,
        PARKED,
        END,
    };

    // Notifications a slow stream may have pending before it is ended; its client reconnects and
    // fetches the documents afresh.
    static constexpr size_t MAX_PENDING = 256;

    // A new subscriber whose stream starts with ": connected" and the kept events; null when the
    // hub is closed or maxSubscribers streams are open.
    std::shared_ptr<Subscriber> Subscribe(size_t maxSubscribers, std::function<void()> wake);
    void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

    // Keeps message for the streams that open later, the latest limit of them.
    void Keep(const std::string& message, size_t limit);
    // The same, in place of every kept message of the same event name: the latest state only.
    void KeepLatest(const std::string& message, size_t limit);
    void Publish(const std::string& message);

    // Copies up to capacity bytes of the subscriber's next message into buffer (written tells how
    // many): DATA. With nothing to send, park runs under the hub's lock and the stream waits for
    // wake: PARKED. END once the stream is to end.
    Take Next(Subscriber& subscriber, char* buffer, size_t capacity, size_t& written,
              const std::function<void()>& park);

    // Wakes the parked streams that have sent nothing for keepAlive; they send a comment line.
    void Tick(std::chrono::milliseconds keepAlive);

    size_t Count() const;
    void Open();
    // Ends every stream: parked ones are woken to end.
    void Close();

private:
    mutable std::mutex mutex;
    bool closed = true;
    std::list<std::shared_ptr<Subscriber>> subscribers;
    std::deque<std::string> kept;
};

} // namespace Internal
} // namespace VxApi
