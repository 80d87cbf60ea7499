// Host framework: the resource router over cpp-httplib.
#include <VxRouter/ResourceRouter.h>
#include "internal/ResourceRouterInternal.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <kApi/kApi.h>

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/VxGetText.h>

namespace VxApi
{

namespace
{

const char* const EVENTS_PATH = "/events";
const char* const JSON_TYPE = "application/json";
// Notifications a slow event client may have pending before its stream is ended; it then
// reconnects and fetches the documents afresh.
const size_t MAX_PENDING_EVENTS = 256;
// Text fields of a multipart request are short; a longer one is not an argument.
const size_t MAX_TEXT_FIELD = 1024u * 1024u;

// The fan-out of notifications to the open event streams. Shared with the listeners on the
// resources' events, which may outlive the router.
class EventHub
{
public:
    struct Subscriber
    {
        std::deque<std::string> pending;
        bool ended = false;
    };

    // A new subscriber, or null when the hub is closed or full. It gets the kept events first.
    std::shared_ptr<Subscriber> Subscribe(size_t maxSubscribers)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (closed || subscribers.size() >= maxSubscribers)
        {
            return nullptr;
        }
        subscribers.push_back(std::make_shared<Subscriber>());
        subscribers.back()->pending.assign(kept.begin(), kept.end());
        return subscribers.back();
    }

    // Keeps message for the streams that open later, the latest limit of them.
    void Keep(const std::string& message, size_t limit)
    {
        std::lock_guard<std::mutex> guard(mutex);
        kept.push_back(message);
        while (kept.size() > limit)
        {
            kept.pop_front();
        }
    }

    void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber)
    {
        std::lock_guard<std::mutex> guard(mutex);
        subscribers.remove(subscriber);
    }

    void Publish(const std::string& message)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (auto& subscriber : subscribers)
            {
                if (subscriber->pending.size() >= MAX_PENDING_EVENTS)
                {
                    subscriber->ended = true;
                }
                else
                {
                    subscriber->pending.push_back(message);
                }
            }
        }
        wake.notify_all();
    }

    // Waits up to timeout for the subscriber's next message; an empty message means the
    // timeout passed. False once the stream is to end.
    bool Next(Subscriber& subscriber, std::chrono::milliseconds timeout, std::string& message)
    {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, timeout, [&] { return closed || subscriber.ended || !subscriber.pending.empty(); });
        if (closed || subscriber.ended)
        {
            return false;
        }
        message.clear();
        if (!subscriber.pending.empty())
        {
            message = std::move(subscriber.pending.front());
            subscriber.pending.pop_front();
        }
        return true;
    }

    void Open()
    {
        std::lock_guard<std::mutex> guard(mutex);
        closed = false;
    }

    void Close()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            closed = true;
        }
        wake.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool closed = true;
    std::list<std::shared_ptr<Subscriber>> subscribers;
    std::deque<std::string> kept;
};

// Sets the thread's catalogue language for one request.
class ThreadLanguageScope
{
public:
    explicit ThreadLanguageScope(const std::string& language) { Vx::VxGetText::SetThreadLanguage(language); }
    ~ThreadLanguageScope() { Vx::VxGetText::SetThreadLanguage(std::string()); }
    ThreadLanguageScope(const ThreadLanguageScope&) = delete;
    ThreadLanguageScope& operator=(const ThreadLanguageScope&) = delete;
};

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return std::string();
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The first language of Accept-Language, by weight, that the catalogue can serve: "de-CH"
// tries "de_CH" then "de". Empty (the process's language) when none fits or for "*".
std::string PickLanguage(const std::string& acceptLanguage)
{
    struct Choice
    {
        std::string tag;
        double weight;
        size_t order;
    };
    std::vector<Choice> choices;
    std::stringstream list(acceptLanguage);
    std::string item;
    while (std::getline(list, item, ',') && choices.size() < 16)
    {
        std::string tag = Trim(item.substr(0, item.find(';')));
        double weight = 1.0;
        size_t q = item.find(";q=");
        if (q != std::string::npos)
        {
            weight = std::strtod(item.c_str() + q + 3, nullptr);
        }
        if (!tag.empty() && weight > 0.0)
        {
            choices.push_back({tag, weight, choices.size()});
        }
    }
    std::stable_sort(choices.begin(), choices.end(),
                     [](const Choice& a, const Choice& b) { return a.weight > b.weight; });
    for (const Choice& choice : choices)
    {
        if (choice.tag == "*")
        {
            return std::string();
        }
        std::string tag = choice.tag;
        std::replace(tag.begin(), tag.end(), '-', '_');
        std::string base = Lower(tag.substr(0, tag.find('_')));
        if (tag.find('_') != std::string::npos)
        {
            std::string region = base + tag.substr(tag.find('_'));
            if (Vx::VxGetText::GetInstance().HasLanguage("BE", region))
            {
                return region;
            }
        }
        if (Vx::VxGetText::GetInstance().HasLanguage("BE", base))
        {
            return base;
        }
    }
    return std::string();
}

