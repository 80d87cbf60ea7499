// vxhost: loading the plug-in and describing what it registered.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <Krona/KronaController.h>
#include <Upgrade/VxcUpgrader.h>
#include <VxCommon/HalvexSystem.h>
#include <VxPlugin/PluginLib.h>

namespace VxApi
{
class ResourceRouter;
}

namespace VxHost
{

// The API port the node reports in its self-description.
constexpr k32u DEFAULT_API_PORT = 8080;
// The host application's release type unless --release-type says otherwise.
constexpr const char* DEFAULT_RELEASE_TYPE = "Release";

struct Options
{
    std::string nodeDir;
    std::string pluginPath;
    std::string version = VX_PROJECT_VERSION;
    std::string releaseType = DEFAULT_RELEASE_TYPE;
    k32u apiPort = DEFAULT_API_PORT;
    // Where the REST resources are served; port 0 picks a free one.
    std::string bindAddress = "127.0.0.1";
    int port = static_cast<int>(DEFAULT_API_PORT);
    // Largest request body the router takes; 0 keeps the router's default.
    size_t maxBodyBytes = 0;
    // False: print the listing and the node record, then exit.
    bool serve = true;
    // Make a new operator token for the node, print it and exit.
    bool newToken = false;
    bool help = false;
};

// The node as the host holds it: the Halvex system over the node directory and the accelerator's
// controller on its local node. The controller borrows the system's node: declared after the
// system, it is destroyed first.
struct Node
{
    std::unique_ptr<VxCommon::HalvexSystem> system;
    std::unique_ptr<VxStdCommon::KronaController> controller;
};

// Parses the command line; returns false with a message in error when it is not usable.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
void PrintUsage(std::ostream& out, const char* program);

// Path of the plug-in built beside the running program.
std::string DefaultPluginPath();

// Loads the library and creates its plug-in record; returns null with a message in error.
// The library stays loaded for the life of the process.
VxPlugin::PluginLib* LoadPlugin(const std::string& path, std::string& error);

// The plug-in record, its assemblies, their dependencies and registered types, in order.
void DescribePlugin(std::ostream& out, const VxPlugin::PluginLib& plugin);

// Sets the host texts from the options, then builds the system and the controller over the node
// directory; returns false with a message in error (naming the file that failed) when the node
// cannot be loaded.
bool OpenNode(const Options& options, Node& node, std::string& error);

// The node's self-description record, every field, and its extended identity as XML text.
void DescribeNode(std::ostream& out, const VxStdCommon::VxcNodeController& controller);

// Serves the node until SIGINT or SIGTERM (result 0), or until the library asks for a node
// reset after an upgrade: then the server is taken down and the program starts itself again on
// the same node with argv (no return on success). Result 1 when the server cannot be built.
// Call with SIGINT and SIGTERM blocked in every thread (BlockStopSignals before any thread).
int ServeNode(const Options& options, Node& node, char** argv);

// Serves the node page at "/" with its script and style, from the files built into the program, and
// "/languages.json" ({"languages": ["en", ...]}), the languages of the node's catalogues.
void ServeWebPage(VxApi::ResourceRouter& router);
// Where the node serves the description of its REST API (OpenAPI 3.1), made from its route table.
constexpr const char* API_DESCRIPTION_PATH = "/openapi.json";

// While it exists, the entries the node addresses to its user and its report of the previous
// upgrade go out on the router's event stream as "log" events, kept for streams that open later.
class NodeMessages
{
public:
    explicit NodeMessages(VxApi::ResourceRouter& router);
    ~NodeMessages();
    NodeMessages(const NodeMessages&) = delete;
    NodeMessages& operator=(const NodeMessages&) = delete;

private:
    int sink;
};

// While it exists, the upgrader's outcomes go out on the event stream as values: the previous
// upgrade's record once ("previousUpgrade", kept for later streams) and each attempt's end
// ("upgradeStopped"), and the trial of the firmware last installed at this start and at each change
// ("trial", kept for later streams). Clients read these instead of the translated sentences of the log events.
class UpgradeOutcomes
{
public:
    UpgradeOutcomes(VxApi::ResourceRouter& router, VxStdCommon::VxcUpgrader& upgrader);
    ~UpgradeOutcomes();
    UpgradeOutcomes(const UpgradeOutcomes&) = delete;
    UpgradeOutcomes& operator=(const UpgradeOutcomes&) = delete;

private:
    VxStdCommon::VxcUpgrader& upgrader;
    VxStdCommon::VxcAttempts::ChangeEventType::CallbackId attemptListener;
    // What the streams were told last: the attempt's phase and the trial.
    std::mutex mutex;
    VxStdCommon::VxcAttemptPhase lastPhase = VxStdCommon::VxcAttemptPhase::NONE;
    std::string lastTrial;
};

void BlockStopSignals();

// Makes a new operator token, writes its hash into the node's settings and prints the token
// alone on a line to out. Result 0, or 1 with a message on err.
int WriteNewToken(const Options& options, std::ostream& out, std::ostream& err);
// The operator token hash of the node's settings ("" for none); false with a message in error
// when the settings cannot be read or hold something that is not a token hash.
bool ReadOperatorTokenHash(const Options& options, std::string& hash, std::string& error);
// Settings element naming a host (name or address) besides the node's own addresses under which
// it takes changes; zero or more.
constexpr const char* ALLOWED_HOST_ELEMENT = "AllowedHost";
// The texts of the node settings' AllowedHost elements, in order (none without the file); false with
// a message in error when the settings cannot be read or an entry does not fit.
bool ReadAllowedHosts(const Options& options, std::vector<std::string>& hosts, std::string& error);

} // namespace VxHost
