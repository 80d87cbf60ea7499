// Host framework: Vx::Exception.
#include <Vx/Exception.h>
#include <Vx/Boundary.h>

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kApi/kApiDef.h>
#include <kApi/kFormat.h>

#include <Vx/Logging.h>

namespace Vx
{

namespace
{

// Deeper stacks are cut here: the walk goes from the innermost frame outwards, so the outermost
// callers are the ones lost.
constexpr int MAX_FRAMES = 48;

// "module(mangled+0x1c) [0x...]" becomes "module: demangled+0x1c".
std::string Symbolise(const char* frame)
{
    std::string text(frame);
    size_t open = text.find('(');
    size_t plus = text.find('+', open);
    size_t close = text.find(')', open);
    // A frame without a symbol name, such as "app(+0x1c) [0x...]", has the plus right after the
    // parenthesis and is returned unchanged, as is text that lacks one of the three marks.
    if (open == std::string::npos || plus == std::string::npos || close == std::string::npos || plus <= open + 1)
    {
        return text;
    }
    std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    // The demangler allocates its result with malloc, hence the free below. It fails for plain C
    // names such as main, which are then used as they stand.
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
    std::free(demangled);
    return text.substr(0, open) + ": " + name + text.substr(plus, close - plus);
}

} // namespace

// Capture has to run last, because it derives what_ from message_. A null file or function is
// stored as an empty string, which Describe leaves out.
Exception::Exception(k32s line, const char* file, kStatus status, const char* function, const char* format, ...)
    : status_(status), line_(line), file_(file ? file : ""), function_(function ? function : "")
{
    va_list args;
    va_start(args, format);
    message_ = kFormat_ToString(format, args);
    va_end(args);
    Capture();
}

Exception::Exception(kStatus status) : status_(status)
{
    Capture();
}

// The cause is copied into shared storage, so it outlives the handler that caught it. The copy is
// a plain Exception: whatever a derived class adds is not kept.
Exception::Exception(const Exception& cause, k32s line, const char* file, kStatus status, const char* function,
                     const char* format, ...)
    : status_(status), line_(line), file_(file ? file : ""), function_(function ? function : ""),
      cause_(std::make_shared<const Exception>(cause))
{
    va_list args;
    va_start(args, format);
    message_ = kFormat_ToString(format, args);
    va_end(args);
    Capture();
}

// Only the raw return addresses are taken here: exceptions are made for every bad request and
// member, and naming the frames costs far more than walking them; BackTrace does that on demand.
__attribute__((noinline)) void Exception::Capture()
{
    // Built once here so that what(), which is noexcept, only has to hand out a pointer.
    what_ = message_.empty() ? std::string(kStatus_Name(status_)) + ": " + kStatus_Text(status_) : message_;
    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    frames_.assign(frames, frames + (count > 0 ? count : 0));
}

std::vector<std::string> Exception::BackTrace() const
{
    std::vector<std::string> backTrace;
    // One malloc block holds the array and its strings, so a single free releases both. On a null
    // result every frame becomes "?".
    char** symbols = backtrace_symbols(frames_.data(), (int)frames_.size());
    for (size_t i = 0; i < frames_.size(); ++i)
    {
        backTrace.push_back(symbols ? Symbolise(symbols[i]) : std::string("?"));
    }
    std::free(symbols);
    // The walk starts inside the capture (and, under sanitizers, inside their runtime): keep the
    // frames from the constructor on.
    for (size_t i = backTrace.size(); i-- > 0;)
    {
        // Searching from the outermost frame finds the last match: with Capture at index 2, frames
        // 0 to 2 go and the constructor comes first. This relies on Capture being noinline and on
        // its name being resolved; without a match the whole list stays.
        if (backTrace[i].find("Vx::Exception::Capture") != std::string::npos)
        {
            backTrace.erase(backTrace.begin(), backTrace.begin() + (long)i + 1);
            break;
        }
    }
    return backTrace;
}

const char* Exception::what() const noexcept
{
    return what_.c_str();
}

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
    // Walks from the outermost exception to its root cause, indenting two spaces per level: 0, 2,
    // 4 when depth is 0.
    for (k32s level = depth; current != nullptr; current = current->Cause(), ++level)
    {
        Logging::Vx_Log(current->line_, current->file_.c_str(), Logging::VX_LOG_ERROR, "Exception", "%*s%s",
                        (int)(level * 2), "", current->Describe().c_str());
    }
}

void Exception::LogBackTrace(const Exception& e)
{
    std::vector<std::string> backTrace = e.BackTrace();
    for (size_t i = 0; i < backTrace.size(); ++i)
    {
        // Each line carries the place stored in the exception, not that of the frame it prints.
        Logging::Vx_Log(e.line_, e.file_.c_str(), Logging::VX_LOG_ERROR, "BackTrace", "#%zu %s", i,
                        backTrace[i].c_str());
    }
}

} // namespace Vx

namespace Vx
{

void LogThrown(const char* tag, const std::exception& e)
{
    // Formatting and logging allocate and may throw; nothing may escape to a caller that is
    // already handling an exception.
    try
    {
        const Exception* vx = dynamic_cast<const Exception*>(&e);
        if (vx == nullptr)
        {
            Logging::Vx_Log(__LINE__, __FILE__, Logging::VX_LOG_ERROR, tag, "EXCEPTION THROWN: %s", e.what());
            return;
        }
        Logging::Vx_Log(__LINE__, __FILE__, Logging::VX_LOG_ERROR, tag, "EXCEPTION THROWN: ");
        Exception::LogException(*vx, 0);
        Exception::LogBackTrace(*vx);
    }
    catch (...)
    {
        // Logging itself failed (no memory): nothing more can be said.
    }
}

void LogThrownUnknown(const char* tag)
{
    try
    {
        Logging::Vx_Log(__LINE__, __FILE__, Logging::VX_LOG_ERROR, tag, "EXCEPTION THROWN: unknown exception");
    }
    catch (...)
    {
    }
}

} // namespace Vx
