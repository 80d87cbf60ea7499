// Host framework: plain helpers of the host common library.
#pragma once

#include <string>

#include <kApi/kApi.h>
#include <kApi/kNode.h>

#include <Vx/VxHostDef.h>

kBEGIN_C

// Copies the text content of item into text (capacity bytes, terminator included). When the text
// does not fit it is cut at a character boundary (never inside a UTF-8 sequence), stays
// terminated, and kERROR_INCOMPLETE is returned; other failures are the runtime's.
VxHostExport kStatus VcUtils_XmlItemTextN(kXml xml, kXmlItem item, kChar* text, kSize capacity);

// First address of the node's network: of the interface the net names, or else of the first
// interface that is up and not loopback; a loopback address only when no other address exists.
// IPv4 addresses before IPv6 ones. kFALSE (address untouched) when there is none.
VxHostExport kBool VcUtils_GetFirstNetInterfaceAddress(kNet net, kIpAddress* address);

kEND_C

// ---- Upgrade status file and node reset ---------------------------------------------------------

// Name of the upgrade status file in a node's storage, and its elements under the root
// "UpgradeStatus": "Current_Version", "Upgrade_Version", "Status_Message" (texts),
// "Upgrade_Succeeded", "Reboot_Required" (Booleans written "true" / "false").
#define VC_UPGRADE_STATUS_FILE "UpgradeStatus.xml"

struct VcUpgradeStatusInfo
{
    std::string currentVersion;
    std::string upgradeVersion;
    std::string statusMessage;
    kBool upgradeSuccess = kFALSE;
    kBool rebootRequired = kTRUE;
};

// Replaces the node's whole upgrade status file with the record (temporary file, fsync, rename):
// a reader sees the old record or the new one, never a mix. Writers in this process are
// serialised. kERROR_PARAMETER for a null node or record; the runtime's status otherwise, with the
// old file left as it was.
VxHostExport kStatus VcUtils_WriteUpgradeStatusFile(kNode node, const VcUpgradeStatusInfo* info);
// Loads the node's upgrade status file; on success *xml (a constructed document, or null) is
// replaced by the loaded document. kERROR_NOT_FOUND without the file, kERROR_FORMAT when it does not
// parse; *xml is untouched on failure.
VxHostExport kStatus VcUtils_ReadUpgradeStatusFile(kNode node, kXml* xml);

// What the host does when the library asks for a node reset; runs on the caller's thread.
typedef kStatus (*VcResetNodeHandler)(void* receiver, kNode node, kBool flag);
// Registers the host's reset handler (null removes it).
VxHostExport void VcUtils_SetResetNodeHandler(VcResetNodeHandler handler, void* receiver);
// Hands the reset request to the registered handler and gives its status; without a handler it
// logs an error and gives kERROR_UNIMPLEMENTED.
VxHostExport kStatus VcUtils_ResetNode(kNode node, kBool flag);
