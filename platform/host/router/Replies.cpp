// Host framework, router: what a request is answered with, and how a status becomes an HTTP
// answer.
#include "internal/Replies.h"

#include <nlohmann/json.hpp>

#include <kApi/kApi.h>

#include <Vx/Boundary.h>
#include <Vx/Logging.h>
#include <VxHost/VxGetText.h>

namespace VxApi
{
namespace Internal
{

// Turns failures into HTTP answers whose JSON body holds status, name and message. ExceptionReply
// takes the framework's own exceptions and picks their HTTP code here; ForeignExceptionReply takes
// whatever else was thrown. Both log first and end in ErrorReply. A status without a case gets
// 500.
int HttpStatusOf(kStatus status)
{
    switch (status)
    {
    case kERROR_PARAMETER:
    case kERROR_STREAM: return 400;
    case kERROR_STATE: return 409;
    case kERROR_STORAGE: return 507;
    case kERROR_VALIDATION:
    case kERROR_CHECKSUM: return 422;
    default: return 500;
    }
}

Reply ErrorReply(int httpStatus, kStatus status, const std::string& message)
{
    nlohmann::json body = {{"status", status}, {"name", kStatus_Name(status)}, {"message", message}};
    Reply reply;
    reply.httpStatus = httpStatus;
    // Bytes that are not valid UTF-8 become replacement characters; with the default handler dump
    // would throw and the error answer would itself fail.
    reply.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return reply;
}

Reply ErrorReply(int httpStatus, kStatus status)
{
    return ErrorReply(httpStatus, status, VxTr(kStatus_Text(status)));
}

Reply ExceptionReply(const Vx::Exception& e)
{
    const int httpStatus = HttpStatusOf(e.Status());
    // kERROR_STORAGE (507) and unlisted statuses (500) are logged with a back trace; 400, 409 and
    // 422 leave one warning.
    if (httpStatus >= 500)
    {
        Vx::Exception::LogException(e, 0);
        Vx::Exception::LogBackTrace(e);
    }
    else
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_WARNING, "ResourceRouter", "Request refused: %s",
                            e.Describe().c_str());
    }
    return ErrorReply(httpStatus, e.Status(),
                      e.HasMessage() ? e.Message() : std::string(VxTr(kStatus_Text(e.Status()))));
}

Reply ForeignExceptionReply(std::exception_ptr thrown)
{
    try
    {
        // The pointer must not be null: rethrowing an empty one is undefined.
        std::rethrow_exception(thrown);
    }
    catch (const std::bad_alloc&)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "ResourceRouter",
                            "Out of memory serving a request");
        // The code is given directly, since HttpStatusOf has no case for kERROR_MEMORY and would
        // choose 500.
        return ErrorReply(507, kERROR_MEMORY);
    }
    catch (const std::exception& e)
    {
        Vx::LogThrown("ResourceRouter", e);
    }
    catch (...)
    {
        Vx::LogThrownUnknown("ResourceRouter");
    }
    return ErrorReply(500, kERROR);
}

} // namespace Internal
} // namespace VxApi
