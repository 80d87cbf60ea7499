// Host framework, router: the HTTP server under the router, on GNU libmicrohttpd.
//
// Threads: the library's two event threads read requests, answer documents, files and refusals,
// and write event streams. Commands run on the router's command threads while their connection
// is suspended. The watch thread wakes idle event streams for their keep-alive comment and cuts
// connections whose request does not arrive in time.
#include "internal/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <microhttpd.h>

#include <kApi/kApi.h>

#include <Vx/Boundary.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <Vx/Text.h>
#include <VxHost/VxGetText.h>

#include "internal/EventHub.h"
#include "internal/Language.h"
#include "internal/Operators.h"
#include "internal/Replies.h"
#include "internal/RequestArguments.h"
#include "internal/Routes.h"

namespace VxApi
{
namespace Internal
{

namespace
{

using Clock = std::chrono::steady_clock;

// An event stream's writes: a message, or as much of one as fits.
const size_t STREAM_BLOCK = 16u * 1024u;
const std::chrono::milliseconds WATCH_INTERVAL(100);

// One TCP connection, for the watch thread: where its current request stands.
struct Connection
{
    enum class Phase
    {
        // Waiting for a request line and headers (also between requests).
        HEADERS,
        // Headers read; the body is arriving.
        BODY,
        // The request is complete: the server answers (a command may run long, a stream lasts).
        ANSWER,
    };

    MHD_socket fd = MHD_INVALID_SOCKET;
    Phase phase = Phase::HEADERS;
    Clock::time_point since = Clock::now();
    size_t received = 0;
    bool cut = false;
    // A body phase in which the client was seen to have ended its side with nothing left
    // unread, and how much had been received then (SIZE_MAX: not seen).
    size_t endedAt = SIZE_MAX;
};

// The commands' threads: jobs run in order of arrival; a stopped pool takes none.
class CommandPool
{
public:
    void Start(size_t count)
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = false;
        for (size_t i = 0; i < count; ++i)
        {
            threads.emplace_back(
                [this]
                {
                    pthread_setname_np(pthread_self(), "VxRouter.Cmd");
                    Run();
                });
        }
    }

    bool Submit(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopping || threads.empty())
            {
                return false;
            }
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
        return true;
    }

    // Takes no more jobs, runs those queued and joins the threads.
    void Drain()
    {
        std::vector<std::thread> joining;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
            joining.swap(threads);
        }
        wake.notify_all();
        for (std::thread& thread : joining)
        {
            thread.join();
        }
    }

private:
    void Run()
    {
        for (;;)
        {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty())
                {
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Jobs catch what they throw themselves.
            job();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    bool stopping = true;
};

using Vx::Lower;

std::string HeaderOf(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

// The declared length, or -1 for none; a malformed one counts as none (the library refuses it).
long long DeclaredLength(MHD_Connection* connection)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (value == nullptr)
    {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long length = std::strtoull(value, &end, 10);
    if (errno != 0 || end == value || length > static_cast<unsigned long long>(LLONG_MAX))
    {
        return LLONG_MAX;
    }
    return static_cast<long long>(length);
}

bool HasBody(MHD_Connection* connection)
{
    return DeclaredLength(connection) > 0 ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

Connection* LinkOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
}

std::string AddressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
    {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
    }
    else if (address->sa_family == AF_INET6)
    {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
    }
    return text;
}

std::string AddressOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr)
    {
        return std::string();
    }
    return AddressText(info->client_addr);
}

std::string LocalAddressOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (info == nullptr || getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        return std::string();
    }
    return AddressText(reinterpret_cast<const sockaddr*>(&address));
}

MHD_Result CollectValue(void* context, MHD_ValueKind, const char* key, const char* value)
{
    auto& values = *static_cast<std::map<std::string, std::string>*>(context);
    values[key != nullptr ? key : ""] = value != nullptr ? value : "";
    return MHD_YES;
}

struct Headers
{
    std::map<std::string, std::string>& values;
    // As sent: "name: value\r\n" for each.
    size_t bytes = 0;
};