int HttpStatusOf(kStatus status)
{
    switch (status)
    {
    case kERROR_PARAMETER:
    case kERROR_STREAM: return 400;
    case kERROR_STATE: return 409;
    case kERROR_STORAGE: return 507;
    case kERROR_VALIDATION:
    case kERROR_CHECKSUM: return 422;
    default: return 500;
    }
}

void ReplyJson(httplib::Response& res, int httpStatus, const std::string& body)
{
    res.status = httpStatus;
    res.set_content(body, JSON_TYPE);
}

// The error body: {"status": -997, "name": "kERROR_PARAMETER", "message": "..."}.
void ReplyError(httplib::Response& res, int httpStatus, kStatus status, const std::string& message)
{
    nlohmann::json body = {{"status", status}, {"name", kStatus_Name(status)}, {"message", message}};
    ReplyJson(res, httpStatus, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ReplyError(httplib::Response& res, int httpStatus, kStatus status)
{
    ReplyError(res, httpStatus, status, VxTr(kStatus_Text(status)));
}

void ReplyException(httplib::Response& res, const Vx::Exception& e)
{
    const int httpStatus = HttpStatusOf(e.Status());
    if (httpStatus >= 500)
    {
        Vx::Exception::LogException(e, 0);
        Vx::Exception::LogBackTrace(e);
    }
    else
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_WARNING, "ResourceRouter", "Request refused: %s",
                            e.Describe().c_str());
    }
    ReplyError(res, httpStatus, e.Status(), e.HasMessage() ? e.Message() : std::string(VxTr(kStatus_Text(e.Status()))));
}

// Runs a resource call; whatever it throws becomes an error reply.
template <typename Call> void Guarded(httplib::Response& res, Call call)
{
    try
    {
        call();
    }
    catch (const Vx::Exception& e)
    {
        ReplyException(res, e);
    }
    catch (const std::bad_alloc&)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "ResourceRouter",
                            "Out of memory serving a request");
        ReplyError(res, 507, kERROR_MEMORY);
    }
    catch (const std::exception& e)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "ResourceRouter", "EXCEPTION THROWN: %s",
                            e.what());
        ReplyError(res, 500, kERROR);
    }
    catch (...)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "ResourceRouter",
                            "EXCEPTION THROWN: unknown");
        ReplyError(res, 500, kERROR);
    }
}

// A byte array that grows in place as a body streams in.
class ByteSink
{
public:
    explicit ByteSink(kSize expected)
    {
        VxTest(kArrayList_Construct(array.Ref(), kTypeOf(k8u), expected, kAlloc_App()));
    }

    void Append(const char* data, size_t length)
    {
        const kSize count = kArrayList_Count(array.Get());
        const kSize capacity = kArrayList_Capacity(array.Get());
        if (count + length > capacity)
        {
            VxTest(kArrayList_Reserve(array.Get(), std::max<kSize>(count + length, capacity * 2)));
        }
        VxTest(kArrayList_Resize(array.Get(), count + length));
        std::memcpy(static_cast<k8u*>(kArrayList_Data(array.Get())) + count, data, length);
    }

    Vx::Properties::ByteVector Take() { return Vx::Properties::ByteVector(std::move(array)); }

private:
    Vx::Object<void*> array;
};

