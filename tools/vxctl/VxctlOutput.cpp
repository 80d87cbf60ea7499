// vxctl: what the user reads.
#include "VxctlOutput.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <vector>

namespace Vxctl
{

namespace
{

using Clock = std::chrono::steady_clock;

// Pads the title to 18 characters, so "firmware" gets ten spaces before the separating one. A
// longer title is not cut; it pushes its value to the right.
void Row(const std::string& title, const std::string& value)
{
    std::printf("%-18s %s\n", title.c_str(), value.c_str());
}

// The text of a member as its schema describes it: an enumeration shows its option text.
std::string DisplayValue(const json& doc, const std::string& id)
{
    // doc is const, so operator[] does not insert a missing key: "value" and its member id must
    // exist before the call. Shown meets this by passing keys it got while iterating over "value".
    const json& value = doc["value"][id];
    auto schema = doc.find("schema");
    if (schema != doc.end() && schema->contains("properties") && (*schema)["properties"].contains(id))
    {
        const json& property = (*schema)["properties"][id];
        if (property.contains("enum") && property.contains("enumText"))
        {
            const json& values = property["enum"];
            // Pairs enum and enumText by position: with enum [1, 2] and enumText ["off", "on"],
            // the value 2 shows as "on". Where the matching text is absent or no string, the raw
            // value is returned below.
            for (size_t i = 0; i < values.size(); ++i)
            {
                if (values[i] == value && i < property["enumText"].size() && property["enumText"][i].is_string())
                {
                    return property["enumText"][i].get<std::string>();
                }
            }
        }
    }
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string Title(const json& doc, const std::string& id)
{
    auto schema = doc.find("schema");
    if (schema != doc.end() && schema->contains("properties") && (*schema)["properties"].contains(id))
    {
        return (*schema)["properties"][id].value("title", id);
    }
    return id;
}

// The members of a document that hold a value, in the schema's order; groups of their own and
// empty texts are left out.
std::vector<std::string> Shown(const json& doc)
{
    std::vector<std::pair<long long, std::string>> members;
    for (auto it = doc["value"].begin(); it != doc["value"].end(); ++it)
    {
        if (it.value().is_object() || it.value().is_null())
        {
            continue;
        }
        long long order = 0;
        auto schema = doc.find("schema");
        if (schema != doc.end() && schema->contains("properties") && (*schema)["properties"].contains(it.key()))
        {
            order = (*schema)["properties"][it.key()].value("sortOrder", 0LL);
        }
        members.emplace_back(order, it.key());
    }
    // Members without a sortOrder count as 0, and the stable sort keeps equal ones in the
    // document's sequence: a, b, c, d with 20, 0, 10, 0 come out as b, d, c, a.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> shown;
    for (const auto& member : members)
    {
        // Tests the displayed text and not the raw value, so an enumeration whose option text is
        // empty is dropped too.
        if (!DisplayValue(doc, member.second).empty())
        {
            shown.push_back(member.second);
        }
    }
    return shown;
}

// Words how a trial gets confirmed, for the "confirmation" row of PrintTrial. A mode other than
// these two is shown as the node sent it.
std::string TrialModeText(const std::string& mode)
{
    if (mode == "health")
    {
        return "by its health check, or once it has served a while without one";
    }
    if (mode == "manual")
    {
        return "by a client (vxctl confirm), before the time runs out";
    }
    return mode;
}

// The history as rows of its columns; throws ClientError when a column is missing.
std::vector<json> HistoryRows(const json& doc)
{
    const json& value = doc["value"];
    const char* const columns[] = {"time", "fromVersion", "toVersion", "startedBy", "outcome", "reason"};
    // Starts at the largest size and ends as the length of the shortest column. With lengths 5, 5,
    // 4, 5, 5, 5 four rows are built, and each index below is valid in all six columns.
    size_t count = SIZE_MAX;
    for (const char* column : columns)
    {
        if (!value.contains(column) || !value[column].is_array())
        {
            throw ClientError{"GET /internal/platform/upgradeHistory: the answer has no column " + std::string(column)};
        }
        count = std::min(count, value[column].size());
    }
    std::vector<json> rows;
    for (size_t i = 0; i < count; ++i)
    {
        json row = json::object();
        for (const char* column : columns)
        {
            // A cell that is no string becomes "", so InstalledAt and PrintHistory can read these
            // six members as strings without a type error.
            row[column] = value[column][i].is_string() ? value[column][i].get<std::string>() : std::string();
        }
        // "upgrade" or "rollback"; older nodes do not say.
        if (value.contains("kind") && value["kind"].is_array() && i < value["kind"].size() &&
            value["kind"][i].is_string())
        {
            row["kind"] = value["kind"][i].get<std::string>();
        }
        rows.push_back(row);
    }
    return rows;
}

// When the history last saw version installed ("" when it does not tell).
std::string InstalledAt(const std::vector<json>& history, const std::string& version)
{
    // Goes from the last row to the first, so the latest match wins; this relies on the history
    // being in order of time, oldest first.
    for (auto it = history.rbegin(); it != history.rend(); ++it)
    {
        const std::string outcome = (*it)["outcome"].get<std::string>();
        // A rollback's row names the fallback it went back to: an activation, not an install. (A
        // node without the column told rollbacks apart by their outcome alone.)
        const std::string kind = it->contains("kind") ? (*it)["kind"].get<std::string>()
                                                      : (outcome == "rolledBack" ? "rollback" : "upgrade");
        // With rows 1.0 -> 1.1 confirmed and then 1.1 -> 1.0 of kind rollback, asking for 1.0
        // passes over the second row, while asking for 1.1 gives the first row's time.
        if ((*it)["toVersion"] == version && outcome != "refused" && outcome != "failed" && kind != "rollback")
        {
            return (*it)["time"].get<std::string>();
        }
    }
    return "";
}

// The firmware slots as far as the documents tell: the active one (the firmware running) and the
// other one (the fallback, or the firmware that failed its trial); null where they do not tell.
json Slots(const std::string& running, const std::optional<Trial>& trial, const std::optional<Attempt>& attempt,
           const std::vector<json>& history)
{
    auto orNull = [](const std::string& text) { return text.empty() ? json(nullptr) : json(text); };
    json active = {{"slot", "active"}, {"version", orNull(running)}};
    const bool onTrial = trial && trial->state == "onTrial";
    active["state"] = onTrial ? "on trial" : "good";
    active["installed"] = orNull(InstalledAt(history, running));
    std::string activated;
    // The rollback case comes first: after 1.0 -> 1.1 was rolled back, the running 1.0 is the
    // attempt's fromVersion and became active at the rollback. If both versions were the same, the
    // second test would match too and give the time of the restart into the trial instead.
    if (attempt && attempt->phase == "rolledBack" && attempt->fromVersion == running)
    {
        activated = attempt->TimeOf("rolledBack");
    }
    else if (attempt && attempt->toVersion == running)
    {
        activated = attempt->TimeOf("resetPending");
    }
    active["activated"] = orNull(activated);
    active["startsLeft"] = onTrial ? json(trial->startsLeft) : json(nullptr);

    json other = {{"slot", "other"}, {"version", nullptr}, {"state", "empty"}, {"installed", nullptr},
                  {"activated", nullptr}, {"startsLeft", nullptr}};
    // A rolled-back trial goes before the fallback, because the slot not running then holds the
    // firmware that failed. A fallback counts only when it is both available and named; otherwise
    // the slot stays "empty" with its nulls.
    if (trial && trial->state == "rolledBack" && !trial->trialVersion.empty())
    {
        other["version"] = trial->trialVersion;
        other["state"] = "bad";
        other["installed"] = orNull(InstalledAt(history, trial->trialVersion));
    }
    else if (trial && trial->fallbackAvailable && !trial->fallbackVersion.empty())
    {
        other["version"] = trial->fallbackVersion;
        other["state"] = "good";
        other["installed"] = orNull(InstalledAt(history, trial->fallbackVersion));
    }
    return json::array({active, other});
}

// Prints the array from Slots as a table, with a dash for null. The header and the rows repeat the
// same column widths, so change them together. A time in UtcNow's form takes 20 characters, which
// fits the 21 of the time columns.
void PrintSlots(const json& slots)
{
    auto text = [](const json& value) {
        return value.is_null() ? std::string("-") : value.is_string() ? value.get<std::string>() : value.dump();
    };
    std::printf("%-8s %-12s %-9s %-21s %-21s %s\n", "slot", "version", "state", "installed", "activated",
                "starts left");
    for (const json& slot : slots)
    {
        std::printf("%-8s %-12s %-9s %-21s %-21s %s\n", text(slot["slot"]).c_str(), text(slot["version"]).c_str(),
                    text(slot["state"]).c_str(), text(slot["installed"]).c_str(), text(slot["activated"]).c_str(),
                    text(slot["startsLeft"]).c_str());
    }
}

} // namespace

std::string Mebibytes(unsigned long long bytes)
{
    char text[32];
    // 1572864 bytes give "1.5 MiB". Even the largest 64-bit count gives 20 characters, so the
    // buffer holds it with its terminator.
    std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

void Output::Say(const std::string& text) const
{
    if (asJson)
    {
        Emit({{"message", text}});
        return;
    }
    std::printf("%s\n", text.c_str());
    // stdout is buffered in blocks when it goes to a pipe or a file; flushing lets a reader there
    // see each line as it happens.
    std::fflush(stdout);
}

void Output::Emit(Vxctl::json line) const
{
    if (!asJson)
    {
        return;
    }
    Vxctl::json timed = {{"time", UtcNow()}};
    // line is merged over the added time, so a "time" of its own would replace this one.
    timed.update(line);
    std::printf("%s\n", timed.dump().c_str());
    std::fflush(stdout);
}

// May be called as often as the caller likes, since last holds the share of the previous call. On
// a terminal a changed percent redraws the bar; the other two modes print on reaching a higher
// tenth. A new detail with the same percent prints nothing.
void Progress::Update(unsigned percent, const std::string& detail)
{
    // Above 100, filled would exceed width and the unsigned width - filled would wrap to a huge
    // string length.
    percent = std::min(percent, 100u);
    if (out.Json())
    {
        // NONE is the largest unsigned value, so no share's tenth is above its own and the first
        // call needs a test of its own. Later, 39 to 41 prints because 4 > 3, and 41 to 49 does
        // not.
        if (last == NONE || percent / 10 > last / 10 || (percent == 100 && last != 100))
        {
            out.Emit({{"step", step}, {"percent", percent}});
        }
    }
    else if (out.Terminal())
    {
        if (percent != last)
        {
            const unsigned width = 30;
            // Rounds down: 45 % fills 13 of the 30 places and leaves 17 dots, and the bar is full
            // only at 100 %.
            unsigned filled = percent * width / 100;
            // The carriage return draws the bar over the previous one, and the blanks after detail
            // cover the end of a slightly longer text. The temporary strings live until the call
            // ends, so their c_str() pointers hold for it.
            std::fprintf(stderr, "\r%-12s [%s%s] %3u %%%s", step.c_str(), std::string(filled, '#').c_str(),
                         std::string(width - filled, '.').c_str(), percent,
                         detail.empty() ? "" : ("  " + detail + "  ").c_str());
            std::fflush(stderr);
        }
    }
    else if (last == NONE || percent / 10 > last / 10 || (percent == 100 && last != 100))
    {
        // The step's name and the time lead, so that a log of plain lines reads on its own.
        std::printf("%s %s %u %%%s\n", UtcNow().c_str(), step.c_str(), percent,
                    detail.empty() ? "" : (" (" + detail + ")").c_str());
        std::fflush(stdout);
    }
    last = percent;
}

// Ends the bar's line so that later output starts on a fresh one, unless no bar was drawn. Back at
// NONE, the same object can run again and shows its first share whatever it is.
void Progress::Finish()
{
    if (out.Terminal() && !out.Json() && last != NONE)
    {
        std::fprintf(stderr, "\n");
    }
    last = NONE;
}

// The seconds count from construction. out is kept as a reference, so the Output must outlive this
// object. Off a terminal, the line printed here is the only one of the wait, as Tick and Finish
// then write nothing.
Waiting::Waiting(const Output& output, std::string stepName, std::string text)
    : out(output), step(std::move(stepName)), label(std::move(text)), start(Clock::now())
{
    if (out.Json())
    {
        out.Emit({{"step", step}, {"message", label}});
    }
    else if (!out.Terminal())
    {
        std::printf("%s %s: %s\n", UtcNow().c_str(), step.c_str(), label.c_str());
        std::fflush(stdout);
    }
}

void Waiting::Tick()
{
    if (!out.Terminal() || out.Json())
    {
        return;
    }
    static const char FRAMES[] = {'|', '/', '-', '\\'};
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The remainder by 4 picks the next spinner character on each call. A wrap-around of the
    // unsigned counter keeps the cycle, as its range is a multiple of 4.
    std::fprintf(stderr, "\r%s %c %.1f s ", label.c_str(), FRAMES[frame++ % 4], seconds);
    std::fflush(stderr);
}

// Can be called again: finished keeps the line break from being written twice, and each call
// returns the seconds up to that moment.
double Waiting::Finish()
{
    if (out.Terminal() && !out.Json() && !finished)
    {
        std::fprintf(stderr, "\n");
    }
    finished = true;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A phase that is not in the table is returned unchanged, so the user still sees it. PrintStatus
// adds the percent or the byte counts itself.
std::string PhaseText(const std::string& phase)
{
    static const std::pair<const char*, const char*> TEXTS[] = {
        {"none", "none"},
        {"receiving", "receiving the package"},
        {"checking", "checking the package"},
        {"refused", "refused"},
        {"installing", "installing"},
        {"failed", "failed"},
        {"resetPending", "installed, the node restarts"},
        {"restarting", "the node restarts"},
        {"onTrial", "on trial"},
        {"confirmed", "confirmed"},
        {"rollingBack", "rolling back"},
        {"rolledBack", "rolled back"},
    };
    for (const auto& text : TEXTS)
    {
        if (phase == text.first)
        {
            return text.second;
        }
    }
    return phase;
}

std::string TrialStateText(const std::string& state)
{
    if (state == "onTrial")
    {
        return "on trial";
    }
    if (state == "rolledBack")
    {
        return "rolled back";
    }
    return state;
}

// The countdown rows show only while a trial runs; the firmware rows and the reason also show for
// one that has ended. State "none" ends the report after its first row.
void PrintTrial(const Trial& trial)
{
    Row("trial", TrialStateText(trial.state));
    if (trial.state == "none")
    {
        return;
    }
    if (trial.state == "onTrial")
    {
        Row("confirmation", TrialModeText(trial.mode));
        Row("starts left", std::to_string(trial.startsLeft));
        Row("seconds left", std::to_string(trial.secondsLeft));
    }
    Row("trial firmware", trial.trialVersion.empty() ? "-" : trial.trialVersion);
    Row("fallback firmware", (trial.fallbackVersion.empty() ? std::string("none") : trial.fallbackVersion) +
                                 (trial.fallbackAvailable ? " (rollback possible)" : ""));
    if (!trial.reason.empty())
    {
        Row("reason", trial.reason);
    }
}

// JSON passes the info value on whole, while text goes through Shown and so loses nested groups
// and empty texts. A firmware version that is not known is "" in JSON and a dash in text.
void PrintInfo(const Output& out, const json& info, const json& upgradeInfo)
{
    const std::string firmware = FirmwareVersion(upgradeInfo);
    if (out.Json())
    {
        json identity = json::object();
        for (const auto& entry : IdentityEntries(upgradeInfo))
        {
            identity[entry.first] = entry.second;
        }
        json doc = {{"info", info["value"]}, {"identity", identity}, {"firmware", firmware}};
        std::printf("%s\n", doc.dump(2).c_str());
        return;
    }
    for (const std::string& id : Shown(info))
    {
        Row(Title(info, id), DisplayValue(info, id));
    }
    Row("firmware", firmware.empty() ? "-" : firmware);
}

// The slots are worked out before the format is chosen, so a history that lacks a column throws
// ClientError in both modes.
void PrintStatus(const Output& out, const json& status, const json& upgradeInfo, const json& history)
{
    const std::string running = FirmwareVersion(upgradeInfo);
    const auto attempt = ReadAttempt(status);
    const auto trial = ReadTrial(status);
    const json slots = Slots(running, trial, attempt, HistoryRows(history));
    if (out.Json())
    {
        const json& value = status["value"];
        json doc = {{"firmware", running}, {"slots", slots}};
        for (const char* member : {"attempt", "trial", "upload"})
        {
            // A member the node did not send becomes null, so the same keys are there for a
            // program in each case.
            doc[member] = value.contains(member) ? value[member] : json(nullptr);
        }
        std::printf("%s\n", doc.dump(2).c_str());
        return;
    }
    Row("firmware", running.empty() ? "-" : running);
    if (attempt)
    {
        if (attempt->id == 0)
        {
            Row("last attempt", "none since this node was set up");
        }
        else
        {
            // Reads like "#7 upgrade 1.0 -> 1.1, started by admin". An empty version becomes a
            // question mark, and an empty startedBy drops the last part.
            std::string what = "#" + std::to_string(attempt->id) + " " +
                               (attempt->kind == "rollback" ? "rollback" : "upgrade") + " " +
                               (attempt->fromVersion.empty() ? "?" : attempt->fromVersion) + " -> " +
                               (attempt->toVersion.empty() ? "?" : attempt->toVersion) +
                               (attempt->startedBy.empty() ? "" : ", started by " + attempt->startedBy);
            Row("last attempt", what);
            std::string phase = PhaseText(attempt->phase);
            if (attempt->phase == "installing")
            {
                phase += " " + std::to_string(attempt->percent) + " %";
            }
            else if (attempt->phase == "receiving" && attempt->bytesExpected > 0)
            {
                phase += " (" + Mebibytes(attempt->bytesReceived) + " of " + Mebibytes(attempt->bytesExpected) + ")";
            }
            const std::string since = attempt->TimeOf(attempt->phase);
            Row("phase", phase + (since.empty() ? "" : " since " + since));
            if (!attempt->reason.empty())
            {
                Row("reason", attempt->reason);
            }
        }
    }
    else
    {
        // A node that publishes no attempt: its status as it gives it.
        Row("state", DisplayValue(status, "state"));
        Row("percentComplete", DisplayValue(status, "percentComplete"));
    }
    if (trial)
    {
        PrintTrial(*trial);
    }
    std::printf("\n");
    PrintSlots(slots);
}

void PrintHistory(const Output& out, const json& doc)
{
    const std::vector<json> rows = HistoryRows(doc);
    if (out.Json())
    {
        std::printf("%s\n", json{{"attempts", rows}}.dump(2).c_str());
        return;
    }
    if (rows.empty())
    {
        std::printf("no upgrade attempts recorded\n");
    }
    for (const json& row : rows)
    {
        auto at = [&](const char* column) { return row[column].get<std::string>(); };
        const std::string to = at("toVersion").empty() ? "?" : at("toVersion");
        std::string line = at("time") + "  " + at("fromVersion") + " -> " + to + "  " + at("startedBy") + "  " +
                           at("outcome");
        if (!at("reason").empty())
        {
            std::string reason = at("reason");
            // Line breaks in a reason become spaces, which keeps one line per attempt. The JSON
            // output above keeps them, escaped.
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            line += ": " + reason;
        }
        std::printf("%s\n", line.c_str());
    }
}

void PrintLogs(const Output& out, const json& logs)
{
    // An answer without "entries" counts as an empty log and gives [] or the sentence below, not
    // an exception.
    json entries = logs["value"].value("entries", json::array());
    if (out.Json())
    {
        std::printf("%s\n", json{{"entries", entries}}.dump(2).c_str());
        return;
    }
    if (entries.empty())
    {
        std::printf("the upgrade log has no lines\n");
    }
    for (const json& line : entries)
    {
        std::printf("%s\n", line.is_string() ? line.get<std::string>().c_str() : line.dump().c_str());
    }
}

} // namespace Vxctl
