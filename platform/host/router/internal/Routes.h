// Host framework, router: which resource or file answers a path, and with which methods.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <VxRouter/Resource.h>
#include <VxRouter/ResourceRouter.h>

namespace VxApi
{
namespace Internal
{

// The path of the event stream; no resource or file may take it.
extern const char* const EVENTS_PATH;

class Routes
{
public:
    struct File
    {
        std::string contentType;
        std::string content;
        // Set for a file made afresh for each request (content stays empty); throws what it throws.
        std::function<std::string()> make;
    };

    enum class Kind
    {
        NOT_FOUND,
        WRONG_METHOD,
        EVENTS,
        FILE,
        DOCUMENT,
        COMMAND,
        // The page's exchange of an operator token for its cookie.
        SESSION,
    };

    struct Target
    {
        Kind kind = Kind::NOT_FOUND;
        // For WRONG_METHOD, the method the path answers ("GET" or "POST").
        const char* allow = "";
        IDocumentResource* document = nullptr;
        ICallableResource* command = nullptr;
        // Files stay while the router lives; content is never replaced.
        const File* file = nullptr;
    };

    // Absolute, no query, fragment, blank or line break, not the event stream's or the session's path.
    static bool IsValidPath(const std::string& path);

    // Throws Vx::Exception kERROR_ALREADY_EXISTS when path is taken by a resource.
    void AddResource(const std::string& path, IResource& resource, NotificationEventType::CallbackId listener,
                     RouteDescription description = RouteDescription());
    // Takes the route away; false when path has no resource.
    bool RemoveResource(const std::string& path, IResource*& resource, NotificationEventType::CallbackId& listener);
    // Throws Vx::Exception kERROR_ALREADY_EXISTS when path is taken by a resource or a file.
    void AddFile(const std::string& path, const std::string& contentType, std::string content);
    // The same for a file made by make at each request.
    void AddMadeFile(const std::string& path, const std::string& contentType, std::function<std::string()> make);

    // Every method of every path (the event stream's and the session's too), by path, GET first.
    std::vector<RouteEntry> Table() const;

    // What answers method at path. HEAD is answered as GET.
    Target Resolve(const std::string& method, const std::string& path) const;

private:
    struct Route
    {
        IResource* resource;
        NotificationEventType::CallbackId listener;
        RouteDescription description;
    };
    void AddFileRoute(const std::string& path, std::unique_ptr<const File> file);

    mutable std::shared_mutex mutex;
    std::map<std::string, Route> resources;
    std::map<std::string, std::unique_ptr<const File>> files;
};

} // namespace Internal
} // namespace VxApi
