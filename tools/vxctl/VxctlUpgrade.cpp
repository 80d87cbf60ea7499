// vxctl: the commands that change the node, each following the node's attempt to its end.
#include "VxctlUpgrade.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include <httplib.h>

#include "VxctlPackage.h"
#include "VxctlUpload.h"

namespace Vxctl
{

namespace
{

using Clock = std::chrono::steady_clock;

const auto POLL_INTERVAL = std::chrono::milliseconds(500);
// While a reset is pending the node goes down once a client has fetched its status: fetching
// this often brings the restart within a second.
const auto RESET_POLL_INTERVAL = std::chrono::milliseconds(200);
const auto RESTART_POLL_INTERVAL = std::chrono::milliseconds(200);
// Longest wait for the answer after the package's last byte.
const int UPLOAD_ANSWER_SECONDS = 600;

Clock::time_point Deadline(const Options& options)
{
    return options.timeoutSeconds == 0 ? Clock::time_point::max()
                                       : Clock::now() + std::chrono::seconds(options.timeoutSeconds);
}

std::string LimitText(const Options& options)
{
    return std::to_string(options.timeoutSeconds) + " s (--timeout; 0 waits without limit)";
}

std::string FileName(const std::string& path)
{
    return path.substr(path.find_last_of('/') + 1);
}

std::string RandomBoundary()
{
    std::random_device device;
    std::mt19937_64 generator(device());
    char text[48];
    std::snprintf(text, sizeof(text), "vxctl-%016llx%016llx", static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return text;
}

// After an upload the node did not answer: whether anything was installed. A package that did not
// arrive whole never is; one that did, the node may still be checking or installing.
std::string AfterLostUpload(const Node& node, const UploadResult& result, const std::string& running)
{
    if (result.sent < result.total)
    {
        return "nothing was installed: the package did not arrive whole" +
               (running.empty() ? std::string() : "; the node runs firmware " + running + " as before");
    }
    auto status = node.TryGet("upgradeStatus", 5);
    if (!status)
    {
        return "the package arrived whole but the node does not answer now; \"vxctl status\" tells whether it "
               "installed it once the node answers";
    }
    const auto attempt = ReadAttempt(*status);
    if (!attempt)
    {
        return "the node's status tells nothing of the package";
    }
    return "the node's last attempt is " + PhaseText(attempt->phase) +
           (attempt->reason.empty() ? "" : ": " + attempt->reason) + "; \"vxctl status\" tells how it goes on";
}

// Posts the package as multipart/form-data, streamed from the file, with the upload's progress.
void UploadPackage(const Node& node, const Options& options, const Output& out, const std::string& running)
{
    std::string name = FileName(options.package);
    for (char& c : name)
    {
        if (c == '"' || c == '\r' || c == '\n')
        {
            c = '_';
        }
    }
    const std::string boundary = RandomBoundary();
    UploadRequest request;
    request.host = node.Where().host;
    request.port = node.Where().port;
    request.path = "/internal/platform/commands/upgrade";
    request.headers = {{"Accept", "application/json"}, {"X-Vx-Client", "vxctl"}};
    if (!node.Token().empty())
    {
        request.headers.emplace_back("Authorization", "Bearer " + node.Token());
    }
    request.contentType = "multipart/form-data; boundary=" + boundary;
    request.head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"skipValidation\"\r\n\r\n" +
                   (options.skipValidation ? "true" : "false") + "\r\n--" + boundary +
                   "\r\nContent-Disposition: form-data; name=\"package\"; filename=\"" + name +
                   "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    request.file = options.package;
    request.tail = "\r\n--" + boundary + "--\r\n";
    Progress progress(out, "upload");
    UploadResult result = Upload(request, UPLOAD_ANSWER_SECONDS, [&](unsigned percent, size_t sent, size_t total) {
        progress.Update(percent, Mebibytes(sent) + " of " + Mebibytes(total));
    });
    progress.Finish();
    if (!result.answered)
    {
        if (!result.connected)
        {
            throw ClientError{"cannot upload the package: " + node.Unreachable()};
        }
        // Connected, then the connection broke: nothing was refused, the node went away.
        throw ClientError{"the connection to the node was lost during the upload after " + Mebibytes(result.sent) +
                          " of " + Mebibytes(result.total) + (result.error.empty() ? "" : " (" + result.error + ")") +
                          ": the node did not answer the upload; " + AfterLostUpload(node, result, running)};
    }
    if (result.status != 200)
    {
        throw ClientError{node.Refusal("the package", node.Answer(result.status, result.body, result.retryAfter))};
    }
}

// Goes on when nothing is risky or the user said yes (--yes, or "y" at the prompt on a terminal);
// throws otherwise, before anything is uploaded.
void ConfirmRisks(const Options& options, const std::vector<Risk>& risks)
{
    if (risks.empty())
    {
        return;
    }
    for (const Risk& risk : risks)
    {
        std::fprintf(stderr, "warning: %s\n", risk.warning.c_str());
    }
    if (options.yes)
    {
        std::fprintf(stderr, "going ahead without asking (--yes)\n");
        return;
    }
    std::string briefs;
    bool refusedUnlessSkipped = false;
    for (const Risk& risk : risks)
    {
        briefs += (briefs.empty() ? "" : ", ") + risk.brief;
        refusedUnlessSkipped = refusedUnlessSkipped || (risk.fit && !options.skipValidation);
    }
    if (!isatty(STDIN_FILENO))
    {
        // A package that does not fit is refused by the node whatever the user says here: name
        // the one option that changes that.
        throw ClientError{"this upgrade needs a confirmation (" + briefs +
                          ") and there is no terminal to ask on; nothing was uploaded. " +
                          (refusedUnlessSkipped
                               ? "The node refuses a package that does not fit it: add --skip-validation and --yes to "
                                 "install it anyway."
                               : "Add --yes to go ahead without asking.")};
    }
    if (refusedUnlessSkipped)
    {
        std::fprintf(stderr, "The node refuses this package unless its validation is skipped (--skip-validation).\n");
    }
    std::fprintf(stderr, "Upload and install it anyway? [y/N] ");
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer))
    {
        std::fprintf(stderr, "\n");
    }
    for (char& c : answer)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
    {
        answer.pop_back();
    }
    if (answer != "y" && answer != "yes")
    {
        throw ClientError{"not confirmed (" + briefs + "); nothing was uploaded"};
    }
}

// Shows what the package holds and returns what makes installing it risky, as the node judges it
// from the package's head. A package vxctl cannot read is shown as such and left to the node.
std::vector<Risk> LookAtThePackage(const Options& options, const Output& out, const Node& node)
{
    const std::string name = FileName(options.package);
    const std::vector<Risk> none = options.skipValidation ? std::vector<Risk>{SkippedValidation()} : std::vector<Risk>();
    PackageSummary package;
    std::string head;
    try
    {
        package = ReadPackage(options.package);
        head = ReadHead(options.package);
    }
    catch (const std::runtime_error& error)
    {
        out.Say("package " + name + ": vxctl cannot read it (" + error.what() + "); the node decides");
        return none;
    }
    out.Say("package " + name + ": " + FactsText(package));
    const auto verdict = node.CheckPackage(head, package.fileBytes, options.skipValidation);
    if (!verdict)
    {
        out.Say("the node gives no verdict before the upload; it judges the package when it arrives");
        return none;
    }
    return RisksOf(*verdict, options.skipValidation);
}

// The stage of an attempt's phase, each with its own --timeout.
enum class Stage
{
    INSTALL,
    RESTART,
    TRIAL,
    ENDED
};

Stage StageOf(const std::string& phase)
{
    if (phase == "receiving" || phase == "checking" || phase == "installing" || phase == "none")
    {
        return Stage::INSTALL;
    }
    if (phase == "resetPending" || phase == "restarting" || phase == "rollingBack")
    {
        return Stage::RESTART;
    }
    if (phase == "onTrial")
    {
        return Stage::TRIAL;
    }
    return Stage::ENDED;
}

// Follows the node's attempt (the first with an id of at least firstId) to its end, through every
// restart of the node on the way, and renders each phase as it comes. before: the firmware the
// node ran when the command began. Returns the exit status.
class AttemptFollower
{
public:
    AttemptFollower(const Options& given, const Node& of, const Output& to, std::unique_ptr<NodeEvents> following,
                    unsigned long long first, std::string running, bool requested)
        : options(given), node(of), out(to), events(std::move(following)), firstId(first),
          before(std::move(running)), rollbackRequested(requested), install(to, "install")
    {
    }

