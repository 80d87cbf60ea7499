// vxctl: terminal client of a node server. Reads the node's documents and runs a firmware upgrade:
// shows what the package holds against what the node runs and asks before a risky one, uploads the
// package with a progress bar, follows the node's notifications and status to the end,
// waits for the node to come back from its reset, follows the new firmware's trial until it is
// confirmed or rolled back, and reports the outcome. Confirms or rolls back a trial on request.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "VxctlPackage.h"
#include "VxctlUpload.h"

namespace
{

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* const API = "/internal/platform/";
const auto POLL_INTERVAL = std::chrono::milliseconds(500);
// After the final status of a successful upgrade the node resets once a client has fetched the
// status again; fetching this often brings it back within a second.
const auto RESET_POLL_INTERVAL = std::chrono::milliseconds(200);
const auto RESTART_POLL_INTERVAL = std::chrono::milliseconds(200);
// Longest wait for the reset that follows a rollback the node reported (vxhost lets a reset go
// after at most 30 s without a client's status fetch).
const auto RESET_AFTER_ROLLBACK = std::chrono::seconds(40);

struct Options
{
    std::string command;
    std::string url;
    std::string package;
    bool skipValidation = false;
    // 0: no limit.
    int timeoutSeconds = 600;
    bool quiet = false;
    // Go ahead without asking when the upgrade needs a confirmation.
    bool yes = false;
    std::string token;
};

// The failure of one step of the client, with the text the user sees.
struct ClientError
{
    std::string message;
};

void Usage(std::ostream& out)
{
    out << "Usage: vxctl COMMAND URL [options]\n"
           "\n"
           "Commands:\n"
           "  info URL                          print the node's identity\n"
           "  status URL                        print the upgrade status and the firmware's trial\n"
           "  logs URL                          print the upgrade log\n"
           "  history URL                       print the node's upgrade attempts, oldest first: time,\n"
           "                                    versions from and to, who started it, outcome, reason\n"
           "  upgrade URL PACKAGE [--skip-validation] [--yes] [--timeout SECONDS]\n"
           "                                    show the package's version, models and signature\n"
           "                                    beside what the node runs; ask before a downgrade, a\n"
           "                                    package for another model or a skipped validation;\n"
           "                                    upload PACKAGE, follow the installation, the node's\n"
           "                                    restart and the new firmware's trial until it is\n"
           "                                    confirmed or rolled back\n"
           "  confirm URL                       confirm the firmware on trial\n"
           "  rollback URL [--timeout SECONDS]  go back to the previous firmware (during its trial, or\n"
           "                                    after it while the previous slot is whole) and wait\n"
           "                                    for the node's restart\n"
           "\n"
           "Options:\n"
           "  --skip-validation   install even if the package does not fit this node (a node with\n"
           "                      trusted keys still refuses unsigned, untrusted or damaged packages)\n"
           "  --timeout SECONDS   longest wait for the installation, for each restart of the node and\n"
           "                      for the end of the trial, each counted from the start of that wait\n"
           "                      (default 600); 0 waits without limit\n"
           "  --yes, -y           upgrade without asking, also when it needs a confirmation (without\n"
           "                      a terminal to ask on, such an upgrade is refused unless --yes)\n"
           "  --quiet             no progress bars or spinner\n"
           "  --token TOKEN       the node's operator token, needed for changes when the node has one\n"
           "                      (default: the environment variable VXCTL_TOKEN, which other users\n"
           "                      cannot see in the process list)\n"
           "\n"
           "URL is the node's address, e.g. http://127.0.0.1:8080. The exit status is 0 only when\n"
           "the command succeeded (for upgrade: the node runs the new firmware and has confirmed it);\n"
           "1 when the upgrade failed or was rolled back; 2 when the node refused the request, cannot\n"
           "be reached, the arguments are wrong, or the upgrade was not confirmed (nothing is uploaded\n"
           "then).\n";
}

struct Endpoint
{
    std::string host;
    int port = 80;
};

// The node this run talks to; set once from the command line.
Endpoint theNode;
// The operator token from --token or VXCTL_TOKEN; set once before the first request.
std::string theToken;

Endpoint ParseUrl(const std::string& url)
{
    static const std::regex pattern(R"(^(?:http://)?(\[[0-9A-Fa-f:.]+\]|[^:/\[\]]+)(?::(\d{1,5}))?/?$)");
    std::smatch match;
    if (!std::regex_match(url, match, pattern))
    {
        throw ClientError{"not a node address: \"" + url + "\" (expected http://HOST[:PORT])"};
    }
    Endpoint endpoint;
    endpoint.host = match[1].str();
    if (endpoint.host.front() == '[')
    {
        endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
    }
    if (match[2].matched)
    {
        endpoint.port = std::stoi(match[2].str());
        if (endpoint.port < 1 || endpoint.port > 65535)
        {
            throw ClientError{"port out of range in \"" + url + "\""};
        }
    }
    return endpoint;
}

std::unique_ptr<httplib::Client> MakeClient(const Endpoint& endpoint, int readSeconds)
{
    auto client = std::make_unique<httplib::Client>(endpoint.host, endpoint.port);
    client->set_connection_timeout(5);
    client->set_read_timeout(readSeconds);
    client->set_write_timeout(30);
    client->set_keep_alive(true);
    // Every request says who sends it (the node records who started an upgrade); the token goes
    // with every request, since the node asks for it only on changes.
    httplib::Headers identity = {{"X-Vx-Client", "vxctl"}};
    if (!theToken.empty())
    {
        identity.emplace("Authorization", "Bearer " + theToken);
    }
    client->set_default_headers(identity);
    return client;
}

// Why nothing answered at endpoint, found out the way the client would connect: the name does
// not resolve, nothing listens there, or the address does not answer at all.
std::string Unreachable(const Endpoint& endpoint)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    const std::string where = endpoint.host + ":" + port;
    int resolved = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0)
    {
        return "unknown host \"" + endpoint.host + "\" (" + gai_strerror(resolved) + ")";
    }
    int lastError = 0;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next)
    {
        int fd = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (fd < 0)
        {
            lastError = errno;
            continue;
        }
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        int connected = connect(fd, address->ai_addr, address->ai_addrlen);
        lastError = connected == 0 ? 0 : errno;
        close(fd);
        if (connected == 0)
        {
            break;
        }
    }
    freeaddrinfo(found);
    if (lastError == ECONNREFUSED)
    {
        return "connection refused by " + where + " (no node server listens there)";
    }
    if (lastError == 0)
    {
        return where + " accepts connections but did not answer";
    }
    return "no answer from " + where + " (" + std::strerror(lastError) + ")";
}

