// VxStdCommon upgrade: the node's history of upgrade attempts (when, from which version to which,
// who started it, how it ended and why), kept as JSON lines in "UpgradeHistory.jsonl" beside the
// status record.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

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

} // namespace VxStdCommon
