// Listener list: listeners are called in the order they were added, on the raising thread.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <vector>

namespace Vx
{

template <typename... Args>
class Event
{
public:
    using CallbackType = std::function<void(Args...)>;
    using CallbackList = std::list<CallbackType>;

    // Refers to one listener's entry; a default-constructed id is invalid.
    class CallbackId
    {
    public:
        CallbackId() = default;
        bool Valid() const { return valid; }
        void Invalidate() { valid = false; }

    private:
        friend class Event;
        CallbackId(typename CallbackList::iterator entry, unsigned long listGeneration)
            : iter(entry), valid(true), generation(listGeneration), removed(std::make_shared<bool>(false))
        {
        }

        typename CallbackList::iterator iter{};
        bool valid = false;
        // ClearListeners starts a new generation; ids of an older one refer to nothing.
        unsigned long generation = 0;
        // Shared by every copy of the id: once one copy removed the entry, iter refers to nothing
        // for all of them.
        std::shared_ptr<bool> removed;
    };

    Event() = default;
    // Ids refer to entries of one list, so an event is neither copied nor moved.
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // An empty function is not added and gives an invalid id.
    CallbackId AddListener(CallbackType callback)
    {
        if (!callback)
        {
            return CallbackId();
        }
        callbackList.push_back(std::move(callback));
        return CallbackId(std::prev(callbackList.end()), generation);
    }

    // Invalidates the id and removes its listener; an invalid id, or a copy of an id already
    // removed, is ignored.
    void RemoveListener(CallbackId& id)
    {
        if (!id.valid)
        {
            return;
        }
        id.valid = false;
        if (*id.removed)
        {
            return;
        }
        *id.removed = true;
        if (id.generation == generation)
        {
            Remove(id.iter);
        }
    }

    // Calls the listeners present when the notification starts. A listener may add or remove
    // listeners (itself included): a removed one is not called any more, an added one is called
    // from the next notification on. Entries are erased once the outermost notification ends.
    void Notify(Args... args)
    {
        if (callbackList.empty())
        {
            return;
        }
        NotifyScope scope(*this);
        const auto last = std::prev(callbackList.end());
        for (auto it = callbackList.begin();; ++it)
        {
            if (!IsPending(it))
            {
                (*it)(args...);
            }
            if (it == last)
            {
                break;
            }
        }
    }

    size_t Count() const { return callbackList.size() - pendingRemovals.size(); }

    void ClearListeners()
    {
        ++generation;
        if (notifyDepth == 0)
        {
            callbackList.clear();
            return;
        }
        for (auto it = callbackList.begin(); it != callbackList.end(); ++it)
        {
            Remove(it);
        }
    }

private:
    // Keeps erasures away from the list while a walk over it is under way, also when a
    // listener throws.
    class NotifyScope
    {
    public:
        explicit NotifyScope(Event& e) : event(e) { ++event.notifyDepth; }
        ~NotifyScope()
        {
            if (--event.notifyDepth == 0)
            {
                for (auto entry : event.pendingRemovals)
                {
                    event.callbackList.erase(entry);
                }
                event.pendingRemovals.clear();
            }
        }
        NotifyScope(const NotifyScope&) = delete;
        NotifyScope& operator=(const NotifyScope&) = delete;

    private:
        Event& event;
    };

    void Remove(typename CallbackList::iterator entry)
    {
        if (notifyDepth == 0)
        {
            callbackList.erase(entry);
        }
        else if (!IsPending(entry))
        {
            pendingRemovals.push_back(entry);
        }
    }

    bool IsPending(typename CallbackList::iterator entry) const
    {
        for (auto pending : pendingRemovals)
        {
            if (pending == entry)
            {
                return true;
            }
        }
        return false;
    }

    CallbackList callbackList;
    std::vector<typename CallbackList::iterator> pendingRemovals;
    int notifyDepth = 0;
    unsigned long generation = 0;
};

} // namespace Vx
