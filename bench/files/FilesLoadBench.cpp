// Loading a node's device files (Id.xml + Model.xml) through the file classes, as the library does
// at start-up, against a bare pugixml parse of the same two files. Both sides read the files from
// disk each time (page cache). Prints one "row" line for scripts/bench; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pugixml.hpp>

#include <kApi/kApi.h>
#include <Files/VxcIdFile.h>
#include <Krona/KronaModelFile.h>
#include <Plugin/VxStdCommon.h>

namespace
{

// Times two ways of loading the same pair of XML files and prints the cost per load and the ratio.
// The library is constructed before either loader runs and destroyed after both. The timing helper
// runs whole batches, keeps the fastest round and divides it by the batch size, which spreads the
// clock's own cost over many loads. Each load's result is and-ed into a flag, so a single failure
// marks the summary and turns the exit code to 1.
template <typename Body>
double BestSeconds(int rounds, int loads, Body body)
{
    double best = 1e30;
    for (int r = 0; r < rounds; ++r)
    {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < loads; ++i)
        {
            body();
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Seconds per load: a best round of 1.0 s over 20000 loads gives 0.00005, printed as 50.0 us.
    return best / loads;
}

bool LoadThroughFiles(const std::string& id, const std::string& model)
{
    bool ok = true;
    kXml xml = kNULL;
    VxcIdFile identity = kNULL;
    // The && skips the identity step when the XML did not load, while &= lets the model file still
    // be tried.
    ok &= kXml_Load(&xml, id.c_str(), kNULL) == kOK && VxcIdFile_Load(&identity, xml, kNULL) == kOK;
    kDestroyRef(&identity);
    // Released here because the same handle receives the model document next.
    kDestroyRef(&xml);
    KronaModelFile file = kNULL;
    ok &= kXml_Load(&xml, model.c_str(), kNULL) == kOK && KronaModelFile_Construct(&file, kNULL) == kOK &&
          VxcModelFile_Read(file, xml, kXml_Root(xml)) == kOK;
    kDestroyRef(&file);
    kDestroyRef(&xml);
    return ok;
}

bool LoadWithPugixml(const std::string& id, const std::string& model)
{
    pugi::xml_document idDoc;
    pugi::xml_document modelDoc;
    return idDoc.load_file(id.c_str()) && modelDoc.load_file(model.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : VX_EXAMPLE_NODE;
    const int loads = argc > 2 ? std::atoi(argv[2]) : 20000;
    const std::string id = dir + "/Id.xml";
    const std::string model = dir + "/Model.xml";
    kAssembly assembly = kNULL;
    if (VxStdCommonLib_Construct(&assembly) != kOK)
    {
        std::fprintf(stderr, "FilesLoadBench: the library does not start\n");
        return 1;
    }
    bool filesOk = true;
    bool pugiOk = true;
    double files = BestSeconds(3, loads, [&] { filesOk &= LoadThroughFiles(id, model); });
    double pugi = BestSeconds(3, loads, [&] { pugiOk &= LoadWithPugixml(id, model); });
    kDestroyRef(&assembly);
    std::printf("FilesLoadBench: %s, best of 3 x %d loads; file classes %.1f us, pugixml %.1f us%s\n", dir.c_str(),
                loads, files * 1e6, pugi * 1e6, filesOk && pugiOk ? "" : " (A LOAD FAILED)");
    // The last field is file classes over pugixml: 30 us against 20 us prints 1.50.
    std::printf("row\tId.xml + Model.xml load vs pugixml parse\t%.1f us\t%.1f us\t%.2f\n", files * 1e6, pugi * 1e6,
                files / pugi);
    return filesOk && pugiOk ? 0 : 1;
}
