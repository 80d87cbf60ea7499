// vxctl: terminal client of a node server. Reads the node's documents, inspects a package, and runs
// a firmware upgrade to its end: shows what the package holds against what the node runs and asks
// before a risky one, uploads it with its progress, and follows the node's attempt through the
// install, the node's restart and the new firmware's trial until it is confirmed or rolled back.
// Confirms or rolls back a trial on request.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "VxctlNode.h"
#include "VxctlOptions.h"
#include "VxctlOutput.h"
#include "VxctlUpgrade.h"

namespace
{

using namespace Vxctl;

// The operator token from --token, else VXCTL_TOKEN; throws for one that would break a request.
std::string TokenOf(const Options& options)
{
    const char* fromEnvironment = std::getenv("VXCTL_TOKEN");
    const std::string token = !options.token.empty() ? options.token : fromEnvironment != nullptr ? fromEnvironment : "";
    // A line break or another control character would make every request malformed.
    if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
    {
        throw ClientError{std::string("the operator token from ") + (options.token.empty() ? "VXCTL_TOKEN" : "--token") +
                          " holds a line break or another control character; give the token alone"};
    }
    return token;
}

int Run(const Options& options)
{
    const bool terminal = isatty(STDERR_FILENO) && !options.quiet;
    const Output out(options.json, terminal);
    if (options.command == "inspect" && options.url.empty())
    {
        return Inspect(options, nullptr, out);
    }
    const Node node(ParseUrl(options.url), TokenOf(options));
    if (options.command == "upgrade")
    {
        return Upgrade(options, node, out);
    }
    if (options.command == "confirm")
    {
        return Confirm(options, node, out);
    }
    if (options.command == "rollback")
    {
        return Rollback(options, node, out);
    }
    if (options.command == "inspect")
    {
        return Inspect(options, &node, out);
    }
    if (options.command == "info")
    {
        const json info = node.Get("info");
        PrintInfo(out, info, node.Get("upgradeInfo"));
        return EXIT_DONE;
    }
    if (options.command == "status")
    {
        const json status = node.Get("upgradeStatus");
        PrintStatus(out, status, node.Get("upgradeInfo"), node.Get("upgradeHistory"));
        return EXIT_DONE;
    }
    if (options.command == "history")
    {
        PrintHistory(out, node.Get("upgradeHistory"));
        return EXIT_DONE;
    }
    if (options.command == "logs")
    {
        PrintLogs(out, node.Get("upgradeLogs"));
        return EXIT_DONE;
    }
    throw ClientError{"unknown command \"" + options.command + "\""};
}

} // namespace

int main(int argc, char** argv)
{
    // The HTTP client writes to its sockets without MSG_NOSIGNAL: a node that closed a connection
    // (or the event stream stopped while its request was still being sent) must be an error on
    // that connection, not the end of vxctl.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    try
    {
        options = ParseOptions(argc, argv);
        if (options.print == Options::Print::VERSION)
        {
            std::cout << VersionText() << "\n";
            return EXIT_DONE;
        }
        if (options.print == Options::Print::USAGE)
        {
            Usage(std::cout, options.command);
            return EXIT_DONE;
        }
        return Run(options);
    }
    catch (const ClientError& error)
    {
        // JSON lines end with the error too, so that a program reading them sees why they stop.
        if (options.json && (options.command == "upgrade" || options.command == "rollback"))
        {
            Output(true, false).Emit({{"error", error.message}, {"exitCode", error.code}});
        }
        std::fflush(stdout);
        std::fprintf(stderr, "vxctl: %s\n", error.message.c_str());
        return error.code;
    }
    catch (const std::exception& error)
    {
        std::fflush(stdout);
        std::fprintf(stderr, "vxctl: %s\n", error.what());
        return EXIT_REFUSED;
    }
}
