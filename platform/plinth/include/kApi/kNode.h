// Plinth base runtime: the simulated Halvex node, its system, network and storage.
#pragma once

#include <kApi/kObject.h>

kBEGIN_C

typedef kObject kSystem;
typedef kObject kNet;

// Halvex node states the runtime reports (other codes may appear in the settings).
#define kNODE_STATE_INCONSISTENT 4
#define kNODE_STATE_READY 7
#define kNODE_STATE_ERROR 8
#define kNODE_STATE_RUNNING 9

// Controller types the accelerator knows.
#define kCONTROLLER_TYPE_VIRTUAL 1

// An IP address: version 4 uses the first four bytes, version 6 all sixteen; version 0 is none.
typedef struct kIpAddress
{
    k32s version;
    k8u address[16];
} kIpAddress;

// What a node says about itself.
typedef struct kNodeInfo
{
    k32u id;             // serial number
    k32s controllerType; // Halvex controller type code
    kVersion appVersion; // version of the running firmware
} kNodeInfo;

// Storage figures of the file system that holds the node, in bytes.
typedef struct kNodeStats
{
    k64u storageUsed;
    k64u storageCapacity;
} kNodeStats;

kEXPORT extern kType xxkNode_type;
kEXPORT extern kType xxkNet_type;
kEXPORT extern kType xxkSystem_type;

// Name of the settings file in the node's folder.
#define kNODE_SETTINGS_FILE "NodeSettings.xml"

// A node whose storage is the folder storagePath on disk, configured by its settings file (absent:
// every default). kERROR_NOT_FOUND when the folder does not exist, kERROR_FORMAT when the settings
// file does not parse, has another root or holds a value that does not convert (logged with the
// element's name).
kFx(kStatus) kNode_Construct(kNode* node, const kChar* storagePath, kAlloc alloc);
// Folder of the node's storage.
kFx(const kChar*) kNode_StoragePath(kNode node);
// The node's id, which is its serial number.
kFx(k32u) kNode_Id(kNode node);
// Reads the node's information; the application version comes from the active firmware slot,
// read at each call. Fails only when the slot cannot be read for a reason other than absence or a
// malformed file (which fall back to the settings' version).
kFx(kStatus) kNode_Info(kNode node, kNodeInfo* info);
// Current Halvex node state.
kFx(k32s) kNode_State(kNode node);
// Asks the node to re-establish its state: an inconsistent node (4) takes the state its settings
// name for after a refresh (by default it stays inconsistent); other states are kept.
kFx(kStatus) kNode_Refresh(kNode node);
// Monotonic time counter of the node, in microseconds.
kFx(k64u) kNode_TimeCounter(kNode node);
// The node's network object, owned by the node.
kFx(kNet) kNode_Net(kNode node);
// Storage figures of the file system that holds the node's folder (statvfs), each replaced by the
// settings' override when one is given; kERROR_OS when the file system cannot be queried.
kFx(kStatus) kNode_Stats(kNode node, kNodeStats* stats);
// Minimum free storage an upgrade needs, when the settings give one: kTRUE and *bytes set.
kFx(kBool) kNode_UpgradeMinimumStorage(kNode node, k64u* bytes);

// Name of the network interface the node uses, or "" for the first one that is not loopback.
kFx(const kChar*) kNet_InterfaceName(kNet net);

// A system holding one local node built over storagePath (failures as kNode_Construct).
kFx(kStatus) kSystem_Construct(kSystem* system, const kChar* storagePath, kAlloc alloc);
// The local node, owned by the system.
kFx(kNode) kSystem_LocalNode(kSystem system);
// The node with that id; kERROR_NOT_FOUND when the system has none.
kFx(kStatus) kSystem_FindNode(kSystem system, k32u id, kNode* node);

// "192.168.1.10", "fe80::1" (RFC 5952 form), or "0.0.0.0" for version 0. kERROR_PARAMETER for any
// other version, kERROR_INCOMPLETE when the text does not fit (cut, terminated).
kFx(kStatus) kIpAddress_Format(kIpAddress address, kChar* text, kSize capacity);
// Display text of a controller type: "Virtual" (1), "Krona" (7), "Krona Custom" (8),
// "Krona Vuzi" (12), "Krona VuziPlus" (13), otherwise "Controller <code>". kERROR_INCOMPLETE when
// the text does not fit (cut, terminated).
kFx(kStatus) kControllerType_Format(k32s type, kChar* text, kSize capacity);

// Flags of kStorageStream_Construct.
#define kSTORAGE_STREAM_READ 0x1

// Opens the file fileName in storage 0 of the node (the only one) as a stream. Reading:
// kERROR_NOT_FOUND when the file does not exist. Writing (read flag clear): the bytes replace the
// file whole at kStream_Flush; a stream released without a flush leaves the old file as it was.
// kERROR_PARAMETER for another storage or a name that is not a plain file name ("", ".", "..",
// or one holding a '/').
kFx(kStatus) kStorageStream_Construct(kStream* stream, kNode node, k32u storage, const kChar* fileName, k32u flags,
                                      kAlloc alloc);

kEND_C
