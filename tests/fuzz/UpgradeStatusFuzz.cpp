// libFuzzer target: any bytes as a node's upgrade status file, read as the upgrader reads the
// previous outcome at start-up: VcUtils_ReadUpgradeStatusFile, then "Status_Message" into 256
// characters, "Reboot_Required" and "Upgrade_Succeeded". Nothing may leak, a read text stays
// terminated, and a failed read leaves the caller's document alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <kApi/kApi.h>
#include <VxUtils/VcUtils.h>

#include "FilesFuzzSupport.h"

using namespace FilesFuzz;

namespace
{

struct Node
{
    std::string dir;
    kNode node = kNULL;

    Node()
    {
        char pattern[] = "/tmp/vxstatusfuzz-XXXXXX";
        Require(::mkdtemp(pattern) != nullptr, "mkdtemp");
        dir = pattern;
        Require(kNode_Construct(&node, dir.c_str(), kNULL) == kOK, "node");
    }
    // The objects stay to the end of the process; only the folder goes.
    ~Node() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

    static Node& Get()
    {
        static Node node;
        return node;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Prepare();
    Node& node = Node::Get();
    std::string path = node.dir + "/" VC_UPGRADE_STATUS_FILE;
    FILE* file = std::fopen(path.c_str(), "wb");
    Require(file != nullptr, "status file opens");
    Require(size == 0 || std::fwrite(data, 1, size, file) == size, "status file written");
    Require(std::fclose(file) == 0, "status file closed");

    LeakCheck leakCheck;
    kXml xml = kNULL;
    Require(kXml_Construct(&xml, kNULL) == kOK, "document");
    kXml before = xml;
    kStatus status = VcUtils_ReadUpgradeStatusFile(node.node, &xml);
    if (status == kOK)
    {
        Require(xml != kNULL, "a document on success");
        kXmlItem root = kXml_Root(xml);
        kText256 message;
        std::memset(message, 'x', sizeof(message));
        kBool reboot = kFALSE;
        kBool succeeded = kFALSE;
        if (root)
        {
            if (kXml_ChildText(xml, root, "Status_Message", message, sizeof(message)) == kOK)
            {
                Require(std::memchr(message, '\0', sizeof(message)) != nullptr, "the message is terminated");
            }
            if (kXml_ChildBool(xml, root, "Reboot_Required", &reboot) == kOK)
            {
                Require(reboot == kTRUE || reboot == kFALSE, "a Boolean");
            }
            if (kXml_ChildBool(xml, root, "Upgrade_Succeeded", &succeeded) == kOK)
            {
                Require(succeeded == kTRUE || succeeded == kFALSE, "a Boolean");
            }
        }
    }
    else
    {
        Require(xml == before, "a failed read leaves the document");
        Require(status == kERROR_FORMAT, "a file that does not parse is kERROR_FORMAT");
    }
    kDestroyRef(&xml);
    return 0;
}
