// vxctl: the node's API as the client sees it.
#include "VxctlNode.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include <httplib.h>

namespace Vxctl
{

namespace
{

// Sends HTTP requests to one node and turns the answers into plain values or into ClientError
// texts. Node makes a fresh client for each request; Get hands back a checked document, which the
// Read and Identity functions take apart, and failure texts come from Unreachable when nothing
// came back or from Answer when the node replied with an error. NodeEvents keeps one long GET open
// on a thread of its own: Run cuts the stream into blocks, Dispatch stores the newest reports
// under the mutex and wakes whoever waits. Fields missing from a document become defaults, not
// errors.
const char* const API = "/internal/platform/";
// A node's event stream says something at least every 15 s (a keep-alive comment): one silent for
// longer has lost its node, and a follower never waits on it longer than this to stop.
const int STREAM_SILENCE_SECONDS = 45;

// A missing key and a value of another type both give "", so a caller cannot tell them from an
// empty string.
std::string Text(const json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts fractions too and cuts them: 45.9 becomes 45. A number sent as a string counts as
// missing and gives 0.
long long Number(const json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<long long>() : 0LL;
}

std::vector<std::string> Texts(const json& object, const char* key)
{
    std::vector<std::string> texts;
    auto it = object.find(key);
    if (it != object.end() && it->is_array())
    {
        for (const json& item : *it)
        {
            // An item that is no string is kept as its JSON text instead of being dropped, since
            // TimeOf pairs phases and phaseTimes by index and a gap would shift the later ones.
            texts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
        }
    }
    return texts;
}

// The pointer leads into status itself, so it must not outlive that document. A "value" or member
// that is no object gives null, which the readers turn into nullopt.
const json* Member(const json& status, const char* key)
{
    auto value = status.find("value");
    if (value == status.end() || !value->is_object())
    {
        return nullptr;
    }
    auto member = value->find(key);
    return member != value->end() && member->is_object() ? &*member : nullptr;
}

} // namespace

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
        // The brackets only mark off the port in a URL; the resolver wants the bare address, so
        // "[::1]" becomes "::1".
        endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
    }
    if (match[2].matched)
    {
        // The pattern lets through five digits at most, so stoi cannot overflow; 99999 gets this
        // far and the range check stops it. Without a port the Endpoint default, 80, stays.
        endpoint.port = std::stoi(match[2].str());
        if (endpoint.port < 1 || endpoint.port > 65535)
        {
            throw ClientError{"port out of range in \"" + url + "\""};
        }
    }
    return endpoint;
}

std::string Attempt::TimeOf(const std::string& phaseName) const
{
    // Runs from the end because a phase can be entered more than once: with phases check, write,
    // check, asking for "check" gives the time at index 2. The test before the decrement ends the
    // unsigned count at 0 without wrapping.
    for (size_t i = phases.size(); i-- > 0;)
    {
        // The two lists come from the node separately and may differ in length; an entry without a
        // time is passed over for an earlier one of the same name.
        if (phases[i] == phaseName && i < phaseTimes.size())
        {
            return phaseTimes[i];
        }
    }
    return "";
}

std::optional<Attempt> ReadAttempt(const json& status)
{
    const json* member = Member(status, "attempt");
    if (member == nullptr)
    {
        return std::nullopt;
    }
    const json& a = *member;
    Attempt attempt;
    attempt.id = static_cast<unsigned long long>(Number(a, "id"));
    attempt.kind = Text(a, "kind");
    attempt.phase = Text(a, "phase");
    auto ended = a.find("ended");
    // Only an explicit false means the attempt still runs. A missing or odd flag reads as ended,
    // the same as the field's default.
    attempt.ended = ended == a.end() || !ended->is_boolean() || ended->get<bool>();
    attempt.startedBy = Text(a, "startedBy");
    attempt.fromVersion = Text(a, "fromVersion");
    attempt.toVersion = Text(a, "toVersion");
    attempt.percent = static_cast<unsigned>(Number(a, "percent"));
    attempt.bytesReceived = static_cast<unsigned long long>(Number(a, "bytesReceived"));
    attempt.bytesExpected = static_cast<unsigned long long>(Number(a, "bytesExpected"));
    attempt.reason = Text(a, "reason");
    attempt.reasonKind = Text(a, "reasonKind");
    attempt.phases = Texts(a, "phases");
    attempt.phaseTimes = Texts(a, "phaseTimes");
    return attempt;
}

