// VxStdCommon upgrade: the node's history of upgrade attempts (when, from which version to which,
// who started it, how it ended and why), kept as JSON lines in "UpgradeHistory.jsonl" beside the
// status record.
#pragma once

#include <atomic>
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
constexpr const char* HISTORY_INSTALLED = "installed"; // installed, its trial not yet ended
constexpr const char* HISTORY_SUCCEEDED = "succeeded";
constexpr const char* HISTORY_FAILED = "failed";
constexpr const char* HISTORY_REFUSED = "refused";
constexpr const char* HISTORY_ROLLED_BACK = "rolledBack";

// What an attempt was, as it travels in JSON.
constexpr const char* HISTORY_UPGRADE = "upgrade";
constexpr const char* HISTORY_ROLLBACK = "rollback";

struct VxcUpgradeHistoryEntry
{
    // The attempt's id: the entries that carry the same id are one attempt, told again as it went
    // on; 0 for an entry of no known attempt (lines written before attempts had ids).
    k64u attempt = 0;
    // UTC, "2026-12-14T12:00:00Z"; Append fills it when empty.
    std::string time;
    // The firmware that ran when the attempt started, and the package's version ("" when unknown).
    std::string fromVersion;
    std::string toVersion;
    // Who started it: "page", "vxctl", "fleet", else what the client said of itself.
    std::string startedBy;
    // HISTORY_UPGRADE (a package installed, or refused or failed on the way) or HISTORY_ROLLBACK
    // (a return to the fallback that a client asked for, or that the node made of itself).
    std::string kind = HISTORY_UPGRADE;
    // HISTORY_INSTALLED, HISTORY_SUCCEEDED, HISTORY_FAILED, HISTORY_REFUSED or HISTORY_ROLLED_BACK.
    std::string outcome;
    // Why it failed, was refused or rolled back, in English; empty otherwise.
    std::string reason;
    // The reason's kind ("storage", "validation", "healthCheck", "requested", ...); empty with no reason.
    std::string reasonKind;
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
    // The kept entries, oldest first, one per attempt: the last line of an attempt tells it, in the
    // place of its first. A line that is not a whole entry (the last one, torn by a crash) is left
    // out; no file is an empty history. Throws Vx::Exception when the file exists
    // but cannot be read.
    std::vector<VxcUpgradeHistoryEntry> Entries() const;
    // Counts the appends of this object: a reader that saw the same count saw the same entries.
    k64u Revision() const { return revision.load(); }

private:
    std::string path;
    size_t capacity;
    mutable std::mutex mutex;
    std::atomic<k64u> revision{0};
};

} // namespace VxStdCommon
