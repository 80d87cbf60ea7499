// libFuzzer target: any bytes as the fleet client's "FleetAction.xml", read as a restarted node
// reads it (VxcFleetActionRecord_Load). Nothing may leak; a file that does not parse gives the
// empty record; a record that was read, written again (VxcFleetActionRecord_Save) and read back is
// the same record, so that a node restarted twice sends the feedback it had fixed, unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <kApi/kApi.h>

#include <Vx/Exception.h>
#include <Fleet/VxcFleetDocuments.h>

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

// A folder in memory when there is one: the record is written durably, once per input.
struct Folder
{
    std::string dir;

    Folder()
    {
        char shm[] = "/dev/shm/vxfleetfuzz-XXXXXX";
        char tmp[] = "/tmp/vxfleetfuzz-XXXXXX";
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
    const std::string path = folder.dir + "/FleetAction.xml";
    const std::string again = folder.dir + "/FleetAction.again.xml";
    FILE* file = std::fopen(path.c_str(), "wb");
    Require(file != nullptr, "record opens");
    Require(size == 0 || std::fwrite(data, 1, size, file) == size, "record written");
    Require(std::fclose(file) == 0, "record closed");

    LeakCheck leakCheck;
    VxcFleetActionRecord record;
    record.id = "left over";
    if (!VxcFleetActionRecord_Load(path, record))
    {
        Require(record == VxcFleetActionRecord{}, "an unreadable record reads as none");
        return 0;
    }
    try
    {
        VxcFleetActionRecord_Save(again, record);
    }
    catch (const Vx::Exception& e)
    {
        std::fprintf(stderr, "save: %s\n", e.what());
        Require(false, "a record that was read can be written");
    }
    VxcFleetActionRecord reread;
    Require(VxcFleetActionRecord_Load(again, reread), "a written record reads");
    Require(reread == record, "a record written and read again is the same");
    return 0;
}