std::optional<Trial> ReadTrial(const json& status)
{
    const json* member = Member(status, "trial");
    if (member == nullptr)
    {
        return std::nullopt;
    }
    const json& t = *member;
    Trial trial;
    trial.state = Text(t, "state");
    trial.mode = Text(t, "mode");
    trial.startsLeft = Number(t, "startsLeft");
    trial.secondsLeft = Number(t, "secondsLeft");
    trial.trialVersion = Text(t, "trialVersion");
    trial.fallbackVersion = Text(t, "fallbackVersion");
    auto available = t.find("fallbackAvailable");
    // The other way round from an attempt's "ended": only an explicit true counts, so a node that
    // says nothing about the fallback is taken to have none.
    trial.fallbackAvailable = available != t.end() && available->is_boolean() && available->get<bool>();
    trial.reason = Text(t, "reason");
    return trial;
}

std::vector<std::pair<std::string, std::string>> IdentityEntries(const json& upgradeInfo)
{
    std::vector<std::pair<std::string, std::string>> entries;
    auto value = upgradeInfo.find("value");
    if (value == upgradeInfo.end() || !value->is_object())
    {
        return entries;
    }
    // The regex iterator keeps references into this string, so it has to be a named variable that
    // outlives the loop.
    const std::string xml = Text(*value, "extendedId");
    // Takes both spellings of an entry: <Property name="Version" value="1.2"/> fills group 2, and
    // <Property name="Version"> 1.2 </Property> fills group 3, with the blanks around the text
    // trimmed.
    static const std::regex item(R"rx(<Property\s+name="([^"]*)"[^>]*?(?:value="([^"]*)"\s*/>|>\s*([^<]*?)\s*</Property>))rx");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), item); it != std::sregex_iterator(); ++it)
    {
        const std::smatch& match = *it;
        // Asks whether group 2 took part, not whether it is empty, so that value="" stays an entry
        // with an empty value.
        entries.emplace_back(match[1].str(), match[2].matched ? match[2].str() : match[3].str());
    }
    return entries;
}

std::string IdentityEntry(const json& upgradeInfo, const std::string& name)
{
    // Each call parses the XML again, and the first entry wins when a name occurs twice.
    for (const auto& entry : IdentityEntries(upgradeInfo))
    {
        if (entry.first == name)
        {
            return entry.second;
        }
    }
    return "";
}

std::string FirmwareVersion(const json& upgradeInfo)
{
    return IdentityEntry(upgradeInfo, "Version");
}

Node::Node(Endpoint where, std::string operatorToken) : endpoint(std::move(where)), token(std::move(operatorToken)) {}

std::unique_ptr<httplib::Client> Node::Client(int readSeconds) const
{
    auto client = std::make_unique<httplib::Client>(endpoint.host, endpoint.port);
    client->set_connection_timeout(5);
    // Bounds each wait for data, not the answer as a whole. That is why one setting serves both
    // short requests and the endless event stream, as long as the stream is never silent for that
    // time.
    client->set_read_timeout(readSeconds);
    client->set_write_timeout(30);
    client->set_keep_alive(false);
    // Every request says who sends it (the node records who started an upgrade); the token goes
    // with every request, since the node asks for it only on changes.
    httplib::Headers identity = {{"X-Vx-Client", "vxctl"}};
    if (!token.empty())
    {
        identity.emplace("Authorization", "Bearer " + token);
    }
    client->set_default_headers(identity);
    return client;
}

// Called after a request has failed, to find out why: it resolves the name and opens a plain TCP
// connection of its own to each address until one accepts. The result describes the moment of this
// probe, not of the failed request.
std::string Node::Unreachable() const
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
        // On Linux the send timeout also limits connect, so a host that drops packets costs about
        // 5 s per address instead of the system's much longer wait.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        int connected = connect(fd, address->ai_addr, address->ai_addrlen);
        // errno is saved before close, which may overwrite it. A success resets it to 0, so an
        // earlier address that failed leaves no trace in the message.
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

