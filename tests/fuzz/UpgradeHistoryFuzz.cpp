// libFuzzer target: any bytes as a node's "UpgradeHistory.jsonl", read as the history resource
// reads it (VxcUpgradeHistory::Entries), with a capacity of 100 and of 3. Nothing may leak; at most
// the capacity is read, and the smaller capacity gives the last entries of the larger; the entries
// read, appended one by one to a new history and read again, are the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <kApi/kApi.h>

#include "FuzzSupport.h"

#include <Vx/Exception.h>
#include <Upgrade/VxcUpgradeHistory.h>

namespace
{

using namespace VxStdCommon;

using Fuzz::Require;

using Fuzz::LeakCheck;

bool Same(const VxcUpgradeHistoryEntry& a, const VxcUpgradeHistoryEntry& b)
{
    return a.time == b.time && a.fromVersion == b.fromVersion && a.toVersion == b.toVersion &&
           a.startedBy == b.startedBy && a.outcome == b.outcome && a.reason == b.reason;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // In memory when there is /dev/shm: the record is written durably, once per input.
    const std::string& folder = Fuzz::RunFolder("vxhistoryfuzz");
    const std::string path = folder + "/" + UPGRADE_HISTORY_FILE;
    const std::string again = folder + "/again.jsonl";
    FILE* file = std::fopen(path.c_str(), "wb");
    Require(file != nullptr, "history opens");
    Require(size == 0 || std::fwrite(data, 1, size, file) == size, "history written");
    Require(std::fclose(file) == 0, "history closed");
    std::remove(again.c_str());

    LeakCheck leakCheck;
    std::vector<VxcUpgradeHistoryEntry> entries;
    std::vector<VxcUpgradeHistoryEntry> last;
    try
    {
        entries = VxcUpgradeHistory(path).Entries();
        last = VxcUpgradeHistory(path, 3).Entries();
    }
    catch (const Vx::Exception& e)
    {
        std::fprintf(stderr, "read: %s\n", e.what());
        Require(false, "a history file that is there can be read");
    }
    Require(entries.size() <= VxcUpgradeHistory::CAPACITY, "at most the capacity is read");
    Require(last.size() <= 3 && last.size() <= entries.size(), "at most the smaller capacity is read");
    for (size_t i = 0; i < last.size(); ++i)
    {
        Require(Same(last[i], entries[entries.size() - last.size() + i]), "a smaller capacity keeps the last entries");
    }

    // Time-stamped already, so that Append keeps each entry as it is.
    VxcUpgradeHistory copy(again);
    for (const VxcUpgradeHistoryEntry& entry : entries)
    {
        if (entry.time.empty())
        {
            continue;
        }
        try
        {
            copy.Append(entry);
        }
        catch (const Vx::Exception& e)
        {
            std::fprintf(stderr, "append: %s\n", e.what());
            Require(false, "an entry that was read can be appended");
        }
    }
    std::vector<VxcUpgradeHistoryEntry> stamped;
    for (const VxcUpgradeHistoryEntry& entry : entries)
    {
        if (!entry.time.empty())
        {
            stamped.push_back(entry);
        }
    }
    const std::vector<VxcUpgradeHistoryEntry> reread = copy.Entries();
    Require(reread.size() == stamped.size(), "every entry appended is read again");
    for (size_t i = 0; i < reread.size(); ++i)
    {
        Require(Same(reread[i], stamped[i]), "an entry appended is read again as it was");
    }
    return 0;
}
