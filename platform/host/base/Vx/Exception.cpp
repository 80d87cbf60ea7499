// Host framework: Vx::Exception.
#include <Vx/Exception.h>

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kApi/kApiDef.h>

#include <Vx/Logging.h>

namespace Vx
{

namespace
{

// Creates error objects whose back trace is already named when the constructor returns, and
// renders them as text or log entries. The constructors here end in Capture, which needs message_
// to be final because it derives what_ from it. The log functions then work from stored fields,
// following the causes from the outer error inwards.
constexpr int MAX_FRAMES = 48;

// Formats in two passes, the first of which only measures. For "size %d" with 42 it reports 7, so
// the buffer gets 8 characters to fit the terminator and is cut back to 7. A null format, an empty
// result or a formatting error gives an empty string.
std::string FormatV(const char* format, va_list args)
{
    if (format == nullptr)
    {
        return std::string();
    }
    // The measuring pass uses up the list it is given, so it gets a copy and args stays fresh for
    // the second pass.
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0)
    {
        return std::string();
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

// "module(mangled+0x1c) [0x...]" becomes "module: demangled+0x1c".
std::string Symbolise(const char* frame)
{
    std::string text(frame);
    size_t open = text.find('(');
    size_t plus = text.find('+', open);
    size_t close = text.find(')', open);
    if (open == std::string::npos || plus == std::string::npos || close == std::string::npos || plus <= open + 1)
    {
        return text;
    }
    std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
    std::free(demangled);
    return text.substr(0, open) + ": " + name + text.substr(plus, close - plus);
}

} // namespace

Exception::Exception(k32s line, const char* file, kStatus status, const char* function, const char* format, ...)
    : status_(status), line_(line), file_(file ? file : ""), function_(function ? function : "")
{
    va_list args;
    va_start(args, format);
    message_ = FormatV(format, args);
    va_end(args);
    Capture();
}

// No position or message is given here, so Describe returns the status text alone and what() the
// status name and text.
Exception::Exception(kStatus status) : status_(status)
{
    Capture();
}

Exception::Exception(const Exception& cause, k32s line, const char* file, kStatus status, const char* function,
                     const char* format, ...)
    : status_(status), line_(line), file_(file ? file : ""), function_(function ? function : ""),
      cause_(std::make_shared<const Exception>(cause))
{
    va_list args;
    va_start(args, format);
    message_ = FormatV(format, args);
    va_end(args);
    Capture();
}

__attribute__((noinline)) void Exception::Capture()
{
    what_ = message_.empty() ? std::string(kStatus_Name(status_)) + ": " + kStatus_Text(status_) : message_;
    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 0; i < count; ++i)
    {
        // Each text is copied into a string, so the block from backtrace_symbols can be freed at
        // the end; if it is null, every frame is recorded as "?".
        backTrace_.push_back(symbols ? Symbolise(symbols[i]) : std::string("?"));
    }
    // The walk starts inside the capture (and, under sanitizers, inside their runtime): keep the
    // frames from the constructor on.
    for (size_t i = backTrace_.size(); i-- > 0;)
    {
        if (backTrace_[i].find("Vx::Exception::Capture") != std::string::npos)
        {
            // The + 1 drops the Capture frame as well, leaving its caller, the constructor, as the
            // first entry.
            backTrace_.erase(backTrace_.begin(), backTrace_.begin() + (long)i + 1);
            break;
        }
    }
    std::free(symbols);
}

const char* Exception::what() const noexcept
{
    return what_.c_str();
}

// Parts that are empty are skipped, and the line number appears only together with a file.
std::string Exception::Describe() const
{
    char status[96];
    std::string text = kStatus_Format(status_, status, sizeof(status));
    if (!function_.empty())
    {
        text += " in " + function_;
    }
    if (!file_.empty())
    {
        text += " at " + file_ + ":" + std::to_string(line_);
    }
    if (!message_.empty())
    {
        text += ": " + message_;
    }
    return text;
}

void Exception::LogException(const Exception& e, k32s depth)
{
    const Exception* current = &e;
    for (k32s level = depth; current != nullptr; current = current->Cause(), ++level)
    {
        Logging::Vx_Log(current->line_, current->file_.c_str(), Logging::VX_LOG_ERROR, "Exception", "%*s%s",
                        (int)(level * 2), "", current->Describe().c_str());
    }
}

void Exception::LogBackTrace(const Exception& e)
{
    for (size_t i = 0; i < e.backTrace_.size(); ++i)
    {
        Logging::Vx_Log(e.line_, e.file_.c_str(), Logging::VX_LOG_ERROR, "BackTrace", "#%zu %s", i,
                        e.backTrace_[i].c_str());
    }
}

} // namespace Vx
