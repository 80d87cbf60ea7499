// Host framework, router: who may change the node.
#include "internal/Operators.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include <kApi/kApi.h>

#include <Vx/Logging.h>
#include <Vx/Text.h>
#include <VxHost/VxGetText.h>

namespace VxApi
{
namespace Internal
{

const char* const SESSION_PATH = "/session";
// Exchange sets this cookie and Admit reads it back, so both must use the same name.
const char* const OPERATOR_COOKIE = "vx_operator";

namespace
{

using Vx::Lower;

using Vx::Trim;

std::string Header(const RequestInfo& request, const char* name)
{
    return request.Header(name);
}

// Tells a header that is absent from one that is present but empty, which the string from Header
// alone may not show.
bool HasHeader(const RequestInfo& request, const char* name)
{
    return request.headers.count(name) != 0;
}

// An address literal without brackets or port in HostKey's form, else "".
std::string AddressKey(const std::string& text)
{
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    {
        return inet_ntop(AF_INET, &v4, out, sizeof(out)) != nullptr ? out : "";
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
    {
        return std::string();
    }
    // A node listening on all IPv6 addresses sees its IPv4 clients arrive on mapped addresses.
    if (IN6_IS_ADDR_V4MAPPED(&v6))
    {
        return inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof(out)) != nullptr ? out : "";
    }
    return inet_ntop(AF_INET6, &v6, out, sizeof(out)) != nullptr ? "[" + std::string(out) + "]" : "";
}

bool IsPort(const std::string& text)
{
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Expects a key made by HostKey. A "127." prefix is not enough, since a DNS name such as
// "127.example.org" has it too; the key must also parse as an address.
bool IsLoopback(const std::string& key)
{
    return key == "localhost" || key == "[::1]" || (key.rfind("127.", 0) == 0 && AddressKey(key) == key);
}

// reason: a word a client can act on ("foreignHost", "tokenRequired", "tokenWrong",
// "foreignOrigin", "tooManyFailures").
Reply Refusal(int httpStatus, kStatus status, const char* reason, const std::string& message)
{
    // ErrorReply builds the body, and the reason is added by parsing that JSON and writing it
    // again. The replace handler keeps dump from throwing on invalid UTF-8 in the message.
    Reply reply = ErrorReply(httpStatus, status, message);
    nlohmann::json body = nlohmann::json::parse(reply.body);
    body["reason"] = reason;
    reply.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return reply;
}

// A token fit to be sent back as a cookie value as it is.
bool CookieSafe(const std::string& token)
{
    return !token.empty() && std::all_of(token.begin(), token.end(), [](unsigned char c)
                                         { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; });
}

} // namespace

// Returns the token after the scheme word, which is matched in any case: " bearer  abc " gives
// "abc". Another scheme, or a scheme with nothing after it, gives an empty string, which callers
// treat as no token.
std::string BearerToken(const std::string& authorization)
{
    const std::string value = Trim(authorization);
    const size_t space = value.find(' ');
    if (space == std::string::npos || Lower(value.substr(0, space)) != "bearer")
    {
        return std::string();
    }
    return Trim(value.substr(space + 1));
}

// Walks the pairs between semicolons and returns the value of the first one whose name matches
// exactly, including case. An empty result means either no such cookie or an empty value.
std::string CookieValue(const std::string& cookies, const std::string& name)
{
    size_t start = 0;
    while (start < cookies.size())
    {
        size_t end = cookies.find(';', start);
        if (end == std::string::npos)
        {
            end = cookies.size();
        }
        const std::string pair = Trim(cookies.substr(start, end - start));
        const size_t equals = pair.find('=');
        // The split is at the first equals sign, so a value may contain more of them: "a=x=y"
        // yields "x=y".
        if (equals != std::string::npos && pair.substr(0, equals) == name)
        {
            return pair.substr(equals + 1);
        }
        start = end + 1;
    }
    return std::string();
}

// Reduces a Host header to the form in which hosts are compared: lowercase, without port or
// trailing dot, addresses as AddressKey writes them. "Node.Local.:8080" becomes "node.local" and
// "[::1]:8080" becomes "[::1]". Malformed input gives an empty string, which AddressedToNode
// refuses.
std::string HostKey(const std::string& host)
{
    const std::string value = Lower(Trim(host));
    if (!value.empty() && value.front() == '[')
    {
        const size_t close = value.find(']');
        if (close == std::string::npos)
        {
            return std::string();
        }
        const std::string inside = value.substr(1, close - 1);
        const std::string rest = value.substr(close + 1);
        if (inside.find(':') == std::string::npos || (!rest.empty() && (rest[0] != ':' || !IsPort(rest.substr(1)))))
        {
            return std::string();
        }
        return AddressKey(inside);
    }
    std::string name = value;
    const size_t colon = value.find(':');
    if (colon != std::string::npos)
    {
        // The first colon must start the port, so an unbracketed IPv6 address ends here: "::1"
        // leaves ":1", which is no port.
        if (!IsPort(value.substr(colon + 1)))
        {
            return std::string();
        }
        name = value.substr(0, colon);
    }
    if (!name.empty() && name.back() == '.')
    {
        name.pop_back();
    }
    // Addresses are tried before names, because digits and dots would also pass the name check
    // below.
    const std::string address = AddressKey(name);
    if (!address.empty())
    {
        return address;
    }
    const bool nameCharacters = std::all_of(name.begin(), name.end(), [](unsigned char c)
                                            { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
    if (name.empty() || !nameCharacters || name.front() == '.' || name.find("..") != std::string::npos)
    {
        return std::string();
    }
    return name;
}

std::string AllowedHostKey(const std::string& entry)
{
    // A settings file may write an IPv6 address without brackets.
    const std::string address = AddressKey(Trim(entry));
    // HostKey comes second since it rejects IPv6 without brackets; it handles names, ports and
    // bracketed addresses.
    return !address.empty() ? address : HostKey(entry);
}

bool AddressedToNode(const RequestInfo& request, const std::vector<std::string>& hostKeys)
{
    // An empty key must be refused before the list is searched: Configure stores an empty key for
    // an entry it can't read, and the two would otherwise match.
    const std::string key = HostKey(Header(request, "host"));
    if (key.empty())
    {
        return false;
    }
    // No page can have a name rebound to these: they are the node's whatever a resolver says.
    if (IsLoopback(key) || (!request.localAddress.empty() && key == AddressKey(request.localAddress)))
    {
        return true;
    }
    return std::find(hostKeys.begin(), hostKeys.end(), key) != hostKeys.end();
}

bool FromOwnOriginOrNoPage(const RequestInfo& request)
{
    // Browsers that send fetch metadata say where a request comes from; "none" is the user's own
    // navigation (typed, bookmarked).
    if (HasHeader(request, "sec-fetch-site"))
    {
        const std::string site = Lower(Trim(Header(request, "sec-fetch-site")));
        if (site != "same-origin" && site != "none")
        {
            return false;
        }
    }
    // Every browser sends Origin with a POST; clients that are no page (curl, vxctl) send none.
    if (HasHeader(request, "origin"))
    {
        // The whole Host value is compared, port included, so a page on another port of the same
        // machine is foreign. An Origin of "null" matches neither form and is refused too.
        const std::string host = Lower(Trim(Header(request, "host")));
        const std::string origin = Lower(Trim(Header(request, "origin")));
        return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
    }
    return true;
}

// Replaces the settings and drops the state built on the old ones under one lock, so a request
// never sees a mix of old and new values. An empty token hash turns the token check off.
void Operators::Configure(const RouterOptions& options)
{
    std::lock_guard<std::mutex> guard(mutex);
    hostKeys.clear();
    for (const std::string& host : options.allowedHosts)
    {
        hostKeys.push_back(AllowedHostKey(host));
    }
    tokenHash = options.operatorTokenHash;
    failuresAllowed = options.operatorFailuresAllowed;
    // The delay is at least one second and the maximum is never below it, so each wait computed in
    // Failed is positive.
    delay = std::chrono::seconds(std::max(options.operatorDelayS, 1));
    maxDelay = std::max(delay, std::chrono::seconds(options.maxOperatorDelayS));
    // With room for at least one address, Failed looks for an entry to evict only when the table
    // has one.
    maxAddresses = std::max<size_t>(options.maxOperatorAddresses, 1);
    failures.clear();
    // The remembered digest belongs to the old hash; keeping it would let the previous token pass
    // Verify after a change.
    knowsToken = false;
}

bool Operators::TokenRequired() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return !tokenHash.empty();
}

size_t Operators::RememberedAddresses() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return failures.size();
}

// Looks for the token in the Authorization header first and in the cookie only if that yields
// none, then leaves the decision to Check. Null means the request may go on; otherwise the result
// is the reply to send.
std::unique_ptr<Reply> Operators::Admit(const RequestInfo& request, Clock::time_point now)
{
    std::string token = BearerToken(Header(request, "authorization"));
    if (token.empty())
    {
        token = CookieValue(Header(request, "cookie"), OPERATOR_COOKIE);
    }
    return Check(request, token, now);
}

Reply Operators::Exchange(const RequestInfo& request, Clock::time_point now)
{
    // Only the header counts here: the exchange is how a page gets its cookie.
    const std::string token = BearerToken(Header(request, "authorization"));
    if (std::unique_ptr<Reply> refusal = Check(request, token, now))
    {
        return std::move(*refusal);
    }
    Reply reply;
    reply.httpStatus = 204;
    // Without a configured token there is nothing to store, so the page gets the same 204 but no
    // cookie.
    if (TokenRequired())
    {
        // The page never reads it (HttpOnly), and no other site's page makes the browser send it
        // (SameSite=Strict). It ends with the browser's session.
        reply.headers.emplace_back("Set-Cookie", std::string(OPERATOR_COOKIE) + "=" + token +
                                                     "; Path=/; HttpOnly; SameSite=Strict");
    }
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// Runs the checks in a fixed order: host, origin, waiting time, token. Host and origin are checked
// even when no token is configured. The mutex is taken in short scopes because Verify and Failed
// lock it themselves, and locking a std::mutex twice in one thread is undefined.
std::unique_ptr<Reply> Operators::Check(const RequestInfo& request, const std::string& token, Clock::time_point now)
{
    bool addressed = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        addressed = AddressedToNode(request, hostKeys);
    }
    if (!addressed)
    {
        // A page whose name was rebound to the node's address sends an Origin that matches its
        // Host: only the Host shows that it is not the node's.
        return std::make_unique<Reply>(Refusal(
            421, kERROR_COMMAND, "foreignHost",
            VxTr("This node takes changes only when they are addressed to it: by its address, as localhost, or "
                 "by a name listed in its settings (AllowedHost).")));
    }
    if (!FromOwnOriginOrNoPage(request))
    {
        return std::make_unique<Reply>(
            Refusal(403, kERROR_COMMAND, "foreignOrigin",
                    VxTr("Requests that change the node are taken only from the node's own page.")));
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (tokenHash.empty())
        {
            return nullptr;
        }
        // The wait is tested before the token is looked at, so during it even the right token gets
        // 429, and no slow hash is spent on the address.
        auto found = failures.find(request.remoteAddress);
        if (found != failures.end() && now < found->second.waitUntil)
        {
            // Adding 999 ms before the cast rounds up to whole seconds: 1.5 s left is reported as
            // 2. A remainder below one millisecond can still come out as 0, which the max below
            // lifts to 1.
            const auto wait = std::chrono::duration_cast<std::chrono::seconds>(found->second.waitUntil - now +
                                                                                std::chrono::milliseconds(999));
            auto reply = std::make_unique<Reply>(
                Refusal(429, kERROR_TOKEN, "tooManyFailures",
                        VxTr("Too many wrong operator tokens from this address; try again later.")));
            reply->headers.emplace_back("Retry-After", std::to_string(std::max<long long>(wait.count(), 1)));
            return reply;
        }
    }
    if (token.empty())
    {
        // A missing token is no guess: it does not count as a failure.
        auto reply = std::make_unique<Reply>(Refusal(
            401, kERROR_TOKEN, "tokenRequired", VxTr("This node takes changes only with its operator token.")));
        reply->headers.emplace_back("WWW-Authenticate", "Bearer realm=\"node\"");
        return reply;
    }
    // The character test comes first, so a token that couldn't be a cookie value costs no hashing,
    // yet it still counts as a failure.
    if (!CookieSafe(token) || !Verify(token))
    {
        Failed(request.remoteAddress, now);
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_WARNING, "ResourceRouter",
                            "Wrong operator token from %s", request.remoteAddress.c_str());
        auto reply = std::make_unique<Reply>(
            Refusal(401, kERROR_TOKEN, "tokenWrong", VxTr("The operator token is not this node's.")));
        reply->headers.emplace_back("WWW-Authenticate", "Bearer realm=\"node\", error=\"invalid_token\"");
        return reply;
    }
    // A correct token clears the address's record, so later mistakes start counting from one
    // again.
    std::lock_guard<std::mutex> guard(mutex);
    failures.erase(request.remoteAddress);
    return nullptr;
}

// Compares the token's quick digest with that of the last token that passed, and runs the slow
// check only when they differ. Page requests that repeat the same cookie therefore stay cheap.
bool Operators::Verify(const std::string& token)
{
    kTokenDigest digest;
    kToken_Digest(token.c_str(), &digest);
    std::string hash;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (knowsToken && kToken_DigestEqual(&digest, &knownToken))
        {
            return true;
        }
        hash = tokenHash;
    }
    // The slow hash runs without the lock: other requests go on meanwhile.
    if (!kToken_Verify(token.c_str(), hash.c_str()))
    {
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex);
    // Configure may have replaced the hash while the lock was released. Remembering the digest
    // then would make the old token pass under the new settings.
    if (hash == tokenHash)
    {
        knowsToken = true;
        knownToken = digest;
    }
    return true;
}

// Records one wrong token and, once the address has used up its allowed failures, sets the time
// before which Check turns it away.
void Operators::Failed(const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto found = failures.find(address);
    if (found == failures.end())
    {
        if (failures.size() >= maxAddresses)
        {
            // The table stays bounded: the address that failed least recently is forgotten.
            auto oldest = std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b)
                                           { return a.second.last < b.second.last; });
            failures.erase(oldest);
        }
        found = failures.emplace(address, Failures()).first;
    }
    Failures& entry = found->second;
    // Failures count as a series only while the gaps between them stay within FORGET_AFTER; after
    // a longer pause this one is the first again.
    if (entry.count != 0 && now - entry.last > FORGET_AFTER)
    {
        entry.count = 0;
    }
    ++entry.count;
    entry.last = now;
    if (entry.count > failuresAllowed)
    {
        // With 5 failures allowed and a delay of 2 s, the sixth failure waits 2 s, the seventh 4 s
        // and the eighth 8 s, up to maxDelay. Capping the exponent at 20 keeps the shift and the
        // product from overflowing as the count grows.
        const size_t doublings = std::min<size_t>(entry.count - failuresAllowed - 1, 20);
        entry.waitUntil = now + std::min<std::chrono::seconds>(delay * (1ll << doublings), maxDelay);
    }
}

} // namespace Internal
} // namespace VxApi
