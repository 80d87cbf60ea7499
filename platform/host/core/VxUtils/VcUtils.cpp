// Host framework: plain helpers of the host common library.
#include <VxUtils/VcUtils.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include <Vx/Logging.h>

namespace
{

// Rank of an address for the choice: lower is better; 0 means not a candidate.
int Rank(const ifaddrs* entry, const char* wanted)
{
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0)
    {
        return 0;
    }
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6)
    {
        return 0;
    }
    int rank = (family == AF_INET) ? 1 : 2;
    if (wanted[0] != '\0')
    {
        return std::strcmp(entry->ifa_name, wanted) == 0 ? rank : 0;
    }
    // Loopback only when nothing else exists.
    return (entry->ifa_flags & IFF_LOOPBACK) ? rank + 2 : rank;
}

void Copy(const ifaddrs* entry, kIpAddress* address)
{
    kIpAddress result;
    std::memset(&result, 0, sizeof(result));
    if (entry->ifa_addr->sa_family == AF_INET)
    {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        result.version = 4;
        std::memcpy(result.address, &in->sin_addr, 4);
    }
    else
    {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        result.version = 6;
        std::memcpy(result.address, &in6->sin6_addr, 16);
    }
    *address = result;
}

} // namespace

kStatus VcUtils_XmlItemTextN(kXml xml, kXmlItem item, kChar* text, kSize capacity)
{
    if (!text || capacity == 0)
    {
        return kERROR_PARAMETER;
    }
    // The runtime cuts a text that does not fit before a whole UTF-8 character and terminates it.
    return kXml_ItemText(xml, item, text, capacity);
}

kBool VcUtils_GetFirstNetInterfaceAddress(kNet net, kIpAddress* address)
{
    // An injected fault stands for a network that cannot be queried: no address.
    if (xkFault_Check(__func__) != kOK || address == nullptr)
    {
        return kFALSE;
    }
    const kChar* wanted = kNet_InterfaceName(net);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
    {
        return kFALSE;
    }
    // Interfaces keep the system's order; the first address of the best rank wins.
    const ifaddrs* best = nullptr;
    int bestRank = 0;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        int rank = Rank(entry, wanted ? wanted : "");
        if (rank != 0 && (best == nullptr || rank < bestRank))
        {
            best = entry;
            bestRank = rank;
        }
    }
    if (best != nullptr)
    {
        Copy(best, address);
    }
    ::freeifaddrs(list);
    return best != nullptr ? kTRUE : kFALSE;
}

// ---- Upgrade status file and node reset ---------------------------------------------------------

namespace
{

// One writer at a time, and no reader in the middle of a write of this process.
std::mutex& StatusFileMutex()
{
    static std::mutex mutex;
    return mutex;
}

struct ResetHandler
{
    std::mutex mutex;
    VcResetNodeHandler handler = nullptr;
    void* receiver = nullptr;
};

ResetHandler& Reset()
{
    static ResetHandler reset;
    return reset;
}

kStatus BuildStatusDocument(const VcUpgradeStatusInfo* info, kXml* xml)
{
    kXml document = kNULL;
    kCheck(kXml_Construct(&document, kNULL));
    kXmlItem root = kNULL;
    kStatus status = kXml_AddItem(document, kNULL, "UpgradeStatus", &root);
    if (kSuccess(status))
    {
        status = kXml_SetChildText(document, root, "Current_Version", info->currentVersion.c_str());
    }
    if (kSuccess(status))
    {
        status = kXml_SetChildText(document, root, "Upgrade_Version", info->upgradeVersion.c_str());
    }
    if (kSuccess(status))
    {
        status = kXml_SetChildText(document, root, "Status_Message", info->statusMessage.c_str());
    }
    if (kSuccess(status))
    {
        status = kXml_SetChildBool(document, root, "Upgrade_Succeeded", info->upgradeSuccess);
    }
    if (kSuccess(status))
    {
        status = kXml_SetChildBool(document, root, "Reboot_Required", info->rebootRequired);
    }
    if (!kSuccess(status))
    {
        kObject_Destroy(document);
        return status;
    }
    *xml = document;
    return kOK;
}

} // namespace

kStatus VcUtils_WriteUpgradeStatusFile(kNode node, const VcUpgradeStatusInfo* info)
{
    if (!node || !info)
    {
        return kERROR_PARAMETER;
    }
    kXml document = kNULL;
    kCheck(BuildStatusDocument(info, &document));
    std::lock_guard<std::mutex> lock(StatusFileMutex());
    kStream stream = kNULL;
    kStatus status = kStorageStream_Construct(&stream, node, 0, VC_UPGRADE_STATUS_FILE, 0, kNULL);
    if (kSuccess(status))
    {
        status = kXml_Write(document, stream);
    }
    if (kSuccess(status))
    {
        // The flush makes the bytes durable and renames them over the old file; a stream
        // released without it leaves the old file whole.
        status = kStream_Flush(stream);
    }
    kObject_Destroy(stream);
    kObject_Destroy(document);
    return status;
}

kStatus VcUtils_ReadUpgradeStatusFile(kNode node, kXml* xml)
{
    if (!node || !xml)
    {
        return kERROR_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(StatusFileMutex());
    kStream stream = kNULL;
    kCheck(kStorageStream_Construct(&stream, node, 0, VC_UPGRADE_STATUS_FILE, kSTORAGE_STREAM_READ, kNULL));
    kXml loaded = kNULL;
    kStatus status = kXml_Read(&loaded, stream, *xml ? kObject_Alloc(*xml) : kNULL);
    kObject_Destroy(stream);
    if (!kSuccess(status))
    {
        return status;
    }
    kObject_Destroy(*xml);
    *xml = loaded;
    return kOK;
}

void VcUtils_SetResetNodeHandler(VcResetNodeHandler handler, void* receiver)
{
    ResetHandler& reset = Reset();
    std::lock_guard<std::mutex> lock(reset.mutex);
    reset.handler = handler;
    reset.receiver = receiver;
}

kStatus VcUtils_ResetNode(kNode node, kBool flag)
{
    ResetHandler& reset = Reset();
    VcResetNodeHandler handler = nullptr;
    void* receiver = nullptr;
    {
        std::lock_guard<std::mutex> lock(reset.mutex);
        handler = reset.handler;
        receiver = reset.receiver;
    }
    if (handler == nullptr)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "VcUtils_ResetNode",
                            "Node reset requested, but the host has registered no reset handler.");
        return kERROR_UNIMPLEMENTED;
    }
    // Called outside the lock: the handler may take its time or register another handler.
    return handler(receiver, node, flag);
}