// What a failed request's answer says: "HTTP <code>[, status <n> <name>]" and the node's message
// (empty when the body has none).
struct NodeAnswer
{
    std::string detail;
    std::string message;
};

NodeAnswer ReadAnswer(const httplib::Response& response)
{
    NodeAnswer answer{"HTTP " + std::to_string(response.status), ""};
    json body = json::parse(response.body, nullptr, false);
    if (body.is_object())
    {
        if (body.contains("status") && body.contains("name"))
        {
            answer.detail += ", status " + body["status"].dump() + " " + body["name"].get<std::string>();
        }
        if (body.contains("message") && body["message"].is_string())
        {
            answer.message = body["message"].get<std::string>();
        }
    }
    if (response.status == 401)
    {
        answer.message += theToken.empty() ? " Give the node's operator token with --token or VXCTL_TOKEN."
                                           : " The token given with --token or VXCTL_TOKEN is not this node's.";
    }
    return answer;
}

// The message of an error reply: the node answers {"status", "name", "message"}; with no reply,
// why there was none.
std::string ErrorText(const httplib::Result& result, const Endpoint& endpoint)
{
    if (!result)
    {
        return Unreachable(endpoint);
    }
    NodeAnswer answer = ReadAnswer(*result);
    return answer.message.empty() ? answer.detail : answer.message + " (" + answer.detail + ")";
}

// The document of a GET's answer; throws ClientError for no answer, an error or no document.
json DocumentOf(const httplib::Result& result, const std::string& name)
{
    if (!result || result->status != 200)
    {
        throw ClientError{"GET " + std::string(API) + name + ": " +
                          ErrorText(result, theNode)};
    }
    json doc = json::parse(result->body, nullptr, false);
    if (!doc.is_object() || !doc.contains("value"))
    {
        throw ClientError{"GET " + std::string(API) + name + ": the answer is not a document"};
    }
    return doc;
}

json GetDocument(httplib::Client& client, const std::string& name)
{
    httplib::Headers headers = {{"Accept", "application/json"}};
    return DocumentOf(client.Get((std::string(API) + name).c_str(), headers), name);
}

std::optional<json> TryGetDocument(httplib::Client& client, const std::string& name)
{
    try
    {
        return GetDocument(client, name);
    }
    catch (const ClientError&)
    {
        return std::nullopt;
    }
}

// The text of a member as its schema describes it: an enumeration shows its option text.
std::string DisplayValue(const json& doc, const std::string& id)
{
    const json& value = doc["value"][id];
    const json* schema = nullptr;
    if (doc.contains("schema") && doc["schema"].contains("properties") && doc["schema"]["properties"].contains(id))
    {
        schema = &doc["schema"]["properties"][id];
    }
    if (schema && schema->contains("enum") && schema->contains("enumText"))
    {
        const json& values = (*schema)["enum"];
        for (size_t i = 0; i < values.size(); ++i)
        {
            if (values[i] == value && i < (*schema)["enumText"].size())
            {
                return (*schema)["enumText"][i].get<std::string>();
            }
        }
    }
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// An entry of the extended identity's XML text ("Version", "Model", ...), "" when it has none.
std::string IdentityEntry(const json& upgradeInfo, const std::string& name)
{
    const json& text = upgradeInfo["value"]["extendedId"];
    if (!text.is_string())
    {
        return "";
    }
    const std::string xml = text.get<std::string>();
    const std::regex element("<" + name + R"((?:\s[^>]*)?>\s*([^<]*?)\s*</)" + name + ">");
    const std::regex item("name=\"" + name + R"rx("[^>]*?(?:value="([^"]*)"|>\s*([^<]*?)\s*<))rx");
    std::smatch match;
    if (std::regex_search(xml, match, element))
    {
        return match[1].str();
    }
    if (std::regex_search(xml, match, item))
    {
        return match[1].matched ? match[1].str() : match[2].str();
    }
    return "";
}

std::string FirmwareVersion(const json& upgradeInfo)
{
    return IdentityEntry(upgradeInfo, "Version");
}

void PrintDocument(const json& doc)
{
    std::vector<std::pair<long long, std::string>> members;
    for (auto it = doc["value"].begin(); it != doc["value"].end(); ++it)
    {
        if (it.value().is_object())
        {
            continue; // a group of its own (the trial), printed by its own rows
        }
        long long order = 0;
        if (doc.contains("schema") && doc["schema"]["properties"].contains(it.key()))
        {
            order = doc["schema"]["properties"][it.key()].value("sortOrder", 0LL);
        }
        members.emplace_back(order, it.key());
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& member : members)
    {
        std::string title = member.second;
        if (doc.contains("schema") && doc["schema"]["properties"].contains(member.second))
        {
            title = doc["schema"]["properties"][member.second].value("title", member.second);
        }
        std::printf("%-18s %s\n", title.c_str(), DisplayValue(doc, member.second).c_str());
    }
}

// The trial of the firmware the node runs since its last slot switch, as the status document's
// "trial" member gives it. A node that runs no trials has no such member.
struct Trial
{
    std::string state; // "none", "onTrial", "confirmed", "rolledBack"
    std::string mode;  // "health", "manual"
    long long startsLeft = 0;
    long long secondsLeft = 0;
    std::string trialVersion;
    std::string fallbackVersion;
    bool fallbackAvailable = false;
    std::string reason;
};