int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
    {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z')
    {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9')
    {
        return c - '0' + 52;
    }
    if (c == '+' || c == '-')
    {
        return 62;
    }
    if (c == '/' || c == '_')
    {
        return 63;
    }
    return -1;
}

// Standard or URL-safe base64, padding optional; anything else throws -997.
Vx::Properties::ByteVector DecodeBase64(const std::string& text, const std::string& name)
{
    ByteSink sink(text.size() / 4 * 3 + 3);
    unsigned int bits = 0;
    int held = 0;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=')
    {
        --end;
    }
    for (size_t i = 0; i < end; ++i)
    {
        int value = Base64Value(static_cast<unsigned char>(text[i]));
        if (value < 0)
        {
            VxThrow(kERROR_PARAMETER, VxTr("%s is not valid base64 text."), name.c_str());
        }
        bits = (bits << 6) | static_cast<unsigned int>(value);
        held += 6;
        if (held >= 8)
        {
            held -= 8;
            char byte = static_cast<char>((bits >> held) & 0xFF);
            sink.Append(&byte, 1);
        }
    }
    return sink.Take();
}

// In a JSON request a binary argument is written {"$binary": "<base64>"}; a plain string
// stays a string.
void DecodeBinaryMembers(VxDataTree node, const std::string& name, size_t depth)
{
    if (depth > VxDataTree::MAX_DEPTH)
    {
        return;
    }
    if (node.IsObject())
    {
        if (node.MemberCount() == 1 && node.MemberNameAt(0) == "$binary" && node.MemberAt(0).IsString())
        {
            node.SetBinary(DecodeBase64(node.MemberAt(0).GetString(), name));
            return;
        }
        for (size_t i = 0; i < node.MemberCount(); ++i)
        {
            DecodeBinaryMembers(node.MemberAt(i),
                                name.empty() ? node.MemberNameAt(i) : name + "." + node.MemberNameAt(i), depth + 1);
        }
    }
    else if (node.IsArray())
    {
        for (size_t i = 0; i < node.Count(); ++i)
        {
            DecodeBinaryMembers(node.ItemAt(i), name + "[" + std::to_string(i) + "]", depth + 1);
        }
    }
}

bool ReaderFailed(const char* what)
{
    Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_WARNING, "ResourceRouter", "%s", what);
    return false;
}

} // namespace

struct ResourceRouter::Impl
{
    struct Route
    {
        IResource* resource;
        NotificationEventType::CallbackId listener;
    };

    struct File
    {
        std::string contentType;
        std::string content;
    };

    mutable std::shared_mutex routesMutex;
    std::map<std::string, Route> routes;
    std::map<std::string, std::shared_ptr<const File>> files;
    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();

    std::mutex lifeMutex;
    std::unique_ptr<httplib::Server> server;
    std::thread listenThread;
    RouterOptions options;
    std::atomic<int> port{0};

    std::shared_ptr<const File> FindFile(const std::string& path) const
    {
        std::shared_lock<std::shared_mutex> lock(routesMutex);
        auto found = files.find(path);
        return found == files.end() ? nullptr : found->second;
    }

    IResource* Find(const std::string& path) const
    {
        std::shared_lock<std::shared_mutex> lock(routesMutex);
        auto found = routes.find(path);
        return found == routes.end() ? nullptr : found->second.resource;
    }

    // Call under the request's ThreadLanguageScope.
    RequestInfo MakeRequest(const httplib::Request& req) const
    {
        RequestInfo info;
        info.method = req.method;
        info.path = req.path;
        for (const auto& param : req.params)
        {
            info.query[param.first] = param.second;
        }
        for (const auto& header : req.headers)
        {
            info.headers[Lower(header.first)] = header.second;
        }
        info.language = Vx::VxGetText::ThreadLanguage();
        info.remoteAddress = req.remote_addr;
        return info;
    }

    void Install();
    void ServeEvents(const httplib::Request& req, httplib::Response& res);
    void ServeGet(const httplib::Request& req, httplib::Response& res);
    void ServePost(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void ServeOther(const httplib::Request& req, httplib::Response& res);
};

namespace
{

// The server hands out a multipart reader only for what it takes as a form itself (it matches the
// type case-sensitively); asking for parts otherwise calls an empty reader.
bool IsMultipart(const httplib::Request& req)
{
    return req.is_multipart_form_data();
}

bool IsJsonOrEmpty(const httplib::Request& req)
{
    std::string type = Lower(req.get_header_value("Content-Type"));
    return type.empty() || type.rfind(JSON_TYPE, 0) == 0;
}

kSize DeclaredLength(const httplib::Request& req)
{
    if (!req.has_header("Content-Length"))
    {
        return 0;
    }
    return static_cast<kSize>(std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10));
}

} // namespace

