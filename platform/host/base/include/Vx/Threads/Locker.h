// Scope guard that holds a kLock for the lifetime of a block.
#pragma once

#include <kApi/kThread.h>

#include <Vx/Exception.h>
#include <Vx/Logging.h>

namespace Vx
{

class Locker
{
public:
    // Enters lock; timeout with all bits set waits without limit, otherwise a timed enter.
    Locker(kLock lockToHold, k64u timeout) : lock(lockToHold)
    {
        kStatus status = (timeout == kINFINITE) ? kLock_Enter(lock) : kLock_EnterEx(lock, timeout);
        if (status != kOK)
        {
            throw Exception(__LINE__, __FILE__, status, "Locker", nullptr);
        }
    }

    ~Locker()
    {
        if (lock == nullptr)
        {
            return;
        }
        try
        {
            kStatus status = kLock_Exit(lock);
            if (status != kOK)
            {
                throw Exception(__LINE__, __FILE__, status, "~Locker", nullptr);
            }
        }
        catch (const Exception& e)
        {
            Logging::Vx_Log(__LINE__, __FILE__, Logging::VX_LOG_ERROR, "~Locker", "Exception thrown in destructor");
            Exception::LogException(e, 0);
            Exception::LogBackTrace(e);
        }
    }

    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

private:
    kLock lock;
};

} // namespace Vx
