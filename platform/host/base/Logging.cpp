// Host framework: Vx_Log and its sinks.
#include <Vx/Logging.h>

#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include <kApi/kFormat.h>

namespace Vx
{
namespace Logging
{

namespace
{

struct SinkSlot
{
    int id;
    Sink sink;
    // Both guarded by the registry's mutex.
    int running = 0;
    bool removed = false;
};

struct Registry
{
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::shared_ptr<SinkSlot>> sinks;
    int nextId = 1;
    bool stderrEnabled = true;
};

// Set while this thread delivers a line to the sinks; names the sink it is running.
thread_local bool delivering = false;
thread_local const SinkSlot* runningSlot = nullptr;

Registry& GetRegistry()
{
    static Registry registry;
    return registry;
}

void WriteStderr(const LogEntry& entry)
{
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
    entry.message = kFormat_ToString(format, args);

    Registry& registry = GetRegistry();
    std::vector<std::shared_ptr<SinkSlot>> sinks;
    bool toStderr = false;
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        toStderr = registry.stderrEnabled;
        // A line a sink logs goes to stderr only: a sink never sees its own lines, so none recurses.
        if (!delivering)
        {
            sinks = registry.sinks;
        }
    }
    if (toStderr)
    {
        WriteStderr(entry);
    }
    if (sinks.empty())
    {
        return;
    }

    // The sinks run on a copy of the list with no lock held, so that a slow sink delays only the
    // thread that logs, and a sink may log, add or remove sinks.
    struct Delivery
    {
        Delivery() { delivering = true; }
        ~Delivery()
        {
            delivering = false;
            runningSlot = nullptr;
        }
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
    } delivery;
    for (const std::shared_ptr<SinkSlot>& slot : sinks)
    {
        {
            std::lock_guard<std::mutex> guard(registry.mutex);
            if (slot->removed)
            {
                continue;
            }
            ++slot->running;
        }
        struct Running
        {
            Registry& registry;
            SinkSlot& slot;
            ~Running()
            {
                {
                    std::lock_guard<std::mutex> guard(registry.mutex);
                    --slot.running;
                }
                registry.idle.notify_all();
            }
        } running{registry, *slot};
        runningSlot = slot.get();
        slot->sink(entry);
        runningSlot = nullptr;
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
    registry.sinks.push_back(std::make_shared<SinkSlot>(SinkSlot{id, std::move(sink)}));
    return id;
}

void RemoveSink(int id)
{
    Registry& registry = GetRegistry();
    std::unique_lock<std::mutex> guard(registry.mutex);
    auto found = std::find_if(registry.sinks.begin(), registry.sinks.end(),
                              [id](const std::shared_ptr<SinkSlot>& slot) { return slot->id == id; });
    if (found == registry.sinks.end())
    {
        return;
    }
    std::shared_ptr<SinkSlot> slot = *found;
    registry.sinks.erase(found);
    slot->removed = true;
    // Once this returns the sink runs nowhere, so its owner may free what it uses; a sink that
    // removes itself does not wait for its own call.
    int own = (runningSlot == slot.get()) ? 1 : 0;
    registry.idle.wait(guard, [&] { return slot->running <= own; });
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
    impl_->id = AddSink(
        [impl](const LogEntry& entry)
        {
            std::lock_guard<std::mutex> guard(impl->mutex);
            impl->entries.push_back(entry);
        });
}

CaptureSink::~CaptureSink()
{
    RemoveSink(impl_->id);
    delete impl_;
}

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
