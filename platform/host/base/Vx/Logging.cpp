// Host framework: Vx_Log and its sinks.
#include <Vx/Logging.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace Vx
{
namespace Logging
{

namespace
{

// Turns each log call into one timed entry and hands it to stderr and to the registered sinks, in
// the order they were added. One registry holds the sinks and the stderr switch, and its mutex is
// held during the whole delivery, so entries go out one at a time. CaptureSink is such a sink: it
// stores entries under a mutex of its own for later queries.
struct Registry
{
    std::mutex mutex;
    std::vector<std::pair<int, Sink>> sinks;
    int nextId = 1;
    bool stderrEnabled = true;
};

// Built on first use, so logging also works from the constructors of other static objects.
Registry& GetRegistry()
{
    static Registry registry;
    return registry;
}

void WriteStderr(const LogEntry& entry)
{
    // A time of 1500000 gives second 1 and remainder 500000, printed as
    // 1970-01-01T00:00:01.500000Z.
    time_t seconds = (time_t)(entry.time / 1000000);
    struct tm parts;
    gmtime_r(&seconds, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &parts);
    const char* base = std::strrchr(entry.file.c_str(), '/');
    std::fprintf(stderr, "%s.%06uZ %-7s%s [%s] %s:%d: %s\n", stamp, (unsigned)(entry.time % 1000000),
                 LevelName(entry.options), IsUserEntry(entry.options) ? " user" : "", entry.tag.c_str(),
                 base ? base + 1 : entry.file.c_str(), (int)entry.line, entry.message.c_str());
}

} // namespace

const char* LevelName(k64u options)
{
    // Only the low 32 bits select the name, as a whole value and not as flags: 0x8000000000000002
    // is "error", while 3 is "other".
    switch (options & 0xFFFFFFFFull)
    {
        case 0: return "routine";
        case 1: return "warning";
        case 2: return "error";
        case 4: return "upgrade";
        default: return "other";
    }
}

void Vx_LogV(k32s line, const char* file, k64u options, const char* tag, const char* format, va_list args)
{
    LogEntry entry;
    struct timeval now;
    gettimeofday(&now, nullptr);
    entry.time = (k64u)now.tv_sec * 1000000u + (k64u)now.tv_usec;
    entry.options = options;
    entry.tag = tag ? tag : "";
    entry.file = file ? file : "";
    entry.line = line;
    if (format != nullptr)
    {
        // The measuring call consumes its list, hence the copy; the extra character holds the
        // terminator and is cut off afterwards.
        va_list copy;
        va_copy(copy, args);
        int needed = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (needed > 0)
        {
            entry.message.resize((size_t)needed + 1);
            std::vsnprintf(&entry.message[0], entry.message.size(), format, args);
            entry.message.resize((size_t)needed);
        }
    }

    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (registry.stderrEnabled)
    {
        WriteStderr(entry);
    }
    for (auto& sink : registry.sinks)
    {
        sink.second(entry);
    }
}

void Vx_Log(k32s line, const char* file, k64u options, const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Vx_LogV(line, file, options, tag, format, args);
    va_end(args);
}

int AddSink(Sink sink)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    int id = registry.nextId++;
    registry.sinks.emplace_back(id, std::move(sink));
    return id;
}

// Waits for the mutex, so a delivery under way on another thread ends first and the sink is not
// called after the return. An unknown id removes nothing.
void RemoveSink(int id)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.sinks.erase(std::remove_if(registry.sinks.begin(), registry.sinks.end(),
                                        [id](const std::pair<int, Sink>& s) { return s.first == id; }),
                         registry.sinks.end());
}

void SetStderrEnabled(bool enabled)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.stderrEnabled = enabled;
}

struct CaptureSink::Impl
{
    mutable std::mutex mutex;
    std::vector<LogEntry> entries;
    int id = 0;
};

CaptureSink::CaptureSink() : impl_(new Impl())
{
    Impl* impl = impl_;
    // The lambda locks the entries' mutex while the registry's is already held, so code holding
    // the former must not wait for the latter.
    impl_->id = AddSink([impl](const LogEntry& entry) {
        std::lock_guard<std::mutex> guard(impl->mutex);
        impl->entries.push_back(entry);
    });
}

// The sink must be removed before the delete, because its lambda holds the Impl pointer.
CaptureSink::~CaptureSink()
{
    RemoveSink(impl_->id);
    delete impl_;
}

// Returns a copy made under the lock, so the caller can read it while other threads log.
std::vector<LogEntry> CaptureSink::Entries() const
{
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->entries;
}

bool CaptureSink::Contains(const std::string& text) const
{
    std::lock_guard<std::mutex> guard(impl_->mutex);
    for (const LogEntry& entry : impl_->entries)
    {
        if (entry.message.find(text) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

void CaptureSink::Clear()
{
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->entries.clear();
}

} // namespace Logging
} // namespace Vx
