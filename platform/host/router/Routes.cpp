// Host framework, router: which resource or file answers a path, and with which methods.
#include "internal/Routes.h"

#include <mutex>
#include <utility>

#include <kApi/kApi.h>

#include <Vx/Exception.h>

#include "internal/Operators.h"

namespace VxApi
{
namespace Internal
{

// Keeps the table of paths and decides what answers a request. Resources and files sit in two maps
// under one shared mutex: adding and removing take it exclusively, while Table and Resolve share
// it. The event stream and the session path are in neither map; both functions add them by hand.
// Resolve returns plain pointers that are used after the lock is gone, so a resource must outlive
// the requests it may be serving.
const char* const EVENTS_PATH = "/events";

bool Routes::IsValidPath(const std::string& path)
{
    // The two built-in paths are refused because Resolve looks at the resources first: one
    // registered at /events would hide the event stream.
    return !path.empty() && path[0] == '/' && path.find_first_of("?# \r\n") == std::string::npos &&
           path != EVENTS_PATH && path != SESSION_PATH;
}

void Routes::AddResource(const std::string& path, IResource& resource, NotificationEventType::CallbackId listener,
                         RouteDescription description)
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (resources.count(path) != 0)
    {
        // Nothing has been stored yet, so ResourceRouter::Register can simply take its listener
        // off the resource again and pass the exception on.
        VxThrow(kERROR_ALREADY_EXISTS, "A resource is already registered at '%s'.", path.c_str());
    }
    // The resource is borrowed, not owned; it must stay alive until RemoveResource has taken the
    // route out.
    resources.emplace(path, Route{&resource, listener, std::move(description)});
}

// Hands the resource and listener id back so that the caller can detach the listener after the
// lock is released. Both outputs are left as they were when the path is unknown.
bool Routes::RemoveResource(const std::string& path, IResource*& resource, NotificationEventType::CallbackId& listener)
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    auto found = resources.find(path);
    if (found == resources.end())
    {
        return false;
    }
    resource = found->second.resource;
    listener = found->second.listener;
    resources.erase(found);
    return true;
}

void Routes::AddFile(const std::string& path, const std::string& contentType, std::string content)
{
    // A null maker marks a file with fixed content; AddMadeFile does the reverse, with empty
    // content and a function.
    AddFileRoute(path, std::make_unique<const File>(File{contentType, std::move(content), nullptr}));
}

void Routes::AddMadeFile(const std::string& path, const std::string& contentType, std::function<std::string()> make)
{
    AddFileRoute(path, std::make_unique<const File>(File{contentType, std::string(), std::move(make)}));
}

void Routes::AddFileRoute(const std::string& path, std::unique_ptr<const File> file)
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (resources.count(path) != 0 || files.count(path) != 0)
    {
        VxThrow(kERROR_ALREADY_EXISTS, "A resource is already registered at '%s'.", path.c_str());
    }
    files.emplace(path, std::move(file));
}

std::vector<RouteEntry> Routes::Table() const
{
    // The map brings resources, files and built-in paths into one order sorted by path, and the
    // vector keeps several rows for one path: a resource with both faces gives its GET row, then
    // its POST row.
    std::map<std::string, std::vector<RouteEntry>> byPath;
    {
        std::shared_lock<std::shared_mutex> lock(mutex);
        for (const auto& [path, route] : resources)
        {
            if (route.resource->DocumentProvider() != nullptr)
            {
                byPath[path].push_back({RouteEntry::Kind::DOCUMENT, "GET", path, "application/json", route.description});
            }
            if (route.resource->CallableProvider() != nullptr)
            {
                byPath[path].push_back({RouteEntry::Kind::COMMAND, "POST", path, "application/json", route.description});
            }
        }
        for (const auto& [path, file] : files)
        {
            byPath[path].push_back({RouteEntry::Kind::FILE, "GET", path, file->contentType, RouteDescription()});
        }
    }
    byPath[EVENTS_PATH].push_back({RouteEntry::Kind::EVENTS, "GET", EVENTS_PATH, "text/event-stream",
                                   RouteDescription()});
    byPath[SESSION_PATH].push_back({RouteEntry::Kind::SESSION, "POST", SESSION_PATH, "", RouteDescription()});
    std::vector<RouteEntry> table;
    for (auto& [path, entries] : byPath)
    {
        for (RouteEntry& entry : entries)
        {
            table.push_back(std::move(entry));
        }
    }
    return table;
}

Routes::Target Routes::Resolve(const std::string& method, const std::string& path) const
{
    // HEAD is resolved exactly like GET, so it finds the same document, file or event stream.
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";
    Target target;
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto resource = resources.find(path);
    // A registered resource settles the answer alone, even when the method does not fit: a GET on
    // a resource with only a command gives WRONG_METHOD with "POST" to allow, and the files are
    // not searched.
    if (resource != resources.end())
    {
        IDocumentResource* document = resource->second.resource->DocumentProvider();
        ICallableResource* command = resource->second.resource->CallableProvider();
        if (get && document != nullptr)
        {
            target.kind = Kind::DOCUMENT;
            target.document = document;
        }
        else if (post && command != nullptr)
        {
            target.kind = Kind::COMMAND;
            target.command = command;
        }
        else
        {
            target.kind = Kind::WRONG_METHOD;
            target.allow = command != nullptr ? "POST" : "GET";
        }
        return target;
    }
    if (path == SESSION_PATH)
    {
        target.kind = post ? Kind::SESSION : Kind::WRONG_METHOD;
        target.allow = "POST";
        return target;
    }
    auto file = files.find(path);
    const bool events = path == EVENTS_PATH;
    if (file == files.end() && !events)
    {
        // An unknown path gets the target as constructed, whatever the method.
        return target;
    }
    if (get)
    {
        target.kind = events ? Kind::EVENTS : Kind::FILE;
        // The events test must come first: for /events the file iterator may be end(), which must
        // not be dereferenced.
        target.file = events ? nullptr : file->second.get();
    }
    else if (post && events)
    {
        // Nothing is posted to the event stream; it is not there for POST.
        target.kind = Kind::NOT_FOUND;
    }
    else
    {
        // Reached by a POST to a file, or by a method such as PUT or DELETE on a file or the event
        // stream.
        target.kind = Kind::WRONG_METHOD;
        target.allow = "GET";
    }
    return target;
}

} // namespace Internal
} // namespace VxApi
