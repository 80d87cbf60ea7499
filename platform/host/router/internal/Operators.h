// Host framework, router: who may change the node. Every command (a POST) must be addressed to
// one of the node's own names (Host), come from the node's own page or from a client that is no
// browser page, and, when the node has an operator token, carry that token (header or cookie).
// Failed token checks slow their address down.
// Tests reach it by linking VxRouterInternal.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <kApi/kToken.h>

#include <VxRouter/ResourceRouter.h>

#include "internal/Replies.h"

namespace VxApi
{
namespace Internal
{

// Where the page exchanges a token for its cookie.
extern const char* const SESSION_PATH;
// The cookie that carries the token for the page.
extern const char* const OPERATOR_COOKIE;

class Operators
{
public:
    using Clock = std::chrono::steady_clock;

    // An address that has not sent a wrong token for longer than this starts again with its free
    // failures.
    static constexpr std::chrono::minutes FORGET_AFTER{10};

    // Takes the options' allowed hosts, token hash and slow-down; an empty hash lets every client
    // through that addresses the node and comes from the node's own page or from no page. The
    // hosts must have been checked (AllowedHostKey) before.
    void Configure(const RouterOptions& options);
    bool TokenRequired() const;

    // For a request that changes the node: null when it may go on, else the refusal (421 for a
    // Host that is not the node's, 403 from a foreign page, 429 while its address must wait, 401
    // without the right token).
    std::unique_ptr<Reply> Admit(const RequestInfo& request, Clock::time_point now);
    // The answer to the page's exchange (POST SESSION_PATH with the token in the Authorization
    // header): 204 with the token as an HttpOnly, SameSite=Strict cookie, or the refusal.
    Reply Exchange(const RequestInfo& request, Clock::time_point now);

    // Addresses whose failures are remembered (for tests of the table's bound).
    size_t RememberedAddresses() const;

private:
    struct Failures
    {
        size_t count = 0;
        Clock::time_point last;
        Clock::time_point waitUntil;
    };

    std::unique_ptr<Reply> Check(const RequestInfo& request, const std::string& token, Clock::time_point now);
    bool Verify(const std::string& token);
    void Failed(const std::string& address, Clock::time_point now);

    mutable std::mutex mutex;
    std::vector<std::string> hostKeys;
    std::string tokenHash;
    size_t failuresAllowed = 5;
    std::chrono::seconds delay{1};
    std::chrono::seconds maxDelay{60};
    size_t maxAddresses = 1024;
    std::map<std::string, Failures> failures;
    // The last token that verified: known again without the slow hash.
    bool knowsToken = false;
    kTokenDigest knownToken{};
};

// "Bearer <token>" of an Authorization value, else "".
std::string BearerToken(const std::string& authorization);
// The value of cookie name in a Cookie header, else "".
std::string CookieValue(const std::string& cookies, const std::string& name);
// A Host value (or an allowed host) in one form for comparison, its port left out: a name in
// lower case without a final dot, "a.b.c.d", or "[v6]" in its short form (an IPv4-mapped one as
// "a.b.c.d"); "" when it is none of them (empty, a bad port, user info, other characters).
std::string HostKey(const std::string& host);
// An entry of the allowed hosts in HostKey's form; an IPv6 address may also come without brackets.
std::string AllowedHostKey(const std::string& entry);
// True when the request's Host names the node: "localhost", a loopback address, the address the
// request reached (localAddress), or one of hostKeys (HostKey's forms).
bool AddressedToNode(const RequestInfo& request, const std::vector<std::string>& hostKeys);
// True unless the request's Sec-Fetch-Site or Origin shows that a page of another origin sent it.
bool FromOwnOriginOrNoPage(const RequestInfo& request);

} // namespace Internal
} // namespace VxApi