    int Run()
    {
        deadline = Deadline(options);
        for (;;)
        {
            auto status = node.TryGet("upgradeStatus", 5);
            if (!status || events->Closed())
            {
                WaitUntilBack();
                continue;
            }
            const auto attempt = ReadAttempt(*status);
            if (!attempt)
            {
                return OlderNode(*status);
            }
            if (attempt->id < firstId)
            {
                throw ClientError{"the node tells of no attempt since its attempt " + std::to_string(firstId - 1) +
                                  "; \"vxctl status\" shows what it does"};
            }
            if (attempt->phase != shownPhase)
            {
                shownPhase = attempt->phase;
                out.Emit({{"attempt", attempt->id}, {"phase", attempt->phase}});
            }
            const Stage current = StageOf(attempt->phase);
            if (current != stage)
            {
                stage = current;
                deadline = Deadline(options);
            }
            if (current != Stage::INSTALL)
            {
                Installed();
            }
            if (current == Stage::TRIAL || current == Stage::ENDED || attempt->phase == "rollingBack")
            {
                Back();
            }
            if (attempt->phase == "installing")
            {
                install.Update(attempt->percent);
            }
            else if (attempt->phase == "rollingBack" && !rollingShown)
            {
                rollingShown = true;
                out.Say("the node rolls back" + (attempt->reason.empty() ? "" : ": " + attempt->reason));
            }
            else if (attempt->phase == "onTrial")
            {
                ShowTrial(ReadTrial(*status));
            }
            else if (current == Stage::ENDED)
            {
                return Ended(*attempt);
            }
            if (Clock::now() > deadline)
            {
                TimedOut(*status);
            }
            events->Wait(current == Stage::RESTART ? RESET_POLL_INTERVAL : POLL_INTERVAL);
            // The install's share as the attempt event brought it, between two fetches.
            const auto announced = events->LatestAttempt();
            if (announced && announced->id == attempt->id && announced->phase == "installing")
            {
                install.Update(announced->percent);
            }
        }
    }

private:
    void Installed()
    {
        if (!installed)
        {
            installed = true;
            install.Update(100);
            install.Finish();
            if (!rollbackRequested)
            {
                out.Say("installed");
            }
            out.Emit({{"step", "install"}, {"phase", "installed"}});
        }
    }

