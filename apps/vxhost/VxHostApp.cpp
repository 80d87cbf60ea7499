// vxhost: loading the plug-in and describing what it registered.
#include "VxHostApp.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <kApi/kApi.h>
#include <Vx/Exception.h>

namespace VxHost
{

namespace
{

// Turns the command line into an Options value, loads the plug-in library, lists what its
// assemblies register, and builds the node's system and controller. Parsing, loading and opening
// print nothing themselves: they report failure as false or null and leave a sentence in the
// caller's error string, while the describing functions write to the stream they are given. Values
// flow one way, from the parsed options into OpenNode and from the controller built there into
// DescribeNode, so a node can be described only after it has been opened.
const char* const PLUGIN_ENTRY = "CreatePluginLib";
const char* const PLUGIN_FILE = "libVxStdCommon.so";

// dlsym yields an untyped address, so the compiler cannot compare this signature with the
// library's function; a change to either side has to be made in both.
typedef kStatus (*CreatePluginLibFx)(VxPlugin::PluginLib** pluginLib);

// The switch has no default, so a compiler with switch warnings on can point out a state added to
// the enum; a value outside it falls through to "?".
const char* RunStateName(VxStdCommon::VxcRunState state)
{
    switch (state)
    {
    case VxStdCommon::VxcRunState::READY: return "READY";
    case VxStdCommon::VxcRunState::RUNNING: return "RUNNING";
    case VxStdCommon::VxcRunState::ERROR: return "ERROR";
    }
    return "?";
}

// "?" marks a number that is no enumerator, which keeps it apart from the real family UNKNOWN.
const char* FamilyName(VxStdCommon::VxcFamily family)
{
    using VxStdCommon::VxcFamily;
    switch (family)
    {
    case VxcFamily::UNKNOWN: return "UNKNOWN";
    case VxcFamily::S1: return "S1";
    case VxcFamily::S2: return "S2";
    case VxcFamily::S3: return "S3";
    case VxcFamily::S200: return "S200";
    case VxcFamily::S5: return "S5";
    case VxcFamily::Krona: return "Krona";
    case VxcFamily::S7: return "S7";
    case VxcFamily::S6: return "S6";
    case VxcFamily::S4: return "S4";
    case VxcFamily::SmartCamera: return "SmartCamera";
    }
    return "?";
}

// The text is formatted in a stack buffer and copied into the returned string, so callers may
// stream the result directly.
std::string VersionText(kVersion version)
{
    kText32 text;
    kVersion_Format(version, text, sizeof(text));
    return text;
}

// Goes one level deep: a dependency is printed with its name and version, but its own dependencies
// and types are not followed.
void DescribeAssembly(std::ostream& out, kAssembly assembly, const std::string& indent)
{
    out << indent << "assembly " << kAssembly_Name(assembly) << " " << VersionText(kAssembly_Version(assembly))
        << " (platform " << VersionText(kAssembly_PlatformVersion(assembly)) << ")\n";
    kSize dependencyCount = kAssembly_DependencyCount(assembly);
    out << indent << "  dependencies (" << dependencyCount << "):\n";
    for (kSize i = 0; i < dependencyCount; ++i)
    {
        kAssembly dependency = kAssembly_DependencyAt(assembly, i);
        out << indent << "    " << i + 1 << ". " << kAssembly_Name(dependency) << " "
            << VersionText(kAssembly_Version(dependency)) << "\n";
    }
    kSize typeCount = kAssembly_TypeCount(assembly);
    out << indent << "  types (" << typeCount << "):\n";
    for (kSize i = 0; i < typeCount; ++i)
    {
        kType type = kAssembly_TypeAt(assembly, i);
        out << indent << "    " << i + 1 << ". " << kType_Name(type) << " : " << kType_Name(kType_Base(type))
            << (kType_IsValue(type) ? " (value)" : " (class)") << "\n";
    }
}

} // namespace

// Most defaults are streamed from the constants the program uses. The body limit is plain text,
// because Options holds only 0 for "the router's default", so that line has to be kept in step by
// hand.
void PrintUsage(std::ostream& out, const char* program)
{
    out << "Usage: " << program
        << " --node-dir DIR [--port N] [--bind ADDR] [--plugin PATH] [--version TEXT] [--release-type TEXT]"
           " [--max-body-bytes N] [--no-serve]\n"
        << "       " << program << " --node-dir DIR --new-token\n"
        << "\n"
        << "Reference host of the VxStdCommon plug-in: loads the plug-in, lists what it registered,\n"
        << "describes the node kept in DIR, then serves it as the accelerator's node server over HTTP\n"
        << "until SIGINT or SIGTERM. After a successful upgrade it restarts itself on the same node.\n"
        << "\n"
        << "Options:\n"
        << "  --node-dir DIR   node directory (identity, model, settings); use a copy, it may be changed\n"
        << "  --port N         port of the REST resources (default: " << DEFAULT_API_PORT << "; 0 picks a free one)\n"
        << "  --bind ADDR      address to listen on (default: 127.0.0.1, this machine only)\n"
        << "  --plugin PATH    plug-in library to load (default: " << PLUGIN_FILE << " beside this program)\n"
        << "  --version TEXT   the host application's version (default: " << VX_PROJECT_VERSION << ")\n"
        << "  --release-type TEXT  the host application's release type (default: " << DEFAULT_RELEASE_TYPE << ")\n"
        << "  --max-body-bytes N  largest request body taken (default: 512 MiB); more is refused with 413\n"
        << "  --no-serve       print the listing and the node record, then exit\n"
        << "  --new-token      make a new operator token, keep its hash in DIR/NodeSettings.xml, print the\n"
        << "                   token and exit; from then on changes to the node need it (a running node\n"
        << "                   takes it at its next start)\n"
        << "  --help           show this text\n";
}

// Options are written as they are met, so after a false return the struct may be partly changed. A
// repeated option keeps its last value, and --help does not end the parsing: an unknown option
// after it still fails.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        // Captures i by reference and moves it on, so the loop does not see the value again as an
        // option. On null the error is already set, and the caller only has to return false.
        auto value = [&](const char* name) -> const char*
        {
            if (i + 1 >= argc)
            {
                error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h")
        {
            options.help = true;
        }
        else if (arg == "--node-dir")
        {
            const char* v = value("--node-dir");
            if (v == nullptr)
            {
                return false;
            }
            options.nodeDir = v;
        }
        else if (arg == "--plugin")
        {
            const char* v = value("--plugin");
            if (v == nullptr)
            {
                return false;
            }
            options.pluginPath = v;
        }
        else if (arg == "--version")
        {
            const char* v = value("--version");
            if (v == nullptr)
            {
                return false;
            }
            options.version = v;
        }
        else if (arg == "--port" || arg == "--bind")
        {
            const char* v = value(arg.c_str());
            if (v == nullptr)
            {
                return false;
            }
            if (arg == "--bind")
            {
                options.bindAddress = v;
                continue;
            }
            char* end = nullptr;
            unsigned long port = std::strtoul(v, &end, 10);
            // "8080x" stops at the x and is refused. An empty text also leaves end on the
            // terminator, so it needs the check on the first character. 70000 is out of range,
            // while 0 passes and means a free port.
            if (*v == '\0' || *end != '\0' || port > 65535)
            {
                error = std::string("--port needs a port number (0..65535), not '") + v + "'";
                return false;
            }
            // Sets the listening port only; apiPort, which OpenNode gives to the controller, is a
            // separate field and stays as it was.
            options.port = static_cast<int>(port);
        }
        else if (arg == "--max-body-bytes")
        {
            const char* v = value("--max-body-bytes");
            if (v == nullptr)
            {
                return false;
            }
            char* end = nullptr;
            unsigned long long bytes = std::strtoull(v, &end, 10);
            // 0 is refused here because Options uses it to mean that no limit was given.
            if (*v == '\0' || *end != '\0' || bytes == 0)
            {
                error = std::string("--max-body-bytes needs a positive number, not '") + v + "'";
                return false;
            }
            options.maxBodyBytes = static_cast<size_t>(bytes);
        }
        else if (arg == "--no-serve")
        {
            options.serve = false;
        }
        else if (arg == "--new-token")
        {
            options.newToken = true;
        }
        else if (arg == "--release-type")
        {
            const char* v = value("--release-type");
            if (v == nullptr)
            {
                return false;
            }
            options.releaseType = v;
        }
        else
        {
            error = "unknown option: " + arg;
            return false;
        }
    }
    // Checked after the loop, so the order of the options does not matter; --new-token needs the
    // directory too, and only --help does without it.
    if (!options.help && options.nodeDir.empty())
    {
        error = "--node-dir is required";
        return false;
    }
    return true;
}

std::string DefaultPluginPath()
{
    std::vector<char> buffer(4096);
    // readlink writes no terminator, so the string below is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
    {
        // A bare name without a slash makes dlopen look through the system's library search path.
        return PLUGIN_FILE;
    }
    std::string self(buffer.data(), (size_t)length);
    size_t slash = self.rfind('/');
    // "/opt/vx/vxhost" gives "/opt/vx/libVxStdCommon.so"; for a program directly under the root
    // the directory part is empty and the result is "/libVxStdCommon.so".
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + PLUGIN_FILE;
}

VxPlugin::PluginLib* LoadPlugin(const std::string& path, std::string& error)
{
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at some later
    // call; RTLD_GLOBAL offers the plug-in's symbols to libraries loaded after it.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr)
    {
        // dlerror clears its message when read, so it is called once and kept; it may return null,
        // which must not be added to a string.
        const char* reason = dlerror();
        error = "cannot load plug-in library '" + path + "': " + (reason ? reason : "unknown reason");
        return nullptr;
    }
    auto create = reinterpret_cast<CreatePluginLibFx>(dlsym(library, PLUGIN_ENTRY));
    if (create == nullptr)
    {
        error = "plug-in library '" + path + "' has no entry point " + PLUGIN_ENTRY;
        return nullptr;
    }
    // Starts as null so that the delete on the failure path is harmless when the entry point
    // failed before it stored a record.
    VxPlugin::PluginLib* plugin = nullptr;
    kStatus status = create(&plugin);
    if (status != kOK)
    {
        kText64 text;
        error = std::string(PLUGIN_ENTRY) + " failed with " + kStatus_Format(status, text, sizeof(text));
        delete plugin;
        return nullptr;
    }
    return plugin;
}

void DescribePlugin(std::ostream& out, const VxPlugin::PluginLib& plugin)
{
    out << "plug-in \"" << plugin.Name() << "\" " << VersionText(plugin.Version()) << "\n";
    for (const auto& assembly : plugin.Assemblies())
    {
        DescribeAssembly(out, assembly.Get(), "  ");
    }
}

bool OpenNode(const Options& options, Node& node, std::string& error)
{
    // These two texts are static, not part of the node: they are set before anything is built and
    // stay set when opening fails.
    VxStdCommon::VxcNodeInfo::SetHostAppVersion(options.version);
    VxStdCommon::VxcNodeInfo::SetHostAppReleaseType(options.releaseType);
    try
    {
        node.system = std::make_unique<VxCommon::HalvexSystem>(options.nodeDir);
        // Needs the system built just above, since it works on that system's local node.
        node.controller =
            std::make_unique<VxStdCommon::KronaController>(node.system->LocalNode(), options.apiPort, options.version);
        return true;
    }
    catch (const Vx::Exception& e)
    {
        kText64 status;
        kStatus_Format(e.Status(), status, sizeof(status));
        error = "node directory '" + options.nodeDir + "' cannot be loaded: " + e.what() + " [" + status + " in " +
                e.Function() + "]";
    }
    catch (const std::exception& e)
    {
        error = "node directory '" + options.nodeDir + "' cannot be loaded: " + e.what();
    }
    // Reached only after an exception. If the controller threw, the system already exists; both
    // are dropped, the borrowing controller first, so the caller never holds half a node.
    node.controller.reset();
    node.system.reset();
    return false;
}

void DescribeNode(std::ostream& out, const VxStdCommon::VxcNodeController& controller)
{
    // The record's fields below come from this one object, owned here; the extended identity is
    // asked of the controller separately. Run state and family are printed with their numbers, so
    // a value shown as "?" can still be identified.
    std::unique_ptr<VxStdCommon::VxcRemoteInfo> info = controller.NodeInfoProps();
    out << "node record:\n"
        << "  protocolVersion: " << info->protocolVersion << "\n"
        << "  serialNumber: " << info->serialNumber << "\n"
        << "  ipAddress: " << info->ipAddress << "\n"
        << "  apiPort: " << info->apiPort << "\n"
        << "  version: " << info->version << "\n"
        << "  runState: " << RunStateName(info->runState) << " (" << static_cast<k32s>(info->runState) << ")\n"
        << "  localConnected: " << (info->localConnected ? "true" : "false") << "\n"
        << "  remoteConnected: " << (info->remoteConnected ? "true" : "false") << "\n"
        << "  timeCounter: " << info->timeCounter << "\n"
        << "  family: " << FamilyName(info->family) << " (" << static_cast<k32s>(info->family) << ")\n"
        << "  modelNumber: " << info->modelNumber << "\n"
        << "  modelDisplayName: " << info->modelDisplayName << "\n";
    out << "\nextended identity:\n" << controller.NodeInfo().GetPropertyListXml();
}

} // namespace VxHost
