// Installing a 256 MiB package (read the archive, check, write the slot with SHA-256 and fsync,
// switch) against `tar -xf` of the same archive, with and without a `sync` after it. Prints.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <kApi/kApi.h>

#include "VxPkg.h"

namespace
{

double Seconds(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Shell(const std::string& command)
{
    return std::system(command.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const size_t totalMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const size_t files = 64;
    char pattern[] = "/tmp/vxinstallbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
    {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = pattern;
    std::string node = dir + "/node";
    std::string out = dir + "/tar-out";
    Shell("mkdir -p '" + node + "' '" + out + "'");

    std::vector<VxPkg::Member> payload;
    unsigned long long seed = 88172645463325252ull;
    for (size_t i = 0; i < files; ++i)
    {
        VxPkg::Member member;
        member.name = "lib/blob" + std::to_string(i) + ".bin";
        member.data.resize((totalMiB << 20) / files);
        for (size_t j = 0; j + 8 <= member.data.size(); j += 8)
        {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            std::memcpy(&member.data[j], &seed, 8);
        }
        payload.push_back(std::move(member));
    }
    VxPkg::FitOptions fit;
    fit.version = "2.0.0.0";
    fit.models = {"ZR-4000"};
    std::string package = dir + "/package.tar";
    VxPkg::WriteArchive(package, VxPkg::PackageMembers(payload, fit, ""), VxPkg::Format::TAR);
    payload.clear();

    Shell("sync");
    auto start = std::chrono::steady_clock::now();
    kFile file = kNULL;
    kArchive archive = kNULL;
    kUpgrader upgrader = kNULL;
    kNode nodeObject = kNULL;
    kPropertyList identity = kNULL;
    kStatus status = kFile_Construct(&file, package.c_str(), kFILE_MODE_READ, kNULL);
    if (kSuccess(status))
        status = kArchive_Read(&archive, file, kNULL);
    kObject_Destroy(file);
    double read = Seconds(start);
    if (kSuccess(status))
        status = kUpgrader_Construct(&upgrader, kNULL);
    if (kSuccess(status))
        status = kNode_Construct(&nodeObject, node.c_str(), kNULL);
    if (kSuccess(status))
        status = kPropertyList_Construct(&identity, kNULL);
    if (kSuccess(status))
        status = kPropertyList_SetText(identity, "Model", "ZR-4000");
    if (kSuccess(status))
        status = kUpgrader_AddNode(upgrader, nodeObject, identity);
    double checkStart = Seconds(start);
    if (kSuccess(status))
        status = kUpgrader_Validate(upgrader, archive);
    double check = Seconds(start) - checkStart;
    if (kSuccess(status))
        status = kUpgrader_Run(upgrader, kNULL, archive, kTRUE);
    double install = Seconds(start);
    kObject_Destroy(upgrader);
    kObject_Destroy(nodeObject);
    kObject_Destroy(identity);
    kObject_Destroy(archive);
    if (!kSuccess(status))
    {
        std::fprintf(stderr, "install failed: %d\n", status);
        return 1;
    }

    Shell("sync");
    start = std::chrono::steady_clock::now();
    Shell("tar -xf '" + package + "' -C '" + out + "'");
    double tarOnly = Seconds(start);
    Shell("sync; rm -rf '" + out + "'; mkdir -p '" + out + "'; sync");
    start = std::chrono::steady_clock::now();
    Shell("tar -xf '" + package + "' -C '" + out + "' && sync");
    double tarSync = Seconds(start);

    std::printf("package: %zu MiB payload in %zu files, uncompressed tar\n", totalMiB, files);
    std::printf("kUpgrader install (read + check + write with SHA-256 + fsync + switch): %.3f s\n", install);
    std::printf("  of which reading the archive into memory:                           %.3f s\n", read);
    std::printf("  of which checking (kUpgrader_Validate):                             %.3f s\n", check);
    std::printf("tar -xf:                                                              %.3f s\n", tarOnly);
    std::printf("tar -xf && sync:                                                      %.3f s\n", tarSync);
    std::printf("ratio install / tar -xf:          %.2f\n", install / tarOnly);
    std::printf("ratio install / (tar -xf && sync): %.2f\n", install / tarSync);
    // One line for scripts/bench's table.
    std::printf("row\tkUpgrader install in process, %zu MiB vs tar -xf && sync\t%.2f s\t%.2f s\t%.2f\n", totalMiB,
                install, tarSync, install / tarSync);
    Shell("rm -rf '" + dir + "'");
    return 0;
}
