// VxStdCommon fleet: what the fleet client reads: the DDI server's documents (controller base,
// deployment, cancel) and its own record of an action ("FleetAction.xml"). Private to the library;
// the fuzz targets reach it by linking VxStdCommonFleetInternal (<Fleet/VxcFleetDocuments.h>).
#pragma once

#include <string>

#include <kApi/kApi.h>

#include <VxHost/VxDataTree.h>

namespace VxStdCommon
{

// A member of an object that is a string, or "" (a server's answer may lack anything).
std::string VxcDdiStringAt(const VxApi::VxDataTree& node, const char* name);
// The text of parent's child element name, "" when there is none; throws the failing call's status.
std::string VxcFleetChildText(kXml xml, kXmlItem parent, const char* name);
// A member of an object that is an object, or a null node.
VxApi::VxDataTree VxcDdiObjectAt(const VxApi::VxDataTree& node, const char* name);

// What a poll of the controller resource says.
struct VxcDdiControllerBase
{
    // config.polling.sleep ("HH:MM:SS") in seconds; -1 when absent or of another form.
    double sleepSeconds = -1;
    // The hrefs of the links the client follows; "" when absent.
    std::string configData;
    std::string deploymentBase;
    std::string cancelAction;
};

// Never fails: what is missing or of another type is left at its default.
VxcDdiControllerBase VxcDdiReadControllerBase(const VxApi::VxDataTree& answer);

// A deployment's handling ("skip", "attempt", "forced"; the window "available", "unavailable").
struct VxcDdiDeployment
{
    std::string download;
    std::string update;
    std::string maintenanceWindow;
};

// Never fails: a member that is missing or no string reads "".
VxcDdiDeployment VxcDdiReadDeployment(const VxApi::VxDataTree& answer);

struct VxcDdiArtifact
{
    std::string url;
    // 64 lower-case hexadecimal digits.
    std::string sha256;
    // 1 to the node's limit.
    k64u size = 0;
};

// The deployment's one artifact; throws Vx::Exception kERROR_FORMAT with the reason it cannot be
// taken (no chunks, not one artifact, no link, no SHA-256, no size, larger than maxBytes).
VxcDdiArtifact VxcDdiPickArtifact(const VxApi::VxDataTree& answer, k64u maxBytes);

// cancelAction.stopId of a cancel document, "" when absent or no string.
std::string VxcDdiReadStopId(const VxApi::VxDataTree& answer);

// The action id of a link "…/deploymentBase/17?c=…" or "…/cancelAction/17": its last path segment.
std::string VxcDdiActionId(const std::string& href);

// A link of the server's, as the client follows it: with serverUrl's scheme, host and port in
// front of its path. A link leads to the server when its host is serverUrl's and its port is too
// (80 and 443 when none is written), or when it names no port under the other scheme (links made
// behind a proxy that ends TLS say http://). "" for a link to anywhere else (the token never goes
// there) and for one that carries user information.
std::string VxcDdiServerLink(const std::string& serverUrl, const std::string& href);

// "HH:MM:SS" (digits only, minutes and seconds below 60) in seconds; -1 for anything else.
double VxcDdiSleepSeconds(const std::string& text);

// Where the node is with one action. Kept in the record by name ("downloading", ...; NONE as "").
enum class VxcFleetPhase : k32s
{
    NONE = 0,        // no action is worked on (none yet, or the server dropped it)
    DOWNLOADING = 1, // the artifact arrives (or waits for the upgrader)
    DOWNLOADED = 2,  // downloaded and checked; the install waits for its turn (a window, a skip)
    INSTALLING = 3,  // handed to the upgrader: its attempt decides from here
    CLOSING = 4,     // the result is decided and fixed; the server has not taken it yet
    CLOSED = 5,      // the server took the result (or had ended the action)
};

// "", "downloading", "downloaded", "installing", "closing", "closed".
const char* VxcFleetPhaseName(VxcFleetPhase phase);
// The phase of a name; NONE for "" and for a name of no phase.
VxcFleetPhase VxcFleetPhaseOf(const std::string& name);

// What the node has done for one action, as kept on disk.
struct VxcFleetActionRecord
{
    std::string id;
    VxcFleetPhase phase = VxcFleetPhase::NONE;
    std::string targetVersion;
    std::string sha256;
    k64u size = 0;
    k32u installs = 0;
    // The id of the node's last upgrade attempt before this action's install: the attempts after it
    // are the action's.
    k64u priorAttempt = 0;
    // The result, fixed once decided.
    std::string execution;
    std::string finished;
    std::string details;
};

inline bool operator==(const VxcFleetActionRecord& a, const VxcFleetActionRecord& b)
{
    return a.id == b.id && a.phase == b.phase && a.targetVersion == b.targetVersion && a.sha256 == b.sha256 &&
           a.size == b.size && a.installs == b.installs && a.priorAttempt == b.priorAttempt &&
           a.execution == b.execution && a.finished == b.finished && a.details == b.details;
}

// Reads the record at path into record (no file: an empty record, true). False, with an empty
// record, for a file that is there but does not parse.
bool VxcFleetActionRecord_Load(const std::string& path, VxcFleetActionRecord& record);
// Replaces the file at path whole and durably; throws Vx::Exception with the failing call's status.
void VxcFleetActionRecord_Save(const std::string& path, const VxcFleetActionRecord& record);

} // namespace VxStdCommon