VxDataTree ReadRequestArguments(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxBodyBytes,
                                bool fileAsBinary, Vx::Properties::ByteVector& file, bool& tooLarge)
{
    const size_t limit = maxBodyBytes;
    size_t received = 0;
    auto count = [&](size_t length)
    {
        received += length;
        if (received > limit)
        {
            tooLarge = true;
            return false;
        }
        return true;
    };

    VxDataTree args;
    if (IsMultipart(req))
    {
        // Each part is appended where it will stay: a file part straight into the byte array the
        // command receives, sized from Content-Length so that it is not reallocated on the way.
        struct Part
        {
            std::string name;
            bool isFile = false;
            std::unique_ptr<ByteSink> bytes;
            std::string text;
        };
        std::vector<Part> parts;
        bool failed = false;
        Vx::Exception failure(kERROR);
        bool ok = reader(
            [&](const httplib::MultipartFormData& header)
            {
                if (parts.size() >= 256)
                {
                    return ReaderFailed("Too many parts in a request");
                }
                Part part;
                part.name = header.name;
                std::string type = Lower(header.content_type);
                part.isFile = !header.filename.empty() || (!type.empty() && type.rfind("text/", 0) != 0);
                if (part.isFile)
                {
                    try
                    {
                        part.bytes = std::make_unique<ByteSink>(std::min(DeclaredLength(req), limit));
                    }
                    catch (const Vx::Exception& e)
                    {
                        failed = true;
                        failure = e;
                        return false;
                    }
                }
                parts.push_back(std::move(part));
                return true;
            },
            [&](const char* data, size_t length)
            {
                if (!count(length) || parts.empty())
                {
                    return false;
                }
                Part& part = parts.back();
                if (!part.isFile)
                {
                    if (part.text.size() + length > MAX_TEXT_FIELD)
                    {
                        return ReaderFailed("A text field of a request is too long");
                    }
                    part.text.append(data, length);
                    return true;
                }
                try
                {
                    part.bytes->Append(data, length);
                }
                catch (const Vx::Exception& e)
                {
                    failed = true;
                    failure = e;
                    return false;
                }
                return true;
            });
        if (failed)
        {
            throw failure;
        }
        if (!ok)
        {
            if (tooLarge)
            {
                return args;
            }
            VxThrow(kERROR_PARAMETER, "%s", VxTr("The request body is not a complete multipart form."));
        }
        bool fileTaken = false;
        for (Part& part : parts)
        {
            if (part.name.empty())
            {
                continue;
            }
            if (part.isFile && fileAsBinary && !fileTaken)
            {
                file = part.bytes->Take();
                fileTaken = true;
                continue;
            }
            VxDataTree member = args.AddMember(part.name);
            if (part.isFile)
            {
                member.SetBinary(part.bytes->Take());
            }
            else if (part.text == "true" || part.text == "false")
            {
                member.SetBool(part.text == "true");
            }
            else
            {
                member.SetString(part.text);
            }
        }
        return args;
    }

    if (!IsJsonOrEmpty(req))
    {
        VxThrow(kERROR_PARAMETER, "%s", VxTr("Arguments must be sent as multipart/form-data or application/json."));
    }
    std::string body;
    body.reserve(std::min(DeclaredLength(req), limit));
    bool ok = reader(
        [&](const char* data, size_t length)
        {
            if (!count(length))
            {
                return false;
            }
            body.append(data, length);
            return true;
        });
    if (!ok)
    {
        if (tooLarge)
        {
            return args;
        }
        VxThrow(kERROR_PARAMETER, "%s", VxTr("The request body is incomplete."));
    }
    if (Trim(body).empty())
    {
        return args;
    }
    args = VxDataTree::FromJson(body);
    if (!args.IsObject())
    {
        VxThrow(kERROR_PARAMETER, "%s", VxTr("Arguments must be a JSON object."));
    }
    DecodeBinaryMembers(args, std::string(), 0);
    return args;
}

