// vxhost: loading the plug-in and describing what it registered.
#include "VxHostApp.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <kApi/kApi.h>

namespace VxHost
{

namespace
{

const char* const PLUGIN_ENTRY = "CreatePluginLib";
const char* const PLUGIN_FILE = "libVxStdCommon.so";

typedef kStatus (*CreatePluginLibFx)(VxPlugin::PluginLib** pluginLib);

std::string VersionText(kVersion version)
{
    kText32 text;
    kVersion_Format(version, text, sizeof(text));
    return text;
}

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

void PrintUsage(std::ostream& out, const char* program)
{
    out << "Usage: " << program << " --node-dir DIR [--plugin PATH]\n"
        << "\n"
        << "Reference host of the VxStdCommon plug-in: loads the plug-in, lists what it registered\n"
        << "and describes the node kept in DIR.\n"
        << "\n"
        << "Options:\n"
        << "  --node-dir DIR   node directory (identity, model, settings); use a copy, it may be changed\n"
        << "  --plugin PATH    plug-in library to load (default: " << PLUGIN_FILE << " beside this program)\n"
        << "  --help           show this text\n";
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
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
        else
        {
            error = "unknown option: " + arg;
            return false;
        }
    }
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
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
    {
        return PLUGIN_FILE;
    }
    std::string self(buffer.data(), (size_t)length);
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + PLUGIN_FILE;
}

VxPlugin::PluginLib* LoadPlugin(const std::string& path, std::string& error)
{
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr)
    {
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

} // namespace VxHost
