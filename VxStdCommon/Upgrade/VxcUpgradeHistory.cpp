// VxStdCommon upgrade: the node's history of upgrade attempts and its resource.
#include <Upgrade/VxcUpgradeHistory.h>

#include "VxcUtcTime.h"

#include <ctime>
#include <map>
#include <utility>

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/VxDataTree.h>

namespace VxStdCommon
{

namespace
{

// Member names must match those FromLine reads. The attempt number and reasonKind are written only
// when set, so a missing member reads back as 0 or an empty string.
std::string ToLine(const VxcUpgradeHistoryEntry& entry)
{
    VxApi::VxDataTree tree;
    if (entry.attempt != 0)
    {
        tree.AddMember("attempt").SetUInt(entry.attempt);
    }
    tree.AddMember("time").SetString(entry.time);
    tree.AddMember("fromVersion").SetString(entry.fromVersion);
    tree.AddMember("toVersion").SetString(entry.toVersion);
    tree.AddMember("startedBy").SetString(entry.startedBy);
    tree.AddMember("kind").SetString(entry.kind);
    tree.AddMember("outcome").SetString(entry.outcome);
    tree.AddMember("reason").SetString(entry.reason);
    if (!entry.reasonKind.empty())
    {
        tree.AddMember("reasonKind").SetString(entry.reasonKind);
    }
    // Compact JSON escapes line breaks inside strings: one entry is one line.
    return tree.ToJson();
}

// Reports a bad line by returning false rather than throwing, so that Entries can skip it and go
// on. On false, entry may already be partly filled and must be discarded.
bool FromLine(const std::string& line, VxcUpgradeHistoryEntry& entry)
{
    try
    {
        VxApi::VxDataTree tree = VxApi::VxDataTree::FromJson(line);
        if (!tree.IsObject())
        {
            return false;
        }
        // fields and names run in parallel: position i in one belongs to position i in the other.
        // A new required member needs a place in both and a higher loop bound, and lines already
        // written without it would then be rejected.
        std::string* fields[] = {&entry.time,      &entry.fromVersion, &entry.toVersion,
                                 &entry.startedBy, &entry.outcome,     &entry.reason};
        const char* names[] = {"time", "fromVersion", "toVersion", "startedBy", "outcome", "reason"};
        // The loop has to come before the fallback for kind below, which derives a missing kind
        // from the outcome read here.
        for (size_t i = 0; i < 6; ++i)
        {
            if (!tree.HasMember(names[i]) || !tree.Member(names[i]).IsString())
            {
                return false;
            }
            *fields[i] = tree.Member(names[i]).GetString();
        }
        // Both are newer than the first lines: absent in those.
        if (tree.HasMember("attempt"))
        {
            // An attempt number of the wrong type rejects the whole line, while a kind or
            // reasonKind of the wrong type is treated as absent.
            if (!tree.Member("attempt").IsInteger())
            {
                return false;
            }
            entry.attempt = tree.Member("attempt").GetUInt();
        }
        // Lines of older firmware: its only rollback entries were the trial's own.
        entry.kind = tree.HasMember("kind") && tree.Member("kind").IsString()
                         ? tree.Member("kind").GetString()
                         : (entry.outcome == HISTORY_ROLLED_BACK ? HISTORY_ROLLBACK : HISTORY_UPGRADE);
        if (tree.HasMember("reasonKind") && tree.Member("reasonKind").IsString())
        {
            entry.reasonKind = tree.Member("reasonKind").GetString();
        }
        return true;
    }
    catch (const Vx::Exception&)
    {
        return false;
    }
}

} // namespace

VxcUpgradeHistory::VxcUpgradeHistory(std::string file, size_t kept) : path(std::move(file)), capacity(kept) {}

void VxcUpgradeHistory::Append(VxcUpgradeHistoryEntry entry)
{
    if (entry.time.empty())
    {
        entry.time = VxcUtcNow();
    }
    // The line is built before the lock is taken, so the mutex covers only the file work.
    const std::string line = ToLine(entry);
    std::lock_guard<std::mutex> guard(mutex);
    VxTest(kJournal_Append(path.c_str(), line.c_str()));
    ++revision;
    // Trimmed when twice the capacity is reached: a rewrite every capacity entries, not each time.
    kChar* data = nullptr;
    kSize size = 0;
    // The entry is already in the file here, so a failed load only puts the trim off to a later
    // Append.
    if (kSuccess(kFile_Load(path.c_str(), &data, &size, kAlloc_App())))
    {
        size_t lines = 0;
        for (kSize i = 0; i < size; ++i)
        {
            lines += data[i] == '\n' ? 1 : 0;
        }
        kAlloc_Free(kAlloc_App(), data);
        // This counts lines, not attempts: an attempt told three times counts as three. With a
        // capacity of 100, the append that brings the file to 200 lines trims it.
        if (lines >= 2 * capacity)
        {
            VxTest(kJournal_Trim(path.c_str(), capacity));
        }
    }
}

// The lock is held only while the file is copied into text; parsing then works on that copy and
// does not hold up Append.
std::vector<VxcUpgradeHistoryEntry> VxcUpgradeHistory::Entries() const
{
    std::vector<VxcUpgradeHistoryEntry> entries;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(mutex);
        kChar* data = nullptr;
        kSize size = 0;
        kStatus status = kFile_Load(path.c_str(), &data, &size, kAlloc_App());
        if (status == kERROR_NOT_FOUND)
        {
            return entries;
        }
        VxTest(status);
        text.assign(data, size);
        kAlloc_Free(kAlloc_App(), data);
    }
    // Only finished lines: a last line without its end is one a crash cut short. An attempt told
    // again replaces its earlier line, in that line's place.
    std::map<k64u, size_t> placeOf;
    size_t start = 0;
    // For "a\nb\nc" the loop parses a and b; c has no line end and is never looked at.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    {
        VxcUpgradeHistoryEntry entry;
        if (!FromLine(text.substr(start, end - start), entry))
        {
            continue;
        }
        // Entries with attempt 0 carry no number to match, so they are never merged.
        auto place = entry.attempt != 0 ? placeOf.find(entry.attempt) : placeOf.end();
        if (place != placeOf.end())
        {
            // Lines for attempts 7, 8, 7 give two entries: the newer 7 first, then 8.
            entries[place->second] = std::move(entry);
            continue;
        }
        if (entry.attempt != 0)
        {
            // The size before push_back is the index the entry is about to get. Indexes stay valid
            // because nothing is erased until the loop ends.
            placeOf[entry.attempt] = entries.size();
        }
        entries.push_back(std::move(entry));
    }
    // Cut only after merging, so repeated lines don't use up the capacity: 150 distinct entries
    // with a capacity of 100 lose the oldest 50.
    if (entries.size() > capacity)
    {
        entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(capacity));
    }
    return entries;
}

} // namespace VxStdCommon