void ResourceRouter::Impl::ServeEvents(const httplib::Request&, httplib::Response& res)
{
    std::shared_ptr<EventHub::Subscriber> subscriber = hub->Subscribe(options.maxEventStreams);
    if (!subscriber)
    {
        res.set_header("Retry-After", "5");
        ReplyError(res, 503, kERROR_STATE, VxTr("Too many event streams are open."));
        return;
    }
    std::shared_ptr<EventHub> eventHub = hub;
    const std::chrono::milliseconds keepAlive(std::max(options.keepAliveMs, 10));
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        // Runs on the worker that serves this client, for as long as the stream is open.
        [eventHub, subscriber, keepAlive](size_t offset, httplib::DataSink& sink)
        {
            std::string message;
            if (offset == 0)
            {
                message = ": connected\n\n";
            }
            else if (!eventHub->Next(*subscriber, keepAlive, message))
            {
                sink.done();
                return true;
            }
            else if (message.empty())
            {
                message = ": keep-alive\n\n";
            }
            return sink.write(message.data(), message.size());
        },
        [eventHub, subscriber](bool) { eventHub->Unsubscribe(subscriber); });
}

void ResourceRouter::Impl::ServeGet(const httplib::Request& req, httplib::Response& res)
{
    ThreadLanguageScope scope(PickLanguage(req.get_header_value("Accept-Language")));
    if (req.path == EVENTS_PATH)
    {
        ServeEvents(req, res);
        return;
    }
    if (std::shared_ptr<const File> file = FindFile(req.path))
    {
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(file->content, file->contentType.c_str());
        return;
    }
    IResource* resource = Find(req.path);
    if (resource == nullptr)
    {
        ReplyError(res, 404, kERROR_NOT_FOUND, VxTr("No resource at this path."));
        return;
    }
    RequestInfo request = MakeRequest(req);
    Guarded(res,
            [&]
            {
                IDocumentResource* document = resource->DocumentProvider();
                if (document == nullptr)
                {
                    res.set_header("Allow", "POST");
                    ReplyError(res, 405, kERROR_UNIMPLEMENTED, VxTr("This resource does not answer GET."));
                    return;
                }
                ResponseInfo response;
                VxDataTree reply;
                document->Document(request, response, reply);
                for (const auto& header : response.headers)
                {
                    res.set_header(header.first.c_str(), header.second);
                }
                ReplyJson(res, response.httpStatus != 0 ? response.httpStatus : 200, reply.ToJson());
            });
}

