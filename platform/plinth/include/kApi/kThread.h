// Plinth base runtime: threads, locks, semaphores and events.
#pragma once

#include <kApi/kObject.h>

typedef kStatus (*kThreadFx)(void* context);
typedef kStatus (*kEventFx)(void* receiver, void* sender, void* args);

kBEGIN_C

// Time in microseconds since an arbitrary start (monotonic).
kFx(k64u) kTimer_Now(void);

// A named thread running function(context); releasing the thread object joins it.
kFx(kStatus) kThread_Construct(kThread* thread, kAlloc alloc);
kFx(kStatus) kThread_Start(kThread thread, kThreadFx function, void* context, const kChar* name);
// Waits for the thread to end (timeout in microseconds, kINFINITE to wait without limit) and
// gives the function's status; kERROR_TIMEOUT when it has not ended in time.
kFx(kStatus) kThread_Join(kThread thread, k64u timeout, kStatus* exitCode);
kFx(kBool) kThread_IsSelf(kThread thread);
kFx(const kChar*) kThread_Name(kThread thread);
kFx(kStatus) kThread_Sleep(k64u microseconds);

kFx(kStatus) kLock_Construct(kLock* lock, kAlloc alloc);
kFx(kStatus) kLock_Enter(kLock lock);
// Timed enter in microseconds; kERROR_TIMEOUT when the lock could not be taken in time.
kFx(kStatus) kLock_EnterEx(kLock lock, k64u timeout);
kFx(kStatus) kLock_Exit(kLock lock);

kFx(kStatus) kSemaphore_Construct(kSemaphore* semaphore, kSize initialCount, kAlloc alloc);
kFx(kStatus) kSemaphore_Post(kSemaphore semaphore);
// Timeout in microseconds; kERROR_TIMEOUT when nothing was posted in time.
kFx(kStatus) kSemaphore_Wait(kSemaphore semaphore, k64u timeout);

// A list of listeners (function, receiver), notified in the order they were added.
kFx(kStatus) kEvent_Construct(kEvent* event, kAlloc alloc);
kFx(kStatus) kEvent_Add(kEvent event, kEventFx function, void* receiver);
// kERROR_NOT_FOUND when the listener is not registered.
kFx(kStatus) kEvent_Remove(kEvent event, kEventFx function, void* receiver);
kFx(kSize) kEvent_Count(kEvent event);
// Notifies every listener; the first failing listener's status is returned after all ran.
kFx(kStatus) kEvent_Notify(kEvent event, void* sender, void* args);

kEND_C