NodeAnswer Node::Answer(int status, const std::string& body, const std::string& retryAfter) const
{
    NodeAnswer answer{"HTTP " + std::to_string(status), ""};
    // Parsing without exceptions yields a discarded value for a body that is not JSON, such as a
    // proxy's HTML page; the answer then says just the HTTP code.
    json doc = json::parse(body, nullptr, false);
    std::string reason;
    if (doc.is_object())
    {
        if (doc.contains("status") && doc.contains("name") && doc["name"].is_string())
        {
            // HTTP 409 with {"status": 7, "name": "busy"} reads "HTTP 409, status 7 busy". The
            // status is dumped as JSON, so its type does not matter.
            answer.detail += ", status " + doc["status"].dump() + " " + doc["name"].get<std::string>();
        }
        answer.message = Text(doc, "message");
        reason = Text(doc, "reason");
    }
    // The node says what is wrong; vxctl adds only what the node cannot know: where this run's
    // token comes from when it sent none, and when to try again.
    if (status == 401 && token.empty())
    {
        answer.message += std::string(answer.message.empty() ? "" : " ") +
                          "Give the node's operator token with --token or VXCTL_TOKEN.";
    }
    // Retry-After may also hold an HTTP date; only a plain count of seconds fits the sentence, so
    // anything but digits is left out.
    if (!retryAfter.empty() && retryAfter.find_first_not_of("0123456789") == std::string::npos)
    {
        answer.message += std::string(answer.message.empty() ? "" : " ") + "The node asks to wait " + retryAfter +
                          " s before the next try.";
    }
    return answer;
}

NodeAnswer Node::Answer(const httplib::Response& response) const
{
    return Answer(response.status, response.body, response.get_header_value("Retry-After"));
}

// The caller's text follows "refused" directly, so it is either "to" with a verb, as Command
// passes it, or a noun such as "the package".
std::string Node::Refusal(const std::string& what, const NodeAnswer& answer) const
{
    return "the node refused " + what + " (" + answer.detail + ")" +
           (answer.message.empty() ? "" : ":\n  " + answer.message);
}

json Node::Get(const std::string& name, int readSeconds) const
{
    auto client = Client(readSeconds);
    httplib::Headers headers = {{"Accept", "application/json"}};
    auto result = client->Get((std::string(API) + name).c_str(), headers);
    const std::string what = "GET " + std::string(API) + name + ": ";
    if (!result)
    {
        throw ClientError{what + Unreachable()};
    }
    // Only 200 counts as success; another 2xx code is reported as an error too. The node's own
    // message comes first when it has one, with the code behind it in parentheses.
    if (result->status != 200)
    {
        NodeAnswer answer = Answer(*result);
        throw ClientError{what + (answer.message.empty() ? answer.detail : answer.message + " (" + answer.detail + ")")};
    }
    json doc = json::parse(result->body, nullptr, false);
    // Promises callers that "value" exists, but not what type it has, which is why the readers
    // test that again.
    if (!doc.is_object() || !doc.contains("value"))
    {
        throw ClientError{what + "the answer is not a document"};
    }
    return doc;
}

// For documents a caller can do without: no connection, a refusal and a malformed answer all
// become nullopt, and the reason is lost. Exceptions other than ClientError still pass through.
std::optional<json> Node::TryGet(const std::string& name, int readSeconds) const
{
    try
    {
        return Get(name, readSeconds);
    }
    catch (const ClientError&)
    {
        return std::nullopt;
    }
}

// what is a bare verb phrase, since it must fit both "cannot WHAT" and "refused to WHAT".
void Node::Command(const std::string& name, const std::string& what) const
{
    auto client = Client(30);
    httplib::Headers headers = {{"Accept", "application/json"}};
    auto result = client->Post((std::string(API) + "commands/" + name).c_str(), headers, "{}", "application/json");
    if (!result)
    {
        throw ClientError{"cannot " + what + ": " + Unreachable()};
    }
    if (result->status != 200)
    {
        throw ClientError{Refusal("to " + what, Answer(*result))};
    }
}

