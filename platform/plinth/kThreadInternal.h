// Plinth base runtime, private: sizes and release methods of the thread and synchronisation classes.
#pragma once

#include <kApi/kObject.h>

// ---- Threads, locks, semaphores, events (kThread.cpp) -----------------------------------------

kBEGIN_C
extern const kSize xkThread_size;
extern const kSize xkLock_size;
extern const kSize xkSemaphore_size;
extern const kSize xkEvent_size;
kStatus xkThread_VRelease(kObject object);
kStatus xkLock_VRelease(kObject object);
kStatus xkSemaphore_VRelease(kObject object);
kStatus xkEvent_VRelease(kObject object);
kEND_C
