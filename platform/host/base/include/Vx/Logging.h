// Host framework: logging with option words, tags and source positions.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include <kApi/kApiDef.h>

#include <Vx/VxHostDef.h>

namespace Vx
{
namespace Logging
{

// Option words.
constexpr k64u VX_LOG_ROUTINE = 0x8000000000000000ull;
constexpr k64u VX_LOG_WARNING = 0x8000000000000001ull;
constexpr k64u VX_LOG_ERROR = 0x8000000000000002ull;
constexpr k64u VX_LOG_UPGRADE_REPORT = 0x8000000000000004ull;
// Set on entries meant for the device user.
constexpr k64u VX_LOG_USER = 0x0000000100000000ull;

struct LogEntry
{
    k64u time; // microseconds since the epoch
    k64u options;
    std::string tag;
    std::string file;
    k32s line;
    std::string message;
};

// "routine", "warning", "error", "upgrade" from the low bits of an option word.
VxHostExport const char* LevelName(k64u options);
inline bool IsUserEntry(k64u options)
{
    return (options & VX_LOG_USER) != 0;
}

VxHostExport void Vx_Log(k32s line, const char* file, k64u options, const char* tag, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
VxHostExport void Vx_LogV(k32s line, const char* file, k64u options, const char* tag, const char* format, va_list args);

using Sink = std::function<void(const LogEntry&)>;

// Adds a sink; returns its id. A sink runs on the thread that logs, with no lock of the logger
// held, so it may run on several threads at once and may itself log (such a line goes to stderr
// only, never to a sink), add or remove sinks.
VxHostExport int AddSink(Sink sink);
// Once it returns, the sink is not running on any other thread and is not called again; an
// unknown id is ignored.
VxHostExport void RemoveSink(int id);
// Turns the stderr sink (time, level, tag, source position, message) on or off.
VxHostExport void SetStderrEnabled(bool enabled);

// Collects entries for tests while it exists.
class VxHostExport CaptureSink
{
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<LogEntry> Entries() const;
    // True when some entry's message contains text.
    bool Contains(const std::string& text) const;
    void Clear();

private:
    struct Impl;
    Impl* impl_;
};

} // namespace Logging
} // namespace Vx
