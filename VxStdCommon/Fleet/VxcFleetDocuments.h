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

// "HH:MM:SS" (digits only, minutes and seconds below 60) in seconds; -1 for anything else.
double VxcDdiSleepSeconds(const std::string& text);

// What the node has done for one action, as kept on disk.
struct VxcFleetActionRecord
{
    std::string id;
    // "downloading", "downloaded", "installing", "closing", "closed"; empty: no action.
    std::string phase;
    std::string targetVersion;
    std::string sha256;
    k64u size = 0;
    k32u installs = 0;
    // The final feedback, fixed once decided.
    std::string execution;
    std::string finished;
    std::string details;
};

inline bool operator==(const VxcFleetActionRecord& a, const VxcFleetActionRecord& b)
{
    return a.id == b.id && a.phase == b.phase && a.targetVersion == b.targetVersion && a.sha256 == b.sha256 &&
           a.size == b.size && a.installs == b.installs && a.execution == b.execution && a.finished == b.finished &&
           a.details == b.details;
}

// Reads the record at path into record (no file: an empty record, true). False, with an empty
// record, for a file that is there but does not parse.
bool VxcFleetActionRecord_Load(const std::string& path, VxcFleetActionRecord& record);
// Replaces the file at path whole and durably; throws Vx::Exception with the failing call's status.
void VxcFleetActionRecord_Save(const std::string& path, const VxcFleetActionRecord& record);

} // namespace VxStdCommon
