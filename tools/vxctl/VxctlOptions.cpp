// vxctl: the command line.
#include "VxctlOptions.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "VxctlNode.h"

namespace Vxctl
{

namespace
{

// Turns the command line into an Options value and prints the help, both driven by one table of
// commands. ParseOptions sorts the words into options and positional ones, looks the command up in
// the table, checks the count of its arguments and then places URL and package; Usage prints the
// synopsis and description from the same table. Wrong input leaves as a ClientError, with a
// suggestion when a known word is near. A new option needs a branch in ParseOptions and entries in
// OPTIONS, OPTION_TEXT and the commands that take it, because nothing ties these together.
struct Command
{
    const char* name;
    // What follows the name, and what the command does.
    const char* synopsis;
    const char* description;
    // Arguments after the name: at least, at most.
    size_t least;
    size_t most;
    // The options it takes besides --help.
    std::vector<std::string> options;
};

// The table is built on the first call and lives until the program ends, so the pointers Find
// hands out stay valid.
const std::vector<Command>& Commands()
{
    // The order here is the order in the help and in error messages. The two counts must agree
    // with the synopsis, and every command but help needs at least one argument: ParseOptions
    // reads the first one without a further check.
    static const std::vector<Command> commands = {
        {"info", "URL [--json]", "print the node's identity and the firmware it runs", 1, 1, {"--json"}},
        {"status", "URL [--json]",
         "print the firmware the node runs, its slots, the last upgrade attempt and the firmware's trial", 1, 1,
         {"--json"}},
        {"logs", "URL [--json]", "print the upgrade log", 1, 1, {"--json"}},
        {"history", "URL [--json]",
         "print the node's upgrade attempts, oldest first: time, versions from and to, who started it, "
         "outcome, reason",
         1, 1, {"--json"}},
        {"inspect", "PACKAGE [URL] [--json]",
         "print what the package holds (version, what it fits, signature, size) without installing it; with "
         "URL also whether that node would take it",
         1, 2, {"--json"}},
        {"upgrade", "URL PACKAGE [--skip-validation] [--yes] [--timeout SECONDS] [--json]",
         "show the package beside what the node runs; ask before a downgrade, a package for another model or "
         "a skipped validation; upload PACKAGE, follow the installation, the node's restart and the new "
         "firmware's trial until it is confirmed or rolled back",
         2, 2, {"--skip-validation", "--yes", "--timeout", "--quiet", "--token", "--json"}},
        {"confirm", "URL", "confirm the firmware on trial", 1, 1, {"--token"}},
        {"rollback", "URL [--timeout SECONDS] [--json]",
         "go back to the previous firmware (during its trial, or after it while the previous slot is whole) "
         "and wait for the node's restart",
         1, 1, {"--timeout", "--quiet", "--token", "--json"}},
        {"help", "[COMMAND]", "print this help, or one command's", 0, 1, {}},
    };
    return commands;
}

// The words a mistyped option is compared with. The short forms -h, -y are absent, so they are
// never suggested.
const std::vector<std::string> OPTIONS = {"--skip-validation", "--timeout", "--yes", "--quiet", "--token",
                                          "--json", "--help", "--version"};

// The match is exact, capitals included. An empty name finds nothing, which is how Usage comes to
// print the general help.
const Command* Find(const std::string& name)
{
    for (const Command& command : Commands())
    {
        if (name == command.name)
        {
            return &command;
        }
    }
    return nullptr;
}

// Edits between two words, a swap of two neighbours counting as one ("upgarde" is one from
// "upgrade").
size_t Distance(const std::string& a, const std::string& b)
{
    // d[i][j] is the distance between the first i letters of a and the first j of b. The extra row
    // and column stand for the empty prefix, reached by i deletions or j insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
    {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j)
    {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i)
    {
        for (size_t j = 1; j <= b.size(); ++j)
        {
            // The cheapest of three ways: drop a letter of a, add one of b, or go on from both
            // prefixes, which is free when the letters agree.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
            {
                // For "upgarde" against "upgrade" this applies at i = 5, j = 5: "ar" faces "ra",
                // so the cost is d[3][3] + 1 = 1 where two replacements would cost 2.
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The nearest of names to word, when it is near enough to be a slip ("" otherwise).
std::string Nearest(const std::string& word, const std::vector<std::string>& names)
{
    std::string best;
    // One more than the largest distance accepted, so a suggestion is never more than two edits
    // away.
    size_t bestDistance = 3;
    for (const std::string& name : names)
    {
        const size_t distance = Distance(word, name);
        // A name needs three letters for each edit, or short words would match almost anything:
        // "info" (4) allows one edit, "upgrade" (7) allows two. The strict comparison keeps the
        // earlier name on a tie.
        if (distance < bestDistance && distance * 3 <= name.size())
        {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::string CommandList()
{
    std::string list;
    for (const Command& command : Commands())
    {
        list += (list.empty() ? "" : ", ") + std::string(command.name);
    }
    return list;
}

// Breaks text at blanks so that lines end at column width at the latest. The caller has already
// written the indent of the first line; this writes that of the following ones and the final
// newline.
void Wrapped(std::ostream& out, const std::string& text, size_t indent, size_t width)
{
    size_t column = indent;
    size_t start = 0;
    bool first = true;
    while (start < text.size())
    {
        size_t end = text.find(' ', start);
        const std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // The 1 is the blank before the word. The first word of a line is never moved on, so one
        // that is longer than the whole line is printed over the edge instead of looping or
        // leaving an empty line.
        if (!first && column + 1 + word.size() > width)
        {
            out << "\n" << std::string(indent, ' ');
            column = indent;
            first = true;
        }
        out << (first ? "" : " ") << word;
        column += word.size() + (first ? 0 : 1);
        first = false;
    }
    out << "\n";
}

// Each option's help: its name as the command table lists it, and its lines.
const std::pair<const char*, const char*> OPTION_TEXT[] = {
    {"--skip-validation",
     "  --skip-validation   install even if the package does not fit this node (a node with\n"
     "                      trusted keys still refuses unsigned, untrusted or damaged packages)\n"},
    {"--timeout",
     "  --timeout SECONDS   longest wait for the installation, for each restart of the node and\n"
     "                      for the end of the trial, each counted from the start of that wait\n"
     "                      (default 600); 0 waits without limit\n"},
    {"--yes",
     "  --yes, -y           upgrade without asking, also when it needs a confirmation (without\n"
     "                      a terminal to ask on, such an upgrade is refused unless --yes)\n"},
    {"--quiet", "  --quiet             no progress bars or spinner\n"},
    {"--json",
     "  --json              machine-readable output: one JSON document (info, status, logs, history,\n"
     "                      inspect), or one JSON object per line for the steps of an upgrade or a\n"
     "                      rollback, the last one its result or its error\n"},
    {"--token",
     "  --token TOKEN       the node's operator token, needed for changes when the node has one\n"
     "                      (default: the environment variable VXCTL_TOKEN, which other users\n"
     "                      cannot see in the process list)\n"},
    {"--help", "  --help, -h          print this help (after a command: that command's)\n"},
    {"--version", "  --version           print vxctl's version\n"},
};

// The options' help, all of them or those of one command.
void PrintOptions(std::ostream& out, const Command* command)
{
    out << "Options:\n";
    for (const auto& option : OPTION_TEXT)
    {
        const std::string name = option.first;
        // Every command takes --help although the table does not list it, so it is added here.
        // --version is in no command's list and therefore shows up in the general help alone.
        if (command == nullptr || name == "--help" ||
            std::find(command->options.begin(), command->options.end(), name) != command->options.end())
        {
            out << option.second;
        }
    }
}

const char* const EXIT_TEXT =
    "Exit status:\n"
    "  0  done; for upgrade: the node runs the new firmware and has confirmed it\n"
    "  1  the upgrade failed or was rolled back\n"
    "  2  the node refused the request or cannot be reached, the arguments are wrong, or the\n"
    "     upgrade was not confirmed (nothing is uploaded then)\n"
    "  3  --timeout ran out while the new firmware was still on trial (confirm it with\n"
    "     \"vxctl confirm URL\" or go back with \"vxctl rollback URL\")\n";

// Reads a count of seconds from 0 to 86400, one day; 0 is a valid value and means no limit.
int Seconds(const std::string& text)
{
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // An empty text needs its own test, because strtol then stops at the terminator as if all had
    // been read. "12s" fails on the leftover "s", and a number too big for long comes back as the
    // type's limit, which the range refuses.
    if (text.empty() || !end || *end != '\0' || value < 0 || value > 86400)
    {
        throw ClientError{"--timeout needs a number of seconds between 1 and 86400, or 0 to wait without limit"};
    }
    return static_cast<int>(value);
}

} // namespace

std::string VersionText()
{
    return std::string("vxctl ") + VXCTL_VERSION;
}

void Usage(std::ostream& out, const std::string& name)
{
    // An unknown name is not an error here and falls through to the general help, as the empty one
    // does.
    if (const Command* command = Find(name))
    {
        out << "Usage: vxctl " << command->name << " " << command->synopsis << "\n\n  ";
        Wrapped(out, command->description, 2, 96);
        out << "\n";
        PrintOptions(out, command);
        out << "\n" << EXIT_TEXT;
        return;
    }
    out << "Usage: vxctl COMMAND ARGUMENTS [options]\n\nCommands:\n";
    for (const Command& command : Commands())
    {
        const std::string head = std::string("  ") + command.name + " " + command.synopsis;
        out << head << "\n" << std::string(6, ' ');
        Wrapped(out, command.description, 6, 96);
    }
    out << "\n";
    PrintOptions(out, nullptr);
    out << "\nURL is the node's address, e.g. http://127.0.0.1:8080. \"vxctl COMMAND --help\" prints one\n"
           "command's usage.\n\n"
        << EXIT_TEXT;
}

// Checks go from general to specific, and the first failure ends the parse: options and their
// values, then the command, then the number of arguments, then --json. Options may stand anywhere,
// also before the command.
Options ParseOptions(int argc, char** argv)
{
    Options options;
    std::vector<std::string> positional;
    // The long names of the options seen, without their values, for the check against the
    // command's own list further down.
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            // Parsing goes on after this, so a later --version replaces it, and a bad option or
            // value is still reported even though help was asked for.
            options.print = Options::Print::USAGE;
        }
        else if (arg == "--version")
        {
            options.print = Options::Print::VERSION;
        }
        else if (arg == "--skip-validation")
        {
            options.skipValidation = true;
        }
        else if (arg == "--quiet")
        {
            options.quiet = true;
        }
        else if (arg == "--json")
        {
            options.json = true;
        }
        else if (arg == "--yes" || arg == "-y")
        {
            options.yes = true;
            // Brings -y to the long form, because the table and the check below know options by
            // that name alone.
            arg = "--yes";
        }
        else if (arg == "--token")
        {
            // An empty token is refused instead of being taken as no token. The next word is used
            // whatever it looks like, even when it begins with a dash.
            if (i + 1 >= argc || *argv[i + 1] == '\0')
            {
                throw ClientError{"--token needs the node's operator token"};
            }
            options.token = argv[++i];
        }
        else if (arg == "--timeout")
        {
            if (i + 1 >= argc)
            {
                throw ClientError{"--timeout needs a number of seconds"};
            }
            // The increment skips the value, so it is not read again as a positional word. In
            // "--timeout --json" the second word is taken as the value, and Seconds refuses it.
            options.timeoutSeconds = Seconds(argv[++i]);
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            const std::string near = Nearest(arg, OPTIONS);
            throw ClientError{"unknown option " + arg + (near.empty() ? "" : "; did you mean " + near + "?")};
        }
        else
        {
            positional.push_back(arg);
            continue;
        }
        given.push_back(arg);
    }
    // Answered before the command is looked at, so --version works alone as well as beside a word
    // that is no command.
    if (options.print == Options::Print::VERSION)
    {
        return options;
    }
    if (positional.empty())
    {
        // --help without a command leaves options.command empty, which asks for the general help.
        if (options.print == Options::Print::USAGE)
        {
            return options;
        }
        throw ClientError{"missing command; the commands are " + CommandList() + " (\"vxctl help\" tells more)"};
    }
    options.command = positional[0];
    // Looked up even when --help was given, so "vxctl upgarde --help" gets the suggestion instead
    // of the general help.
    const Command* command = Find(options.command);
    if (command == nullptr)
    {
        std::vector<std::string> names;
        for (const Command& known : Commands())
        {
            names.emplace_back(known.name);
        }
        const std::string near = Nearest(options.command, names);
        throw ClientError{"unknown command \"" + options.command + "\"" +
                          (near.empty() ? "" : "; did you mean \"" + near + "\"?") + " The commands are " +
                          CommandList() + "."};
    }
    const size_t arguments = positional.size() - 1;
    if (options.command == "help")
    {
        options.print = Options::Print::USAGE;
        // The command asked about takes the place of "help" itself: "vxctl help upgrade" ends with
        // the same command and print mode as "vxctl upgrade --help". Without an argument it is
        // emptied for the general help.
        options.command = arguments == 1 ? positional[1] : std::string();
        if (arguments > 1 || (arguments == 1 && Find(options.command) == nullptr))
        {
            throw ClientError{"help takes one of the commands: " + CommandList()};
        }
        return options;
    }
    // Comes before the arguments are counted, so that "vxctl upgrade --help" works without URL and
    // PACKAGE.
    if (options.print == Options::Print::USAGE)
    {
        return options;
    }
    if (arguments < command->least || arguments > command->most)
    {
        throw ClientError{std::string(arguments < command->least ? "missing arguments" : "too many arguments") +
                          " for " + command->name + "; usage: vxctl " + command->name + " " + command->synopsis};
    }
    // Every command has always let the options it does not use pass; only the output form is
    // refused where it does not exist.
    for (const std::string& option : given)
    {
        // "confirm URL --json" stops here, because a script would wait for JSON that never comes;
        // "info URL --yes" passes and the option has no effect.
        if (option == "--json" &&
            std::find(command->options.begin(), command->options.end(), option) == command->options.end())
        {
            throw ClientError{std::string(command->name) + " takes no " + option + "; usage: vxctl " + command->name +
                              " " + command->synopsis};
        }
    }
    // inspect is the one command whose package comes first and whose URL may be left out; an empty
    // url then means that no node is to be asked.
    if (options.command == "inspect")
    {
        options.package = positional[1];
        options.url = arguments == 2 ? positional[2] : std::string();
    }
    else
    {
        // The count check above guarantees this element. The package stays empty for the commands
        // that take a URL alone.
        options.url = positional[1];
        options.package = arguments == 2 ? positional[2] : std::string();
    }
    return options;
}

} // namespace Vxctl
