// vxhost: loading the plug-in and describing what it registered.
#pragma once

#include <ostream>
#include <string>

#include <VxPlugin/PluginLib.h>

namespace VxHost
{

struct Options
{
    std::string nodeDir;
    std::string pluginPath;
    bool help = false;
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

} // namespace VxHost