std::optional<Trial> ReadTrial(const json& status)
{
    auto value = status.find("value");
    if (value == status.end() || !value->is_object())
    {
        return std::nullopt;
    }
    auto member = value->find("trial");
    if (member == value->end() || !member->is_object())
    {
        return std::nullopt;
    }
    const json& t = *member;
    auto text = [&t](const char* key) {
        auto it = t.find(key);
        return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&t](const char* key) {
        auto it = t.find(key);
        return it != t.end() && it->is_number() ? it->get<long long>() : 0LL;
    };
    Trial trial;
    trial.state = text("state");
    trial.mode = text("mode");
    trial.startsLeft = number("startsLeft");
    trial.secondsLeft = number("secondsLeft");
    trial.trialVersion = text("trialVersion");
    trial.fallbackVersion = text("fallbackVersion");
    auto available = t.find("fallbackAvailable");
    trial.fallbackAvailable = available != t.end() && available->is_boolean() && available->get<bool>();
    trial.reason = text("reason");
    return trial;
}

std::string TrialStateText(const std::string& state)
{
    if (state == "onTrial")
    {
        return "on trial";
    }
    if (state == "rolledBack")
    {
        return "rolled back";
    }
    return state;
}

std::string TrialModeText(const std::string& mode)
{
    if (mode == "health")
    {
        return "by its health check, or once it has served a while without one";
    }
    if (mode == "manual")
    {
        return "by a client (vxctl confirm), before the time runs out";
    }
    return mode;
}

void PrintTrial(const Trial& trial)
{
    std::printf("%-18s %s\n", "trial", TrialStateText(trial.state).c_str());
    if (trial.state == "none")
    {
        return;
    }
    if (trial.state == "onTrial")
    {
        std::printf("%-18s %s\n", "confirmation", TrialModeText(trial.mode).c_str());
        std::printf("%-18s %lld\n", "starts left", trial.startsLeft);
        std::printf("%-18s %lld\n", "seconds left", trial.secondsLeft);
    }
    std::printf("%-18s %s\n", "trial firmware", trial.trialVersion.empty() ? "-" : trial.trialVersion.c_str());
    std::printf("%-18s %s%s\n", "fallback firmware", trial.fallbackVersion.empty() ? "none" : trial.fallbackVersion.c_str(),
                trial.fallbackAvailable ? " (rollback possible)" : "");
    if (!trial.reason.empty())
    {
        std::printf("%-18s %s\n", "reason", trial.reason.c_str());
    }
}

// Progress on a terminal: one bar redrawn in place; elsewhere: a plain line every 10 %.
class Progress
{
public:
    Progress(std::string label, bool terminal) : label_(std::move(label)), terminal_(terminal) {}

    void Update(unsigned percent)
    {
        percent = std::min(percent, 100u);
        if (terminal_)
        {
            if (percent == last_)
            {
                return;
            }
            const unsigned width = 30;
            unsigned filled = percent * width / 100;
            std::fprintf(stderr, "\r%-12s [%s%s] %3u %%", label_.c_str(), std::string(filled, '#').c_str(),
                         std::string(width - filled, '.').c_str(), percent);
            std::fflush(stderr);
        }
        else if (last_ == NONE || percent / 10 > last_ / 10 || (percent == 100 && last_ != 100))
        {
            std::printf("%s %u %%\n", label_.c_str(), percent);
            std::fflush(stdout);
        }
        last_ = percent;
    }

    void Finish()
    {
        if (terminal_ && last_ != NONE)
        {
            std::fprintf(stderr, "\n");
        }
    }

private:
    static constexpr unsigned NONE = ~0u;
    std::string label_;
    bool terminal_;
    unsigned last_ = NONE;
};

// Follows the node's event stream on a thread of its own: wakes the main loop on each notification
// and keeps the node's messages (log events) for the report.
class EventFollower
{
public:
    explicit EventFollower(const Endpoint& endpoint) : client_(MakeClient(endpoint, 3600))
    {
        thread_ = std::thread([this] { Run(); });
    }

    ~EventFollower()
    {
        stopping_ = true;
        client_->stop();
        thread_.join();
    }

    // Waits until a notification arrives or the timeout passes.
    void Wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return notified_; });
        notified_ = false;
    }

    // The node's report of the upgrade before its start ("previousUpgrade": outcome, status
    // message, versions), once it arrived within the timeout; null otherwise.
    json WaitForPreviousUpgrade(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return !previousUpgrade_.is_null(); });
        return previousUpgrade_;
    }

    // True once the stream has ended: the node went away (or never answered).
    bool Closed() const { return closed_.load(); }

private:
    void Run()
    {
        std::string pending;
        client_->Get("/events", [&](const char* data, size_t length) {
            pending.append(data, length);
            size_t end;
            while ((end = pending.find("\n\n")) != std::string::npos)
            {
                Dispatch(pending.substr(0, end));
                pending.erase(0, end + 2);
            }
            return !stopping_.load();
        });
        closed_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        notified_ = true;
        changed_.notify_all();
    }

    void Dispatch(const std::string& block)
    {
        std::string event = "message";
        std::string data;
        size_t start = 0;
        while (start < block.size())
        {
            size_t end = block.find('\n', start);
            std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? block.size() : end + 1;
            if (line.rfind("event:", 0) == 0)
            {
                event = line.substr(line.find_first_not_of(' ', 6));
            }
            else if (line.rfind("data:", 0) == 0)
            {
                data += line.substr(std::min(line.size(), line.find_first_not_of(' ', 5)));
            }
        }
        if (data.empty())
        {
            return; // a comment: the stream's greeting or a keep-alive
        }
        json body = json::parse(data, nullptr, false);
        std::lock_guard<std::mutex> lock(mutex_);
        if (event == "previousUpgrade" && body.is_object())
        {
            previousUpgrade_ = body;
        }
        notified_ = true;
        changed_.notify_all();
    }

    std::unique_ptr<httplib::Client> client_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool notified_ = false;
    std::atomic<bool> closed_{false};
    json previousUpgrade_;
};

