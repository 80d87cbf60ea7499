// Host framework: the error object of the node, upgrade and property code.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <kApi/kApiDef.h>

#include <Vx/VxHostDef.h>

namespace Vx
{

class VxHostExport Exception : public std::exception
{
public:
    // Status, source position and operation; format (may be null) is printf-style and its
    // expansion becomes the message.
    Exception(k32s line, const char* file, kStatus status, const char* function, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    explicit Exception(kStatus status);

    // Wraps a caught exception: the new one carries it as its cause.
    Exception(const Exception& cause, k32s line, const char* file, kStatus status, const char* function,
              const char* format, ...) __attribute__((format(printf, 7, 8)));

    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override = default;

    kStatus Status() const noexcept { return status_; }
    // The message, or "<status name>: <status text>" when there is none.
    const char* what() const noexcept override;
    const std::string& Message() const noexcept { return message_; }
    bool HasMessage() const noexcept { return !message_.empty(); }
    const char* File() const noexcept { return file_.c_str(); }
    k32s Line() const noexcept { return line_; }
    const char* Function() const noexcept { return function_.c_str(); }
    // The wrapped exception, or null.
    const Exception* Cause() const noexcept { return cause_.get(); }
    // Frames captured where the exception was built, from its constructor outwards, one
    // symbolised and demangled text per frame (named here, not when the exception was built).
    std::vector<std::string> BackTrace() const;
    // "status (text) in function at file:line: message", with the causes after it.
    std::string Describe() const;

    // Logs the exception and its causes as error entries (option word 0x8000000000000002).
    static void LogException(const Exception& e, k32s depth);
    // Logs the captured back trace, one entry per frame.
    static void LogBackTrace(const Exception& e);

private:
    void Capture();

    kStatus status_ = kERROR;
    k32s line_ = 0;
    std::string file_;
    std::string function_;
    std::string message_;
    std::string what_;
    std::shared_ptr<const Exception> cause_;
    std::vector<void*> frames_;
};

} // namespace Vx

// Throws Vx::Exception(line, file, status, function) when the expression's status is not 1.
#define VxTest(EXPRESSION)                                                                                             \
    do                                                                                                                 \
    {                                                                                                                  \
        kStatus VxTest_status = (EXPRESSION);                                                                          \
        if (VxTest_status != kOK)                                                                                      \
        {                                                                                                              \
            throw ::Vx::Exception(__LINE__, __FILE__, VxTest_status, __func__, nullptr);                               \
        }                                                                                                              \
    } while (0)

// The one way to throw a new error: the position and operation of the throwing line, a status and
// a printf-style message (nullptr for none). Wrapping a caught error uses the cause constructor.
#define VxThrow(STATUS, ...) throw ::Vx::Exception(__LINE__, __FILE__, (STATUS), __func__, __VA_ARGS__)