MHD_Result CollectHeader(void* context, MHD_ValueKind, const char* key, const char* value)
{
    auto& headers = *static_cast<Headers*>(context);
    std::string name = Lower(key != nullptr ? key : "");
    std::string text = value != nullptr ? value : "";
    headers.bytes += name.size() + text.size() + 4;
    headers.values[name] = std::move(text);
    return MHD_YES;
}

MHD_Result Queue(MHD_Connection* connection, const Reply& reply)
{
    MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
    {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    for (const auto& header : reply.headers)
    {
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
    }
    if (reply.close)
    {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(reply.httpStatus), response);
    MHD_destroy_response(response);
    return queued;
}

const char* ReasonOf(int httpStatus)
{
    const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned int>(httpStatus));
    return reason != nullptr ? reason : "";
}

// Writes a whole answer on the socket itself and ends the sending side. For a refusal in the
// middle of a body, where the library only lets the handler drop the connection: the library
// writes nothing on it while its handler runs, and closes it when the handler returns.
void WriteAndClose(MHD_socket fd, const Reply& reply)
{
    std::string text = "HTTP/1.1 " + std::to_string(reply.httpStatus) + " " + ReasonOf(reply.httpStatus) +
                       "\r\nConnection: close\r\nContent-Type: " + reply.contentType +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    // A refusal is short; what the socket does not take at once is not waited for.
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
}

} // namespace

struct HttpServer::Impl
{
    // One request, from its headers until the library is done with it.
    struct Request
    {
        MHD_Connection* connection = nullptr;
        Connection* link = nullptr;
        Routes::Target target;
        RequestInfo info;
        bool hasBody = false;
        size_t lineBytes = 0;
        size_t headerBytes = 0;
        size_t skipped = 0;
        std::unique_ptr<ArgumentReader> reader;
        // A command that accepted the upload is told when it ends, once.
        CommandResourceBase* gate = nullptr;
        std::atomic<bool> gateOpen{false};
        // A refusal decided while the body was read: answered once the body is complete.
        std::unique_ptr<Reply> refusal;
        // The command's answer, written by its thread before it resumes the connection.
        std::mutex answerMutex;
        std::unique_ptr<Reply> answer;
        bool running = false;

        void CloseGate()
        {
            if (gate != nullptr && gateOpen.exchange(false))
            {
                // A command told that its upload ended.
                Vx::AtBoundary("ResourceRouter", [this] {
                    gate->UploadEnded(info);
                    return kOK;
                });
            }
        }
    };

    // An event stream: the response's reader of a hub subscriber.
    struct Stream
    {
        EventHub* hub;
        MHD_Connection* connection;
        std::shared_ptr<EventHub::Subscriber> subscriber;
    };

    Impl(Routes& routeTable, EventHub& eventHub) : routes(routeTable), hub(eventHub) {}

    Routes& routes;
    EventHub& hub;
    RouterOptions options;
    Operators operators;
    // New connections are taken while this is set; a stop clears it first. (The library's own
    // quiesce races with its epoll workers over the listening socket and can abort the process.)
    std::atomic<bool> accepting{false};

    static MHD_Result OnAccept(void* context, const sockaddr*, socklen_t)
    {
        return static_cast<Impl*>(context)->accepting.load() ? MHD_YES : MHD_NO;
    }

    std::mutex lifeMutex;
    MHD_socket listenFd = MHD_INVALID_SOCKET;
    std::atomic<int> port{0};
    MHD_Daemon* daemon = nullptr;
    CommandPool commands;

    mutable std::mutex watchMutex;
    std::unordered_set<Connection*> connections;
    std::condition_variable watchWake;
    // Raised when an answer has been sent (or its connection closed).
    std::condition_variable answered;
    bool watching = false;
    std::thread watcher;

    void SetPhase(Connection* link, Connection::Phase phase)
    {
        if (link == nullptr)
        {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(watchMutex);
            link->phase = phase;
            link->since = Clock::now();
            link->received = 0;
            link->endedAt = SIZE_MAX;
        }
        if (phase != Connection::Phase::ANSWER)
        {
            answered.notify_all();
        }
    }