void ResourceRouter::Impl::ServePost(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader)
{
    ThreadLanguageScope scope(PickLanguage(req.get_header_value("Accept-Language")));
    // Refused before a byte of the body is read; the connection is closed since the rest of
    // the body would otherwise be taken for the next request.
    if (DeclaredLength(req) > options.maxBodyBytes)
    {
        res.set_header("Connection", "close");
        ReplyError(res, 413, kERROR_PARAMETER, VxTr("The request body is larger than this server accepts."));
        return;
    }
    IResource* resource = Find(req.path);
    if (resource == nullptr)
    {
        res.set_header("Connection", "close");
        if (FindFile(req.path) != nullptr)
        {
            res.set_header("Allow", "GET");
            ReplyError(res, 405, kERROR_UNIMPLEMENTED, VxTr("This resource does not answer POST."));
            return;
        }
        ReplyError(res, 404, kERROR_NOT_FOUND, VxTr("No resource at this path."));
        return;
    }
    RequestInfo request = MakeRequest(req);
    Guarded(
        res,
        [&]
        {
            ICallableResource* command = resource->CallableProvider();
            if (command == nullptr)
            {
                res.set_header("Connection", "close");
                res.set_header("Allow", "GET");
                ReplyError(res, 405, kERROR_UNIMPLEMENTED, VxTr("This resource does not answer POST."));
                return;
            }
            Vx::Properties::ByteVector binary;
            bool tooLarge = false;
            VxDataTree args = ReadRequestArguments(req, reader, options.maxBodyBytes,
                                                   command->ExpectsFileArgUpload(request), binary, tooLarge);
            if (tooLarge)
            {
                res.set_header("Connection", "close");
                ReplyError(res, 413, kERROR_PARAMETER, VxTr("The request body is larger than this server accepts."));
                return;
            }
            ICallableResource::StreamFunction stream;
            ICallableResource::BinarySizeFunction binarySize;
            VxDataTree result = command->Invoke(request, args, binary, stream, binarySize);
            if (command->WillReturnBinary(request) && stream)
            {
                res.set_chunked_content_provider("application/octet-stream",
                                                 [stream](size_t, httplib::DataSink& sink)
                                                 {
                                                     k8u buffer[16384];
                                                     kSize length = stream(buffer, sizeof(buffer));
                                                     if (length == 0)
                                                     {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     return sink.write(reinterpret_cast<const char*>(buffer), length);
                                                 });
                res.status = 200;
                return;
            }
            if (command->WillReturnBinary(request) && !binary.IsNull())
            {
                res.status = 200;
                res.set_content(reinterpret_cast<const char*>(binary.Data()), binary.Count(),
                                "application/octet-stream");
                return;
            }
            ReplyJson(res, 200, result.ToJson());
        });
}

void ResourceRouter::Impl::ServeOther(const httplib::Request& req, httplib::Response& res)
{
    ThreadLanguageScope scope(PickLanguage(req.get_header_value("Accept-Language")));
    IResource* resource = Find(req.path);
    if (resource == nullptr && req.path != EVENTS_PATH && FindFile(req.path) == nullptr)
    {
        ReplyError(res, 404, kERROR_NOT_FOUND, VxTr("No resource at this path."));
        return;
    }
    std::string allow = "GET";
    if (resource != nullptr)
    {
        allow = resource->CallableProvider() != nullptr ? "POST" : "GET";
    }
    res.set_header("Allow", allow);
    ReplyError(res, 405, kERROR_UNIMPLEMENTED, VxTr("This resource does not answer this method."));
}

void ResourceRouter::Impl::Install()
{
    httplib::Server& svr = *server;
    const size_t threads = std::max<size_t>(options.threads, 2);
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Without it every small reply waits for the client's delayed acknowledgement.
    svr.set_tcp_nodelay(true);
    // httplib's default also sets SO_REUSEPORT, which lets a second server share the port
    // unnoticed; a port in use must fail Start.
    svr.set_socket_options(
        [](socket_t sock)
        {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        });
    svr.set_read_timeout(std::chrono::milliseconds(options.readTimeoutMs));
    svr.set_write_timeout(std::chrono::milliseconds(options.writeTimeoutMs));
    svr.set_keep_alive_timeout(options.keepAliveTimeoutS);
    svr.set_keep_alive_max_count(100);
    svr.set_payload_max_length(options.maxBodyBytes);
    // A client that asks first is refused before it sends the body.
    svr.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res)
        {
            if (DeclaredLength(req) > options.maxBodyBytes)
            {
                ThreadLanguageScope scope(PickLanguage(req.get_header_value("Accept-Language")));
                ReplyError(res, 413, kERROR_PARAMETER, VxTr("The request body is larger than this server accepts."));
                return 413;
            }
            return 100;
        });
    svr.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr)
        {
            Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "ResourceRouter",
                                "EXCEPTION THROWN: while serving a request");
            ReplyError(res, 500, kERROR);
        });
    // Errors httplib answers on its own (malformed requests) get the JSON body too.
    svr.set_error_handler(
        [](const httplib::Request& req, httplib::Response& res)
        {
            if (res.body.empty() && !res.content_provider_)
            {
                ThreadLanguageScope scope(PickLanguage(req.get_header_value("Accept-Language")));
                if (res.status == 413)
                {
                    ReplyError(res, 413, kERROR_PARAMETER,
                               VxTr("The request body is larger than this server accepts."));
                }
                else if (res.status >= 400 && res.status < 500)
                {
                    ReplyError(res, res.status, kERROR_PARAMETER, VxTr("The request is malformed."));
                }
                else
                {
                    ReplyError(res, res.status, kERROR);
                }
            }
        });
    svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { ServeGet(req, res); });
    svr.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
             { ServePost(req, res, reader); });
    auto other = [this](const httplib::Request& req, httplib::Response& res) { ServeOther(req, res); };
    svr.Put(".*", other);
    svr.Patch(".*", other);
    svr.Delete(".*", other);
    svr.Options(".*", other);
}

ResourceRouter::ResourceRouter() : impl(std::make_unique<Impl>()) {}

ResourceRouter::~ResourceRouter()
{
    Stop();
}

