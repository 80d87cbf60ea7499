// Plinth base runtime: threads, locks, semaphores and events.
#include <kApi/kThread.h>

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kThreadInternal.h"

namespace
{

// Builds an object whose C++ state lives in memory from the object's allocator. An object whose
// state could not be allocated has no impl, which its release (ReleaseWithImpl) accepts.
template <typename Record, typename Impl, typename... Args>
kStatus ConstructWithImpl(Record** out, kType type, kAlloc alloc, Args&&... args)
{
    if (out == nullptr)
    {
        return kERROR_PARAMETER;
    }
    // The init lambda captures nothing, so the constructor arguments reach it through the context
    // pointer. This closure holds them by reference and lives in this call's frame, so it must not
    // be used after the call returns.
    auto make = [&](void* memory) { return new (memory) Impl(std::forward<Args>(args)...); };
    using Make = decltype(make);
    auto init = [](kObject object, kType objectType, kAlloc a, void* context)
    {
        kCheck(kObject_Init(object, objectType, a));
        void* memory = nullptr;
        kCheck(kAlloc_Get(a, sizeof(Impl), &memory));
        static_cast<Record*>(object)->impl = (*static_cast<Make*>(context))(memory);
        return kOK;
    };
    kObject created = kNULL;
    // The caller's handle is set after this call has succeeded, so a failed construction leaves it
    // untouched.
    kCheck(xkObject_Construct(&created, type, alloc, init, &make));
    *out = static_cast<Record*>(created);
    return kOK;
}

// Undoes ConstructWithImpl in reverse. The impl was built by placement new in allocator memory, so
// its destructor is called by hand and the memory goes back to the same allocator. The base
// release comes last because the allocator is read from the object before it.
template <typename Record, typename Impl>
kStatus ReleaseWithImpl(kObject object)
{
    Record* obj = static_cast<Record*>(object);
    if (obj->impl != nullptr)
    {
        obj->impl->~Impl();
        kAlloc_Free(obj->base.alloc, obj->impl);
        obj->impl = nullptr;
    }
    return kObject_VRelease(object);
}

// State shared by the thread object and the running thread. The mutex guards exitCode and
// finished; name, function and context are written before the thread starts and are only read by
// it.
struct ThreadImpl
{
    std::thread thread;
    std::string name;
    kThreadFx function = nullptr;
    void* context = nullptr;
    kStatus exitCode = kOK;
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
};

// The object proper is plain data whose size is published as xkThread_size; whatever has a
// constructor or destructor sits behind impl. The lock, semaphore and event records follow the
// same pattern.
struct ThreadClass
{
    kObjectClass base;
    ThreadImpl* impl;
};

// Recursive lock with a timed enter, built on a mutex and a condition (the sanitizers see
// through it, unlike pthread's timed lock).
struct LockImpl
{
    // Guards owner and depth and is held just for the bookkeeping, not while a caller owns the
    // lock. Ownership itself is depth being above 0.
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;
    kSize depth = 0;

    // Takes the lock for the calling thread, waiting at most timeout microseconds; false means the
    // time ran out and nothing was changed.
    bool Enter(k64u timeout)
    {
        std::unique_lock<std::mutex> guard(mutex);
        std::thread::id self = std::this_thread::get_id();
        // The owner must not wait for itself, so it goes one level deeper whatever the timeout.
        // Two calls of Enter leave depth at 2 and need two calls of Exit.
        if (depth > 0 && owner == self)
        {
            ++depth;
            return true;
        }
        // The wait tests this again after each wake-up, since a wake-up may be spurious or another
        // thread may have taken the lock first.
        auto free = [this] { return depth == 0; };
        // kINFINITE is a marker, not a duration, and needs the untimed wait. A timeout of 0 tests
        // once and returns, which makes it a try-lock.
        if (timeout == kINFINITE)
        {
            released.wait(guard, free);
        }
        else if (!released.wait_for(guard, std::chrono::microseconds(timeout), free))
        {
            return false;
        }
        owner = self;
        depth = 1;
        return true;
    }

    // Gives back one level. False means that the lock is free or belongs to another thread, and
    // its state is then left as it was.
    bool Exit()
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (depth == 0 || owner != std::this_thread::get_id())
        {
            return false;
        }
        // From depth 2 this goes to 1 and the caller still owns the lock; from 1 it goes to 0 and
        // the lock is free. One waiter is woken, as no more than one could take it.
        if (--depth == 0)
        {
            owner = std::thread::id();
            released.notify_one();
        }
        return true;
    }
};

