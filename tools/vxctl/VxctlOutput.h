// vxctl: what the user reads: lines for a person (progress bars on a terminal, timed step lines
// without one) or JSON for a program, and the node's documents rendered either way.
#pragma once

#include <chrono>
#include <string>

#include "VxctlNode.h"

namespace Vxctl
{

// "12.3 MiB".
std::string Mebibytes(unsigned long long bytes);
// Now, UTC: "2027-01-03T21:01:08Z".
std::string UtcNow();

// Where a run's lines go: stdout for its report, stderr for warnings and the terminal's bars.
class Output
{
public:
    Output(bool machineReadable, bool terminal) : asJson(machineReadable), onTerminal(terminal) {}

    bool Json() const { return asJson; }
    bool Terminal() const { return onTerminal; }
    // A line of the report; in JSON, {"time", "message"}.
    void Say(const std::string& text) const;
    // One JSON line (its "time" added) in JSON mode; nothing otherwise.
    void Emit(json line) const;

private:
    bool asJson;
    bool onTerminal;
};

// Progress of one step ("upload", "install"): on a terminal one bar redrawn in place; elsewhere a
// line with the time and the step every 10 %; in JSON a line {"time", "step", "percent"} each 10 %.
class Progress
{
public:
    Progress(const Output& output, std::string name) : out(output), step(std::move(name)) {}
    // detail: what the share is of ("0.4 of 1.0 MiB"), or "".
    void Update(unsigned percent, const std::string& detail = std::string());
    void Finish();

private:
    static constexpr unsigned NONE = ~0u;
    const Output& out;
    std::string step;
    unsigned last = NONE;
};

// Something alive while waiting: on a terminal a spinner with the seconds waited; elsewhere the
// step and its label once, with the time.
class Waiting
{
public:
    Waiting(const Output& out, std::string step, std::string label);
    void Tick();
    // The seconds waited.
    double Finish();

private:
    const Output& out;
    std::string step;
    std::string label;
    std::chrono::steady_clock::time_point start;
    unsigned frame = 0;
    bool finished = false;
};

// The documents, each as text or as one JSON document on stdout.
void PrintInfo(const Output& out, const json& info, const json& upgradeInfo);
void PrintStatus(const Output& out, const json& status, const json& upgradeInfo, const json& history);
void PrintHistory(const Output& out, const json& history);
void PrintLogs(const Output& out, const json& logs);
// The trial rows of status ("trial", "starts left", ...).
void PrintTrial(const Trial& trial);
// An attempt's phase for a person: "installing", "rolled back", ...
std::string PhaseText(const std::string& phase);
// "on trial", "rolled back", ...
std::string TrialStateText(const std::string& state);

} // namespace Vxctl