    // With watchMutex held: a connection whose answer is not yet sent whole.
    bool Answering() const
    {
        return std::any_of(connections.begin(), connections.end(),
                           [](const Connection* link) { return link->phase == Connection::Phase::ANSWER && !link->cut; });
    }

    // Lets the answers under way be sent (up to stopDrainMs); the listening socket is closed and
    // streams and commands have ended, so no new answer begins.
    void DrainAnswers()
    {
        std::unique_lock<std::mutex> lock(watchMutex);
        answered.wait_for(lock, std::chrono::milliseconds(std::max(options.stopDrainMs, 0)),
                          [this] { return !Answering(); });
    }

    void CountReceived(Connection* link, size_t size)
    {
        if (link == nullptr)
        {
            return;
        }
        std::lock_guard<std::mutex> guard(watchMutex);
        link->received += size;
    }

    // Returns the size of the request line and headers as sent (near enough: the query and
    // the protocol's own text are counted as the library keeps them).
    size_t FillInfo(Request& request, const char* method, const char* url, const std::string& language)
    {
        request.info.method = method;
        request.info.path = url;
        MHD_get_connection_values(request.connection, MHD_GET_ARGUMENT_KIND, &CollectValue, &request.info.query);
        Headers headers{request.info.headers};
        MHD_get_connection_values(request.connection, MHD_HEADER_KIND, &CollectHeader, &headers);
        request.info.language = language;
        request.info.remoteAddress = AddressOf(request.connection);
        request.info.localAddress = LocalAddressOf(request.connection);
        size_t query = 0;
        for (const auto& argument : request.info.query)
        {
            query += argument.first.size() + argument.second.size() + 2;
        }
        request.lineBytes = std::strlen(method) + std::strlen(url) + query + 12;
        return request.lineBytes + headers.bytes + 2;
    }

    // The first call: the headers are in, the body (if any) is not read yet. A refusal here is
    // answered at once and ends the connection, so that an unread body is never taken for a
    // request. Null: nothing to refuse.
    std::unique_ptr<Reply> Admit(Request& request)
    {
        const long long declared = DeclaredLength(request.connection);
        if (request.headerBytes > options.maxHeaderBytes)
        {
            const bool line = request.lineBytes > options.maxHeaderBytes;
            auto reply = std::make_unique<Reply>(ErrorReply(
                line ? 414 : 431, kERROR_PARAMETER,
                VxTr(line ? "The request line is longer than this server accepts."
                          : "The request headers are larger than this server accepts.")));
            // Never answered on a connection that stays: what follows could be anything.
            request.hasBody = true;
            return reply;
        }
        switch (request.target.kind)
        {
        case Routes::Kind::NOT_FOUND:
        {
            auto reply = std::make_unique<Reply>(ErrorReply(404, kERROR_NOT_FOUND, VxTr("No resource at this path.")));
            return reply;
        }
        case Routes::Kind::WRONG_METHOD:
        {
            auto reply = std::make_unique<Reply>(
                ErrorReply(405, kERROR_UNIMPLEMENTED, VxTr("This resource does not answer this method.")));
            reply->headers.emplace_back("Allow", request.target.allow);
            return reply;
        }
        case Routes::Kind::COMMAND: break;
        // Answered once its body (none expected) is in, like a refusal.
        case Routes::Kind::SESSION: return std::make_unique<Reply>(operators.Exchange(request.info, Clock::now()));
        default: return nullptr;
        }
        // Before anything of the body is read or the command is asked: a command changes the node.
        if (std::unique_ptr<Reply> refusal = operators.Admit(request.info, Clock::now()))
        {
            return refusal;
        }
        const bool chunked = declared < 0 && request.hasBody;
        const size_t limit = chunked ? options.maxChunkedBodyBytes : options.maxBodyBytes;
        if (declared > 0 && static_cast<unsigned long long>(declared) > options.maxBodyBytes)
        {
            return std::make_unique<Reply>(
                ErrorReply(413, kERROR_PARAMETER, VxTr("The request body is larger than this server accepts.")));
        }
        ICallableResource* command = request.target.command;
        Reply refused = Guarded(
            [&](Reply&)
            {
                if (auto* gate = dynamic_cast<CommandResourceBase*>(command))
                {
                    gate->AcceptUpload(request.info);
                    request.gate = gate;
                    request.gateOpen = true;
                }
                ArgumentReader::HeadCheck headCheck;
                std::string spool;
                if (request.gate != nullptr)
                {
                    spool = request.gate->UploadSpool(request.info);
                    CommandResourceBase* gate = request.gate;
                    const RequestInfo* info = &request.info;
                    headCheck = [gate, info](const char* head, size_t size)
                    { gate->CheckUploadHead(*info, reinterpret_cast<const k8u*>(head), size); };
                }
                request.reader = std::make_unique<ArgumentReader>(
                    request.connection, HeaderOf(request.connection, MHD_HTTP_HEADER_CONTENT_TYPE),
                    declared > 0 ? static_cast<kSize>(declared) : 0, limit, command->ExpectsFileArgUpload(request.info),
                    std::move(headCheck), CommandResourceBase::UPLOAD_HEAD_BYTES, spool);
            });
        if (refused.httpStatus != 200)
        {
            request.CloseGate();
            request.reader.reset();
            return std::make_unique<Reply>(std::move(refused));
        }
        return nullptr;
    }

