// VxStdCommon fleet: the DDI server's documents and the action record, read and written.
#include "VxcFleetDocuments.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <Vx/Exception.h>
#include <Vx/Object.h>
#include <Vx/Text.h>

namespace VxStdCommon
{

namespace
{

using VxApi::VxDataTree;

using Vx::Lower;

// A URL's parts as far as the origin goes; ok false when it has none.
struct UrlParts
{
    // Split sets this last, after every check has passed, so an early return can leave scheme,
    // host or rest filled in while ok is still false. Test ok before using the other fields.
    bool ok = false;
    std::string scheme;
    std::string host;
    int port = 0;
    // Tells a port spelled out in the URL from one filled in by scheme, which VxcDdiServerLink
    // needs for its proxy case.
    bool portWritten = false;
    // Everything from the path on ("/...", "?...", or "").
    std::string rest;
};

// Cuts the URL at "://", then at the first "/", "?" or "#", and takes the authority between them
// apart into host and port. Scheme and host are lower-cased so that callers can compare them
// directly; rest keeps its spelling.
UrlParts Split(const std::string& url)
{
    UrlParts parts;
    const size_t colon = url.find("://");
    if (colon == std::string::npos)
    {
        return parts;
    }
    parts.scheme = Lower(url.substr(0, colon));
    const size_t start = colon + 3;
    // With no path, query or fragment the search yields npos, and min turns that into the end of
    // the string, so rest becomes "".
    const size_t end = std::min(url.size(), url.find_first_of("/?#", start));
    const std::string authority = url.substr(start, end - start);
    parts.rest = url.substr(end);
    // User information is refused outright: in "server@other" the real host is the part after the
    // "@".
    if (authority.empty() || authority.find('@') != std::string::npos)
    {
        return parts;
    }
    size_t hostEnd = authority.size();
    // A bracketed IPv6 address contains colons of its own, so the host ends after "]" and not at
    // the first colon. The brackets stay part of the host.
    if (authority[0] == '[')
    {
        hostEnd = authority.find(']');
        if (hostEnd == std::string::npos)
        {
            return parts;
        }
        ++hostEnd;
    }
    else
    {
        hostEnd = std::min(authority.size(), authority.find(':'));
    }
    parts.host = Lower(authority.substr(0, hostEnd));
    if (hostEnd < authority.size())
    {
        const std::string port = authority.substr(hostEnd + 1);
        // Whatever follows the host must be a colon and one to five digits. The length limit also
        // keeps std::stoi below from throwing on overflow.
        if (authority[hostEnd] != ':' || port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos)
        {
            return parts;
        }
        parts.port = std::stoi(port);
        parts.portWritten = true;
    }
    else if (parts.scheme == "http")
    {
        parts.port = 80;
    }
    else if (parts.scheme == "https")
    {
        parts.port = 443;
    }
    parts.ok = !parts.host.empty() && parts.port > 0 && (parts.scheme == "http" || parts.scheme == "https");
    return parts;
}

// Reads links[name].href; a missing link and an href that is no string both give "".
std::string LinkAt(const VxDataTree& links, const char* name)
{
    return VxcDdiStringAt(VxcDdiObjectAt(links, name), "href");
}

} // namespace

std::string VxcFleetChildText(kXml xml, kXmlItem parent, const char* name)
{
    kXmlItem item = kXml_Child(xml, parent, name);
    if (item == kNULL)
    {
        return "";
    }
    kString text = kNULL;
    VxTest(kString_Construct(&text, "", kAlloc_App()));
    Vx::Object<void*> holder(text);
    VxTest(kXml_ItemString(xml, item, text));
    // The characters are copied into the returned std::string before holder is destroyed, so the
    // result does not depend on the kString.
    return kString_Chars(text);
}

std::string VxcDdiStringAt(const VxDataTree& node, const char* name)
{
    if (!node.IsObject() || !node.HasMember(name))
    {
        return "";
    }
    VxDataTree member = node.Member(name);
    return member.IsString() ? member.GetString() : "";
}

VxDataTree VxcDdiObjectAt(const VxDataTree& node, const char* name)
{
    if (node.IsObject() && node.HasMember(name))
    {
        VxDataTree member = node.Member(name);
        if (member.IsObject())
        {
            return member;
        }
    }
    // The null node is no object, so lookups can be nested without checks: each further step on it
    // gives a null node or "" again.
    VxDataTree none;
    none.SetNull();
    return none;
}

VxcDdiControllerBase VxcDdiReadControllerBase(const VxDataTree& answer)
{
    VxcDdiControllerBase base;
    // If "config" or "polling" is missing, the text arrives as "", which VxcDdiSleepSeconds turns
    // into -1.
    base.sleepSeconds =
        VxcDdiSleepSeconds(VxcDdiStringAt(VxcDdiObjectAt(VxcDdiObjectAt(answer, "config"), "polling"), "sleep"));
    const VxDataTree links = VxcDdiObjectAt(answer, "_links");
    base.configData = LinkAt(links, "configData");
    base.deploymentBase = LinkAt(links, "deploymentBase");
    base.cancelAction = LinkAt(links, "cancelAction");
    return base;
}

VxcDdiDeployment VxcDdiReadDeployment(const VxDataTree& answer)
{
    const VxDataTree deployment = VxcDdiObjectAt(answer, "deployment");
    VxcDdiDeployment read;
    read.download = VxcDdiStringAt(deployment, "download");
    read.update = VxcDdiStringAt(deployment, "update");
    read.maintenanceWindow = VxcDdiStringAt(deployment, "maintenanceWindow");
    return read;
}

VxcDdiArtifact VxcDdiPickArtifact(const VxDataTree& answer, k64u maxBytes)
{
    const VxDataTree deployment = VxcDdiObjectAt(answer, "deployment");
    if (!deployment.HasMember("chunks") || !deployment.Member("chunks").IsArray())
    {
        VxThrow(kERROR_FORMAT, "the deployment has no chunks");
    }
    VxDataTree chunks = deployment.Member("chunks");
    // Artifacts are gathered across all chunks before they are counted, so two chunks with one
    // artifact each are refused just like one chunk with two. A chunk without an artifact array
    // adds nothing.
    std::vector<VxDataTree> artifacts;
    for (size_t i = 0; i < chunks.Count(); ++i)
    {
        VxDataTree chunk = chunks.ItemAt(i);
        if (chunk.IsObject() && chunk.HasMember("artifacts") && chunk.Member("artifacts").IsArray())
        {
            VxDataTree list = chunk.Member("artifacts");
            for (size_t j = 0; j < list.Count(); ++j)
            {
                artifacts.push_back(list.ItemAt(j));
            }
        }
    }
    if (artifacts.size() != 1)
    {
        VxThrow(kERROR_FORMAT, "a deployment to this node carries one upgrade package; this one has %zu artifacts",
                artifacts.size());
    }
    const VxDataTree& a = artifacts[0];
    VxcDdiArtifact artifact;
    VxDataTree links = VxcDdiObjectAt(a, "_links");
    artifact.url = LinkAt(links, "download");
    // The "download" link is preferred; "download-http" is taken only when the first is missing or
    // empty.
    if (artifact.url.empty())
    {
        artifact.url = LinkAt(links, "download-http");
    }
    // Lower-cased first, because the check below accepts only the digits 0-9 and a-f; a hash sent
    // in capitals still passes.
    artifact.sha256 = Lower(VxcDdiStringAt(VxcDdiObjectAt(a, "hashes"), "sha256"));
    // A size that is missing, negative or no integer stays 0, and the check below refuses 0.
    if (a.IsObject() && a.HasMember("size") && a.Member("size").IsInteger() && a.Member("size").GetInt() >= 0)
    {
        artifact.size = a.Member("size").GetUInt();
    }
    // A hash of another form would never match the download's: refused before the download.
    if (artifact.url.empty() || artifact.sha256.size() != 64 ||
        artifact.sha256.find_first_not_of("0123456789abcdef") != std::string::npos || artifact.size == 0)
    {
        VxThrow(kERROR_FORMAT, "the artifact lacks its download link, its SHA-256 or its size");
    }
    // A size equal to maxBytes is still accepted.
    if (artifact.size > maxBytes)
    {
        VxThrow(kERROR_FORMAT, "the artifact (%llu bytes) is larger than this node takes (%llu bytes)",
                static_cast<unsigned long long>(artifact.size), static_cast<unsigned long long>(maxBytes));
    }
    return artifact;
}

std::string VxcDdiReadStopId(const VxDataTree& answer)
{
    return VxcDdiStringAt(VxcDdiObjectAt(answer, "cancelAction"), "stopId");
}

std::string VxcDdiActionId(const std::string& href)
{
    // The query and fragment go first, so a slash inside them is not taken for a path separator:
    // "/a/17?c=x/y" gives "17". A path ending in a slash gives "".
    std::string path = href.substr(0, href.find_first_of("?#"));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string VxcDdiServerLink(const std::string& serverUrl, const std::string& href)
{
    const UrlParts server = Split(serverUrl);
    const UrlParts link = Split(href);
    if (!server.ok || !link.ok || link.host != server.host)
    {
        return "";
    }
    const bool samePort = link.port == server.port;
    // Example: the server is https on port 8443 and the link is http with no port. The ports 80
    // and 8443 differ, but the link counts as proxied. The same link written with https is
    // refused, as its port 443 is not 8443 and the schemes agree.
    const bool proxied = !link.portWritten && link.scheme != server.scheme;
    if (!samePort && !proxied)
    {
        return "";
    }
    // Only serverUrl's origin is kept, in its own spelling; any path it has is dropped in favour
    // of the link's path and query. The "://" is sure to be found, since server.ok was checked.
    const size_t authorityEnd = std::min(serverUrl.size(), serverUrl.find_first_of("/?#", serverUrl.find("://") + 3));
    return serverUrl.substr(0, authorityEnd) + link.rest;
}

double VxcDdiSleepSeconds(const std::string& text)
{
    // Digits only: a space or a sign makes no time ("-1:00:00" must not wrap to 4294967295 hours).
    double parts[3] = {0, 0, 0};
    size_t part = 0;
    bool digits = false;
    for (char c : text)
    {
        // A colon counts only after at least one digit and at most twice, so "1::2" and a leading
        // colon are refused.
        if (c == ':' && digits && part < 2)
        {
            ++part;
            digits = false;
        }
        else if (c >= '0' && c <= '9' && parts[part] < 1e9)
        {
            parts[part] = parts[part] * 10 + (c - '0');
            digits = true;
        }
        else
        {
            return -1;
        }
    }
    // The last field needs a digit too, so "1:2:" is refused. Hours have no limit of 59, and
    // fields need not have two digits: "1:5:7" gives 3600 + 300 + 7 = 3907.
    if (part != 2 || !digits || parts[1] > 59 || parts[2] > 59)
    {
        return -1;
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

namespace
{

// Indexed by the value of VxcFleetPhase, so the order must follow the enum. The names are also
// stored in the record file: after a rename, a phase saved under the old name loads as NONE.
const char* const PHASE_NAMES[] = {"", "downloading", "downloaded", "installing", "closing", "closed"};

} // namespace

const char* VxcFleetPhaseName(VxcFleetPhase phase)
{
    // A negative value becomes a huge index in the cast, so the single upper bound covers both
    // ends.
    const size_t index = static_cast<size_t>(phase);
    return index < sizeof(PHASE_NAMES) / sizeof(PHASE_NAMES[0]) ? PHASE_NAMES[index] : "";
}

VxcFleetPhase VxcFleetPhaseOf(const std::string& name)
{
    for (size_t i = 1; i < sizeof(PHASE_NAMES) / sizeof(PHASE_NAMES[0]); ++i)
    {
        if (name == PHASE_NAMES[i])
        {
            return static_cast<VxcFleetPhase>(i);
        }
    }
    return VxcFleetPhase::NONE;
}

bool VxcFleetActionRecord_Load(const std::string& path, VxcFleetActionRecord& record)
{
    // Cleared first so that nothing from an earlier action survives when the file is missing or
    // does not parse.
    record = VxcFleetActionRecord{};
    if (!kFile_Exists(path.c_str()))
    {
        return true;
    }
    Vx::Object<void*> xml;
    if (!kSuccess(kXml_Load(xml.Ref(), path.c_str(), kAlloc_App())))
    {
        return false;
    }
    kXml doc = xml.Get();
    kXmlItem root = kXml_Root(doc);
    // These reads throw when an element's text cannot be fetched, so Load can also end in an
    // exception, not just in false.
    record.id = VxcFleetChildText(doc, root, "ActionId");
    record.phase = VxcFleetPhaseOf(VxcFleetChildText(doc, root, "Phase"));
    record.targetVersion = VxcFleetChildText(doc, root, "TargetVersion");
    record.sha256 = VxcFleetChildText(doc, root, "Sha256");
    // The status of the numeric reads is not checked: a record lacking one of them still loads.
    kXml_Child64u(doc, root, "Size", &record.size);
    kXml_Child32u(doc, root, "Installs", &record.installs);
    kXml_Child64u(doc, root, "PriorAttempt", &record.priorAttempt);
    record.execution = VxcFleetChildText(doc, root, "Execution");
    record.finished = VxcFleetChildText(doc, root, "Finished");
    record.details = VxcFleetChildText(doc, root, "Details");
    return true;
}

// Builds the document in memory, turns it into bytes and writes those in one call. Element names
// must match those in VxcFleetActionRecord_Load, or the value is lost on the next load.
void VxcFleetActionRecord_Save(const std::string& path, const VxcFleetActionRecord& record)
{
    Vx::Object<void*> xml;
    VxTest(kXml_Construct(xml.Ref(), kAlloc_App()));
    kXml doc = xml.Get();
    kXmlItem root = kNULL;
    VxTest(kXml_AddItem(doc, kNULL, "FleetAction", &root));
    VxTest(kXml_SetChildText(doc, root, "ActionId", record.id.c_str()));
    VxTest(kXml_SetChildText(doc, root, "Phase", VxcFleetPhaseName(record.phase)));
    VxTest(kXml_SetChildText(doc, root, "TargetVersion", record.targetVersion.c_str()));
    VxTest(kXml_SetChildText(doc, root, "Sha256", record.sha256.c_str()));
    VxTest(kXml_SetChildText(doc, root, "Size", std::to_string(record.size).c_str()));
    VxTest(kXml_SetChildText(doc, root, "Installs", std::to_string(record.installs).c_str()));
    VxTest(kXml_SetChildText(doc, root, "PriorAttempt", std::to_string(record.priorAttempt).c_str()));
    VxTest(kXml_SetChildText(doc, root, "Execution", record.execution.c_str()));
    VxTest(kXml_SetChildText(doc, root, "Finished", record.finished.c_str()));
    VxTest(kXml_SetChildText(doc, root, "Details", record.details.c_str()));
    void* bytes = nullptr;
    kSize size = 0;
    VxTest(kXml_SaveBytes(doc, &bytes, &size, kAlloc_App()));
    // The status is kept rather than tested at once, so that the buffer is freed before VxTest can
    // throw.
    kStatus saved = kFile_Save(path.c_str(), bytes, size);
    kAlloc_Free(kAlloc_App(), bytes);
    VxTest(saved);
}

} // namespace VxStdCommon