std::string RandomBoundary()
{
    std::random_device device;
    std::mt19937_64 generator(device());
    char text[48];
    std::snprintf(text, sizeof(text), "vxctl-%016llx%016llx", static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return text;
}

// Posts the package as multipart/form-data, streamed from the file, with the upload progress.
void UploadPackage(const Endpoint& endpoint, const Options& options, bool terminal)
{
    std::ifstream file(options.package, std::ios::binary);
    if (!file)
    {
        throw ClientError{"cannot open the package \"" + options.package + "\": " + std::strerror(errno)};
    }
    std::string name = options.package.substr(options.package.find_last_of('/') + 1);
    for (char& c : name)
    {
        if (c == '"' || c == '\r' || c == '\n')
        {
            c = '_';
        }
    }
    const std::string boundary = RandomBoundary();
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"skipValidation\"\r\n\r\n" +
                             (options.skipValidation ? "true" : "false") + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"package\"; filename=\"" + name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    Progress progress("upload", terminal);
    Vxctl::UploadRequest request;
    request.host = endpoint.host;
    request.port = endpoint.port;
    request.path = std::string(API) + "commands/upgrade";
    request.headers = {{"Accept", "application/json"}, {"X-Vx-Client", "vxctl"}};
    if (!theToken.empty())
    {
        request.headers.emplace_back("Authorization", "Bearer " + theToken);
    }
    request.contentType = "multipart/form-data; boundary=" + boundary;
    request.head = head;
    request.file = options.package;
    request.tail = tail;
    Vxctl::UploadResult result = Vxctl::Upload(request, 600, [&](unsigned percent) { progress.Update(percent); });
    progress.Finish();
    if (!result.answered)
    {
        if (!result.connected)
        {
            throw ClientError{"cannot upload the package: " + Unreachable(endpoint)};
        }
        // Connected, then the connection broke: nothing was refused, the node went away.
        throw ClientError{"the connection to the node was lost during the upload (" + std::to_string(result.sent) +
                          " of " + std::to_string(result.total) + " bytes sent; " + result.error +
                          "): the node did not answer the upload"};
    }
    if (result.status != 200)
    {
        // The node's own message on a line of its own: it is a sentence of the node, not of vxctl.
        httplib::Response response;
        response.status = result.status;
        response.body = result.body;
        NodeAnswer answer = ReadAnswer(response);
        throw ClientError{"the node refused the package (" + answer.detail + ")" +
                          (answer.message.empty() ? "" : ":\n  " + answer.message)};
    }
}

// Something alive while waiting: on a terminal a spinner with the seconds waited, redrawn in
// place; elsewhere the label once.
class Waiting
{
public:
    Waiting(std::string label, bool terminal)
        : label_(std::move(label)), terminal_(terminal), start_(Clock::now())
    {
        if (!terminal_)
        {
            std::printf("%s\n", label_.c_str());
            std::fflush(stdout);
        }
    }

    void Tick()
    {
        if (!terminal_)
        {
            return;
        }
        static const char FRAMES[] = {'|', '/', '-', '\\'};
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::fprintf(stderr, "\r%s %c %.1f s ", label_.c_str(), FRAMES[frame_++ % 4], seconds);
        std::fflush(stderr);
    }

    double Finish()
    {
        if (terminal_)
        {
            std::fprintf(stderr, "\n");
        }
        return std::chrono::duration<double>(Clock::now() - start_).count();
    }

private:
    std::string label_;
    bool terminal_;
    Clock::time_point start_;
    unsigned frame_ = 0;
};

Clock::time_point Deadline(const Options& options)
{
    return options.timeoutSeconds == 0 ? Clock::time_point::max()
                                       : Clock::now() + std::chrono::seconds(options.timeoutSeconds);
}

std::string LimitText(const Options& options)
{
    return std::to_string(options.timeoutSeconds) + " s (--timeout; 0 waits without limit)";
}

// Waits for a reset of the node: fetches the status until the node goes away (a fetch fails, the
// event stream, opened before the reset was asked for, ends, or gone() says the answer comes from
// a new process), then until it answers again. Fetching keeps going while the old process serves:
// a node lets its reset go once a client has fetched the status. Returns the seconds waited.
double WaitForRestart(const Endpoint& endpoint, EventFollower& events, Clock::time_point deadline,
                      const std::string& limit, bool terminal, const std::function<bool(const json&)>& gone)
{
    Waiting waiting("waiting for the node to restart", terminal);
    bool away = false;
    while (!away)
    {
        if (Clock::now() > deadline)
        {
            waiting.Finish();
            throw ClientError{"the node did not restart within " + limit};
        }
        auto probe = MakeClient(endpoint, 2);
        auto current = TryGetDocument(*probe, "upgradeStatus");
        away = !current || events.Closed() || (gone && gone(*current));
        waiting.Tick();
        if (!away)
        {
            events.Wait(RESET_POLL_INTERVAL);
        }
    }
    for (;;)
    {
        if (Clock::now() > deadline)
        {
            waiting.Finish();
            throw ClientError{"the node went away for its restart and did not come back within " + limit};
        }
        auto probe = MakeClient(endpoint, 2);
        if (TryGetDocument(*probe, "upgradeInfo"))
        {
            break;
        }
        waiting.Tick();
        std::this_thread::sleep_for(RESTART_POLL_INTERVAL);
    }
    const double seconds = waiting.Finish();
    std::printf("node restarted after %.1f s\n", seconds);
    std::fflush(stdout);
    return seconds;
}

// True once the node went away (a fetch fails or the event stream ends) or already serves firmware
// target again, within limit.
bool WentAway(const Endpoint& endpoint, EventFollower& events, std::chrono::seconds limit, const std::string& target)
{
    const auto until = Clock::now() + limit;
    while (Clock::now() < until)
    {
        auto probe = MakeClient(endpoint, 2);
        auto info = TryGetDocument(*probe, "upgradeInfo");
        if (!info || events.Closed() || FirmwareVersion(*info) == target)
        {
            return true;
        }
        events.Wait(RESET_POLL_INTERVAL);
    }
    return false;
}

// Follows the trial of the firmware the node came back with until it ends. True when the firmware
// was confirmed; false when it was rolled back ("rolled back to V: reason") or is still on trial
// when --timeout runs out. Each restart of the node on the way (a rollback's reset, or the firmware
// dying on trial) is waited for, and the trial read again from the process that comes back.
bool FollowTrial(const Endpoint& endpoint, const Options& options, bool terminal)
{
    auto events = std::make_unique<EventFollower>(endpoint);
    // Whether the process that events follows has been seen on trial: a rollback it then reports
    // is followed by its reset into the fallback.
    bool seenOnTrial = false;
    // The reset into the fallback has been waited for (once is enough).
    bool waitedForRollback = false;
    std::string shown;
    auto deadline = Deadline(options);
    const auto tooLongOnTrial = [&](const Trial& trial) {
        std::fprintf(stderr,
                     "vxctl: firmware %s is still on trial after %s; confirm it with \"vxctl confirm %s\" or go "
                     "back with \"vxctl rollback %s\"\n",
                     trial.trialVersion.c_str(), LimitText(options).c_str(), options.url.c_str(), options.url.c_str());
        return false;
    };
    for (;;)
    {
        auto probe = MakeClient(endpoint, 5);
        auto status = TryGetDocument(*probe, "upgradeStatus");
        probe.reset();
        if (!status || events->Closed())
        {
            // The node went away: a rollback's reset, or the firmware died on trial.
            std::printf("the node went away during the trial\n");
            WaitForRestart(endpoint, *events, Deadline(options), LimitText(options), terminal,
                           [](const json&) { return true; });
            events = std::make_unique<EventFollower>(endpoint);
            seenOnTrial = false;
            deadline = Deadline(options);
            continue;
        }
        auto trial = ReadTrial(*status);
        if (!trial || trial->state == "none")
        {
            std::fprintf(stderr, "vxctl: the node reports no trial of its firmware\n");
            return false;
        }
        if (trial->state == "confirmed")
        {
            std::printf("firmware %s confirmed\n", trial->trialVersion.c_str());
            return true;
        }
        if (trial->state == "rolledBack")
        {
            // The process that reports the rollback may be the one that ran the trial, about to
            // reset into the fallback: the rollback is done once the node serves the fallback.
            auto client = MakeClient(endpoint, 10);
            auto info = TryGetDocument(*client, "upgradeInfo");
            client.reset();
            if (!info && !waitedForRollback)
            {
                // Gone between the two reads: the rollback's reset is under way.
                waitedForRollback = true;
                seenOnTrial = false;
                WaitForRestart(endpoint, *events, Deadline(options), LimitText(options), terminal,
                               [](const json&) { return true; });
                events = std::make_unique<EventFollower>(endpoint);
                continue;
            }
            const std::string now = info ? FirmwareVersion(*info) : std::string();
            const std::string target = trial->fallbackVersion.empty() ? now : trial->fallbackVersion;
            if (info && (seenOnTrial || now != target) && !waitedForRollback)
            {
                waitedForRollback = true;
                seenOnTrial = false;
                // A reset that does not come is no reason to hide the outcome.
                if (WentAway(endpoint, *events, RESET_AFTER_ROLLBACK, target))
                {
                    WaitForRestart(endpoint, *events, Deadline(options), LimitText(options), terminal,
                                   [](const json&) { return true; });
                    events = std::make_unique<EventFollower>(endpoint);
                }
                continue;
            }
            std::printf("rolled back to %s: %s\n", target.c_str(),
                        trial->reason.empty() ? "(no reason given)" : trial->reason.c_str());
            return false;
        }
        // On trial: say so when something changes besides the seconds.
        seenOnTrial = true;
        std::string line = "firmware " + trial->trialVersion + " on trial (" +
                           (trial->mode == "manual" ? "waiting for a client to confirm it" : "health check") +
                           "), " + std::to_string(trial->startsLeft) + " starts left";
        if (line != shown)
        {
            std::printf("%s, %lld s left\n", line.c_str(), trial->secondsLeft);
            if (trial->mode == "manual" && shown.empty())
            {
                std::printf("confirm with \"vxctl confirm %s\", or go back with \"vxctl rollback %s\"\n",
                            options.url.c_str(), options.url.c_str());
            }
            std::fflush(stdout);
            shown = line;
        }
        if (Clock::now() > deadline)
        {
            return tooLongOnTrial(*trial);
        }
        events->Wait(POLL_INTERVAL);
    }
}

// "a", "b" and "c" as `"a", "b", "c"`.
std::string Quoted(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
    {
        text += (text.empty() ? "\"" : ", \"") + item + "\"";
    }
    return text;
}

bool Contains(const std::vector<std::string>& items, const std::string& value)
{
    return !value.empty() && std::find(items.begin(), items.end(), value) != items.end();
}

// A reason an upgrade needs the user's word: the warning shown, and its short form for the
// refusal without a terminal.
struct Risk
{
    std::string warning;
    std::string brief;
};

// Shows what the package holds beside what the node runs, and returns what makes the upgrade
// risky: a downgrade, a package that does not fit the node by the node's own rules (its models
// or model numbers, its controller, its firmware tag, or none named), a skipped validation. A package vxctl
// cannot read is shown as such and left to the node, whose refusal is the authority.
std::vector<Risk> LookAtThePackage(const Options& options, const json& upgradeInfo, const std::string& running)
{
    std::vector<Risk> risks;
    const Risk skipped{"--skip-validation: the node installs the package without checking that it fits this node "
                       "(a node with trusted keys still checks its signature)",
                       "validation skipped"};
    const std::string name = options.package.substr(options.package.find_last_of('/') + 1);
    Vxctl::PackageSummary package;
    try
    {
        package = Vxctl::ReadPackage(options.package);
    }
    catch (const std::runtime_error& error)
    {
        std::printf("package %s: vxctl cannot read it (%s); the node decides\n", name.c_str(), error.what());
        if (options.skipValidation)
        {
            risks.push_back(skipped);
        }
        return risks;
    }
    std::string fits;
    if (!package.models.empty())
    {
        fits += "models " + Quoted(package.models);
    }
    if (!package.modelNumbers.empty())
    {
        fits += (fits.empty() ? "" : ", ") + std::string("model numbers ") + Quoted(package.modelNumbers);
    }
    if (!package.controllers.empty())
    {
        fits += (fits.empty() ? "" : ", ") + std::string("controllers ") + Quoted(package.controllers);
    }
    if (!package.firmwareTag.empty())
    {
        fits += (fits.empty() ? "" : ", ") + std::string("firmware tag \"") + package.firmwareTag + "\"";
    }
    std::printf("package %s: firmware %s for %s; %s\n", name.c_str(),
                package.version.empty() ? "(no version)" : package.version.c_str(),
                fits.empty() ? "no node named" : fits.c_str(), package.isSigned ? "signed" : "not signed");

    const long long from = Vxctl::VersionOrder(running);
    const long long to = Vxctl::VersionOrder(package.version);
    if (from >= 0 && to >= 0 && to < from)
    {
        risks.push_back({"a downgrade: the package holds firmware " + package.version + ", older than the " + running +
                             " the node runs",
                         "a downgrade"});
    }
    // What does not fit, the node refuses unless validation is skipped.
    const std::string refuses = options.skipValidation ? "" : "; the node will refuse it";
    // The node's own fit rule for models: one of the package's models or model numbers is the
    // node's. A node that names neither cannot be judged here.
    const std::string model = IdentityEntry(upgradeInfo, "Model");
    const std::string modelNumber = IdentityEntry(upgradeInfo, "ModelNumber");
    const bool namesModels = !package.models.empty() || !package.modelNumbers.empty();
    if (namesModels && (!model.empty() || !modelNumber.empty()) && !Contains(package.models, model) &&
        !Contains(package.modelNumbers, modelNumber))
    {
        risks.push_back({"the package is made for " + fits + ", not for this node (model \"" + model +
                             "\", model number \"" + modelNumber + "\")" + refuses,
                         "a package for another model"});
    }
    // Then its rules for controllers (only where both sides name one by its text: a code such as
    // "13" needs the runtime's table, so the node judges it) and for the firmware tag.
    const std::string controller = IdentityEntry(upgradeInfo, "Controller");
    const auto isCode = [](const std::string& text)
    { return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos; };
    if (!package.controllers.empty() && !controller.empty() && !isCode(controller) &&
        std::none_of(package.controllers.begin(), package.controllers.end(), isCode) &&
        !Contains(package.controllers, controller))
    {
        risks.push_back({"the package is made for controllers " + Quoted(package.controllers) +
                             ", not for this node's \"" + controller + "\"" + refuses,
                         "a package for another controller"});
    }
    const std::string tag = IdentityEntry(upgradeInfo, "CompatibleFirmwareTag");
    if (!package.firmwareTag.empty() && !tag.empty() && package.firmwareTag != tag)
    {
        risks.push_back({"the package needs firmware tag \"" + package.firmwareTag + "\", this node has \"" + tag +
                             "\"" + refuses,
                         "a package for another firmware tag"});
    }
    if (fits.empty())
    {
        risks.push_back({"the package names no model, model number, controller or firmware tag" + refuses,
                         "a package that names no node"});
    }
    if (options.skipValidation)
    {
        risks.push_back(skipped);
    }
    return risks;
}

// Goes on when nothing is risky or the user said yes (--yes, or "y" at the prompt on a terminal);
// throws otherwise, before anything is uploaded.
void ConfirmRisks(const Options& options, const std::vector<Risk>& risks)
{
    if (risks.empty())
    {
        return;
    }
    for (const Risk& risk : risks)
    {
        std::fprintf(stderr, "warning: %s\n", risk.warning.c_str());
    }
    if (options.yes)
    {
        std::fprintf(stderr, "going ahead without asking (--yes)\n");
        return;
    }
    std::string briefs;
    for (const Risk& risk : risks)
    {
        briefs += (briefs.empty() ? "" : ", ") + risk.brief;
    }
    if (!isatty(STDIN_FILENO))
    {
        throw ClientError{"this upgrade needs a confirmation (" + briefs +
                          ") and there is no terminal to ask on; nothing was uploaded. Add --yes to go ahead "
                          "without asking."};
    }
    std::fprintf(stderr, "Upload and install it anyway? [y/N] ");
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer))
    {
        std::fprintf(stderr, "\n");
    }
    for (char& c : answer)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
    {
        answer.pop_back();
    }
    if (answer != "y" && answer != "yes")
    {
        throw ClientError{"not confirmed (" + briefs + "); nothing was uploaded"};
    }
}