    MHD_Result Answer(Request& request)
    {
        ThreadLanguageScope scope(request.info.language);
        switch (request.target.kind)
        {
        case Routes::Kind::EVENTS: return ServeEvents(request);
        case Routes::Kind::FILE:
        {
            const Routes::File& file = *request.target.file;
            if (file.make)
            {
                // Made in the request's language, on the event thread like a document.
                Reply reply = Guarded(
                    [&](Reply& done)
                    {
                        done.contentType = file.contentType;
                        done.body = file.make();
                        done.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
                        done.headers.emplace_back("X-Content-Type-Options", "nosniff");
                    });
                return Queue(request.connection, reply);
            }
            MHD_Response* response = MHD_create_response_from_buffer(
                file.content.size(), const_cast<char*>(file.content.data()), MHD_RESPMEM_PERSISTENT);
            if (response == nullptr)
            {
                return MHD_NO;
            }
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, file.contentType.c_str());
            MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
            MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
            MHD_Result queued = MHD_queue_response(request.connection, MHD_HTTP_OK, response);
            MHD_destroy_response(response);
            return queued;
        }
        case Routes::Kind::DOCUMENT:
        {
            // Documents are built on the event thread: they are quick, and a hop to another
            // thread would cost more than the building.
            Reply reply = Guarded(
                [&](Reply& done)
                {
                    ResponseInfo response;
                    VxDataTree tree;
                    request.target.document->Document(request.info, response, tree);
                    done.httpStatus = response.httpStatus != 0 ? response.httpStatus : 200;
                    done.headers.assign(response.headers.begin(), response.headers.end());
                    done.body = tree.ToJson();
                });
            return Queue(request.connection, reply);
        }
        case Routes::Kind::COMMAND: return StartCommand(request);
        default:
        {
            Reply reply = ErrorReply(404, kERROR_NOT_FOUND, VxTr("No resource at this path."));
            return Queue(request.connection, reply);
        }
        }
    }

    MHD_Result StartCommand(Request& request)
    {
        request.running = true;
        // Suspended first: the command may finish and resume the connection before Submit returns.
        MHD_suspend_connection(request.connection);
        Request* running = &request;
        if (!commands.Submit([this, running] { RunCommand(*running); }))
        {
            {
                std::lock_guard<std::mutex> guard(request.answerMutex);
                request.answer = std::make_unique<Reply>(
                    ErrorReply(503, kERROR_STATE, VxTr("The server is stopping.")));
                request.answer->close = true;
            }
            request.CloseGate();
            MHD_resume_connection(request.connection);
        }
        return MHD_YES;
    }

    // On a command thread, with the connection suspended.
    void RunCommand(Request& request)
    {
        Reply reply;
        {
            ThreadLanguageScope scope(request.info.language);
            reply = Guarded(
                [&](Reply& done)
                {
                    Vx::Properties::ByteVector binary;
                    VxDataTree args = request.reader->Finish(binary);
                    request.reader.reset();
                    ICallableResource* command = request.target.command;
                    ICallableResource::StreamFunction stream;
                    ICallableResource::BinarySizeFunction binarySize;
                    VxDataTree result = command->Invoke(request.info, args, binary, stream, binarySize);
                    if (command->WillReturnBinary(request.info) && (stream || !binary.IsNull()))
                    {
                        done.contentType = "application/octet-stream";
                        if (stream)
                        {
                            k8u buffer[16384];
                            for (kSize length; (length = stream(buffer, sizeof(buffer))) != 0;)
                            {
                                done.body.append(reinterpret_cast<const char*>(buffer), length);
                            }
                        }
                        else
                        {
                            done.body.assign(reinterpret_cast<const char*>(binary.Data()), binary.Count());
                        }
                        return;
                    }
                    done.body = result.ToJson();
                });
            request.reader.reset();
        }
        request.CloseGate();
        {
            std::lock_guard<std::mutex> guard(request.answerMutex);
            request.answer = std::make_unique<Reply>(std::move(reply));
        }
        MHD_resume_connection(request.connection);
    }

    MHD_Result ServeEvents(Request& request)
    {
        auto stream = std::make_unique<Stream>();
        stream->hub = &hub;
        stream->connection = request.connection;
        MHD_Connection* connection = request.connection;
        stream->subscriber = hub.Subscribe(options.maxEventStreams, [connection] { MHD_resume_connection(connection); });
        if (!stream->subscriber)
        {
            Reply reply = ErrorReply(503, kERROR_STATE, VxTr("Too many event streams are open."));
            reply.headers.emplace_back("Retry-After", "5");
            return Queue(request.connection, reply);
        }
        MHD_Response* response =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK, &StreamRead, stream.get(), &StreamFree);
        if (response == nullptr)
        {
            hub.Unsubscribe(stream->subscriber);
            return MHD_NO;
        }
        stream.release();
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
        MHD_add_response_header(response, "X-Accel-Buffering", "no");
        MHD_Result queued = MHD_queue_response(request.connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return queued;
    }

    // On an event thread, whenever the stream's socket can take more.
    static ssize_t StreamRead(void* context, uint64_t, char* buffer, size_t capacity)
    {
        Stream& stream = *static_cast<Stream*>(context);
        size_t written = 0;
        MHD_Connection* connection = stream.connection;
        switch (stream.hub->Next(*stream.subscriber, buffer, capacity, written,
                                 [connection] { MHD_suspend_connection(connection); }))
        {
        case EventHub::Take::DATA: return static_cast<ssize_t>(written);
        case EventHub::Take::PARKED: return 0;
        case EventHub::Take::END: break;
        }
        return MHD_CONTENT_READER_END_OF_STREAM;
    }

    static void StreamFree(void* context)
    {
        std::unique_ptr<Stream> stream(static_cast<Stream*>(context));
        stream->hub->Unsubscribe(stream->subscriber);
    }

    static MHD_Result OnRequest(void* context, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char* data, size_t* size, void** requestContext)
    {
        Impl& self = *static_cast<Impl*>(context);
        auto* request = static_cast<Request*>(*requestContext);
        if (request == nullptr)
        {
            auto created = std::make_unique<Request>();
            created->connection = connection;
            created->link = LinkOf(connection);
            created->hasBody = HasBody(connection);
            self.SetPhase(created->link, Connection::Phase::BODY);
            const std::string language = PickLanguage(HeaderOf(connection, MHD_HTTP_HEADER_ACCEPT_LANGUAGE));
            created->target = self.routes.Resolve(method, url);
            created->headerBytes = self.FillInfo(*created, method, url, language);
            request = created.release();
            *requestContext = request;
            ThreadLanguageScope scope(language);
            std::unique_ptr<Reply> refusal = self.Admit(*request);
            if (refusal)
            {
                if (request->hasBody || request->target.kind == Routes::Kind::COMMAND)
                {
                    refusal->close = true;
                    self.SetPhase(request->link, Connection::Phase::ANSWER);
                    return Queue(connection, *refusal);
                }
                request->refusal = std::move(refusal);
            }
            return MHD_YES;
        }
        if (*size != 0)
        {
            const size_t length = *size;
            *size = 0;
            self.CountReceived(request->link, length);
            bool wanted = true;
            if (request->reader)
            {
                ThreadLanguageScope scope(request->info.language);
                wanted = request->reader->Feed(data, length);
                if (wanted && request->gateOpen)
                {
                    const long long announced = DeclaredLength(connection);
                    // A command told how much of its upload arrived.
                    Vx::AtBoundary("ResourceRouter", [&] {
                        request->gate->UploadReceived(request->info, request->reader->Received(),
                                                      announced > 0 ? static_cast<k64u>(announced) : 0);
                        return kOK;
                    });
                }
            }
            else
            {
                // A body nobody reads (a document's GET with one): bounded all the same.
                request->skipped += length;
                wanted = request->skipped <= self.options.maxChunkedBodyBytes;
            }
            if (!wanted)
            {
                ThreadLanguageScope scope(request->info.language);
                request->CloseGate();
                const Vx::Exception* refusal = request->reader ? request->reader->Refusal() : nullptr;
                // Refused from its first bytes, the rest of the body is never read.
                Reply reply =
                    refusal != nullptr
                        ? ExceptionReply(*refusal)
                        : ErrorReply(413, kERROR_PARAMETER, VxTr("The request body is larger than this server accepts."));
                if (request->link != nullptr)
                {
                    WriteAndClose(request->link->fd, reply);
                }
                return MHD_NO;
            }
            return MHD_YES;
        }
        if (request->refusal)
        {
            ThreadLanguageScope scope(request->info.language);
            self.SetPhase(request->link, Connection::Phase::ANSWER);
            return Queue(connection, *request->refusal);
        }
        if (request->running)
        {
            std::unique_ptr<Reply> answer;
            {
                std::lock_guard<std::mutex> guard(request->answerMutex);
                answer = std::move(request->answer);
            }
            // Called again before the command resumed the connection: nothing to say yet.
            return answer ? Queue(connection, *answer) : MHD_YES;
        }
        self.SetPhase(request->link, Connection::Phase::ANSWER);
        return self.Answer(*request);
    }

    static void OnCompleted(void* context, MHD_Connection* connection, void** requestContext,
                            MHD_RequestTerminationCode)
    {
        Impl& self = *static_cast<Impl*>(context);
        std::unique_ptr<Request> request(static_cast<Request*>(*requestContext));
        *requestContext = nullptr;
        if (request)
        {
            request->CloseGate();
        }
        self.SetPhase(LinkOf(connection), Connection::Phase::HEADERS);
    }

    static void OnConnection(void* context, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code)
    {
        Impl& self = *static_cast<Impl*>(context);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
        {
            auto link = std::make_unique<Connection>();
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            link->fd = info != nullptr ? info->connect_fd : MHD_INVALID_SOCKET;
            // Small answers would otherwise wait for the client's delayed acknowledgement.
            int yes = 1;
            setsockopt(link->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
            std::lock_guard<std::mutex> guard(self.watchMutex);
            self.connections.insert(link.get());
            *socketContext = link.release();
            return;
        }
        // Called before the library closes the socket: the watch thread never touches a closed one.
        std::unique_ptr<Connection> link(static_cast<Connection*>(*socketContext));
        *socketContext = nullptr;
        {
            std::lock_guard<std::mutex> guard(self.watchMutex);
            self.connections.erase(link.get());
        }
        self.answered.notify_all();
    }

    // The library keeps waiting for the rest of a chunked body after the client has ended its side
    // of the connection, so the request (and an upload it holds) would stay until its deadline.
    // Such a body can never complete: seen on two ticks with nothing received in between (the
    // library may be reading a body's last bytes on the first), the request is ended.
    static bool BodyAbandoned(Connection& link)
    {
        pollfd peer{link.fd, POLLRDHUP, 0};
        int unread = 0;
        const bool ended = poll(&peer, 1, 0) == 1 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 &&
                           ioctl(link.fd, FIONREAD, &unread) == 0 && unread == 0;
        if (!ended)
        {
            link.endedAt = SIZE_MAX;
            return false;
        }
        if (link.endedAt != link.received)
        {
            link.endedAt = link.received;
            return false;
        }
        return true;
    }

    // The watch thread: keep-alive comments on idle streams, and the request deadlines. A request
    // line and headers must arrive within requestHeaderTimeoutMs; a body within
    // requestBodyTimeoutMs plus the time its bytes take at minBodyBytesPerSecond.
    void Watch()
    {
        pthread_setname_np(pthread_self(), "VxRouter.Watch");
        const auto keepAlive = std::chrono::milliseconds(std::max(options.keepAliveMs, 10));
        const auto headerLimit = std::chrono::milliseconds(options.requestHeaderTimeoutMs);
        const auto bodyLimit = std::chrono::milliseconds(options.requestBodyTimeoutMs);
        const double rate = static_cast<double>(std::max<size_t>(options.minBodyBytesPerSecond, 1));
        std::unique_lock<std::mutex> lock(watchMutex);
        while (watching)
        {
            watchWake.wait_for(lock, std::min(WATCH_INTERVAL, keepAlive / 2 + std::chrono::milliseconds(1)));
            if (!watching)
            {
                break;
            }
            lock.unlock();
            hub.Tick(keepAlive);
            lock.lock();
            const Clock::time_point now = Clock::now();
            for (Connection* link : connections)
            {
                if (link->cut || link->phase == Connection::Phase::ANSWER)
                {
                    continue;
                }
                if (link->phase == Connection::Phase::BODY && BodyAbandoned(*link))
                {
                    link->cut = true;
                    Reply reply = ErrorReply(400, kERROR_PARAMETER,
                                             VxTr("The connection ended before the request body was complete."));
                    WriteAndClose(link->fd, reply);
                    shutdown(link->fd, SHUT_RDWR);
                    continue;
                }
                Clock::duration allowed = headerLimit;
                if (link->phase == Connection::Phase::BODY)
                {
                    allowed = bodyLimit + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(static_cast<double>(link->received) / rate));
                }
                if (now - link->since > allowed)
                {
                    link->cut = true;
                    if (link->phase == Connection::Phase::BODY)
                    {
                        Reply reply = ErrorReply(408, kERROR_TIMEOUT, VxTr("The request did not arrive in time."));
                        WriteAndClose(link->fd, reply);
                    }
                    // The library sees the end of the stream and closes the connection.
                    shutdown(link->fd, SHUT_RDWR);
                }
            }
        }
    }
};

