// libFuzzer target: any bytes as the headers of a request that changes the node ("name: value"
// lines), read as the router reads who sent it: the operator token of "Authorization: Bearer ..."
// (BearerToken), the session cookie of "Cookie:" (CookieValue), the page's origin, then
// Operators::Admit and Operators::Exchange on a node with an operator token. Nothing may leak; a
// token read is trimmed and part of its header, a cookie value holds no ';'; only the node's token
// from its own page or from no page is admitted; every refusal is a 401, 403 or 429 with a JSON
// body; the session cookie an exchange sets, sent back as a Cookie header, is admitted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <kApi/kApi.h>

#include "FuzzSupport.h"

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/VxDataTree.h>

#include "internal/Operators.h"

namespace
{

using namespace VxApi::Internal;

// The node's token, and its stored hash with one round (a stored hash names its own rounds), so
// that each input's wrong token costs one round instead of the settings' thousands.
const char* const TOKEN = "fuzz-operator-token_1";
const char* const TOKEN_HASH = "pbkdf2-sha256$1$AAECAwQFBgcICQoLDA0ODw$pzsd_51XZCXssjzts7VdWnCOf5lFCxvcLeh2fLr3n_k";

using Fuzz::Require;

using Fuzz::LeakCheck;

std::string Lower(std::string text)
{
    for (char& c : text)
    {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

// Header lines as the router hands them on: names in lower case, the value after the colon
// without the spaces before it; a later line of the same name wins.
VxApi::RequestInfo RequestOf(const std::string& text)
{
    VxApi::RequestInfo request;
    request.method = "POST";
    request.path = "/internal/platform/commands/upgrade";
    request.remoteAddress = "127.0.0.1";
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0)
        {
            const size_t value = line.find_first_not_of(" \t", colon + 1);
            request.headers[Lower(line.substr(0, colon))] = value == std::string::npos ? "" : line.substr(value);
        }
        start = end + 1;
    }
    // Addressed to the node by its own address: the host check has its own tests; here the token
    // and cookie readers are what is fuzzed.
    request.headers["host"] = "127.0.0.1:8080";
    request.localAddress = "127.0.0.1";
    return request;
}


void CheckRefusal(const Reply& reply)
{
    Require(reply.httpStatus == 401 || reply.httpStatus == 403 || reply.httpStatus == 429,
            "a refusal is 401, 403 or 429");
    try
    {
        VxApi::VxDataTree body = VxApi::VxDataTree::FromJson(reply.body);
        Require(body.IsObject() && body.HasMember("reason") && body.Member("reason").IsString(),
                "a refusal's body names its reason");
    }
    catch (const Vx::Exception&)
    {
        Require(false, "a refusal's body is JSON");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool hashChecked = [] {
        Require(kToken_Verify(TOKEN, TOKEN_HASH) == kTRUE, "the fuzz hash is the token's");
        // Every wrong token is logged; a run has millions.
        Vx::Logging::SetStderrEnabled(false);
        return true;
    }();
    (void)hashChecked;
    LeakCheck leakCheck;
    const VxApi::RequestInfo request = RequestOf(std::string(reinterpret_cast<const char*>(data), size));
    const std::string authorization = request.Header("authorization");
    const std::string cookies = request.Header("cookie");

    const std::string bearer = BearerToken(authorization);
    if (!bearer.empty())
    {
        Require(bearer.find_first_of(" \t") != 0 && bearer.find_last_not_of(" \t") == bearer.size() - 1,
                "a token is trimmed");
        Require(authorization.find(bearer) != std::string::npos, "a token is part of its header");
        Require(Lower(authorization).find("bearer") != std::string::npos, "a token comes after \"Bearer\"");
    }
    const std::string cookie = CookieValue(cookies, OPERATOR_COOKIE);
    Require(cookie.find(';') == std::string::npos, "a cookie value holds no ';'");
    Require(cookies.find(cookie) != std::string::npos, "a cookie value is part of its header");

    VxApi::RouterOptions options;
    options.operatorTokenHash = TOKEN_HASH;
    Operators operators;
    operators.Configure(options);
    const auto now = Operators::Clock::now();
    const std::string token = bearer.empty() ? cookie : bearer;
    const bool admissible = FromOwnOriginOrNoPage(request) && token == TOKEN;
    std::unique_ptr<Reply> refusal = operators.Admit(request, now);
    Require((refusal == nullptr) == admissible, "only the node's token from its own page or no page is admitted");
    if (refusal)
    {
        CheckRefusal(*refusal);
    }

    const Reply exchanged = operators.Exchange(request, now);
    if (exchanged.httpStatus != 204)
    {
        CheckRefusal(exchanged);
        return 0;
    }
    Require(FromOwnOriginOrNoPage(request) && bearer == TOKEN, "only the node's token in its header is exchanged");
    std::string setCookie;
    for (const auto& header : exchanged.headers)
    {
        Require(header.second.find_first_of("\r\n") == std::string::npos, "a header value is one line");
        if (header.first == "Set-Cookie")
        {
            setCookie = header.second;
        }
    }
    Require(!setCookie.empty(), "an exchange sets the session cookie");
    Require(CookieValue(setCookie, OPERATOR_COOKIE) == TOKEN, "the cookie carries the token");
    VxApi::RequestInfo next = request;
    next.headers.erase("authorization");
    next.headers["cookie"] = setCookie.substr(0, setCookie.find(';'));
    Require(operators.Admit(next, now) == nullptr, "the session cookie is admitted");
    return 0;
}