int Upgrade(const Options& options)
{
    const bool terminal = isatty(STDERR_FILENO) && !options.quiet;
    const Endpoint endpoint = ParseUrl(options.url);
    theNode = endpoint;
    auto client = MakeClient(endpoint, 30);
    json info = GetDocument(*client, "upgradeInfo");
    const std::string before = FirmwareVersion(info);
    const std::string model = IdentityEntry(info, "Model");
    std::printf("node %s:%d runs firmware %s%s\n", endpoint.host.c_str(), endpoint.port,
                before.empty() ? "(unknown)" : before.c_str(), model.empty() ? "" : (", model " + model).c_str());

    // A node refuses every upload while a firmware is on trial, from the request's headers. Its
    // answer to a large upload is lost when it closes the connection on the unread body, so the
    // refusal is asked for with an empty one.
    auto trial = ReadTrial(GetDocument(*client, "upgradeStatus"));
    if (trial && trial->state == "onTrial")
    {
        httplib::Headers headers = {{"Accept", "application/json"}};
        auto refusal = client->Post((std::string(API) + "commands/upgrade").c_str(), headers, "",
                                    "multipart/form-data; boundary=vxctl");
        if (refusal && refusal->status == 409)
        {
            NodeAnswer answer = ReadAnswer(*refusal);
            throw ClientError{"the node refused the package (" + answer.detail + ")" +
                              (answer.message.empty() ? "" : ":\n  " + answer.message)};
        }
    }

    if (!std::ifstream(options.package, std::ios::binary))
    {
        throw ClientError{"cannot open the package \"" + options.package + "\": " + std::strerror(errno)};
    }
    ConfirmRisks(options, LookAtThePackage(options, info, before));

    auto events = std::make_unique<EventFollower>(endpoint);
    UploadPackage(endpoint, options, terminal);
    std::printf("package accepted, installing\n");

    const std::string limit = LimitText(options);
    const auto installDeadline = Deadline(options);
    Progress install("install", terminal);
    json status;
    bool away = false;
    for (;;)
    {
        httplib::Headers headers = {{"Accept", "application/json"}};
        auto answer = client->Get((std::string(API) + "upgradeStatus").c_str(), headers);
        if (!answer)
        {
            // Not answering once the install ran: another client read the final status first and
            // let the node reset. The restarted node tells how the install ended.
            away = true;
            break;
        }
        status = DocumentOf(answer, "upgradeStatus");
        int state = status["value"]["state"].get<int>();
        unsigned percent = status["value"]["percentComplete"].get<unsigned>();
        install.Update(percent);
        if (state != 1)
        {
            break;
        }
        if (Clock::now() > installDeadline)
        {
            install.Finish();
            throw ClientError{"the installation did not finish within " + limit};
        }
        events->Wait(POLL_INTERVAL);
    }
    install.Finish();
    int state = away ? 0 : status["value"]["state"].get<int>();
    unsigned percent = away ? 100 : status["value"]["percentComplete"].get<unsigned>();
    if (state != 0 || percent != 100)
    {
        std::fprintf(stderr, "vxctl: the upgrade failed (%s)\n", DisplayValue(status, "state").c_str());
        if (auto logs = TryGetDocument(*client, "upgradeLogs"))
        {
            for (const auto& line : (*logs)["value"]["entries"])
            {
                std::fprintf(stderr, "  %s\n", line.get<std::string>().c_str());
            }
        }
        return 1;
    }
    std::printf(away ? "the node went away for its reset\n" : "installed\n");
    // An idle kept-alive connection would hold up the node's shutdown until it times out.
    client.reset();

    // The node resets once a client has fetched the final status after the reset was asked for:
    // keep fetching it until the node goes away. A new process reads 0 % again (a node with a
    // pending reset refuses every start, so the old one never leaves 100 %).
    WaitForRestart(endpoint, *events, Deadline(options), limit, terminal,
                   [](const json& current) { return current["value"]["percentComplete"] != 100; });
    events.reset();
    auto probe = MakeClient(endpoint, 10);
    auto backInfo = TryGetDocument(*probe, "upgradeInfo");
    auto backStatus = backInfo ? TryGetDocument(*probe, "upgradeStatus") : std::nullopt;
    probe.reset();
    if (!backStatus)
    {
        // Gone again at once: a firmware whose health check fails quickly rolls back and resets
        // the node right after it came back. The trial tells how it ended.
        std::printf("the node went away again right after its restart\n");
        std::fflush(stdout);
        return FollowTrial(endpoint, options, terminal) ? 0 : 1;
    }
    const std::string after = FirmwareVersion(*backInfo);
    // A fresh event stream replays what the new process reported at start-up, among it the
    // outcome of the upgrade before it, as a value.
    json previous;
    {
        EventFollower replay(endpoint);
        previous = replay.WaitForPreviousUpgrade(std::chrono::seconds(5));
    }
    std::printf("node is back, firmware %s (was %s)\n", after.c_str(), before.c_str());
    std::fflush(stdout);
    auto afterTrial = ReadTrial(*backStatus);
    if (afterTrial && afterTrial->state != "none")
    {
        // The firmware runs on trial: the trial's end is the upgrade's outcome.
        return FollowTrial(endpoint, options, terminal) ? 0 : 1;
    }
    std::string outcome;
    if (previous.is_object())
    {
        outcome = previous.value("outcome", "");
        std::printf("node reports the upgrade as %s\n", outcome.c_str());
    }
    if (!outcome.empty() && outcome != "succeeded")
    {
        std::fprintf(stderr, "vxctl: the node reports the upgrade as %s: %s\n", outcome.c_str(),
                     previous.value("statusMessage", "").c_str());
        return 1;
    }
    return 0;
}