HttpServer::HttpServer(Routes& routes, EventHub& hub) : impl(std::make_unique<Impl>(routes, hub)) {}

HttpServer::~HttpServer()
{
    Stop();
}

int HttpServer::Bind(const RouterOptions& options)
{
    std::lock_guard<std::mutex> guard(impl->lifeMutex);
    if (impl->listenFd != MHD_INVALID_SOCKET)
    {
        VxThrow(kERROR_STATE, "The resource router is already serving.");
    }
    for (const std::string& host : options.allowedHosts)
    {
        if (AllowedHostKey(host).empty())
        {
            VxThrow(kERROR_PARAMETER, "'%s' is no host name or address to allow commands for.", host.c_str());
        }
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    const bool v6 = options.bindAddress.find(':') != std::string::npos;
    const uint16_t port = htons(static_cast<uint16_t>(options.port));
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    if (v6)
    {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = port;
        length = sizeof(in6);
    }
    else
    {
        in4.sin_family = AF_INET;
        in4.sin_port = port;
        length = sizeof(in4);
    }
    if (inet_pton(v6 ? AF_INET6 : AF_INET, options.bindAddress.c_str(),
                  v6 ? static_cast<void*>(&in6.sin6_addr) : static_cast<void*>(&in4.sin_addr)) != 1)
    {
        VxThrow(kERROR_OS, "Cannot listen on %s port %d.", options.bindAddress.c_str(), options.port);
    }
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        VxThrow(kERROR_OS, "Cannot listen on %s port %d.", options.bindAddress.c_str(), options.port);
    }
    // Only SO_REUSEADDR: a port in use (SO_REUSEPORT would let it be shared unnoticed) fails here.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        close(fd);
        VxThrow(kERROR_OS, "Cannot listen on %s port %d.", options.bindAddress.c_str(), options.port);
    }
    impl->options = options;
    impl->operators.Configure(options);
    impl->listenFd = fd;
    impl->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                          : reinterpret_cast<sockaddr_in&>(address).sin_port);
    return impl->port;
}

