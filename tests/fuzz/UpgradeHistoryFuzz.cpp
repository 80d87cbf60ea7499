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

#include <Vx/Exception.h>
#include <Upgrade/VxcUpgradeHistory.h>

namespace
{

using namespace VxStdCommon;

void Require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

class LeakCheck
{
public:
    LeakCheck() : blocks_(kAlloc_Outstanding(kAlloc_App())) {}
    ~LeakCheck() { Require(kAlloc_Outstanding(kAlloc_App()) == blocks_, "runtime allocations leaked"); }

private:
    kSize blocks_;
};

bool Same(const VxcUpgradeHistoryEntry& a, const VxcUpgradeHistoryEntry& b)
{
    return a.time == b.time && a.fromVersion == b.fromVersion && a.toVersion == b.toVersion &&
           a.startedBy == b.startedBy && a.outcome == b.outcome && a.reason == b.reason;
}

// A folder in memory when there is one: each append is synced.
struct Folder
{
    std::string dir;

    Folder()
    {
        char shm[] = "/dev/shm/vxhistoryfuzz-XXXXXX";
        char tmp[] = "/tmp/vxhistoryfuzz-XXXXXX";
        const char* made = ::mkdtemp(shm);
        if (made == nullptr)
        {
            made = ::mkdtemp(tmp);
        }
        Require(made != nullptr, "mkdtemp");
        dir = made;
    }
    ~Folder() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

    static Folder& Get()
    {
        static Folder folder;
        return folder;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Folder& folder = Folder::Get();
    const std::string path = folder.dir + "/" + UPGRADE_HISTORY_FILE;
    const std::string again = folder.dir + "/again.jsonl";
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
