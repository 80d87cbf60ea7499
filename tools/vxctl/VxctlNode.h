// vxctl: the node's API as the client sees it: its address, its documents, its commands, its event
// stream, and the values read from them (the attempt, the trial, the extended identity).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib
{
class Client;
struct Response;
} // namespace httplib

namespace Vxctl
{

using json = nlohmann::json;

// Exit statuses, one meaning each (listed in --help).
enum ExitCode : int
{
    EXIT_DONE = 0,      // done; for upgrade: the new firmware runs and is confirmed
    EXIT_FAILED = 1,    // the upgrade failed or was rolled back
    EXIT_REFUSED = 2,   // refused by the node or by vxctl, unreachable, or wrong arguments
    EXIT_ON_TRIAL = 3,  // --timeout ran out while the firmware was still on trial
};

// The failure of one step of the client, with the text the user sees and the exit status it ends
// with.
struct ClientError
{
    std::string message;
    int code = EXIT_REFUSED;
};

struct Endpoint
{
    std::string host;
    int port = 80;
};

// "http://HOST[:PORT]" (IPv6 in brackets); throws ClientError for anything else.
Endpoint ParseUrl(const std::string& url);

// What a refusal's answer says: "HTTP <code>[, status <n> <name>]", the node's message, and the
// hint of vxctl's own (how to give a token, when to try again); each part said once.
struct NodeAnswer
{
    std::string detail;
    std::string message;
};

// The last upgrade attempt as the node publishes it (the status document's "attempt" member, the
// "attempt" event).
struct Attempt
{
    unsigned long long id = 0;
    std::string kind;
    std::string phase;
    bool ended = true;
    std::string startedBy;
    std::string fromVersion;
    std::string toVersion;
    unsigned percent = 0;
    unsigned long long bytesReceived = 0;
    unsigned long long bytesExpected = 0;
    std::string reason;
    std::string reasonKind;
    std::vector<std::string> phases;
    std::vector<std::string> phaseTimes;

    // When the attempt entered phase last ("" when it never did).
    std::string TimeOf(const std::string& phaseName) const;
};

// The trial of the firmware the node runs since its last slot switch (the status document's
// "trial" member; a node that runs no trials has none).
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

std::optional<Attempt> ReadAttempt(const json& status);
std::optional<Trial> ReadTrial(const json& status);
// An entry of the extended identity ("Version", "Model", ...), "" when it has none.
std::string IdentityEntry(const json& upgradeInfo, const std::string& name);
// Every entry of the extended identity, in its order.
std::vector<std::pair<std::string, std::string>> IdentityEntries(const json& upgradeInfo);
std::string FirmwareVersion(const json& upgradeInfo);

// One node: where it is and the operator token this run sends. Requests are made on connections
// of their own, so that an idle kept-alive one never holds up the node's reset.
class Node
{
public:
    Node(Endpoint endpoint, std::string token);

    const Endpoint& Where() const { return endpoint; }
    const std::string& Token() const { return token; }
    std::string Name() const { return endpoint.host + ":" + std::to_string(endpoint.port); }

    std::unique_ptr<httplib::Client> Client(int readSeconds) const;
    // The document at /internal/platform/NAME; throws ClientError for no answer, an error or no
    // document.
    json Get(const std::string& name, int readSeconds = 30) const;
    std::optional<json> TryGet(const std::string& name, int readSeconds = 30) const;
    // Posts commands/NAME without arguments; throws ClientError "the node refused to WHAT ..."
    // with the node's reason.
    void Command(const std::string& name, const std::string& what) const;
    // The node's verdict on a package from its head (the "checkPackage" command's answer:
    // "fits", "version", "running", "findings"); nullopt from a node without that command or one
    // that does not answer it. Throws ClientError "the node refused the package ..." when the
    // node wants an operator token this run does not have.
    std::optional<json> CheckPackage(const std::string& head, unsigned long long packageBytes,
                                     bool skipValidation) const;
    // Why nothing answered: the name does not resolve, nothing listens, or no answer at all.
    std::string Unreachable() const;
    // The answer of a refused request; retryAfter: the answer's Retry-After ("" when none).
    NodeAnswer Answer(int status, const std::string& body, const std::string& retryAfter) const;
    NodeAnswer Answer(const httplib::Response& response) const;
    // "the node refused to WHAT (HTTP ...):\n  message" as one text.
    std::string Refusal(const std::string& what, const NodeAnswer& answer) const;

private:
    Endpoint endpoint;
    std::string token;
};

// Follows the node's event stream on a thread of its own: wakes the waiting flow on each
// notification, keeps the latest attempt and the report of the upgrade before the node's start.
class NodeEvents
{
public:
    explicit NodeEvents(const Node& node);
    ~NodeEvents();
    NodeEvents(const NodeEvents&) = delete;
    NodeEvents& operator=(const NodeEvents&) = delete;

    // Waits until a notification arrives or the timeout passes.
    void Wait(std::chrono::milliseconds timeout);
    // The node's "previousUpgrade" report once it came within timeout; null otherwise.
    json WaitForPreviousUpgrade(std::chrono::milliseconds timeout);
    // The latest "attempt" event, when one came.
    std::optional<Attempt> LatestAttempt() const;
    // True once the stream has ended: the node went away (or never answered).
    bool Closed() const { return closed.load(); }

private:
    void Run();
    void Dispatch(const std::string& block);

    std::unique_ptr<httplib::Client> client;
    std::atomic<bool> stopping{false};
    std::atomic<bool> closed{false};
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool notified = false;
    json previousUpgrade;
    json attempt;
    std::thread thread;
};

} // namespace Vxctl