void HttpServer::Listen()
{
    std::lock_guard<std::mutex> guard(impl->lifeMutex);
    if (impl->listenFd == MHD_INVALID_SOCKET || impl->daemon != nullptr)
    {
        VxThrow(kERROR_STATE, "The resource router is not bound or already serving.");
    }
    const RouterOptions& options = impl->options;
    if (listen(impl->listenFd, static_cast<int>(std::max<size_t>(options.listenBacklog, 1))) != 0)
    {
        VxThrow(kERROR_OS, "Cannot listen on %s port %d.", options.bindAddress.c_str(), impl->port.load());
    }
    impl->hub.Open();
    impl->commands.Start(std::max<size_t>(options.commandThreads, 1));
    unsigned int flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (options.bindAddress.find(':') != std::string::npos)
    {
        flags |= MHD_USE_IPv6;
    }
    impl->accepting = true;
    impl->daemon = MHD_start_daemon(
        flags, 0, &Impl::OnAccept, impl.get(), &Impl::OnRequest, impl.get(), MHD_OPTION_LISTEN_SOCKET, impl->listenFd,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned int>(std::max<size_t>(options.threads, 1)),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, std::max(options.connectionMemoryBytes, options.maxHeaderBytes),
        MHD_OPTION_CONNECTION_MEMORY_INCREMENT, std::max<size_t>(options.connectionMemoryBytes / 4, 1024),
        MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(options.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned int>(options.maxConnectionsPerAddress), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(std::max(options.idleTimeoutS, 1)), MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted,
        impl.get(), MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, impl.get(), MHD_OPTION_END);
    if (impl->daemon == nullptr)
    {
        impl->accepting = false;
        impl->hub.Close();
        impl->commands.Drain();
        VxThrow(kERROR_OS, "Cannot serve on %s port %d.", options.bindAddress.c_str(), impl->port.load());
    }
    {
        std::lock_guard<std::mutex> watchGuard(impl->watchMutex);
        impl->watching = true;
    }
    impl->watcher = std::thread([this] { impl->Watch(); });
}

void HttpServer::Stop()
{
    std::lock_guard<std::mutex> guard(impl->lifeMutex);
    if (impl->daemon != nullptr)
    {
        // No new connections; then every suspended one is woken: the streams to end, the commands
        // to answer. The library must not stop with a connection suspended.
        impl->accepting = false;
        impl->hub.Close();
        impl->commands.Drain();
        impl->DrainAnswers();
        {
            std::lock_guard<std::mutex> watchGuard(impl->watchMutex);
            impl->watching = false;
        }
        impl->watchWake.notify_all();
        impl->watcher.join();
        MHD_stop_daemon(impl->daemon);
        impl->daemon = nullptr;
        // The daemon closed the listening socket it was given.
        impl->listenFd = MHD_INVALID_SOCKET;
    }
    if (impl->listenFd != MHD_INVALID_SOCKET)
    {
        close(impl->listenFd);
        impl->listenFd = MHD_INVALID_SOCKET;
    }
    impl->port = 0;
}

bool HttpServer::IsServing() const
{
    return impl->port != 0;
}

int HttpServer::Port() const
{
    return impl->port;
}

bool HttpServer::AddConnection(int fd)
{
    std::lock_guard<std::mutex> guard(impl->lifeMutex);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return impl->daemon != nullptr &&
           MHD_add_connection(impl->daemon, fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) == MHD_YES;
}

size_t HttpServer::OpenConnections() const
{
    std::lock_guard<std::mutex> guard(impl->watchMutex);
    return impl->connections.size();
}

} // namespace Internal
} // namespace VxApi
