// Host framework, router: the fan-out of notifications to the open event streams.
#include "internal/EventHub.h"

#include <algorithm>
#include <cstring>

namespace VxApi
{
namespace Internal
{

namespace
{

// Gives each event stream its own queue of messages, and lets the stream's reader sleep while that
// queue is empty. Publish appends to the queues, Next copies them out piece by piece, and Tick
// makes a quiet stream send a keep-alive comment. One mutex guards the list, the kept messages and
// the subscribers' state. The park and wake callbacks run with it held, so they must not call back
// into the hub.
const char* const CONNECTED = ": connected\n\n";
const char* const KEEP_ALIVE = ": keep-alive\n\n";

// Call with the mutex held. Clearing parked first pairs one wake with one park, however many
// messages arrive before the reader runs again.
void Wake(EventHub::Subscriber& subscriber)
{
    if (subscriber.parked)
    {
        subscriber.parked = false;
        subscriber.wake();
    }
}

} // namespace

std::shared_ptr<EventHub::Subscriber> EventHub::Subscribe(size_t maxSubscribers, std::function<void()> wake)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (closed || subscribers.size() >= maxSubscribers)
    {
        return nullptr;
    }
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->pending.emplace_back(CONNECTED);
    // Replayed under the lock that also adds the subscriber, so no Publish can get in between the
    // replay and the first live message.
    subscriber->pending.insert(subscriber->pending.end(), kept.begin(), kept.end());
    subscriber->lastSent = Clock::now();
    subscriber->wake = std::move(wake);
    subscribers.push_back(subscriber);
    return subscriber;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& subscriber)
{
    std::lock_guard<std::mutex> guard(mutex);
    subscribers.remove(subscriber);
}

void EventHub::Keep(const std::string& message, size_t limit)
{
    std::lock_guard<std::mutex> guard(mutex);
    kept.push_back(message);
    while (kept.size() > limit)
    {
        kept.pop_front();
    }
}

void EventHub::KeepLatest(const std::string& message, size_t limit)
{
    // The newline is part of the key, so "event: a" does not match "event: ab". A message without
    // a newline gives an empty key, which matches and removes everything kept.
    const std::string nameLine = message.substr(0, message.find('\n') + 1);
    std::lock_guard<std::mutex> guard(mutex);
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&nameLine](const std::string& old) { return old.compare(0, nameLine.size(), nameLine) == 0; }),
               kept.end());
    kept.push_back(message);
    while (kept.size() > limit)
    {
        kept.pop_front();
    }
}

void EventHub::Publish(const std::string& message)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& subscriber : subscribers)
    {
        if (subscriber->pending.size() >= MAX_PENDING)
        {
            // A reader this far behind is ended rather than sent a stream with a gap; Next then
            // drops what is still queued.
            subscriber->ended = true;
        }
        else
        {
            subscriber->pending.push_back(message);
        }
        Wake(*subscriber);
    }
}

EventHub::Take EventHub::Next(Subscriber& subscriber, char* buffer, size_t capacity, size_t& written,
                              const std::function<void()>& park)
{
    std::lock_guard<std::mutex> guard(mutex);
    written = 0;
    if (closed || subscriber.ended)
    {
        return Take::END;
    }
    if (subscriber.sent >= subscriber.current.size())
    {
        subscriber.current.clear();
        subscriber.sent = 0;
        if (!subscriber.pending.empty())
        {
            subscriber.current = std::move(subscriber.pending.front());
            subscriber.pending.pop_front();
        }
        else if (subscriber.keepAliveDue)
        {
            subscriber.current = KEEP_ALIVE;
        }
        else
        {
            // Marked and suspended under the lock: a Publish in between would otherwise find
            // nobody to wake, and its message would wait.
            subscriber.parked = true;
            park();
            return Take::PARKED;
        }
        subscriber.keepAliveDue = false;
    }
    // With a capacity of 16384, a 40000-byte message leaves in pieces of 16384, 16384 and 7232.
    written = std::min(capacity, subscriber.current.size() - subscriber.sent);
    std::memcpy(buffer, subscriber.current.data() + subscriber.sent, written);
    subscriber.sent += written;
    subscriber.lastSent = Clock::now();
    return Take::DATA;
}

void EventHub::Tick(std::chrono::milliseconds keepAlive)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& subscriber : subscribers)
    {
        if (subscriber->parked && now - subscriber->lastSent >= keepAlive)
        {
            subscriber->keepAliveDue = true;
            Wake(*subscriber);
        }
    }
}

size_t EventHub::Count() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return subscribers.size();
}

void EventHub::Open()
{
    std::lock_guard<std::mutex> guard(mutex);
    closed = false;
}

void EventHub::Close()
{
    std::lock_guard<std::mutex> guard(mutex);
    // Subscribers stay listed until Unsubscribe; the wake only lets parked ones reach END in Next.
    closed = true;
    for (auto& subscriber : subscribers)
    {
        Wake(*subscriber);
    }
}

} // namespace Internal
} // namespace VxApi