    // The node went away (a fetch failed or its event stream ended): waits until it answers again.
    void WaitUntilBack()
    {
        Installed();
        Waiting waiting(out, "restart", "waiting for the node to restart");
        const auto until = Deadline(options);
        while (!node.TryGet("upgradeInfo", 2))
        {
            if (Clock::now() > until)
            {
                waiting.Finish();
                throw ClientError{"the node went away and did not come back within " + LimitText(options)};
            }
            waiting.Tick();
            std::this_thread::sleep_for(RESTART_POLL_INTERVAL);
        }
        char text[64];
        std::snprintf(text, sizeof(text), "node restarted after %.1f s", waiting.Finish());
        out.Say(text);
        restarted = true;
        // Each process that comes back says what it runs (the trial's, then the fallback's).
        backShown = false;
        events = std::make_unique<NodeEvents>(node);
        deadline = Deadline(options);
    }

    // Once after a restart: what the node runs now.
    void Back()
    {
        if (restarted && !backShown)
        {
            backShown = true;
            auto info = node.TryGet("upgradeInfo", 10);
            now = info ? FirmwareVersion(*info) : std::string();
            out.Say("node is back, firmware " + (now.empty() ? std::string("(unknown)") : now) + " (was " + before + ")");
        }
    }

    void ShowTrial(const std::optional<Trial>& trial)
    {
        if (!trial)
        {
            return;
        }
        // Said again when something besides the seconds changes.
        const std::string line = "firmware " + trial->trialVersion + " on trial (" +
                                 (trial->mode == "manual" ? "waiting for a client to confirm it" : "health check") +
                                 "), " + std::to_string(trial->startsLeft) + " starts left";
        if (line != shownTrial)
        {
            if (out.Json())
            {
                out.Emit({{"step", "trial"}, {"phase", "onTrial"}, {"version", trial->trialVersion},
                          {"mode", trial->mode}, {"startsLeft", trial->startsLeft},
                          {"secondsLeft", trial->secondsLeft}});
            }
            else
            {
                out.Say(line + ", " + std::to_string(trial->secondsLeft) + " s left");
            }
            if (trial->mode == "manual" && shownTrial.empty())
            {
                out.Say("confirm with \"vxctl confirm " + options.url + "\", or go back with \"vxctl rollback " +
                        options.url + "\"");
            }
            shownTrial = line;
        }
    }

    [[noreturn]] void TimedOut(const json& status)
    {
        if (stage == Stage::TRIAL)
        {
            const auto trial = ReadTrial(status);
            const std::string version = trial ? trial->trialVersion : std::string();
            throw ClientError{"firmware " + version + " is still on trial after " + LimitText(options) +
                                  "; confirm it with \"vxctl confirm " + options.url +
                                  "\" or go back with \"vxctl rollback " + options.url + "\"",
                              EXIT_ON_TRIAL};
        }
        if (stage == Stage::INSTALL)
        {
            install.Finish();
            throw ClientError{"the installation did not finish within " + LimitText(options)};
        }
        throw ClientError{"the node did not restart within " + LimitText(options)};
    }