// Posts a command without arguments; throws with the node's reason when it refuses.
void PostCommand(const Endpoint& endpoint, const std::string& name, const std::string& what)
{
    auto client = MakeClient(endpoint, 30);
    httplib::Headers headers = {{"Accept", "application/json"}};
    auto result = client->Post((std::string(API) + "commands/" + name).c_str(), headers, "{}", "application/json");
    if (!result)
    {
        throw ClientError{"cannot " + what + ": " + Unreachable(endpoint)};
    }
    if (result->status != 200)
    {
        NodeAnswer answer = ReadAnswer(*result);
        throw ClientError{"the node refused to " + what + " (" + answer.detail + ")" +
                          (answer.message.empty() ? "" : ":\n  " + answer.message)};
    }
}

int Confirm(const Options& options)
{
    const Endpoint endpoint = ParseUrl(options.url);
    theNode = endpoint;
    PostCommand(endpoint, "confirmUpgrade", "confirm the firmware");
    auto client = MakeClient(endpoint, 30);
    auto trial = ReadTrial(GetDocument(*client, "upgradeStatus"));
    if (trial && !trial->trialVersion.empty())
    {
        std::printf("firmware %s confirmed\n", trial->trialVersion.c_str());
    }
    else
    {
        std::printf("confirmed\n");
    }
    return 0;
}