void ResourceRouter::Register(const std::string& path, IResource& resource)
{
    if (path.empty() || path[0] != '/' || path.find_first_of("?# \r\n") != std::string::npos || path == EVENTS_PATH)
    {
        VxThrow(kERROR_PARAMETER, "Cannot register a resource at '%s'.", path.c_str());
    }
    std::unique_lock<std::shared_mutex> lock(impl->routesMutex);
    if (impl->routes.count(path) != 0)
    {
        VxThrow(kERROR_ALREADY_EXISTS, "A resource is already registered at '%s'.", path.c_str());
    }
    // The listener holds the hub weakly: resources are not unregistered when they go, and a
    // resource may raise its event after the router is gone.
    std::weak_ptr<EventHub> hub = impl->hub;
    Impl::Route route{&resource, {}};
    route.listener = resource.NotificationEvent().AddListener(
        [hub](IResource&, EventType type, const std::string& eventPath)
        {
            if (std::shared_ptr<EventHub> live = hub.lock())
            {
                nlohmann::json data = {
                    {"type", static_cast<k32s>(type)}, {"event", EventTypeName(type)}, {"path", eventPath}};
                live->Publish(std::string("event: ") + EventTypeName(type) + "\ndata: " +
                              data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n");
            }
        });
    impl->routes.emplace(path, std::move(route));
}

void ResourceRouter::ServeFile(const std::string& path, const std::string& contentType, std::string content)
{
    if (path.empty() || path[0] != '/' || path.find_first_of("?# \r\n") != std::string::npos || path == EVENTS_PATH ||
        contentType.find_first_of("\r\n") != std::string::npos)
    {
        VxThrow(kERROR_PARAMETER, "Cannot serve a file at '%s'.", path.c_str());
    }
    std::unique_lock<std::shared_mutex> lock(impl->routesMutex);
    if (impl->routes.count(path) != 0 || impl->files.count(path) != 0)
    {
        VxThrow(kERROR_ALREADY_EXISTS, "A resource is already registered at '%s'.", path.c_str());
    }
    impl->files.emplace(path, std::make_shared<const Impl::File>(Impl::File{contentType, std::move(content)}));
}

void ResourceRouter::PublishEvent(const std::string& name, const std::string& jsonData, bool replay)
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
    if (replay)
    {
        impl->hub->Keep(message, REPLAYED_EVENTS);
    }
    impl->hub->Publish(message);
}

void ResourceRouter::Unregister(const std::string& path)
{
    std::unique_lock<std::shared_mutex> lock(impl->routesMutex);
    auto found = impl->routes.find(path);
    if (found == impl->routes.end())
    {
        return;
    }
    found->second.resource->NotificationEvent().RemoveListener(found->second.listener);
    impl->routes.erase(found);
}

int ResourceRouter::Start(const RouterOptions& options)
{
    std::lock_guard<std::mutex> guard(impl->lifeMutex);
    if (impl->server)
    {
        VxThrow(kERROR_STATE, "The resource router is already serving.");
    }
    impl->options = options;
    impl->server = std::make_unique<httplib::Server>();
    impl->Install();
    int port = options.port;
    if (port == 0)
    {
        port = impl->server->bind_to_any_port(options.bindAddress);
    }
    else if (!impl->server->bind_to_port(options.bindAddress, port))
    {
        port = -1;
    }
    if (port <= 0)
    {
        impl->server.reset();
        VxThrow(kERROR_OS, "Cannot listen on %s port %d.", options.bindAddress.c_str(), options.port);
    }
    impl->port = port;
    impl->hub->Open();
    httplib::Server* server = impl->server.get();
    auto listenEnded = std::make_shared<std::atomic<bool>>(false);
    impl->listenThread = std::thread(
        [server, listenEnded]
        {
            pthread_setname_np(pthread_self(), "VxApi.Router");
            try
            {
                server->listen_after_bind();
            }
            catch (const std::exception& e)
            {
                Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "ResourceRouter",
                                    "EXCEPTION THROWN: %s", e.what());
            }
            *listenEnded = true;
        });
    // httplib's stop() does nothing until the listening loop has begun; waiting for it here
    // keeps a Stop right after Start from leaving that loop running for ever.
    while (!server->is_running() && !*listenEnded)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return port;
}

void ResourceRouter::Stop()
{
    std::lock_guard<std::mutex> guard(impl->lifeMutex);
    if (!impl->server)
    {
        return;
    }
    // Event streams first: each holds a worker, and the pool is joined by stop().
    impl->hub->Close();
    impl->server->stop();
    if (impl->listenThread.joinable())
    {
        impl->listenThread.join();
    }
    impl->server.reset();
    impl->port = 0;
}

bool ResourceRouter::IsRunning() const
{
    return impl->port != 0;
}

int ResourceRouter::Port() const
{
    return impl->port;
}

} // namespace VxApi
