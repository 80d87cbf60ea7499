// vxctl: the command line: its commands and options, their usage, and what a run was asked to do.
#pragma once

#include <ostream>
#include <string>

namespace Vxctl
{

struct Options
{
    std::string command;
    std::string url;
    std::string package;
    bool skipValidation = false;
    // 0: no limit.
    int timeoutSeconds = 600;
    bool quiet = false;
    // Go ahead without asking when the upgrade needs a confirmation.
    bool yes = false;
    // Machine-readable output: one JSON document, or JSON lines for upgrade.
    bool json = false;
    std::string token;
    // Set for --help, --version and help: what to print instead of running a command.
    enum class Print
    {
        NOTHING,
        USAGE,
        VERSION
    } print = Print::NOTHING;
};

// Reads the command line. Throws ClientError (exit status 2) for an unknown command or option, a
// missing or extra argument, naming the nearest command or option where one is near.
Options ParseOptions(int argc, char** argv);

// The whole usage, or one command's when command names one.
void Usage(std::ostream& out, const std::string& command = std::string());

// "vxctl VERSION".
std::string VersionText();

} // namespace Vxctl