// Has three outcomes: a verdict, nullopt when none could be had, and a ClientError. A caller must
// not read nullopt as a refusal; it also stands for a node that could not be reached.
std::optional<json> Node::CheckPackage(const std::string& head, unsigned long long packageBytes,
                                       bool skipValidation) const
{
    auto client = Client(30);
    httplib::Headers headers = {{"Accept", "application/json"}};
    // Only the head travels, so the size of the whole package goes along as a field. The parts
    // with an empty file name are sent as ordinary form fields, with their values as text.
    httplib::MultipartFormDataItems form = {
        {"head", head, "head.tar", "application/x-tar"},
        {"packageBytes", std::to_string(packageBytes), "", ""},
        {"skipValidation", skipValidation ? "true" : "false", "", ""},
    };
    auto result = client->Post((std::string(API) + "commands/checkPackage").c_str(), headers, form);
    if (!result)
    {
        return std::nullopt;
    }
    // These two concern the request and not the package, so they end the step with the node's hint
    // about the token or the wait. Other errors fall through to nullopt below.
    if (result->status == 401 || result->status == 429)
    {
        throw ClientError{Refusal("the package", Answer(*result))};
    }
    json verdict = json::parse(result->body, nullptr, false);
    if (result->status != 200 || !verdict.is_object() || !verdict.contains("findings") ||
        !verdict["findings"].is_array())
    {
        return std::nullopt;
    }
    return verdict;
}

// The node is used only during construction: the client takes its own copy of the address and
// headers. The thread starts in the body, once the mutex, the flags and the condition variable it
// uses exist.
NodeEvents::NodeEvents(const Node& node) : client(node.Client(STREAM_SILENCE_SECONDS))
{
    thread = std::thread([this] { Run(); });
}

NodeEvents::~NodeEvents()
{
    // The flag goes first, so that data arriving meanwhile ends the stream from the callback; stop
    // then breaks off a read that is waiting. The join must come last, because Run still uses the
    // members.
    stopping = true;
    client->stop();
    thread.join();
}

void NodeEvents::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The flag remembers a notification that came before this call, which then returns at once.
    // Several in a row count as one, so a caller must look at the state again instead of counting
    // wake-ups.
    changed.wait_for(lock, timeout, [this] { return notified; });
    notified = false;
}

json NodeEvents::WaitForPreviousUpgrade(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Leaves notified as it is, so a later Wait still returns for an event that arrived during
    // this one.
    changed.wait_for(lock, timeout, [&] { return !previousUpgrade.is_null(); });
    return previousUpgrade;
}

std::optional<Attempt> NodeEvents::LatestAttempt() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (attempt.is_null())
    {
        return std::nullopt;
    }
    // The event carries the bare attempt; wrapping it as {"value": {"attempt": ...}} gives it the
    // shape of the status document, and one reader serves both.
    return ReadAttempt(json{{"value", {{"attempt", attempt}}}});
}

// Runs on the stream's own thread until the stream ends or the follower goes.
void NodeEvents::Run()
{
    // Chunks end anywhere, even inside a line, so the bytes are collected here until a blank line
    // completes a block. One chunk may also complete several blocks, hence the inner loop.
    std::string pending;
    client->Get("/events", [&](const char* data, size_t length) {
        pending.append(data, length);
        size_t end;
        while ((end = pending.find("\n\n")) != std::string::npos)
        {
            Dispatch(pending.substr(0, end));
            pending.erase(0, end + 2);
        }
        return !stopping.load();
    });
    // Set before the wake-up, so that a waiter roused by the end of the stream already sees
    // Closed() as true. That wake-up comes once; later calls of Wait run to their timeout.
    closed = true;
    std::lock_guard<std::mutex> lock(mutex);
    notified = true;
    changed.notify_all();
}

void NodeEvents::Dispatch(const std::string& block)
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
            // With nothing but blanks after the colon the search gives npos; the min turns that
            // into the line's length, so substr yields "" instead of throwing.
            event = line.substr(std::min(line.size(), line.find_first_not_of(' ', 6)));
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
    // Parsed before the lock is taken, so waiters are not held up by a large report.
    json body = json::parse(data, nullptr, false);
    std::lock_guard<std::mutex> lock(mutex);
    if (event == "previousUpgrade" && body.is_object())
    {
        previousUpgrade = body;
    }
    else if (event == "attempt" && body.is_object())
    {
        attempt = body;
    }
    // Set for unknown events and unreadable data as well: they store nothing, but still wake the
    // waiting flow to look again.
    notified = true;
    changed.notify_all();
}

} // namespace Vxctl