struct LockClass
{
    kObjectClass base;
    LockImpl* impl;
};

// The count is the number of units that can be taken without waiting. It is read and changed under
// the mutex, and posted signals that it went up.
struct SemaphoreImpl
{
    explicit SemaphoreImpl(kSize initial) : count(initial) {}
    std::mutex mutex;
    std::condition_variable posted;
    kSize count;
};

struct SemaphoreClass
{
    kObjectClass base;
    SemaphoreImpl* impl;
};

// The function and receiver together identify a registration, so one function can serve several
// receivers.
struct Listener
{
    kEventFx function;
    void* receiver;
};

// Unlike the lock and the semaphore, the list has no mutex: callers that share an event between
// threads must serialise their calls themselves.
struct EventImpl
{
    std::vector<Listener> listeners;
};

struct EventClass
{
    kObjectClass base;
    EventImpl* impl;
};

// Record and type must name the same class, since the static_cast does not compare them. The
// public functions turn a null result into kERROR_PARAMETER or a neutral value before they touch
// impl.
template <typename Record>
Record* As(kObject object, kType type)
{
    return static_cast<Record*>(xkObject_Cast(object, type, kType_Name(type), __FILE__, __LINE__));
}

} // namespace

// A const at namespace scope is normally private to its file; the extern declarations in
// kThreadInternal.h make these four visible to others.
const kSize xkThread_size = sizeof(ThreadClass);
const kSize xkLock_size = sizeof(LockClass);
const kSize xkSemaphore_size = sizeof(SemaphoreClass);
const kSize xkEvent_size = sizeof(EventClass);

