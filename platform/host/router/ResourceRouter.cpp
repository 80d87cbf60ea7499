// Host framework: the resource router. Registration and the resources' notifications here; the
// parts in internal/: Routes (paths), EventHub (event streams), RequestArguments (bodies),
// Replies (statuses), Language, and HttpServer (libmicrohttpd).
#include <VxRouter/ResourceRouter.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include <kApi/kApi.h>

#include <Vx/Exception.h>

#include "internal/ApiDescription.h"
#include "internal/EventHub.h"
#include "internal/HttpServer.h"
#include "internal/Routes.h"

namespace VxApi
{

struct ResourceRouter::Impl
{
    Internal::Routes routes;
    // Shared with the listeners on the resources' events, which may outlive the router.
    std::shared_ptr<Internal::EventHub> hub = std::make_shared<Internal::EventHub>();
    Internal::HttpServer server{routes, *hub};
    // From the options bound; read by the description, whose requests come after Bind.
    Internal::ServerFacts facts;
};

ResourceRouter::ResourceRouter() : impl(std::make_unique<Impl>()) {}

ResourceRouter::~ResourceRouter()
{
    Stop();
}

void ResourceRouter::Register(const std::string& path, IResource& resource)
{
    Register(path, resource, RouteDescription());
}

void ResourceRouter::Register(const std::string& path, IResource& resource, RouteDescription description)
{
    if (!Internal::Routes::IsValidPath(path))
    {
        VxThrow(kERROR_PARAMETER, "Cannot register a resource at '%s'.", path.c_str());
    }
    // The listener holds the hub weakly: resources are not unregistered when they go, and a
    // resource may raise its event after the router is gone.
    std::weak_ptr<Internal::EventHub> hub = impl->hub;
    NotificationEventType::CallbackId listener = resource.NotificationEvent().AddListener(
        [hub](IResource&, EventType type, const std::string& eventPath)
        {
            if (std::shared_ptr<Internal::EventHub> live = hub.lock())
            {
                nlohmann::json data = {
                    {"type", static_cast<k32s>(type)}, {"event", EventTypeName(type)}, {"path", eventPath}};
                live->Publish(std::string("event: ") + EventTypeName(type) + "\ndata: " +
                              data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n");
            }
        });
    try
    {
        impl->routes.AddResource(path, resource, listener, std::move(description));
    }
    catch (...)
    {
        resource.NotificationEvent().RemoveListener(listener);
        throw;
    }
}

void ResourceRouter::Unregister(const std::string& path)
{
    IResource* resource = nullptr;
    NotificationEventType::CallbackId listener{};
    if (impl->routes.RemoveResource(path, resource, listener))
    {
        resource->NotificationEvent().RemoveListener(listener);
    }
}

void ResourceRouter::ServeFile(const std::string& path, const std::string& contentType, std::string content)
{
    if (!Internal::Routes::IsValidPath(path) || contentType.find_first_of("\r\n") != std::string::npos)
    {
        VxThrow(kERROR_PARAMETER, "Cannot serve a file at '%s'.", path.c_str());
    }
    impl->routes.AddFile(path, contentType, std::move(content));
}

std::vector<RouteEntry> ResourceRouter::RouteTable() const
{
    return impl->routes.Table();
}

std::string ResourceRouter::DescribeApi(const ApiInfo& info) const
{
    return Internal::DescribeApi(impl->routes.Table(), info, impl->facts);
}

void ResourceRouter::ServeApiDescription(const std::string& path, ApiInfo info)
{
    if (!Internal::Routes::IsValidPath(path))
    {
        VxThrow(kERROR_PARAMETER, "Cannot serve a file at '%s'.", path.c_str());
    }
    // The router outlives its routes' requests (Stop ends them before it goes).
    impl->routes.AddMadeFile(path, "application/json", [this, info] { return DescribeApi(info); });
}

void ResourceRouter::PublishEvent(const std::string& name, const std::string& jsonData, bool replay)
{
    Publish(name, jsonData, replay ? Kept::ALL : Kept::NONE);
}

void ResourceRouter::PublishState(const std::string& name, const std::string& jsonData)
{
    Publish(name, jsonData, Kept::LATEST);
}

void ResourceRouter::Publish(const std::string& name, const std::string& jsonData, Kept kept)
{
    // An event name or data line break would end the event early and let the rest pose as another.
    std::string safeName = name;
    std::replace_if(safeName.begin(), safeName.end(), [](char c) { return c == '\r' || c == '\n' || c == ':'; }, '_');
    std::string message = "event: " + safeName + "\n";
    size_t start = 0;
    do
    {
        size_t end = jsonData.find_first_of("\r\n", start);
        message += "data: " + jsonData.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        start = end == std::string::npos ? jsonData.size() + 1 : end + 1;
    } while (start <= jsonData.size());
    message += "\n";
    if (kept == Kept::ALL)
    {
        impl->hub->Keep(message, REPLAYED_EVENTS);
    }
    else if (kept == Kept::LATEST)
    {
        impl->hub->KeepLatest(message, REPLAYED_EVENTS);
    }
    impl->hub->Publish(message);
}

int ResourceRouter::Bind(const RouterOptions& options)
{
    const int port = impl->server.Bind(options);
    impl->facts = {!options.operatorTokenHash.empty(), options.maxBodyBytes, options.maxEventStreams};
    return port;
}

void ResourceRouter::Listen()
{
    impl->server.Listen();
}

int ResourceRouter::Start(const RouterOptions& options)
{
    const int port = Bind(options);
    try
    {
        impl->server.Listen();
    }
    catch (...)
    {
        impl->server.Stop();
        throw;
    }
    return port;
}

void ResourceRouter::Stop()
{
    impl->server.Stop();
}

bool ResourceRouter::IsRunning() const
{
    return impl->server.IsServing();
}

int ResourceRouter::Port() const
{
    return impl->server.Port();
}

} // namespace VxApi