    int Ended(const Attempt& attempt)
    {
        const std::string reason = attempt.reason.empty() ? "(no reason given)" : attempt.reason;
        json result = {{"result", attempt.phase}, {"attempt", attempt.id}, {"reason", attempt.reason},
                       {"reasonKind", attempt.reasonKind}};
        if (attempt.phase == "confirmed")
        {
            const std::string version = !attempt.toVersion.empty() ? attempt.toVersion : now;
            out.Say("firmware " + version + " confirmed");
            out.Emit(result);
            return EXIT_DONE;
        }
        if (attempt.phase == "rolledBack")
        {
            // Read again: the process that began the rollback still ran the firmware it left.
            auto info = node.TryGet("upgradeInfo", 10);
            now = info ? FirmwareVersion(*info) : std::string();
            const std::string target = !now.empty() ? now : attempt.fromVersion;
            out.Say("rolled back to " + target + ": " + reason);
            out.Emit(result);
            return rollbackRequested ? EXIT_DONE : EXIT_FAILED;
        }
        out.Emit(result);
        if (attempt.phase == "refused")
        {
            throw ClientError{"the node refused the package: " + reason};
        }
        std::fprintf(stderr, "vxctl: the upgrade failed: %s\n", reason.c_str());
        if (auto logs = node.TryGet("upgradeLogs"))
        {
            for (const auto& line : (*logs)["value"].value("entries", json::array()))
            {
                std::fprintf(stderr, "  %s\n", line.is_string() ? line.get<std::string>().c_str() : "");
            }
        }
        return EXIT_FAILED;
    }

    // A node that publishes no attempt: followed by its status's state and percentComplete until
    // its reset, then by the report of the restarted process.
    int OlderNode(json status)
    {
        for (;;)
        {
            const int state = status["value"].value("state", 0);
            const unsigned percent = status["value"].value("percentComplete", 0u);
            if (restarted)
            {
                Back();
                NodeEvents replay(node);
                const json previous = replay.WaitForPreviousUpgrade(std::chrono::seconds(5));
                const std::string outcome = previous.is_object() ? previous.value("outcome", "") : "";
                if (!outcome.empty())
                {
                    out.Say("node reports the upgrade as " + outcome);
                }
                if (!outcome.empty() && outcome != "succeeded")
                {
                    std::fprintf(stderr, "vxctl: the node reports the upgrade as %s: %s\n", outcome.c_str(),
                                 previous.value("statusMessage", "").c_str());
                    return EXIT_FAILED;
                }
                return EXIT_DONE;
            }
            if (state == 1)
            {
                install.Update(percent);
            }
            else if (state == 0 && percent == 100)
            {
                Installed();
            }
            else
            {
                install.Finish();
                std::fprintf(stderr, "vxctl: the upgrade failed\n");
                return EXIT_FAILED;
            }
            if (Clock::now() > deadline)
            {
                TimedOut(status);
            }
            events->Wait(installed ? RESET_POLL_INTERVAL : POLL_INTERVAL);
            auto next = node.TryGet("upgradeStatus", 5);
            if (!next || events->Closed())
            {
                WaitUntilBack();
                next = node.TryGet("upgradeStatus", 5);
            }
            if (next)
            {
                status = *next;
            }
        }
    }

    const Options& options;
    const Node& node;
    const Output& out;
    std::unique_ptr<NodeEvents> events;
    unsigned long long firstId;
    std::string before;
    bool rollbackRequested;
    Progress install;
    Stage stage = Stage::INSTALL;
    Clock::time_point deadline;
    bool installed = false;
    bool restarted = false;
    bool backShown = false;
    bool rollingShown = false;
    std::string shownPhase;
    std::string shownTrial;
    // The firmware the node runs after its restart.
    std::string now;
};

} // namespace

