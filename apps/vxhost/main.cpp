// vxhost: the reference host application of the VxStdCommon plug-in.
#include <iostream>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <Plugin/VxcFilesReport.h>
#include <Vx/Exception.h>

#include "VxHostApp.h"

// Runs a chain of steps, each of which ends the program on failure: parse the options, find the
// node directory, load the plug-in, open the node and describe it. Bad options exit with 2, a
// failure in a later step with 1. Without the serve option the run ends after the description.
int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits it and only the main thread takes
    // the stop signals.
    VxHost::BlockStopSignals();
    VxHost::Options options;
    std::string error;
    if (!VxHost::ParseOptions(argc, argv, options, error))
    {
        std::cerr << "vxhost: " << error << "\n\n";
        VxHost::PrintUsage(std::cerr, argv[0]);
        return 2;
    }
    if (options.help)
    {
        VxHost::PrintUsage(std::cout, argv[0]);
        return 0;
    }
    struct stat info;
    // A path that exists but is not a directory is refused here too.
    if (stat(options.nodeDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        std::cerr << "vxhost: node directory '" << options.nodeDir << "' does not exist\n";
        return 1;
    }

    std::string path = options.pluginPath.empty() ? VxHost::DefaultPluginPath() : options.pluginPath;
    std::unique_ptr<VxPlugin::PluginLib> plugin(VxHost::LoadPlugin(path, error));
    if (!plugin)
    {
        std::cerr << "vxhost: " << error << "\n";
        return 1;
    }
    VxHost::DescribePlugin(std::cout, *plugin);
    std::cout << "\nnode " << options.nodeDir << "\n" << VxcFilesReport_Describe(options.nodeDir.c_str());

    // Declared after plugin, so on return it is destroyed first, while the plug-in handle still
    // exists.
    VxHost::Node node;
    if (!VxHost::OpenNode(options, node, error))
    {
        std::cerr << "vxhost: " << error << "\n";
        return 1;
    }
    try
    {
        std::cout << "\n";
        VxHost::DescribeNode(std::cout, *node.controller);
    }
    catch (const Vx::Exception& e)
    {
        std::cerr << "vxhost: cannot describe the node: " << e.Describe() << "\n";
        return 1;
    }
    if (!options.serve)
    {
        return 0;
    }
    // argv goes along because a node reset starts the program again with these arguments.
    return VxHost::ServeNode(options, node, argv);
}
