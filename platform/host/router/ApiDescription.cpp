// Host framework, router: the route table as an OpenAPI 3.1 description.
#include "internal/ApiDescription.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include <kApi/kApi.h>

#include <Vx/Text.h>

#include <VxHost/Properties/Node.h>
#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <VxHost/VxDataTree.h>

#include "internal/Operators.h"
#include "internal/Replies.h"

namespace VxApi
{
namespace Internal
{

namespace
{

using Json = nlohmann::ordered_json;

// Must match the key "Error" that Components puts under "schemas"; ErrorAnswer refers to it by
// this path, so renaming one side alone leaves every error answer pointing at nothing.
const char* const ERROR_SCHEMA = "#/components/schemas/Error";
// Names one entry under "securitySchemes" and the key in an operation's "security"; Components and
// Security both take it from here, so the two agree.
const char* const TOKEN_SCHEME = "operatorToken";
const char* const COOKIE_SCHEME = "operatorCookie";

// A model's schema as a subschema: "$schema" belongs to a document's root only.
Json SchemaOf(const RouteDescription& description)
{
    // Without a model nothing is known but that the value is an object; CommandBody then finds no
    // "properties" and starts from an empty member list.
    if (!description.model)
    {
        return Json{{"type", "object"}};
    }
    // The model is made only to be asked for its schema and is freed on return; its values are not
    // written out.
    std::unique_ptr<Vx::Properties::Node> model = description.model();
    VxDataTree tree;
    Vx::Properties::VxDataTreeSerializer::SerializeSchema(*model, tree);
    // Passes through JSON text, because the tree and the JSON library's objects are separate
    // types; ordered_json keeps the members in the order of the text.
    Json schema = Json::parse(tree.ToJson());
    schema.erase("$schema");
    return schema;
}

// A document's value may lie outside its options (its own schema then lists the value too), so
// the description names the options without restricting the value to them.
void OptionsAsAnnotations(Json& schema)
{
    // A subschema need not be an object (JSON Schema also allows true and false); such a one holds
    // no options, and the recursion ends here.
    if (!schema.is_object())
    {
        return;
    }
    // For example {"type": "integer", "enum": [1, 2]} becomes {"type": "integer", "x-options": [1,
    // 2]}: a reader still sees the options, but a validator ignores the unknown key and accepts 3.
    if (schema.contains("enum"))
    {
        schema["x-options"] = schema["enum"];
        schema.erase("enum");
    }
    if (schema.contains("items"))
    {
        OptionsAsAnnotations(schema["items"]);
    }
    if (schema.contains("properties"))
    {
        // Walks the members' schemas rather than passing "properties" itself down, so a member
        // that happens to be called "enum" or "items" is not taken for the keyword. The value is a
        // reference, so each member is changed in place.
        for (auto& member : schema["properties"].items())
        {
            OptionsAsAnnotations(member.value());
        }
    }
}

Json ErrorAnswer(const std::string& text)
{
    // In the JSON library's brace lists, a list made up only of pairs that begin with a string
    // becomes an object, and any other list an array. Hence the doubled braces around single
    // members such as "schema" and "$ref".
    return Json{{"description", text}, {"content", {{"application/json", {{"schema", {{"$ref", ERROR_SCHEMA}}}}}}}};
}

Json StringHeader(const std::string& text)
{
    return Json{{"description", text}, {"schema", {{"type", "string"}}}};
}

// The answers every request may meet before its route is asked.
void AddRequestLimits(Json& responses)
{
    // Assigned outright, and called by Operation after the switch, so these two texts stand for
    // every kind of route and replace whatever was entered under 414 or 431 before.
    responses["414"] = ErrorAnswer("The request line is longer than the server accepts; the connection is closed.");
    responses["431"] = ErrorAnswer("The request headers are larger than the server accepts; the connection is closed.");
}

void AddServerFaults(Json& responses)
{
    responses["500"] = ErrorAnswer("The node failed to answer (any status the route does not refuse with).");
    responses["507"] = ErrorAnswer("The node ran out of memory or storage (kERROR_MEMORY, kERROR_STORAGE).");
}

// The refusals of a request that changes the node, made before its body is read.
void AddOperatorChecks(Json& responses, const ServerFacts& facts, bool session)
{
    responses["421"] = ErrorAnswer("Not addressed to the node (its Host is not the node's); \"reason\": \"foreignHost\".");
    responses["403"] = ErrorAnswer("Sent by a page of another origin; \"reason\": \"foreignOrigin\".");
    // The host and origin checks above are described for every node; 401 and 429 can only arise
    // where a token is compared, so a node without one does not list them.
    if (!facts.tokenRequired)
    {
        return;
    }
    // The session text names the header alone because that route does not take the cookie
    // (Security is called without it there), while a command accepts either.
    Json unauthorized = ErrorAnswer(std::string(session ? "The Authorization header" : "The request") +
                                    " carries no operator token (\"reason\": \"tokenRequired\") or a wrong one "
                                    "(\"tokenWrong\").");
    unauthorized["headers"]["WWW-Authenticate"] = StringHeader("Bearer");
    responses["401"] = unauthorized;
    Json tooMany = ErrorAnswer("Too many wrong tokens from this address; \"reason\": \"tooManyFailures\".");
    tooMany["headers"]["Retry-After"] = StringHeader("Seconds to wait before the next try.");
    responses["429"] = tooMany;
}

// The route's own refusals, grouped by the HTTP status each is answered with.
void AddRefusals(Json& responses, const RouteDescription& description)
{
    // Several statuses may share one HTTP status, but a response object has one entry per code, so
    // their texts are joined first. Two refusals A and B that both map to 409 give "Refused: A
    // (...), B (...)" under the one key "409".
    std::map<int, std::string> byHttp;
    for (kStatus status : description.refusals)
    {
        std::string& text = byHttp[HttpStatusOf(status)];
        // The subscript above creates an empty text for a new HTTP status, so emptiness marks the
        // first refusal of the group.
        text += (text.empty() ? "Refused: " : ", ") + std::string(kStatus_Name(status)) + " (" +
                std::to_string(status) + ", " + kStatus_Text(status) + ")";
    }
    for (const auto& [http, text] : byHttp)
    {
        const std::string key = std::to_string(http);
        // An answer entered earlier keeps its content and headers and only gains a sentence: a
        // command's 400 reads "The body is no readable form or JSON object (kERROR_PARAMETER).
        // Refused: ...". This works only for answers set before this call.
        if (responses.contains(key))
        {
            responses[key]["description"] = responses[key]["description"].get<std::string>() + " " + text + ".";
        }
        else
        {
            responses[key] = ErrorAnswer(text + ".");
        }
    }
}

Json DocumentAnswer(const RouteDescription& description)
{
    Json value = SchemaOf(description);
    // Applied to replies only; CommandBody leaves "enum" in place, so a command's arguments stay
    // restricted to their options.
    OptionsAsAnnotations(value);
    Json schema = {
        {"type", "object"},
        {"required", {"value", "schema"}},
        {"properties",
         {{"value", value},
          {"schema",
           {{"type", "object"},
            {"description", "The JSON Schema (2020-12) of value, its titles and option texts in the request's "
                            "language (Accept-Language)."}}}}}};
    return Json{{"description", "The document: its values and their schema."},
                {"content", {{"application/json", {{"schema", schema}}}}}};
}

// A command's arguments: a multipart form (a file part per file, a text field per other member,
// "true" and "false" as Booleans) or a JSON object (a file as {"$binary": base64}).
Json CommandBody(const RouteDescription& description)
{
    // The default covers a route with files but no model, and a model whose schema has no
    // "properties".
    Json members = SchemaOf(description).value("properties", Json::object());
    Json form = {{"type", "object"}, {"properties", members}};
    // Copied before the files are added: both forms share the model's members and differ only in
    // how a file is carried.
    Json json = form;
    for (const std::string& file : description.files)
    {
        // Assigned by name, so a file named like a member of the model takes that member's place
        // in both forms.
        form["properties"][file] = {{"type", "string"}, {"format", "binary"},
                                    {"contentMediaType", "application/octet-stream"}};
        json["properties"][file] = {{"type", "object"},
                                    {"required", {"$binary"}},
                                    {"properties", {{"$binary", {{"type", "string"}, {"contentEncoding", "base64"}}}}}};
    }
    // Only files are listed as required at this level. With one file "image", both schemas get
    // "required": ["image"] and the body itself is mandatory; with none the key is left out and
    // the body is optional.
    if (!description.files.empty())
    {
        form["required"] = description.files;
        json["required"] = description.files;
    }
    return Json{{"required", !description.files.empty()},
                {"content", {{"multipart/form-data", {{"schema", form}}}, {"application/json", {{"schema", json}}}}}};
}

// The entries of an OpenAPI security list are alternatives, so token and cookie go in as two
// separate objects: either one suffices. Both keys in a single object would demand both. The list
// is empty when the node needs no token, and the callers then leave "security" out.
Json Security(const ServerFacts& facts, bool cookie)
{
    Json security = Json::array();
    if (facts.tokenRequired)
    {
        security.push_back({{TOKEN_SCHEME, Json::array()}});
        if (cookie)
        {
            security.push_back({{COOKIE_SCHEME, Json::array()}});
        }
    }
    return security;
}

std::string FileSummary(const RouteEntry& entry)
{
    if (!entry.description.summary.empty())
    {
        return entry.description.summary;
    }
    return "A file the node serves (" + entry.contentType + ").";
}

bool IsJson(const std::string& contentType)
{
    // A match at position 0 only, so parameters may follow: "application/json; charset=utf-8"
    // counts as JSON. The comparison is case-sensitive.
    return contentType.rfind("application/json", 0) == 0;
}

Json Operation(const RouteEntry& entry, const ServerFacts& facts)
{
    // Each case must set "tags" to an array with a string first: DescribeApi reads element 0 as a
    // string, and the JSON library throws when it is anything else.
    Json operation;
    Json responses = Json::object();
    switch (entry.kind)
    {
    // Documents are only read, so neither the operator checks nor "security" are described for
    // them.
    case RouteEntry::Kind::DOCUMENT:
        operation["summary"] = entry.description.summary;
        operation["tags"] = {"documents"};
        responses["200"] = DocumentAnswer(entry.description);
        AddRefusals(responses, entry.description);
        AddServerFaults(responses);
        break;
    case RouteEntry::Kind::COMMAND:
    {
        operation["summary"] = entry.description.summary;
        operation["tags"] = {"commands"};
        // A command with neither arguments nor files is listed without a request body.
        if (entry.description.model || !entry.description.files.empty())
        {
            operation["requestBody"] = CommandBody(entry.description);
        }
        responses["200"] = {{"description", "Done: the command's result."},
                            {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}};
        AddOperatorChecks(responses, facts, false);
        // The fixed answers come before AddRefusals, which extends an existing entry; set
        // afterwards, they would wipe out the route's own refusals under the same code.
        responses["400"] = ErrorAnswer("The body is no readable form or JSON object (kERROR_PARAMETER).");
        responses["408"] = ErrorAnswer("The body did not arrive in time; the connection is closed.");
        responses["413"] = ErrorAnswer("The body is larger than the server accepts (" +
                                       std::to_string(facts.maxBodyBytes) +
                                       " bytes with a length, less without); the connection is closed.");
        responses["503"] = ErrorAnswer("The server is stopping.");
        AddRefusals(responses, entry.description);
        AddServerFaults(responses);
        const Json security = Security(facts, true);
        if (!security.empty())
        {
            operation["security"] = security;
        }
        break;
    }
    case RouteEntry::Kind::SESSION:
    {
        operation["summary"] = "Exchanges the operator token (Authorization: Bearer) for the cookie of the node's "
                               "page.";
        operation["tags"] = {"session"};
        Json done = {{"description", facts.tokenRequired
                                         ? "The token is the node's: the cookie is set (HttpOnly, SameSite=Strict)."
                                         : "The node needs no token: nothing to exchange."}};
        if (facts.tokenRequired)
        {
            done["headers"]["Set-Cookie"] = StringHeader(std::string(OPERATOR_COOKIE) + "=TOKEN; Path=/; HttpOnly; "
                                                                                       "SameSite=Strict");
        }
        responses["204"] = done;
        AddOperatorChecks(responses, facts, true);
        // The cookie is what this route hands out, so only the bearer token is offered as a
        // credential.
        const Json security = Security(facts, false);
        if (!security.empty())
        {
            operation["security"] = security;
        }
        break;
    }
    case RouteEntry::Kind::EVENTS:
    {
        operation["summary"] = "Server-Sent Events: the resources' notifications (CREATED, UPDATED, DELETED, "
                               "EMBEDDED_UPDATED) and the node's own events (log, previousUpgrade, trial, attempt, "
                               "upgradeStopped), the kept ones first.";
        operation["tags"] = {"events"};
        responses["200"] = {{"description", "The stream: \": connected\" at once, then an event per change, \": "
                                            "keep-alive\" when idle."},
                            {"content", {{"text/event-stream", {{"schema", {{"type", "string"}}}}}}}};
        Json busy = ErrorAnswer("Too many event streams are open (" + std::to_string(facts.maxEventStreams) + ").");
        busy["headers"]["Retry-After"] = StringHeader("Seconds to wait before the next try.");
        responses["503"] = busy;
        break;
    }
    case RouteEntry::Kind::FILE:
    {
        operation["summary"] = FileSummary(entry);
        operation["tags"] = {IsJson(entry.contentType) ? "files" : "page"};
        // The key under "content" is the bare media type: "text/html; charset=utf-8" gives
        // "text/html". Without a semicolon find returns npos and substr keeps the whole text.
        const std::string type = entry.contentType.substr(0, entry.contentType.find(';'));
        responses["200"] = {
            {"description", "The file."},
            {"content", {{type, {{"schema", {{"type", IsJson(entry.contentType) ? "object" : "string"}}}}}}}};
        responses["500"] = ErrorAnswer("The node failed to make the file.");
        break;
    }
    }
    AddRequestLimits(responses);
    operation["responses"] = responses;
    return operation;
}

Json Components(const ServerFacts& facts)
{
    // "reason" is described but not required, since only the refusals of AddOperatorChecks carry
    // one.
    Json error = {
        {"type", "object"},
        {"required", {"status", "name", "message"}},
        {"properties",
         {{"status", {{"type", "integer"}, {"description", "The node's status (kStatus), e.g. -997."}}},
          {"name", {{"type", "string"}, {"description", "The status's name, e.g. \"kERROR_PARAMETER\"."}}},
          {"message", {{"type", "string"}, {"description", "What went wrong, in the request's language."}}},
          {"reason",
           {{"type", "string"},
            {"description", "Why a change was refused: \"foreignHost\", \"foreignOrigin\", \"tokenRequired\", "
                            "\"tokenWrong\" or \"tooManyFailures\"."}}}}}};
    Json components = {{"schemas", {{"Error", error}}}};
    // Both schemes are listed even when the node has no token; only this description changes, and
    // the operations then carry no "security" that refers to them.
    components["securitySchemes"][TOKEN_SCHEME] = {
        {"type", "http"},
        {"scheme", "bearer"},
        {"description", facts.tokenRequired ? "The node's operator token; every change needs it."
                                            : "The node's operator token; this node has none and needs none."}};
    components["securitySchemes"][COOKIE_SCHEME] = {
        {"type", "apiKey"},
        {"in", "cookie"},
        {"name", OPERATOR_COOKIE},
        {"description", "The cookie the node's page gets for the token from POST /session."}};
    return components;
}

} // namespace

std::string DescribeApi(const std::vector<RouteEntry>& table, const ApiInfo& info, const ServerFacts& facts)
{
    Json description = {{"openapi", "3.1.0"},
                        {"jsonSchemaDialect", "https://json-schema.org/draft/2020-12/schema"},
                        {"info", {{"title", info.title}, {"version", info.version}}}};
    if (!info.description.empty())
    {
        description["info"]["description"] = info.description;
    }
    // Starts as an object so that an empty route table gives {} and not null; "tags" starts as an
    // array below for the same reason.
    Json paths = Json::object();
    // A set, so each tag is listed once and in alphabetical order, whatever the order of the
    // routes.
    std::set<std::string> tags;
    for (const RouteEntry& entry : table)
    {
        Json operation = Operation(entry, facts);
        tags.insert(operation["tags"][0].get<std::string>());
        // OpenAPI names methods in lower case, so "GET" becomes "get". Routes that share a path
        // gather under one entry; a second route with the same path and method would replace the
        // first.
        paths[entry.path][Vx::Lower(entry.method)] = operation;
    }
    description["paths"] = paths;
    description["components"] = Components(facts);
    description["tags"] = Json::array();
    for (const std::string& tag : tags)
    {
        description["tags"].push_back({{"name", tag}});
    }
    // Compact text with UTF-8 left unescaped. The replace handler turns invalid UTF-8 in a summary
    // or status text into U+FFFD; the library's default would throw and lose the whole
    // description.
    return description.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace Internal
} // namespace VxApi