int Upgrade(const Options& options, const Node& node, const Output& out)
{
    json info = node.Get("upgradeInfo");
    const std::string before = FirmwareVersion(info);
    const std::string model = IdentityEntry(info, "Model");
    out.Say("node " + node.Name() + " runs firmware " + (before.empty() ? std::string("(unknown)") : before) +
            (model.empty() ? "" : ", model " + model));
    const json status = node.Get("upgradeStatus");
    const auto attempt = ReadAttempt(status);

    // A node refuses every upload while a firmware is on trial, from the request's headers. Its
    // answer to a large upload is lost when it closes the connection on the unread body, so the
    // refusal is asked for with an empty one.
    auto trial = ReadTrial(status);
    if (trial && trial->state == "onTrial")
    {
        auto client = node.Client(30);
        httplib::Headers headers = {{"Accept", "application/json"}};
        auto refusal = client->Post("/internal/platform/commands/upgrade", headers, "",
                                    "multipart/form-data; boundary=vxctl");
        if (refusal && refusal->status == 409)
        {
            throw ClientError{node.Refusal("the package", node.Answer(*refusal))};
        }
    }

    if (!std::ifstream(options.package, std::ios::binary))
    {
        throw ClientError{"cannot open the package \"" + options.package + "\": " + std::strerror(errno)};
    }
    ConfirmRisks(options, LookAtThePackage(options, out, node));

    auto events = std::make_unique<NodeEvents>(node);
    UploadPackage(node, options, out, before);
    out.Say("package accepted, installing");
    AttemptFollower follower(options, node, out, std::move(events), attempt ? attempt->id + 1 : 0, before, false);
    return follower.Run();
}

int Confirm(const Options&, const Node& node, const Output& out)
{
    node.Command("confirmUpgrade", "confirm the firmware");
    auto trial = ReadTrial(node.Get("upgradeStatus"));
    out.Say(trial && !trial->trialVersion.empty() ? "firmware " + trial->trialVersion + " confirmed"
                                                  : std::string("confirmed"));
    return EXIT_DONE;
}

int Rollback(const Options& options, const Node& node, const Output& out)
{
    const std::string before = FirmwareVersion(node.Get("upgradeInfo"));
    const json status = node.Get("upgradeStatus");
    const auto attempt = ReadAttempt(status);
    const auto trial = ReadTrial(status);
    // Opened before the command: its end tells that the node went away for the reset.
    auto events = std::make_unique<NodeEvents>(node);
    node.Command("rollbackUpgrade", "roll back");
    const std::string target = trial ? trial->fallbackVersion : "";
    out.Say("node " + node.Name() + " rolls back from firmware " + before + " to " +
            (target.empty() ? std::string("the previous firmware") : target));
    AttemptFollower follower(options, node, out, std::move(events), attempt ? attempt->id : 0, before, true);
    return follower.Run();
}

int Inspect(const Options& options, const Node* node, const Output& out)
{
    PackageSummary package;
    try
    {
        package = ReadPackage(options.package);
    }
    catch (const std::runtime_error& error)
    {
        throw ClientError{std::string("cannot inspect the package: ") + error.what()};
    }
    json doc = {{"package", FactsJson(package)}};
    std::optional<json> verdict;
    if (node != nullptr)
    {
        std::string head;
        try
        {
            head = ReadHead(options.package);
        }
        catch (const std::runtime_error& error)
        {
            throw ClientError{std::string("cannot inspect the package: ") + error.what()};
        }
        verdict = node->CheckPackage(head, package.fileBytes, false);
        if (!verdict)
        {
            throw ClientError{"the node " + node->Name() + " gives no verdict on a package before its upload"};
        }
        doc["node"] = {{"address", node->Name()}, {"verdict", *verdict}};
    }
    if (out.Json())
    {
        std::printf("%s\n", doc.dump(2).c_str());
        return EXIT_DONE;
    }
    std::printf("package            %s\n", FileName(options.package).c_str());
    std::printf("version            %s\n", package.version.empty() ? "(none)" : package.version.c_str());
    const std::string fits = FitsText(package);
    std::printf("fits               %s\n", fits.empty() ? "no node named" : fits.c_str());
    std::printf("signed             %s\n", package.isSigned ? "yes" : "no");
    std::printf("size               %s (%llu members, %s unpacked)\n", Mebibytes(package.fileBytes).c_str(),
                package.members, Mebibytes(package.memberBytes).c_str());
    if (verdict)
    {
        std::printf("node               %s, firmware %s\n", node->Name().c_str(),
                    verdict->value("running", "").c_str());
        const json findings = verdict->value("findings", json::array());
        if (findings.empty())
        {
            std::printf("verdict            fits this node\n");
        }
        for (const json& finding : findings)
        {
            std::printf("verdict            %s%s\n", finding.value("text", "").c_str(),
                        finding.value("refuses", false) ? " (the node refuses it)" : "");
        }
    }
    return EXIT_DONE;
}

} // namespace Vxctl
