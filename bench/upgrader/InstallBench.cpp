// Installing a 256 MiB package (read the archive, check with SHA-256, write the slot, sync,
// switch) against unpacking the same archive with the usual tools, with and without a `sync`
// after it: `tar -xf` for a tar, `zstd -dc | tar -x` for a tar.zst. Prints.
//   InstallBench [MiB] [tar|tar.zst]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <kApi/kApi.h>

#include <VxPkg/VxPkg.h>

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

struct Timing
{
    double install = 0;
    double read = 0;
    double check = 0;
};

// Reads the package from its file, checks it and installs it into a new node at node.
kStatus Install(const std::string& package, const std::string& node, Timing* timing)
{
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
    timing->read = Seconds(start);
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
    timing->check = Seconds(start) - checkStart;
    if (kSuccess(status))
        status = kUpgrader_Run(upgrader, kNULL, archive, kTRUE);
    timing->install = Seconds(start);
    kObject_Destroy(upgrader);
    kObject_Destroy(nodeObject);
    kObject_Destroy(identity);
    kObject_Destroy(archive);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t totalMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::string formatName = argc > 2 ? argv[2] : "tar";
    const VxPkg::Format format = VxPkg::ParseFormat(formatName);
    const bool zst = format == VxPkg::Format::TAR_ZST;
    if (format != VxPkg::Format::TAR && !zst)
    {
        std::fprintf(stderr, "InstallBench compares tar and tar.zst only\n");
        return 2;
    }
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
    std::string package = dir + "/package." + formatName;
    VxPkg::WriteArchive(package, VxPkg::PackageMembers(payload, fit, ""), format);
    payload.clear();

    // Each side is measured on its second run, after a first run whose output was removed and
    // synced: a virtual disk writes blocks it has never stored much slower than blocks it has
    // stored before, so a first run on a fresh folder measures the disk's provisioning, and the
    // two sides would differ by where their files happen to land.
    Timing timing;
    for (int run = 0; run < 2; ++run)
    {
        Shell("rm -rf '" + node + "'; mkdir -p '" + node + "'; sync");
        kStatus status = Install(package, node, &timing);
        if (!kSuccess(status))
        {
            std::fprintf(stderr, "install failed: %d\n", status);
            return 1;
        }
    }
    const double install = timing.install;
    const double read = timing.read;
    const double check = timing.check;

    const std::string unpack = zst ? "zstd -q -dc '" + package + "' | tar -x -C '" + out + "'"
                                   : "tar -xf '" + package + "' -C '" + out + "'";
    const std::string reference = zst ? "zstd -dc | tar -x" : "tar -xf";
    // The reference's first run is its warm-up, as for the install; the second is timed without
    // and with its sync.
    Shell(unpack + " && sync; rm -rf '" + out + "'; mkdir -p '" + out + "'; sync");
    auto start = std::chrono::steady_clock::now();
    Shell(unpack);
    double tarOnly = Seconds(start);
    Shell("sync");
    double tarSync = Seconds(start);

    std::printf("package: %zu MiB payload in %zu files, %s\n", totalMiB, files, formatName.c_str());
    std::printf("kUpgrader install (read + check + write + sync + switch): %.3f s\n", install);
    std::printf("  of which reading the archive:                          %.3f s\n", read);
    std::printf("  of which checking (kUpgrader_Validate):                %.3f s\n", check);
    std::printf("%-55s %.3f s\n", (reference + ":").c_str(), tarOnly);
    std::printf("%-55s %.3f s\n", (reference + " && sync:").c_str(), tarSync);
    std::printf("ratio install / %s:          %.2f\n", reference.c_str(), install / tarOnly);
    std::printf("ratio install / (%s && sync): %.2f\n", reference.c_str(), install / tarSync);
    // One line for scripts/bench's table.
    std::printf("row\tkUpgrader install in process, %zu MiB %s vs %s && sync\t%.2f s\t%.2f s\t%.2f\n", totalMiB,
                formatName.c_str(), reference.c_str(), install, tarSync, install / tarSync);
    Shell("rm -rf '" + dir + "'");
    return 0;
}