int Rollback(const Options& options)
{
    const bool terminal = isatty(STDERR_FILENO) && !options.quiet;
    const Endpoint endpoint = ParseUrl(options.url);
    theNode = endpoint;
    auto client = MakeClient(endpoint, 30);
    const std::string before = FirmwareVersion(GetDocument(*client, "upgradeInfo"));
    auto trial = ReadTrial(GetDocument(*client, "upgradeStatus"));
    client.reset();
    // Opened before the command: its end tells that the node went away for the reset.
    auto events = std::make_unique<EventFollower>(endpoint);
    PostCommand(endpoint, "rollbackUpgrade", "roll back");
    const std::string target = trial ? trial->fallbackVersion : "";
    std::printf("node %s:%d rolls back from firmware %s to %s\n", endpoint.host.c_str(), endpoint.port,
                before.c_str(), target.empty() ? "the previous firmware" : target.c_str());
    std::fflush(stdout);
    WaitForRestart(endpoint, *events, Deadline(options), LimitText(options), terminal, nullptr);
    events.reset();
    auto probe = MakeClient(endpoint, 10);
    const std::string after = FirmwareVersion(GetDocument(*probe, "upgradeInfo"));
    auto now = ReadTrial(GetDocument(*probe, "upgradeStatus"));
    std::printf("node is back, firmware %s (was %s)\n", after.c_str(), before.c_str());
    if (now && now->state == "rolledBack")
    {
        std::printf("rolled back to %s%s%s\n", after.c_str(), now->reason.empty() ? "" : ": ", now->reason.c_str());
        return 0;
    }
    std::fprintf(stderr, "vxctl: the node runs firmware %s and reports its trial as %s\n", after.c_str(),
                 now ? TrialStateText(now->state).c_str() : "absent");
    return 1;
}

