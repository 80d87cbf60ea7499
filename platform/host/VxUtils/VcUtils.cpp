// Host framework: plain helpers of the host common library.
#include <VxUtils/VcUtils.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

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
