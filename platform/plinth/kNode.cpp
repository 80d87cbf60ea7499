// Plinth base runtime: the simulated Halvex node over a folder, its settings, firmware slots and
// storage, the system that holds it, and the text forms of addresses and controller types.
#include <kApi/kNode.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

#include <kApi/kThread.h>
#include <kApi/kUpgrader.h>
#include <kApi/kXml.h>

#include "kFileIo.h"
#include "kNodeInternal.h"
#include "kPlinthInternal.h"

// Simulates a controller node on an ordinary folder. Constructing a system constructs its one
// local node, which checks the folder, sets defaults, copies the path, builds the net object, lets
// the optional settings file override the defaults and finally clears left-over temporaries. Later
// queries answer mostly from the node record; kNode_Info reads the firmware version from the
// active slot on each call, and kNode_Stats may ask the file system. The run state can change
// after construction, through kNode_Refresh, and so is accessed atomically. The type handles below
// are filled by DefineRootTypes at load time, before objects can be constructed.
kType xxkNode_type = kNULL;
kType xxkNet_type = kNULL;
kType xxkSystem_type = kNULL;

namespace
{

const k32u DEFAULT_SERIAL_NUMBER = 0;
const k32s DEFAULT_CONTROLLER_TYPE = 12;
const k32s DEFAULT_NODE_STATE = kNODE_STATE_READY;
const kChar* const SETTINGS_ROOT = "NodeSettings";
const kChar* const FIRMWARE_ACTIVE = "Firmware/Active";
const kChar* const SLOT_FILE = kUPG_SLOT_FILE;

// Null stays null without a report, while a handle of another type goes to the cast failure
// handler, which aborts the process unless one was installed. Callers therefore still test the
// result for null.
kNodeClass* CastNode(kNode node)
{
    return static_cast<kNodeClass*>(xkObject_Cast(node, xxkNode_type, "kNode", __FILE__, __LINE__));
}

kNetClass* CastNet(kNet net)
{
    return static_cast<kNetClass*>(xkObject_Cast(net, xxkNet_type, "kNet", __FILE__, __LINE__));
}

kSystemClass* CastSystem(kSystem system)
{
    return static_cast<kSystemClass*>(xkObject_Cast(system, xxkSystem_type, "kSystem", __FILE__, __LINE__));
}

// Keeps a storage name inside the node's folder: null, "", ".", ".." and anything with a '/' are
// refused, while a name such as "a..b" passes.
bool IsPlainFileName(const kChar* name)
{
    return name && name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

// A value of the settings that is present but does not convert is the settings' fault: say which.
kStatus SettingStatus(kStatus status, const kChar* path, const kChar* name)
{
    // Both conversion failures become kERROR_FORMAT and are logged with the element's name; other
    // failures, such as lack of memory, pass through unchanged.
    if (status == kERROR_FORMAT || status == kERROR_INCOMPLETE)
    {
        kLogf("kNode: %s: element %s holds a value that is not valid", path, name);
        return kERROR_FORMAT;
    }
    return status;
}

// Reads the optional settings into the node; absent elements keep their defaults.
kStatus ReadSettings(kNodeClass* obj, kXml xml, const kChar* path)
{
    kXmlItem root = kXml_Root(xml);
    if (!root || std::strcmp(kXml_ItemName(xml, root), SETTINGS_ROOT) != 0)
    {
        kLogf("kNode: %s: the root element is not %s", path, SETTINGS_ROOT);
        return kERROR_FORMAT;
    }
    // Each element is looked up before it is converted, so absence keeps the default while a
    // present but malformed value fails the whole load. Fields already set by then do not matter,
    // because the failed construction releases the node.
    if (kXml_Child(xml, root, "SerialNumber"))
    {
        kCheck(SettingStatus(kXml_Child32u(xml, root, "SerialNumber", &obj->id), path, "SerialNumber"));
    }
    if (kXml_Child(xml, root, "ControllerType"))
    {
        kCheck(SettingStatus(kXml_Child32s(xml, root, "ControllerType", &obj->controllerType), path, "ControllerType"));
    }
    if (kXml_Child(xml, root, "NodeState"))
    {
        // The value goes through a local because the state field is volatile and its address does
        // not convert to a plain k32s pointer. An ordinary store is enough here, as the node has
        // not been handed to a caller yet.
        k32s state = 0;
        kCheck(SettingStatus(kXml_Child32s(xml, root, "NodeState", &state), path, "NodeState"));
        obj->state = state;
    }
    obj->stateAfterRefresh = kNODE_STATE_INCONSISTENT;
    if (kXml_Child(xml, root, "NodeStateAfterRefresh"))
    {
        kCheck(SettingStatus(kXml_Child32s(xml, root, "NodeStateAfterRefresh", &obj->stateAfterRefresh), path,
                             "NodeStateAfterRefresh"));
    }
    if (kXml_Child(xml, root, "NetInterface"))
    {
        // The interface name is stored in the net object, so the net must exist before the
        // settings are read.
        kNetClass* net = CastNet(obj->net);
        kCheck(SettingStatus(kXml_ChildText(xml, root, "NetInterface", net->interfaceName, sizeof(net->interfaceName)),
                             path, "NetInterface"));
    }
    if (kXml_Child(xml, root, "AppVersion"))
    {
        kText64 text;
        kCheck(SettingStatus(kXml_ChildText(xml, root, "AppVersion", text, sizeof(text)), path, "AppVersion"));
        kCheck(SettingStatus(kVersion_Parse(&obj->settingsAppVersion, text), path, "AppVersion"));
    }
    if (kXml_Child(xml, root, "StorageCapacity"))
    {
        kCheck(
            SettingStatus(kXml_Child64u(xml, root, "StorageCapacity", &obj->storageCapacity), path, "StorageCapacity"));
        // The flag tells a configured 0 from an absent element; kNode_Stats goes by the flag and
        // not by the value.
        obj->hasStorageCapacity = kTRUE;
    }
    if (kXml_Child(xml, root, "StorageUsed"))
    {
        kCheck(SettingStatus(kXml_Child64u(xml, root, "StorageUsed", &obj->storageUsed), path, "StorageUsed"));
        obj->hasStorageUsed = kTRUE;
    }
    if (kXml_Child(xml, root, "UpgradeMinimumStorage"))
    {
        kCheck(SettingStatus(kXml_Child64u(xml, root, "UpgradeMinimumStorage", &obj->upgradeMinimumStorage), path,
                             "UpgradeMinimumStorage"));
        obj->hasUpgradeMinimumStorage = kTRUE;
    }
    return kOK;
}

kStatus LoadSettings(kNodeClass* obj)
{
    std::string path = std::string(obj->storagePath) + "/" + kNODE_SETTINGS_FILE;
    if (!kFile_Exists(path.c_str()))
    {
        // The settings file is optional: without it the node runs on the defaults set during
        // construction.
        return kOK;
    }
    kXml xml = kNULL;
    kStatus status = kXml_Load(&xml, path.c_str(), obj->base.alloc);
    if (status == kERROR_FORMAT)
    {
        kLogf("kNode: %s is not a well-formed XML document", path.c_str());
    }
    if (kSuccess(status))
    {
        status = ReadSettings(obj, xml, path.c_str());
    }
    // After a failed load xml may still be null, which kDestroyRef accepts.
    kDestroyRef(&xml);
    return status;
}

kStatus NetConstruct(kNet* net, kAlloc alloc)
{
    auto init = [](kObject object, kType type, kAlloc objectAlloc, void*) { return kObject_Init(object, type, objectAlloc); };
    return xkObject_Construct(net, xxkNet_type, alloc, init, nullptr);
}

// The version recorded in the active firmware slot. kERROR_NOT_FOUND when there is no usable
// slot (no marker, an unknown marker, no Slot.xml, or one that does not parse or holds no version);
// any other failure is the runtime's.
kStatus ActiveSlotVersion(kNodeClass* obj, kVersion* version)
{
    std::string base = std::string(obj->storagePath) + "/";
    std::string marker = base + FIRMWARE_ACTIVE;
    if (!kFile_Exists(marker.c_str()))
    {
        return kERROR_NOT_FOUND;
    }
    kAlloc alloc = obj->base.alloc;
    kChar* data = kNULL;
    kSize size = 0;
    kCheck(kFile_Load(marker.c_str(), &data, &size, alloc));
    // The bytes are copied with their size, so they need no terminator, and the loaded buffer can
    // be freed before the checks below return.
    std::string slot(data, size);
    kAlloc_Free(alloc, data);
    // Line ends of either style are dropped, so "A\r\n" and "A\n" both name slot A. Other extra
    // characters, such as a leading space, make the marker unknown.
    while (!slot.empty() && (slot.back() == '\n' || slot.back() == '\r'))
    {
        slot.pop_back();
    }
    if (slot != "A" && slot != "B")
    {
        return kERROR_NOT_FOUND;
    }
    std::string slotFile = base + "Firmware/" + slot + "/" + SLOT_FILE;
    kXml xml = kNULL;
    kStatus status = kXml_Load(&xml, slotFile.c_str(), alloc);
    // A slot file that does not parse counts as no usable slot, so kNode_Info falls back to the
    // settings; the check below passes other failures on.
    if (status == kERROR_FORMAT)
    {
        return kERROR_NOT_FOUND;
    }
    kCheck(status);
    kText64 text;
    kXmlItem root = kXml_Root(xml);
    if (std::strcmp(kXml_ItemName(xml, root), "Slot") != 0)
    {
        status = kERROR_NOT_FOUND;
    }
    else if (!kXml_Child(xml, root, "Version"))
    {
        status = kERROR_NOT_FOUND;
    }
    else
    {
        status = kXml_ChildText(xml, root, "Version", text, sizeof(text));
        if (kSuccess(status))
        {
            status = kVersion_Parse(version, text);
        }
        // A version that is present but unreadable is treated like a missing one, in contrast to
        // AppVersion in the settings, where it is an error.
        if (status == kERROR_FORMAT || status == kERROR_INCOMPLETE)
        {
            status = kERROR_NOT_FOUND;
        }
    }
    kDestroyRef(&xml);
    return status;
}

} // namespace

kStatus xkNode_VRelease(kObject object)
{
    kNodeClass* obj = CastNode(object);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // Owned fields are released before kObject_VRelease, which frees the record that holds them. A
    // null net is accepted, as happens when construction stopped early.
    kCheck(kDestroyRef(&obj->net));
    kCheck(kAlloc_FreeRef(obj->base.alloc, &obj->storagePath));
    return kObject_VRelease(object);
}

kStatus xkNet_VRelease(kObject object)
{
    return CastNet(object) ? kObject_VRelease(object) : kERROR_PARAMETER;
}

kStatus xkSystem_VRelease(kObject object)
{
    kSystemClass* obj = CastSystem(object);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // Gives up the system's own reference; a node that was shared elsewhere lives on until its
    // last holder releases it.
    kCheck(kDestroyRef(&obj->localNode));
    return kObject_VRelease(object);
}

namespace
{

// Removes the temporaries of replaced storage files ("<name>.tmp<pid>.<n>") that a process killed
// while writing left behind. A temporary of a process that still runs may be in use, so only those
// of processes that are gone are removed.
void RemoveStaleTemporaries(const std::string& storagePath)
{
    // Signal 0 delivers nothing and just tests whether the process exists. Only ESRCH proves it
    // gone; a refusal such as EPERM means it still runs under another user, and its temporary
    // stays.
    const auto ended = [](const std::string&, long pid)
    { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; };
    for (const std::string& path : xkRemoveTemporaries(storagePath, ended))
    {
        kLogf("Removed %s, left behind by a process that ended while writing it.", path.c_str());
    }
}

} // namespace

kFx(kStatus) kNode_Construct(kNode* node, const kChar* storagePath, kAlloc alloc)
{
    kFAULT_POINT();
    if (!node || !storagePath)
    {
        return kERROR_PARAMETER;
    }
    struct stat info;
    // A path that is missing, cannot be examined or is not a folder gives kERROR_NOT_FOUND; the
    // folder is not created.
    if (::stat(storagePath, &info) != 0 || !S_ISDIR(info.st_mode))
    {
        return kERROR_NOT_FOUND;
    }
    // Once stamped, the release method undoes whatever was built.
    auto init = [](kObject object, kType type, kAlloc a, void* context)
    {
        kCheck(kObject_Init(object, type, a));
        kNodeClass* obj = static_cast<kNodeClass*>(object);
        obj->id = DEFAULT_SERIAL_NUMBER;
        obj->controllerType = DEFAULT_CONTROLLER_TYPE;
        obj->state = DEFAULT_NODE_STATE;
        obj->stateAfterRefresh = kNODE_STATE_INCONSISTENT;
        obj->settingsAppVersion = kVersion_Create(1, 0, 0, 0);
        kCheck(xkStrDup(a, static_cast<const kChar*>(context), &obj->storagePath));
        kCheck(NetConstruct(&obj->net, a));
        // The settings come last because they need the stored path and the net object, and because
        // their values must overwrite the defaults above.
        return LoadSettings(obj);
    };
    kNode created = kNULL;
    kCheck(xkObject_Construct(&created, xxkNode_type, alloc, init, const_cast<kChar*>(storagePath)));
    // The clean-up runs once construction has succeeded, so a failed one leaves the folder as it
    // was. Its outcome does not affect the returned status.
    RemoveStaleTemporaries(static_cast<kNodeClass*>(created)->storagePath);
    *node = created;
    return kOK;
}

kFx(const kChar*) kNode_StoragePath(kNode node)
{
    kNodeClass* obj = CastNode(node);
    return obj ? obj->storagePath : kNULL;
}

kFx(k32u) kNode_Id(kNode node)
{
    kNodeClass* obj = CastNode(node);
    return obj ? obj->id : 0;
}

kFx(kStatus) kNode_Info(kNode node, kNodeInfo* info)
{
    kFAULT_POINT();
    kNodeClass* obj = CastNode(node);
    if (!obj || !info)
    {
        return kERROR_PARAMETER;
    }
    kVersion version = 0;
    kStatus status = ActiveSlotVersion(obj, &version);
    if (status == kERROR_NOT_FOUND)
    {
        version = obj->settingsAppVersion;
    }
    else if (!kSuccess(status))
    {
        return status;
    }
    info->id = obj->id;
    info->controllerType = obj->controllerType;
    info->appVersion = version;
    return kOK;
}

kFx(k32s) kNode_State(kNode node)
{
    kNodeClass* obj = CastNode(node);
    return obj ? __atomic_load_n(&obj->state, __ATOMIC_ACQUIRE) : kNODE_STATE_ERROR;
}

kFx(kStatus) kNode_Refresh(kNode node)
{
    kFAULT_POINT();
    kNodeClass* obj = CastNode(node);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    k32s expected = kNODE_STATE_INCONSISTENT;
    // Moves the node out of the inconsistent state in one atomic step, so two threads refreshing
    // together cannot apply it twice, and any other state is left alone. The exchange's result is
    // not needed, as both outcomes are kOK. Without NodeStateAfterRefresh in the settings the new
    // state is again inconsistent.
    __atomic_compare_exchange_n(&obj->state, &expected, obj->stateAfterRefresh, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    return kOK;
}

kFx(k64u) kNode_TimeCounter(kNode node)
{
    // Called for its check of the handle; the time comes from the process timer and does not
    // depend on the node.
    CastNode(node);
    return kTimer_Now();
}

kFx(kNet) kNode_Net(kNode node)
{
    kNodeClass* obj = CastNode(node);
    return obj ? obj->net : kNULL;
}

kFx(kStatus) kNode_Stats(kNode node, kNodeStats* stats)
{
    kFAULT_POINT();
    kNodeClass* obj = CastNode(node);
    if (!obj || !stats)
    {
        return kERROR_PARAMETER;
    }
    kNodeStats figures = {0, 0};
    // The file system is asked only when at least one figure is not configured; a configured
    // figure then replaces the measured one below.
    if (!obj->hasStorageCapacity || !obj->hasStorageUsed)
    {
        struct statvfs fs;
        if (::statvfs(obj->storagePath, &fs) != 0)
        {
            return kERROR_OS;
        }
        // Block counts are in units of f_frsize, and the cast makes the product 64 bits wide. With
        // 1000 blocks, 400 free and 4096 bytes per block, capacity is 4096000 and used is 2457600.
        figures.storageCapacity = static_cast<k64u>(fs.f_blocks) * fs.f_frsize;
        figures.storageUsed = static_cast<k64u>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    }
    if (obj->hasStorageCapacity)
    {
        figures.storageCapacity = obj->storageCapacity;
    }
    if (obj->hasStorageUsed)
    {
        figures.storageUsed = obj->storageUsed;
    }
    *stats = figures;
    return kOK;
}

kFx(kBool) kNode_UpgradeMinimumStorage(kNode node, k64u* bytes)
{
    kNodeClass* obj = CastNode(node);
    // kFALSE means that the settings name no minimum, or that an argument is missing; bytes is
    // then left unwritten.
    if (!obj || !obj->hasUpgradeMinimumStorage || !bytes)
    {
        return kFALSE;
    }
    *bytes = obj->upgradeMinimumStorage;
    return kTRUE;
}

kFx(const kChar*) kNet_InterfaceName(kNet net)
{
    kNetClass* obj = CastNet(net);
    return obj ? obj->interfaceName : "";
}

kFx(kStatus) kSystem_Construct(kSystem* system, const kChar* storagePath, kAlloc alloc)
{
    kFAULT_POINT();
    if (!system)
    {
        return kERROR_PARAMETER;
    }
    auto init = [](kObject object, kType type, kAlloc a, void* context)
    {
        kCheck(kObject_Init(object, type, a));
        // A null storagePath is not tested in this function, because kNode_Construct refuses it.
        // The node is created with the allocator of the system that owns it.
        return kNode_Construct(&static_cast<kSystemClass*>(object)->localNode, static_cast<const kChar*>(context), a);
    };
    return xkObject_Construct(system, xxkSystem_type, alloc, init, const_cast<kChar*>(storagePath));
}

kFx(kNode) kSystem_LocalNode(kSystem system)
{
    kSystemClass* obj = CastSystem(system);
    return obj ? obj->localNode : kNULL;
}

kFx(kStatus) kSystem_FindNode(kSystem system, k32u id, kNode* node)
{
    kSystemClass* obj = CastSystem(system);
    if (!obj || !node)
    {
        return kERROR_PARAMETER;
    }
    if (kNode_Id(obj->localNode) != id)
    {
        return kERROR_NOT_FOUND;
    }
    *node = obj->localNode;
    return kOK;
}

kFx(kStatus) kIpAddress_Format(kIpAddress address, kChar* text, kSize capacity)
{
    kFAULT_POINT();
    if (!text || capacity == 0)
    {
        return kERROR_PARAMETER;
    }
    char buffer[INET6_ADDRSTRLEN] = "0.0.0.0";
    if (address.version == 4)
    {
        ::inet_ntop(AF_INET, address.address, buffer, sizeof(buffer));
    }
    else if (address.version == 6)
    {
        ::inet_ntop(AF_INET6, address.address, buffer, sizeof(buffer));
    }
    else if (address.version != 0)
    {
        return kERROR_PARAMETER;
    }
    return kStrCopy(text, capacity, buffer);
}

kFx(kStatus) kControllerType_Format(k32s type, kChar* text, kSize capacity)
{
    kFAULT_POINT();
    if (!text || capacity == 0)
    {
        return kERROR_PARAMETER;
    }
    // The longest text is the default case with the lowest number, "Controller -2147483648", which
    // takes 23 bytes with its terminator.
    char buffer[32];
    switch (type)
    {
    case kCONTROLLER_TYPE_VIRTUAL: std::snprintf(buffer, sizeof(buffer), "Virtual"); break;
    case 7: std::snprintf(buffer, sizeof(buffer), "Krona"); break;
    case 8: std::snprintf(buffer, sizeof(buffer), "Krona Custom"); break;
    case 12: std::snprintf(buffer, sizeof(buffer), "Krona Vuzi"); break;
    case 13: std::snprintf(buffer, sizeof(buffer), "Krona VuziPlus"); break;
    default: std::snprintf(buffer, sizeof(buffer), "Controller %d", type); break;
    }
    return kStrCopy(text, capacity, buffer);
}

kFx(kStatus)
    kStorageStream_Construct(kStream* stream, kNode node, k32u storage, const kChar* fileName, k32u flags, kAlloc alloc)
{
    kFAULT_POINT();
    kNodeClass* obj = CastNode(node);
    // Storage 0, the node's folder, is the one storage accepted. The name check comes before the
    // path is joined, so a stream cannot name a file outside that folder.
    if (!stream || !obj || storage != 0 || !IsPlainFileName(fileName))
    {
        return kERROR_PARAMETER;
    }
    std::string path = std::string(obj->storagePath) + "/" + fileName;
    // The read flag decides alone: with it set the stream reads even if other flags are given, and
    // without it the stream writes.
    k32s mode = (flags & kSTORAGE_STREAM_READ) ? kFILE_MODE_READ : kFILE_MODE_WRITE;
    // A file stream gives what the storage needs: a missing file is kERROR_NOT_FOUND, and written
    // bytes replace the file through a durable rename at the flush.
    return kFile_Construct(stream, path.c_str(), mode, alloc);
}