// One line per attempt: "TIME  FROM -> TO  BY  OUTCOME[: REASON]", the columns of the document.
void PrintHistory(const json& doc)
{
    const json& value = doc["value"];
    const char* const columns[] = {"time", "fromVersion", "toVersion", "startedBy", "outcome", "reason"};
    size_t count = SIZE_MAX;
    for (const char* column : columns)
    {
        if (!value.contains(column) || !value[column].is_array())
        {
            throw ClientError{"GET " + std::string(API) + "upgradeHistory: the answer has no column " + column};
        }
        count = std::min(count, value[column].size());
    }
    if (count == 0)
    {
        std::printf("no upgrade attempts recorded\n");
    }
    for (size_t i = 0; i < count; ++i)
    {
        auto at = [&](const char* column) { return value[column][i].get<std::string>(); };
        const std::string to = at("toVersion").empty() ? "?" : at("toVersion");
        std::string line = at("time") + "  " + at("fromVersion") + " -> " + to + "  " + at("startedBy") + "  " +
                           at("outcome");
        if (!at("reason").empty())
        {
            std::string reason = at("reason");
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            line += ": " + reason;
        }
        std::printf("%s\n", line.c_str());
    }
}

int ParseOptions(int argc, char** argv, Options& options)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            Usage(std::cout);
            std::exit(0);
        }
        else if (arg == "--skip-validation")
        {
            options.skipValidation = true;
        }
        else if (arg == "--quiet")
        {
            options.quiet = true;
        }
        else if (arg == "--yes" || arg == "-y")
        {
            options.yes = true;
        }
        else if (arg == "--token")
        {
            if (i + 1 >= argc || *argv[i + 1] == '\0')
            {
                throw ClientError{"--token needs the node's operator token"};
            }
            options.token = argv[++i];
        }
        else if (arg == "--timeout")
        {
            if (i + 1 >= argc)
            {
                throw ClientError{"--timeout needs a number of seconds"};
            }
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || value < 0 || value > 86400)
            {
                throw ClientError{"--timeout needs a number of seconds between 1 and 86400, or 0 to wait without "
                                  "limit"};
            }
            options.timeoutSeconds = static_cast<int>(value);
        }
        else if (arg.rfind("--", 0) == 0)
        {
            throw ClientError{"unknown option " + arg};
        }
        else
        {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2)
    {
        throw ClientError{"missing command or node address"};
    }
    options.command = positional[0];
    options.url = positional[1];
    size_t expected = options.command == "upgrade" ? 3 : 2;
    if (options.command == "upgrade" && positional.size() == 3)
    {
        options.package = positional[2];
    }
    if (positional.size() != expected)
    {
        throw ClientError{options.command == "upgrade" ? "upgrade needs a node address and a package"
                                                        : "too many arguments"};
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The HTTP client writes to its sockets without MSG_NOSIGNAL: a node that closed a connection
    // (or the event stream stopped while its request was still being sent) must be an error on
    // that connection, not the end of vxctl.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    try
    {
        ParseOptions(argc, argv, options);
        const char* fromEnvironment = std::getenv("VXCTL_TOKEN");
        theToken = !options.token.empty() ? options.token : fromEnvironment != nullptr ? fromEnvironment : "";
        // A line break or another control character would make every request malformed.
        if (std::any_of(theToken.begin(), theToken.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        {
            throw ClientError{std::string("the operator token from ") +
                              (options.token.empty() ? "VXCTL_TOKEN" : "--token") +
                              " holds a line break or another control character; give the token alone"};
        }
        if (options.command == "upgrade")
        {
            return Upgrade(options);
        }
        if (options.command == "confirm")
        {
            return Confirm(options);
        }
        if (options.command == "rollback")
        {
            return Rollback(options);
        }
        const Endpoint endpoint = ParseUrl(options.url);
        theNode = endpoint;
        auto client = MakeClient(endpoint, 30);
        if (options.command == "info")
        {
            PrintDocument(GetDocument(*client, "info"));
            json extended = GetDocument(*client, "upgradeInfo");
            std::printf("%-18s %s\n", "firmware", FirmwareVersion(extended).c_str());
            return 0;
        }
        if (options.command == "status")
        {
            json status = GetDocument(*client, "upgradeStatus");
            PrintDocument(status);
            if (auto trial = ReadTrial(status))
            {
                PrintTrial(*trial);
            }
            return 0;
        }
        if (options.command == "history")
        {
            PrintHistory(GetDocument(*client, "upgradeHistory"));
            return 0;
        }
        if (options.command == "logs")
        {
            for (const auto& line : GetDocument(*client, "upgradeLogs")["value"]["entries"])
            {
                std::printf("%s\n", line.get<std::string>().c_str());
            }
            return 0;
        }
        throw ClientError{"unknown command \"" + options.command + "\""};
    }
    catch (const ClientError& error)
    {
        std::fprintf(stderr, "vxctl: %s\n", error.message.c_str());
        if (options.command.empty() || options.url.empty())
        {
            Usage(std::cerr);
        }
        return 2;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "vxctl: %s\n", error.what());
        return 2;
    }
}
