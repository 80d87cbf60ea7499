// Host framework, router: what a request is answered with, and how a status becomes an HTTP
// answer.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <kApi/kApiDef.h>

#include <Vx/Exception.h>

namespace VxApi
{
namespace Internal
{

struct Reply
{
    int httpStatus = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The connection ends after this answer (a refusal made before the body was read).
    bool close = false;
};

// 400 for parameter and stream errors, 409 for a state error (an upgrade already running), 422
// for a refused package, 507 for low storage, 500 for anything else.
int HttpStatusOf(kStatus status);

// {"status": -997, "name": "kERROR_PARAMETER", "message": "..."} with httpStatus.
Reply ErrorReply(int httpStatus, kStatus status, const std::string& message);
// The same with the status's translated text as the message.
Reply ErrorReply(int httpStatus, kStatus status);
// The answer to an exception a resource threw: logged (as an error with its back trace when the
// server is at fault, else as a warning), mapped by HttpStatusOf.
Reply ExceptionReply(const Vx::Exception& e);
// The answer to anything else a resource threw: 507 for bad_alloc, else 500.
Reply ForeignExceptionReply(std::exception_ptr thrown);

// Runs a resource call that fills reply; whatever it throws becomes the error reply instead.
template <typename Call> Reply Guarded(Call call)
{
    try
    {
        Reply reply;
        call(reply);
        return reply;
    }
    catch (const Vx::Exception& e)
    {
        return ExceptionReply(e);
    }
    catch (...)
    {
        return ForeignExceptionReply(std::current_exception());
    }
}

} // namespace Internal
} // namespace VxApi
