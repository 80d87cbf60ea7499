// Host framework: the boundary of a thread body, a runtime callback or an exported entry point,
// where nothing may escape. What is thrown there is logged as the error entry "EXCEPTION THROWN: "
// and answered as a status.
#pragma once

#include <exception>

#include <kApi/kApiDef.h>

#include <Vx/Exception.h>
#include <Vx/VxHostDef.h>

namespace Vx
{

// Logs "EXCEPTION THROWN: " under tag with what was thrown; a Vx::Exception adds its details and
// its back trace. Never throws.
VxHostExport void LogThrown(const char* tag, const std::exception& e);
// The same for something thrown that is no std::exception.
VxHostExport void LogThrownUnknown(const char* tag);

// Runs body (returning a kStatus) at a boundary: its status, or what it threw logged and answered
// as the exception's status (kERROR for anything but a Vx::Exception).
template <typename Body>
kStatus AtBoundary(const char* tag, Body&& body)
{
    try
    {
        return body();
    }
    catch (const Exception& e)
    {
        LogThrown(tag, e);
        return e.Status();
    }
    catch (const std::exception& e)
    {
        LogThrown(tag, e);
        return kERROR;
    }
    catch (...)
    {
        LogThrownUnknown(tag);
        return kERROR;
    }
}

} // namespace Vx
