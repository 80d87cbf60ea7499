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

#include "FuzzSupport.h"

#include <Vx/Exception.h>
#include <Fleet/VxcFleetDocuments.h>

namespace
{

using namespace VxStdCommon;

using Fuzz::Require;

using Fuzz::LeakCheck;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // In memory when there is /dev/shm: the record is written durably, once per input.
    const std::string& folder = Fuzz::RunFolder("vxfleetfuzz");
    const std::string path = folder + "/FleetAction.xml";
    const std::string again = folder + "/FleetAction.again.xml";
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
