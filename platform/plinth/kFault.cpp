// Plinth base runtime: the log handler of kLogf and the fault-injection switch (kFault_Set) that
// makes the N-th call of a named runtime function fail.
#include <kApi/kFormat.h>
#include <kApi/kObject.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "kPlinthInternal.h"

namespace
{

// ---- logging ----------------------------------------------------------------------------------

std::mutex logMutex;
// Handler and receiver are a pair guarded by logMutex. They are changed and read together, so a
// handler never gets another handler's receiver.
kLogHandler logHandler = nullptr;
void* logReceiver = nullptr;

// ---- fault injection --------------------------------------------------------------------------

std::atomic<bool> faultArmed{false};
// Guards the plain fault fields below. faultArmed is atomic because xkFault_Check also reads it
// without the lock.
std::mutex faultMutex;
std::string faultFunction;
k64u faultRemaining = 0;
kStatus faultStatus = kOK;
bool faultFired = false;
std::string faultFiredIn;

// Functions that release what others built; "*" skips them so that an injected failure
// exercises error paths rather than leaking what is being torn down.
bool IsReleaseFunction(const kChar* function)
{
    static const kChar* const RELEASES[] = {"kObject_Destroy", "kObject_Dispose", "kDestroyRef", "kDisposeRef",
                                            "kAlloc_Free", "kAlloc_FreeRef", "kObject_VRelease",
                                            "xkAssembly_VRelease", "kArrayList_Purge", "kArrayList_Clear",
                                            "kLock_Exit"};
    for (const kChar* name : RELEASES)
    {
        if (std::strcmp(function, name) == 0)
        {
            return true;
        }
    }
    // Matching by substring also covers names such as xkArrayList_VRelease and
    // xkArrayList_VDisposeItems, so they need no entry in the table.
    return std::strstr(function, "VRelease") != nullptr || std::strstr(function, "VDispose") != nullptr;
}

} // namespace

// ---- logging ----------------------------------------------------------------------------------

kFx(kStatus) kLogf(const kChar* format, ...)
{
    if (format == nullptr)
    {
        return kERROR_PARAMETER;
    }
    va_list args;
    va_start(args, format);
    // Formatting is done before the lock is taken, so threads wait only for the output itself.
    std::string message = kFormat_ToString(format, args);
    va_end(args);

    std::lock_guard<std::mutex> guard(logMutex);
    if (logHandler != nullptr)
    {
        // Runs with logMutex held. The mutex is not recursive, so a handler must not call kLogf or
        // kLog_SetHandler.
        logHandler(logReceiver, message.c_str());
    }
    else
    {
        std::fprintf(stderr, "[kLog] %s\n", message.c_str());
    }
    return kOK;
}

kFx(void) kLog_SetHandler(kLogHandler handler, void* receiver)
{
    std::lock_guard<std::mutex> guard(logMutex);
    logHandler = handler;
    logReceiver = receiver;
}

// ---- fault injection --------------------------------------------------------------------------

kFx(void) kFault_Set(const kChar* function, k64u nth, kStatus status)
{
    std::lock_guard<std::mutex> guard(faultMutex);
    // A null function means any function except the release functions.
    faultFunction = function ? function : "*";
    faultRemaining = nth;
    faultStatus = status;
    faultFired = false;
    faultFiredIn.clear();
    // An nth of 0 leaves the switch off. Every call replaces the previous setting and its recorded
    // result.
    faultArmed = nth > 0;
}

kFx(void) kFault_Clear(void)
{
    std::lock_guard<std::mutex> guard(faultMutex);
    faultArmed = false;
    faultRemaining = 0;
    faultFired = false;
    faultFiredIn.clear();
}

kFx(kBool) kFault_Fired(void)
{
    std::lock_guard<std::mutex> guard(faultMutex);
    return faultFired ? kTRUE : kFALSE;
}

kFx(const kChar*) kFault_FiredIn(void)
{
    std::lock_guard<std::mutex> guard(faultMutex);
    // The pointer is into faultFiredIn, so callers should use or copy it before the next
    // kFault_Set or kFault_Clear.
    return faultFired ? faultFiredIn.c_str() : nullptr;
}

kFx(kStatus) xkFault_Check(const kChar* function)
{
    // Keeps the usual unarmed case to one atomic load. Relaxed order is enough because the flag is
    // tested again under the mutex before other state is read.
    if (!faultArmed.load(std::memory_order_relaxed))
    {
        return kOK;
    }
    std::lock_guard<std::mutex> guard(faultMutex);
    if (!faultArmed || faultFired)
    {
        return kOK;
    }
    bool matches = (faultFunction == "*") ? !IsReleaseFunction(function) : faultFunction == function;
    // Only matching calls count down, as the decrement is skipped otherwise. With nth = 3 the
    // counter goes 3, 2, 1, 0 and the third matching call fails.
    if (!matches || --faultRemaining > 0)
    {
        return kOK;
    }
    faultFired = true;
    faultFiredIn = function;
    // Disarming makes the fault fire once; later calls succeed until kFault_Set arms it again.
    faultArmed = false;
    return faultStatus;
}