kFx(k64u) kTimer_Now(void)
{
    // The steady clock does not jump when the wall clock is set. Its starting point is arbitrary,
    // so only the difference between two readings has a meaning.
    return (k64u)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- kThread ----------------------------------------------------------------------------------

kFx(kStatus) kThread_Construct(kThread* thread, kAlloc alloc)
{
    // The fault point lets tests make the call fail. It stands first, so such a failure happens
    // before any state has changed.
    kFAULT_POINT();
    return ConstructWithImpl<ThreadClass, ThreadImpl>(reinterpret_cast<ThreadClass**>(thread), xxkThread_type, alloc);
}

// Destroying a std::thread that is still joinable terminates the process, so that is settled
// before the impl goes. A thread that was never started, or was already joined, needs no step
// here.
kStatus xkThread_VRelease(kObject object)
{
    ThreadClass* obj = static_cast<ThreadClass*>(object);
    // Releasing a thread object joins the thread, so nothing outlives its owner.
    if (obj->impl != nullptr && obj->impl->thread.joinable())
    {
        if (obj->impl->thread.get_id() == std::this_thread::get_id())
        {
            obj->impl->thread.detach();
        }
        else
        {
            // Blocks until the thread's function has returned, without a timeout. The thread
            // writes its result into the impl at the end, so the impl must not be freed earlier.
            obj->impl->thread.join();
        }
    }
    return ReleaseWithImpl<ThreadClass, ThreadImpl>(object);
}

kFx(kStatus) kThread_Start(kThread thread, kThreadFx function, void* context, const kChar* name)
{
    kFAULT_POINT();
    ThreadClass* obj = As<ThreadClass>(thread, xxkThread_type);
    if (obj == nullptr || function == nullptr)
    {
        return kERROR_PARAMETER;
    }
    ThreadImpl* impl = obj->impl;
    // A thread stays joinable after its function has returned, until it is joined. The object can
    // therefore be started again, but only after kThread_Join.
    if (impl->thread.joinable())
    {
        return kERROR_STATE;
    }
    // The name is copied, so the caller's string may go away. These fields are set before the
    // std::thread is created, which makes them visible to the new thread without the mutex.
    impl->name = name ? name : "";
    impl->function = function;
    impl->context = context;
    impl->finished = false;
    try
    {
        impl->thread = std::thread([impl]() {
            // Linux limits thread names to 15 characters.
            pthread_setname_np(pthread_self(), impl->name.substr(0, 15).c_str());
            // Runs without the mutex, so that a timed join can wait and give up while the function
            // is still busy.
            kStatus code = impl->function(impl->context);
            std::lock_guard<std::mutex> guard(impl->mutex);
            impl->exitCode = code;
            impl->finished = true;
            impl->ended.notify_all();
        });
    }
    catch (const std::system_error&)
    {
        // The assignment did not take place, so the thread is still not joinable and a later start
        // may try again.
        return kERROR_OS;
    }
    return kOK;
}

// std::thread::join has no timeout, so the waiting is done on the ended condition and the real
// join follows once finished is set.
kFx(kStatus) kThread_Join(kThread thread, k64u timeout, kStatus* exitCode)
{
    kFAULT_POINT();
    ThreadClass* obj = As<ThreadClass>(thread, xxkThread_type);
    if (obj == nullptr)
    {
        return kERROR_PARAMETER;
    }
    ThreadImpl* impl = obj->impl;
    if (!impl->thread.joinable())
    {
        return kERROR_STATE;
    }
    // A thread that joined itself would wait for its own end.
    if (impl->thread.get_id() == std::this_thread::get_id())
    {
        return kERROR_STATE;
    }
    {
        std::unique_lock<std::mutex> guard(impl->mutex);
        if (timeout == kINFINITE)
        {
            impl->ended.wait(guard, [impl] { return impl->finished; });
        }
        else if (!impl->ended.wait_for(guard, std::chrono::microseconds(timeout), [impl] { return impl->finished; }))
        {
            // The thread is still joinable after a timeout, so the caller can join again later.
            return kERROR_TIMEOUT;
        }
    }
    // The function has already returned, so this wait is short. The join also makes the thread's
    // writes visible, which lets exitCode be read without the mutex.
    impl->thread.join();
    if (exitCode != nullptr)
    {
        *exitCode = impl->exitCode;
    }
    return kOK;
}

kFx(kBool) kThread_IsSelf(kThread thread)
{
    ThreadClass* obj = As<ThreadClass>(thread, xxkThread_type);
    // A thread object that was never started or is already joined has the default id, which equals
    // no running thread's id, so the answer is kFALSE.
    return obj != nullptr && obj->impl->thread.get_id() == std::this_thread::get_id() ? kTRUE : kFALSE;
}

kFx(const kChar*) kThread_Name(kThread thread)
{
    ThreadClass* obj = As<ThreadClass>(thread, xxkThread_type);
    // The full name, not the shortened one given to the system. The pointer belongs to the object
    // and holds until the next start or the release; before the first start the name is empty, not
    // null.
    return obj != nullptr ? obj->impl->name.c_str() : nullptr;
}

kFx(kStatus) kThread_Sleep(k64u microseconds)
{
    kFAULT_POINT();
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    return kOK;
}

// ---- kLock ------------------------------------------------------------------------------------

kFx(kStatus) kLock_Construct(kLock* lock, kAlloc alloc)
{
    kFAULT_POINT();
    return ConstructWithImpl<LockClass, LockImpl>(reinterpret_cast<LockClass**>(lock), xxkLock_type, alloc);
}

kStatus xkLock_VRelease(kObject object) { return ReleaseWithImpl<LockClass, LockImpl>(object); }

kFx(kStatus) kLock_Enter(kLock lock)
{
    kFAULT_POINT();
    LockClass* obj = As<LockClass>(lock, xxkLock_type);
    if (obj == nullptr)
    {
        return kERROR_PARAMETER;
    }
    // The result can be ignored: without a timeout Enter has no way to return false.
    obj->impl->Enter(kINFINITE);
    return kOK;
}

kFx(kStatus) kLock_EnterEx(kLock lock, k64u timeout)
{
    kFAULT_POINT();
    LockClass* obj = As<LockClass>(lock, xxkLock_type);
    if (obj == nullptr)
    {
        return kERROR_PARAMETER;
    }
    return obj->impl->Enter(timeout) ? kOK : kERROR_TIMEOUT;
}

kFx(kStatus) kLock_Exit(kLock lock)
{
    kFAULT_POINT();
    LockClass* obj = As<LockClass>(lock, xxkLock_type);
    if (obj == nullptr)
    {
        return kERROR_PARAMETER;
    }
    // Leaving a lock the calling thread does not hold is a caller's error, not undefined behaviour.
    return obj->impl->Exit() ? kOK : kERROR_STATE;
}

// ---- kSemaphore -------------------------------------------------------------------------------

kFx(kStatus) kSemaphore_Construct(kSemaphore* semaphore, kSize initialCount, kAlloc alloc)
{
    kFAULT_POINT();
    return ConstructWithImpl<SemaphoreClass, SemaphoreImpl>(reinterpret_cast<SemaphoreClass**>(semaphore),
                                                            xxkSemaphore_type, alloc, initialCount);
}

kStatus xkSemaphore_VRelease(kObject object) { return ReleaseWithImpl<SemaphoreClass, SemaphoreImpl>(object); }

kFx(kStatus) kSemaphore_Post(kSemaphore semaphore)
{
    kFAULT_POINT();
    SemaphoreClass* obj = As<SemaphoreClass>(semaphore, xxkSemaphore_type);
    if (obj == nullptr)
    {
        return kERROR_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(obj->impl->mutex);
    // Raised under the mutex, so the change cannot slip in between a waiter's test of the count
    // and its going to sleep.
    obj->impl->count++;
    obj->impl->posted.notify_one();
    return kOK;
}

kFx(kStatus) kSemaphore_Wait(kSemaphore semaphore, k64u timeout)
{
    kFAULT_POINT();
    SemaphoreClass* obj = As<SemaphoreClass>(semaphore, xxkSemaphore_type);
    if (obj == nullptr)
    {
        return kERROR_PARAMETER;
    }
    SemaphoreImpl* impl = obj->impl;
    std::unique_lock<std::mutex> guard(impl->mutex);
    auto available = [impl] { return impl->count > 0; };
    if (timeout == kINFINITE)
    {
        impl->posted.wait(guard, available);
    }
    else if (!impl->posted.wait_for(guard, std::chrono::microseconds(timeout), available))
    {
        // No unit was taken. With a timeout of 0 the call is a poll that ends here when the count
        // is 0.
        return kERROR_TIMEOUT;
    }
    // The mutex has been held since the test succeeded, so the count is at least 1 and the
    // unsigned value cannot wrap. With a count of 1 and two waiters, one takes it to 0 and the
    // other goes on waiting.
    impl->count--;
    return kOK;
}

// ---- kEvent -----------------------------------------------------------------------------------

kFx(kStatus) kEvent_Construct(kEvent* event, kAlloc alloc)
{
    kFAULT_POINT();
    return ConstructWithImpl<EventClass, EventImpl>(reinterpret_cast<EventClass**>(event), xxkEvent_type, alloc);
}

kStatus xkEvent_VRelease(kObject object) { return ReleaseWithImpl<EventClass, EventImpl>(object); }

kFx(kStatus) kEvent_Add(kEvent event, kEventFx function, void* receiver)
{
    kFAULT_POINT();
    EventClass* obj = As<EventClass>(event, xxkEvent_type);
    if (obj == nullptr || function == nullptr)
    {
        return kERROR_PARAMETER;
    }
    // Duplicates are accepted: a pair added twice is called twice per notification and needs two
    // removals.
    obj->impl->listeners.push_back({function, receiver});
    return kOK;
}

kFx(kStatus) kEvent_Remove(kEvent event, kEventFx function, void* receiver)
{
    kFAULT_POINT();
    EventClass* obj = As<EventClass>(event, xxkEvent_type);
    if (obj == nullptr)
    {
        return kERROR_PARAMETER;
    }
    auto& listeners = obj->impl->listeners;
    for (auto it = listeners.begin(); it != listeners.end(); ++it)
    {
        if (it->function == function && it->receiver == receiver)
        {
            // Takes out the first match and keeps the order of the rest. The erase invalidates the
            // iterator, so the loop must end here.
            listeners.erase(it);
            return kOK;
        }
    }
    return kERROR_NOT_FOUND;
}

kFx(kSize) kEvent_Count(kEvent event)
{
    EventClass* obj = As<EventClass>(event, xxkEvent_type);
    return obj != nullptr ? obj->impl->listeners.size() : 0;
}

kFx(kStatus) kEvent_Notify(kEvent event, void* sender, void* args)
{
    kFAULT_POINT();
    EventClass* obj = As<EventClass>(event, xxkEvent_type);
    if (obj == nullptr)
    {
        return kERROR_PARAMETER;
    }
    // A listener may add or remove listeners while being notified: walk a copy.
    std::vector<Listener> listeners = obj->impl->listeners;
    kStatus result = kOK;
    // A listener removed during the walk is still called if its turn had not come, so its receiver
    // must stay valid until the notification ends. One added during the walk is first called by
    // the next notification.
    for (const Listener& listener : listeners)
    {
        kStatus status = listener.function(listener.receiver, sender, args);
        if (status != kOK && result == kOK)
        {
            // The first failure is kept and the walk goes on: results of kOK, A and B return A.
            result = status;
        }
    }
    return result;
}
