// libFuzzer target: any bytes as an upgrade package. kArchive_Read over a kMemory stream (as the
// node reads an upload), then kUpgrader_Validate against two copies of the example node: one that
// accepts unsigned packages and one that trusts a fixed public key, so that both the fit check and
// the signature check see the input. A package either reads or not; either way nothing may leak,
// and a refusal must say why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include <kApi/kApi.h>

#include "FilesFuzzSupport.h"

using namespace FilesFuzz;

namespace
{

void Shell(const std::string& command)
{
    Require(std::system(command.c_str()) == 0, command.c_str());
}

// A node directory with the example node's extended identity; each input gets its own upgrader
// over it (a validation keeps a share of the package it accepted until the upgrader goes).
struct Bench
{
    kNode node = kNULL;
    kPropertyList identity = kNULL;

    void Open(const std::string& dir)
    {
        Require(kNode_Construct(&node, dir.c_str(), kNULL) == kOK, "node");
        Require(kPropertyList_Construct(&identity, kNULL) == kOK, "identity");
        Require(kPropertyList_SetText(identity, "Controller", "12") == kOK, "identity");
        Require(kPropertyList_SetText(identity, "Model", "ZR-4000") == kOK, "identity");
        Require(kPropertyList_SetText(identity, "ModelNumber", "VuziPlus") == kOK, "identity");
        Require(kPropertyList_SetText(identity, "CompatibleFirmwareTag", "1") == kOK, "identity");
    }
};

struct Nodes
{
    std::string root;
    Bench open;
    Bench trusting;

    Nodes()
    {
        char pattern[] = "/tmp/vxpackagefuzz-XXXXXX";
        Require(::mkdtemp(pattern) != nullptr, "mkdtemp");
        root = pattern;
        Shell("cp -r '" VX_EXAMPLE_NODE "' '" + root + "/open'");
        Shell("cp -r '" VX_EXAMPLE_NODE "' '" + root + "/trusting'");
        Shell("cp '" VX_FUZZ_DIR "/PackageFuzzKey.pub' '" + root + "/trusting/Trusted.pub'");
        Shell("printf '<NodeSettings><TrustedKey>Trusted.pub</TrustedKey></NodeSettings>\\n' > '" + root +
              "/trusting/NodeSettings.xml'");
        open.Open(root + "/open");
        trusting.Open(root + "/trusting");
    }
    // The objects stay to the end of the process; only the folder goes.
    ~Nodes() { (void)std::system(("rm -rf '" + root + "'").c_str()); }

    static Nodes& Get()
    {
        static Nodes nodes;
        return nodes;
    }
};

kStatus CountPiece(void* receiver, kSize index, const void*, kSize size)
{
    std::vector<kSize>& walked = *static_cast<std::vector<kSize>*>(receiver);
    Require(index < walked.size(), "a walked member exists");
    walked[index] += size;
    return kOK;
}

void Validate(Bench& bench, kArchive package)
{
    kUpgrader upgrader = kNULL;
    Require(kUpgrader_Construct(&upgrader, kNULL) == kOK, "upgrader");
    Require(kUpgrader_AddNode(upgrader, bench.node, bench.identity) == kOK, "add node");
    kStatus status = kUpgrader_Validate(upgrader, package);
    Require(status == kOK || status == kERROR_VALIDATION, "validation gives kOK or kERROR_VALIDATION");
    const kChar* reason = kUpgrader_Reason(upgrader);
    Require(reason != nullptr, "a reason text");
    Require((status == kOK) == (reason[0] == '\0'), "a refusal says why, an acceptance does not");
    kDestroyRef(&upgrader);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Prepare();
    Nodes& nodes = Nodes::Get();
    LeakCheck leakCheck;
    // The bytes in a byte array attached with its owner, as an upload's are: the archive holds
    // them in place and must not write to them.
    kArrayList bytes = kNULL;
    Require(kArrayList_Construct(&bytes, kTypeOf(k8u), size, kNULL) == kOK, "array");
    Require(kArrayList_Resize(bytes, size) == kOK, "array size");
    if (size > 0)
    {
        std::memcpy(kArrayList_Data(bytes), data, size);
    }
    kMemory memory = kNULL;
    Require(kMemory_Construct(&memory, kNULL) == kOK, "memory");
    Require(kMemory_AttachShared(memory, bytes, kArrayList_Data(bytes), 0, size) == kOK, "attach");
    kArchive package = kNULL;
    if (kArchive_Read(&package, memory, kNULL) == kOK)
    {
        Require(kArchive_PackageSize(package) == size, "the package size is the input's");
        std::vector<kSize> walked(kArchive_Count(package), 0);
        Require(kArchive_ReadData(package, &CountPiece, &walked) == kOK, "the walk reads what the read read");
        for (kSize i = 0; i < kArchive_Count(package); ++i)
        {
            Require(kArchive_FileName(package, i) != nullptr, "every member has a name");
            Require(kArchive_FileKind(package, i) != 0, "every member has a kind");
            Require(kArchive_FileData(package, i) != nullptr || kArchive_FileSize(package, i) == 0,
                    "data for every non-empty member");
            Require(kArchive_FileKind(package, i) != kARCHIVE_KIND_REGULAR || walked[i] == kArchive_FileSize(package, i),
                    "the walk hands over every byte of a member");
        }
        Require(std::memcmp(kArrayList_Data(bytes), data, size) == 0, "the bytes are untouched");
        Validate(nodes.open, package);
        Validate(nodes.trusting, package);
        kDestroyRef(&package);
    }
    else
    {
        Require(package == kNULL, "nothing kept on failure");
    }
    kDestroyRef(&memory);
    kDestroyRef(&bytes);
    return 0;
}
