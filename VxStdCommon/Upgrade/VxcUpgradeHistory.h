// VxStdCommon upgrade: the node's history of upgrade attempts (when, from which version to which,
// who started it, how it ended and why), kept as JSON lines in "UpgradeHistory.jsonl" beside the
// status record, and its REST resource "/internal/platform/upgradeHistory".
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kApi/kApi.h>

#include <Plugin/VxStdCommonDef.h>
#include <Upgrade/VxcUpgradeRes.h>
#include <Upgrade/VxcUpgrader.h>
#include <VxApi/Properties/Nodes/Value.h>
#include <VxRouter/Resource.h>

namespace VxStdCommon
{

constexpr const char* UPGRADE_HISTORY_PATH = "/internal/platform/upgradeHistory";
constexpr const char* UPGRADE_HISTORY_FILE = "UpgradeHistory.jsonl";

// How an attempt ended, as it travels in JSON.
constexpr const char* HISTORY_SUCCEEDED = "succeeded";
constexpr const char* HISTORY_FAILED = "failed";
constexpr const char* HISTORY_REFUSED = "refused";
constexpr const char* HISTORY_ROLLED_BACK = "rolledBack";

struct VxcUpgradeHistoryEntry
{
    // UTC, "2026-12-14T12:00:00Z"; Append fills it when empty.
    std::string time;
    // The firmware that ran when the attempt started, and the package's version ("" when unknown).
    std::string fromVersion;
    std::string toVersion;
    // Who started it: "page", "vxctl", "fleet", else what the client said of itself.
    std::string startedBy;
    // HISTORY_SUCCEEDED, HISTORY_FAILED, HISTORY_REFUSED or HISTORY_ROLLED_BACK.
    std::string outcome;
    // Why it failed, was refused or rolled back; empty otherwise.
    std::string reason;
};

// The history file of one node; safe to use from several threads.
class VxStdCommonExport VxcUpgradeHistory
{
public:
    static constexpr size_t CAPACITY = 100;

    // path: the history file (it need not exist); at most capacity entries are kept.
    explicit VxcUpgradeHistory(std::string path, size_t capacity = CAPACITY);

    // Appends entry as one line, synced before it returns, so that a crash keeps it whole or
    // loses it whole; older entries beyond the capacity are dropped now and then. Throws
    // Vx::Exception with the status of the failing file call.
    void Append(VxcUpgradeHistoryEntry entry);
    // The kept entries, oldest first. A line that is not a whole entry (the last one, torn by a
    // crash) is left out; no file is an empty history. Throws Vx::Exception when the file exists
    // but cannot be read.
    std::vector<VxcUpgradeHistoryEntry> Entries() const;

private:
    std::string path;
    size_t capacity;
    mutable std::mutex mutex;
};

// Who sent a request, for the history: its X-Vx-Client header, else its User-Agent, else
// "unknown"; printable ASCII, at most 64 characters.
VxStdCommonExport std::string VxcUpgradeClientOf(const VxApi::RequestInfo& request);

// The history document: one column per field, entry i across the columns, oldest first.
class VxStdCommonExport VxcUpgradeHistoryProps : public Vx::Properties::Structure
{
public:
    VxcUpgradeHistoryProps();

    Vx::Properties::Value<std::vector<std::string>> time;
    Vx::Properties::Value<std::vector<std::string>> fromVersion;
    Vx::Properties::Value<std::vector<std::string>> toVersion;
    Vx::Properties::Value<std::vector<std::string>> startedBy;
    Vx::Properties::Value<std::vector<std::string>> outcome;
    Vx::Properties::Value<std::vector<std::string>> reason;
};

// Serves the history and writes it: a start that the upgrader refuses (Refused), and the end of
// every attempt that ran (from the upgrader's stop event). The trial records its rollbacks with
// History().Append and HISTORY_ROLLED_BACK.
class VxStdCommonExport VxcUpgradeHistoryRes : public VxcUpgradeResourceBase, public VxApi::DocumentResourceBase
{
public:
    // Keeps the history in node's storage; node is borrowed and must outlive the resource.
    VxcUpgradeHistoryRes(VxcUpgrader& nodeUpgrader, kNode node);
    ~VxcUpgradeHistoryRes() override;

    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;

    // On the thread that calls the upgrader's Start, before it: who starts the attempt that may
    // follow ("fleet" for the fleet client). An attempt started without it is "unknown".
    void Starting(const std::string& startedBy);
    // After Start on the same thread: refused is null when it started, else what it threw (the
    // refusal is recorded). Never throws (a history that cannot be written is logged).
    void Started(const Vx::Exception* refused);
    VxcUpgradeHistory& History() { return history; }

private:
    void OnStart();
    void OnStop(bool successful);
    void Record(VxcUpgradeHistoryEntry entry);
    // The version of the firmware the node runs now ("" when it cannot be read).
    std::string RunningVersion() const;

    kNode node;
    VxcUpgradeHistory history;
    std::mutex startedByMutex;
    // Who is starting, per thread calling Start (a refused start never takes a running attempt's
    // place), and who started the attempt that runs.
    std::map<std::thread::id, std::string> starting;
    std::string startedBy;
    std::string startedFrom;
    VxcUpgrader::StartEventType::CallbackId startListener;
    VxcUpgrader::StopEventType::CallbackId stopListener;
};

} // namespace VxStdCommon
