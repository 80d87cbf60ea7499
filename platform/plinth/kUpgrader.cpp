// Plinth base runtime: the upgrader. A package is an archive holding "<name>-appinfo.xml" (the
// version and what the package fits), "Manifest" (one line "<sha256-hex> <size> <name>" for every
// other member), optionally "Manifest.sig" (Ed25519 signature of the manifest bytes), and the
// payload. Installing writes the payload into the node's inactive firmware slot and then switches
// "Firmware/Active" with one rename, so the running firmware stays whole until that moment.
#include "kPlinthInternal.h"
#include "kFileIo.h"
#include "kUpgraderPackage.h"
#include "kUpgraderTrial.h"

#include <kApi/kFormat.h>
#include <kApi/kUpgrader.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <new>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pugixml.hpp>

kType xxkUpgrader_type = kNULL;

namespace
{

using namespace xkUpg;

const kSize WRITE_CHUNK = 1 << 20;

struct kUpgraderClass
{
    kObjectClass base;
    kEvent logEvent;
    kNode node;
    kPropertyList extendedId;
    k32u nodeId;
    kBool skipValidation;
    k32u progress; // atomic access only
    k32s running;  // atomic access only
    kChar reason[512];
    kUpgraderRefusal refusal;
    kChar refusalArgs[kUPG_REFUSAL_ARGS][256];
    struct Checked* checked; // the last successful validation, kept for the run
};

void ForgetChecked(kUpgraderClass* obj);

kStatus ReleaseUpgrader(kObject object)
{
    kUpgraderClass* obj = static_cast<kUpgraderClass*>(object);
    ForgetChecked(obj);
    kDestroyRef(&obj->logEvent);
    kDestroyRef(&obj->node);
    kDestroyRef(&obj->extendedId);
    return kObject_VRelease(object);
}

__attribute__((constructor(110))) void DefineUpgraderType()
{
    xkType_DefineRuntimeClass(&xxkUpgrader_type, "kUpgrader", sizeof(kUpgraderClass), &ReleaseUpgrader);
}

kUpgraderClass* CastUpgrader(kUpgrader upgrader)
{
    return static_cast<kUpgraderClass*>(xkObject_Cast(upgrader, xxkUpgrader_type, "kUpgrader", __FILE__, __LINE__));
}

void Emit(kUpgraderClass* obj, kUpgLogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Emit(kUpgraderClass* obj, kUpgLogLevel level, const char* format, ...)
{
    kUpgLogMsg message{};
    va_list args;
    va_start(args, format);
    std::string text = kFormat_ToString(format, args);
    va_end(args);
    // The record holds a fixed buffer: a longer line is cut to fit.
    text.copy(message.buffer, sizeof(message.buffer) - 1);
    message.logLevel = level;
    // A failing listener does not stop an install; the line is still delivered to the others.
    kEvent_Notify(obj->logEvent, obj, &message);
}

void ClearRefusal(kUpgraderClass* obj)
{
    obj->reason[0] = '\0';
    obj->refusal = kUPG_REFUSAL_NONE;
    for (kChar* arg : obj->refusalArgs)
    {
        arg[0] = '\0';
    }
}

kStatus Refuse(kUpgraderClass* obj, const Refusal& why)
{
    ClearRefusal(obj);
    const std::string text = why.Text();
    std::snprintf(obj->reason, sizeof(obj->reason), "%s", text.c_str());
    obj->refusal = why.code;
    for (kSize i = 0; i < why.args.size() && i < kUPG_REFUSAL_ARGS; ++i)
    {
        std::snprintf(obj->refusalArgs[i], sizeof(obj->refusalArgs[i]), "%s", why.args[i].c_str());
    }
    Emit(obj, kUPG_LOG_ERROR, "Package refused: %s", text.c_str());
    return kERROR_VALIDATION;
}

// What a successful validation found, kept (with a share of the package, whose bytes cannot
// change) so that the run of the same package does not analyse it again.
struct Checked
{
    kArchive package = kNULL;
    bool fit = false;
    Package pkg;
    AppInfo info;
};

// ---- install steps (each a fault point, so that tests can fail every one) ---------------------

kStatus xkUpgrader_SyncDir(const std::string& path)
{
    kFAULT_POINT();
    return xkSyncDirectory(path);
}

kStatus RemoveTree(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
    {
        return errno == ENOENT ? kOK : xkErrnoStatus(errno);
    }
    if (S_ISDIR(info.st_mode))
    {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr)
        {
            return xkErrnoStatus(errno);
        }
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir))
        {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            {
                names.push_back(entry->d_name);
            }
        }
        ::closedir(dir);
        for (const std::string& name : names)
        {
            kCheck(RemoveTree(path + "/" + name));
        }
        return ::rmdir(path.c_str()) == 0 ? kOK : xkErrnoStatus(errno);
    }
    return ::unlink(path.c_str()) == 0 ? kOK : xkErrnoStatus(errno);
}

kStatus MakeDir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
    {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        {
            return kOK;
        }
        return kERROR_OS;
    }
    return xkErrnoStatus(errno);
}

kStatus xkUpgrader_ClearSlot(const std::string& slot)
{
    kFAULT_POINT();
    kCheck(RemoveTree(slot));
    return MakeDir(slot);
}

// One install's writing: the archive hands the payload over member by member (in place, or
// decompressed piece by piece) and each manifest entry becomes a file of the slot. Files are only
// written here; they are made durable together once all are written.
struct Writer
{
    kUpgraderClass* obj;
    const Package* pkg;
    std::string slot;
    std::vector<kSSize> entryOf; // archive index -> manifest entry, -1 for members not installed
    std::set<std::string> dirs;  // the slot's folders made for the payload
    kSSize open = -1;            // archive index of the file being written
    int fd = -1;
    kSize written = 0;
};

kStatus CloseFile(Writer* writer)
{
    kStatus status = kOK;
    if (writer->fd >= 0)
    {
        // Start the write-back now, so that the disk works while the next files are written and
        // the common sync at the end finds little left to do.
        (void)::sync_file_range(writer->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (::close(writer->fd) != 0)
        {
            status = xkErrnoStatus(errno);
        }
        writer->fd = -1;
    }
    writer->open = -1;
    return status;
}

// Creates one payload file and the folders above it.
kStatus xkUpgrader_WriteFile(Writer* writer, kArchive package, kSize index)
{
    kFAULT_POINT();
    const ManifestEntry& entry = writer->pkg->entries[static_cast<kSize>(writer->entryOf[index])];
    for (kSize slash = entry.name.find('/'); slash != std::string::npos; slash = entry.name.find('/', slash + 1))
    {
        std::string dir = writer->slot + "/" + entry.name.substr(0, slash);
        if (writer->dirs.insert(dir).second)
        {
            kCheck(MakeDir(dir));
        }
    }
    std::string path = writer->slot + "/" + entry.name;
    k32u mode = kArchive_FileMode(package, index);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode & 0111) ? 0755 : 0644);
    if (fd < 0)
    {
        return xkErrnoStatus(errno);
    }
    writer->fd = fd;
    writer->open = static_cast<kSSize>(index);
    return kOK;
}

struct WriteContext
{
    Writer* writer;
    kArchive package;
};

kStatus WritePiece(void* receiver, kSize index, const void* data, kSize size)
{
    WriteContext* context = static_cast<WriteContext*>(receiver);
    Writer* writer = context->writer;
    if (index >= writer->entryOf.size() || writer->entryOf[index] < 0)
    {
        return kOK;
    }
    if (writer->open != static_cast<kSSize>(index))
    {
        kCheck(CloseFile(writer));
        kCheck(xkUpgrader_WriteFile(writer, context->package, index));
    }
    const kByte* bytes = static_cast<const kByte*>(data);
    for (kSize offset = 0; offset < size; offset += WRITE_CHUNK)
    {
        kSize part = size - offset < WRITE_CHUNK ? size - offset : WRITE_CHUNK;
        kCheck(xkWriteAll(writer->fd, bytes + offset, part));
        writer->written += part;
        kSize total = writer->pkg->payloadBytes;
        k32u percent = total ? static_cast<k32u>((static_cast<unsigned __int128>(writer->written) * 100) / total) : 0;
        __atomic_store_n(&writer->obj->progress, percent > 99 ? 99 : percent, __ATOMIC_RELAXED);
    }
    return kOK;
}

// fsync of one written file (a payload file reopened by its path, or a record's temporary).
kStatus xkUpgrader_SyncFile(int fd)
{
    kFAULT_POINT();
    return ::fsync(fd) == 0 ? kOK : xkErrnoStatus(errno);
}

// Makes everything written into the slot durable at once, after all of it was written: one
// syncfs of the slot's file system (files, folders and the slot's record, and the journal), which
// reports a failed write-back of any of them. The write-back started as each file was closed.
kStatus xkUpgrader_SyncPayload(const std::string& slot)
{
    kFAULT_POINT();
    int fd = ::open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        return xkErrnoStatus(errno);
    }
    kStatus status = ::syncfs(fd) == 0 ? kOK : xkErrnoStatus(errno);
    ::close(fd);
    return status;
}

// Writes a small record whole and durable under path: a temporary made in tempDir (where no
// payload name reaches), fsync, rename to path, fsync of path's folder. On failure path is
// untouched and the temporary gone.
kStatus xkUpgrader_ReplaceFile(const std::string& tempDir, const std::string& path, const std::string& content)
{
    kFAULT_POINT();
    std::string temp;
    int fd = -1;
    kSize slash = path.rfind('/');
    kCheck(xkCreateTemporary(tempDir + "/" + path.substr(slash + 1), &temp, &fd));
    kStatus status = xkWriteAll(fd, content.data(), content.size());
    if (kSuccess(status))
    {
        status = xkUpgrader_SyncFile(fd);
    }
    if (kSuccess(status))
    {
        status = xkCommitTemporary(fd, temp, path);
    }
    if (::close(fd) != 0 && kSuccess(status))
    {
        status = xkErrnoStatus(errno);
    }
    if (!kSuccess(status))
    {
        ::unlink(temp.c_str());
    }
    return status;
}

// Temporaries of records that a killed install left in the firmware folder ("Active.tmp<pid>.<n>",
// "Slot.xml.tmp<pid>.<n>", "Trial.xml.tmp<pid>.<n>"); called with the install lock held, so none of
// them is being written.
void RemoveStaleTemporaries(const std::string& firmware)
{
    xkRemoveTemporaries(firmware, [](const std::string& file, long) {
        return file == kUPG_ACTIVE_NAME || file == kUPG_SLOT_FILE || file == kUPG_TRIAL_FILE;
    });
}

std::string VersionText(kVersion version)
{
    kText32 text = "";
    kVersion_Format(version, text, sizeof(text));
    return text;
}

std::string SlotRecord(kArchive package, const Package& pkg, const AppInfo& info)
{
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("Slot");
    root.append_child("Version").text().set(info.version.c_str());
    root.append_child("Package").text().set(pkg.appinfoName.c_str());
    const char* manifest = static_cast<const char*>(kArchive_FileData(package, static_cast<kSize>(pkg.manifest)));
    std::string manifestText(manifest ? manifest : "", kArchive_FileSize(package, static_cast<kSize>(pkg.manifest)));
    root.append_child("Manifest").text().set(manifestText.c_str());
    struct Text : pugi::xml_writer
    {
        std::string text;
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } text;
    document.save(text, "  ");
    return text.text;
}

// The install, one durable story: lock, clear the inactive slot, write every payload file, write
// the slot's record, make all of it durable together, then the one rename that switches the
// active slot.
kStatus Install(kUpgraderClass* obj, kArchive package, const Package& pkg, const AppInfo& info)
{
    std::string nodeDir = kNode_StoragePath(obj->node);
    std::string firmware = nodeDir + "/" + kUPG_FIRMWARE_DIR;
    kCheck(MakeDir(firmware));
    kCheck(xkUpgrader_SyncDir(nodeDir));

    // One install per node at a time, across upgraders and processes; the trial's writes take
    // the same lock.
    int lockFd = -1;
    kStatus locked = LockFirmware(firmware, &lockFd);
    if (locked == kERROR_STATE)
    {
        Emit(obj, kUPG_LOG_ERROR, "Another install into this node is under way.");
    }
    kCheck(locked);
    RemoveStaleTemporaries(firmware);

    std::string active = ActiveSlot(firmware);
    std::string target = active == "A" ? "B" : "A";
    Settings settings;
    kUpgTrial trial;
    kNodeInfo running{};
    kStatus status = ReadSettings(nodeDir, &settings);
    if (kSuccess(status))
    {
        status = kNode_Info(obj->node, &running);
    }
    if (kSuccess(status) && !kSuccess(ReadTrialRecord(firmware, &trial)))
    {
        Emit(obj, kUPG_LOG_WARNING, "The trial record does not parse; it is replaced by this install's.");
        trial = kUpgTrial{};
    }
    // The slot on trial has not proved itself: its fallback is the only firmware known to work.
    if (kSuccess(status) && trial.state == kUPG_TRIAL_ON_TRIAL && active == trial.trialSlot)
    {
        Emit(obj, kUPG_LOG_ERROR, "Firmware %s is on trial; confirm it or roll it back first.", trial.trialVersion);
        status = kERROR_STATE;
    }
    // A confirmed slot's fallback is about to be cleared: the record says so first, so that no
    // rollback ever goes to a slot that is half written.
    if (kSuccess(status) && trial.fallbackSlot == target && trial.fallbackWhole)
    {
        trial.fallbackWhole = kFALSE;
        status = WriteTrialRecord(firmware, &trial);
    }
    if (!kSuccess(status))
    {
        ::close(lockFd);
        return status;
    }
    Writer writer;
    writer.obj = obj;
    writer.pkg = &pkg;
    writer.slot = firmware + "/" + target;
    writer.entryOf.assign(kArchive_Count(package), -1);
    for (kSize i = 0; i < pkg.entries.size(); ++i)
    {
        writer.entryOf[pkg.entries[i].member] = static_cast<kSSize>(i);
    }
    Emit(obj, kUPG_LOG_INFO, "Uninstalling the firmware of inactive slot %s.", target.c_str());
    status = xkUpgrader_ClearSlot(writer.slot);
    if (kSuccess(status))
    {
        WriteContext context{&writer, package};
        status = kArchive_ReadData(package, &WritePiece, &context);
    }
    kStatus closed = CloseFile(&writer);
    status = kSuccess(status) ? closed : status;
    if (kSuccess(status))
    {
        status = xkUpgrader_ReplaceFile(firmware, writer.slot + "/" + kUPG_SLOT_FILE, SlotRecord(package, pkg, info));
    }
    if (kSuccess(status))
    {
        status = xkUpgrader_SyncPayload(writer.slot);
    }
    // The new slot's trial, recorded before the switch: a node that stops in between finds a
    // trial whose slot is not active, which is no trial (kUpgrader_RecoverTrial).
    if (kSuccess(status))
    {
        kUpgTrial next{};
        next.state = kUPG_TRIAL_ON_TRIAL;
        CopyText(next.trialSlot, sizeof(next.trialSlot), target);
        CopyText(next.fallbackSlot, sizeof(next.fallbackSlot), active);
        CopyText(next.trialVersion, sizeof(next.trialVersion), info.version);
        CopyText(next.fallbackVersion, sizeof(next.fallbackVersion), VersionText(running.appVersion));
        next.fallbackWhole = active.empty() ? kFALSE : kTRUE;
        next.startsLeft = settings.trial.starts;
        next.began = static_cast<k64s>(std::time(nullptr));
        next.deadline = settings.trial.deadline;
        status = WriteTrialRecord(firmware, &next);
    }
    // The switch: until this rename the node boots the old slot. The rename's folder is synced
    // with it; should that sync fail after the rename, the error is reported and readers see the
    // new slot, which is whole.
    if (kSuccess(status))
    {
        status = xkUpgrader_ReplaceFile(firmware, firmware + "/" + kUPG_ACTIVE_NAME, target + "\n");
    }
    ::close(lockFd);
    if (kSuccess(status))
    {
        __atomic_store_n(&obj->progress, 100u, __ATOMIC_RELAXED);
        Emit(obj, kUPG_LOG_INFO, "Switched the active firmware slot to %s (version %s).", target.c_str(),
             info.version.c_str());
    }
    else if (status != kERROR_VALIDATION)
    {
        char text[64];
        Emit(obj, kUPG_LOG_ERROR, "Install into slot %s failed: %s; the active slot is %s.", target.c_str(),
             kStatus_Format(status, text, sizeof(text)),
             ActiveSlot(firmware) == target ? "the new one" : "unchanged");
    }
    return status;
}

kStatus FreeStorage(kNode node, k64u* free)
{
    kNodeStats stats{};
    kCheck(kNode_Stats(node, &stats));
    *free = stats.storageCapacity > stats.storageUsed ? stats.storageCapacity - stats.storageUsed : 0;
    return kOK;
}

// The bytes of the regular files under folder, its subfolders included (links are not followed);
// 0 for a folder that does not exist.
k64u FolderBytes(const std::string& folder, int depth = 0)
{
    DIR* dir = depth < 64 ? ::opendir(folder.c_str()) : nullptr;
    if (dir == nullptr)
    {
        return 0;
    }
    k64u bytes = 0;
    while (dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        struct stat info{};
        if (name == "." || name == ".." || ::lstat((folder + "/" + name).c_str(), &info) != 0)
        {
            continue;
        }
        if (S_ISREG(info.st_mode))
        {
            bytes += static_cast<k64u>(info.st_size);
        }
        else if (S_ISDIR(info.st_mode))
        {
            bytes += FolderBytes(folder + "/" + name, depth + 1);
        }
    }
    ::closedir(dir);
    return bytes;
}

kStatus Room(kNode node, k64u* room)
{
    k64u free = 0;
    kCheck(FreeStorage(node, &free));
    const std::string firmware = std::string(kNode_StoragePath(node)) + "/" + kUPG_FIRMWARE_DIR;
    // The install clears the slot that is not active before it writes there.
    const std::string inactive = ActiveSlot(firmware) == "A" ? "B" : "A";
    *room = free + FolderBytes(firmware + "/" + inactive);
    return kOK;
}

// Checks the package: safety (names, kinds, manifest consistency), the node's trust (signature)
// and the payload's hashes always; the appinfo and the fit unless told to skip the fit. kOK,
// kERROR_VALIDATION (obj->reason says why) or the status of a failing call.
kStatus Check(kUpgraderClass* obj, kArchive package, bool fit, Package* pkg, AppInfo* info)
{
    ClearRefusal(obj);
    if (!obj->node || !obj->extendedId || !kObject_Is(package, xxkArchive_type))
    {
        return kERROR_PARAMETER;
    }
    const std::string nodeDir = kNode_StoragePath(obj->node);
    Settings settings;
    kCheck(ReadSettings(nodeDir, &settings));
    Refusal why = Analyse(package, pkg);
    // Both slots' folders are named by one letter: one of them stands for either.
    if (!why.Refuses())
    {
        why = CheckNameLengths(*pkg, nodeDir + "/" + kUPG_FIRMWARE_DIR + "/A");
    }
    if (!why.Refuses())
    {
        why = CheckSignature(package, *pkg, settings);
    }
    if (!why.Refuses())
    {
        kCheck(CheckHashes(package, *pkg, &why));
    }
    if (!why.Refuses() && fit)
    {
        why = ReadAppInfo(package, *pkg, info);
    }
    if (!why.Refuses() && fit)
    {
        why = CheckFit(*info, obj->extendedId);
    }
    return why.Refuses() ? Refuse(obj, why) : kOK;
}

// Drops the analysis a validation kept for the run.
void ForgetChecked(kUpgraderClass* obj)
{
    if (obj->checked != nullptr)
    {
        kObject_Destroy(obj->checked->package);
        delete obj->checked;
        obj->checked = nullptr;
    }
}
} // namespace

kFx(kStatus) kUpgrader_Construct(kUpgrader* upgrader, kAlloc alloc)
{
    kFAULT_POINT();
    if (!upgrader)
    {
        return kERROR_PARAMETER;
    }
    auto init = [](kObject object, kType type, kAlloc a, void*) -> kStatus
    {
        kCheck(kObject_Init(object, type, a));
        return kEvent_Construct(&static_cast<kUpgraderClass*>(object)->logEvent, a);
    };
    return xkObject_Construct(upgrader, xxkUpgrader_type, alloc, init, nullptr);
}

kFx(kStatus) kUpgrader_SetLocalNode(kUpgrader upgrader, k32u nodeId)
{
    kFAULT_POINT();
    kUpgraderClass* obj = CastUpgrader(upgrader);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    obj->nodeId = nodeId;
    return kOK;
}

kFx(kEvent) kUpgrader_LogEvent(kUpgrader upgrader)
{
    kUpgraderClass* obj = CastUpgrader(upgrader);
    return obj ? obj->logEvent : kNULL;
}

kFx(kStatus) kUpgrader_AddNode(kUpgrader upgrader, kNode node, kPropertyList extendedId)
{
    kFAULT_POINT();
    kUpgraderClass* obj = CastUpgrader(upgrader);
    if (!obj || !kObject_Is(node, xxkNode_type) || !kObject_Is(extendedId, xxkPropertyList_type))
    {
        return kERROR_PARAMETER;
    }
    if (__atomic_load_n(&obj->running, __ATOMIC_ACQUIRE))
    {
        return kERROR_STATE;
    }
    kCheck(kObject_Share(node));
    kStatus status = kObject_Share(extendedId);
    if (!kSuccess(status))
    {
        kObject_Destroy(node);
        return status;
    }
    kDestroyRef(&obj->node);
    kDestroyRef(&obj->extendedId);
    obj->node = node;
    obj->extendedId = extendedId;
    return kOK;
}

kFx(kStatus) kUpgrader_SkipValidation(kUpgrader upgrader, kBool skip)
{
    kFAULT_POINT();
    kUpgraderClass* obj = CastUpgrader(upgrader);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    obj->skipValidation = skip ? kTRUE : kFALSE;
    return kOK;
}

kFx(kStatus) kUpgrader_Validate(kUpgrader upgrader, kArchive package)
{
    kFAULT_POINT();
    kUpgraderClass* obj = CastUpgrader(upgrader);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    if (__atomic_load_n(&obj->running, __ATOMIC_ACQUIRE))
    {
        return kERROR_STATE;
    }
    ForgetChecked(obj);
    Checked* checked = new (std::nothrow) Checked();
    if (checked == nullptr)
    {
        return kERROR_MEMORY;
    }
    checked->fit = !obj->skipValidation;
    kStatus status = Check(obj, package, checked->fit, &checked->pkg, &checked->info);
    if (kSuccess(status))
    {
        status = kObject_Share(package);
    }
    if (!kSuccess(status))
    {
        delete checked;
        return status;
    }
    checked->package = package;
    obj->checked = checked;
    return kOK;
}

kFx(kStatus) kUpgrader_CheckHead(kUpgrader upgrader, kArchive head, kVersion* version)
{
    kFAULT_POINT();
    kUpgraderClass* obj = CastUpgrader(upgrader);
    if (!obj || !obj->node || !obj->extendedId || !kObject_Is(head, xxkArchive_type))
    {
        return kERROR_PARAMETER;
    }
    ClearRefusal(obj);
    Settings settings;
    kCheck(ReadSettings(kNode_StoragePath(obj->node), &settings));
    Package pkg;
    AnalyseHead(head, &pkg);
    Refusal why = pkg.manifest < 0 ? Refusal{kUPG_REFUSAL_NO_MANIFEST, {}} : CheckSignature(head, pkg, settings);
    AppInfo info;
    // The version is read even when the fit check is skipped: a downgrade is the client's to judge.
    Refusal appinfoWhy = ReadAppInfo(head, pkg, &info);
    if (!why.Refuses() && !obj->skipValidation)
    {
        why = appinfoWhy.Refuses() ? appinfoWhy : CheckFit(info, obj->extendedId);
    }
    if (version != nullptr)
    {
        *version = 0;
        if (!appinfoWhy.Refuses())
        {
            kVersion_Parse(version, info.version.c_str());
        }
    }
    return why.Refuses() ? Refuse(obj, why) : kOK;
}

kFx(kStatus) kUpgrader_Run(kUpgrader upgrader, kObject /*system*/, kArchive package, kBool /*reboot*/)
{
    kFAULT_POINT();
    kUpgraderClass* obj = CastUpgrader(upgrader);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    k32s idle = 0;
    if (!__atomic_compare_exchange_n(&obj->running, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    {
        return kERROR_STATE;
    }
    __atomic_store_n(&obj->progress, 0u, __ATOMIC_RELAXED);
    kStatus status = kOK;
    // The package a validation of this upgrader accepted, with the fit checked unless skipped, is
    // not analysed again: its bytes cannot have changed (the archive holds them, frozen).
    Checked* checked = obj->checked;
    obj->checked = nullptr;
    if (checked == nullptr || checked->package != package || (!checked->fit && !obj->skipValidation))
    {
        if (checked != nullptr)
        {
            kObject_Destroy(checked->package);
            checked->package = kNULL;
            checked->pkg = Package();
            checked->info = AppInfo();
        }
        else
        {
            checked = new (std::nothrow) Checked();
        }
        status = checked ? Check(obj, package, !obj->skipValidation, &checked->pkg, &checked->info) : kERROR_MEMORY;
    }
    else
    {
        ClearRefusal(obj);
    }
    // The slot records the version, so the run needs the appinfo even when the fit was skipped.
    if (kSuccess(status) && checked->info.version.empty())
    {
        Refusal why = ReadAppInfo(package, checked->pkg, &checked->info);
        status = why.Refuses() ? Refuse(obj, why) : kOK;
    }
    k64u free = 0;
    if (kSuccess(status))
    {
        status = Room(obj->node, &free);
    }
    if (kSuccess(status) && checked->pkg.payloadBytes > free)
    {
        Emit(obj, kUPG_LOG_ERROR, "The payload (%llu bytes) does not fit the free storage (%llu bytes).",
             static_cast<unsigned long long>(checked->pkg.payloadBytes), static_cast<unsigned long long>(free));
        status = kERROR_STORAGE;
    }
    if (kSuccess(status))
    {
        Emit(obj, kUPG_LOG_INFO, "Installing version %s on node %u (%zu files, %zu bytes).",
             checked->info.version.c_str(), obj->nodeId, checked->pkg.entries.size(), checked->pkg.payloadBytes);
        status = Install(obj, package, checked->pkg, checked->info);
    }
    if (checked != nullptr)
    {
        kObject_Destroy(checked->package);
        delete checked;
    }
    __atomic_store_n(&obj->running, 0, __ATOMIC_RELEASE);
    return status;
}

kFx(kStatus) kUpgrader_Room(kNode node, k64u* room)
{
    kFAULT_POINT();
    if (!kObject_Is(node, xxkNode_type) || !room)
    {
        return kERROR_PARAMETER;
    }
    return Room(node, room);
}

kFx(kStatus) kUpgrader_SpoolRoom(kNode node, k64u* room)
{
    kFAULT_POINT();
    if (!kObject_Is(node, xxkNode_type) || !room)
    {
        return kERROR_PARAMETER;
    }
    struct statvfs fs{};
    if (::statvfs(kNode_StoragePath(node), &fs) != 0)
    {
        return xkErrnoStatus(errno);
    }
    const std::string firmware = std::string(kNode_StoragePath(node)) + "/" + kUPG_FIRMWARE_DIR;
    const std::string inactive = ActiveSlot(firmware) == "A" ? "B" : "A";
    *room = static_cast<k64u>(fs.f_bavail) * fs.f_frsize + FolderBytes(firmware + "/" + inactive);
    return kOK;
}

kFx(k32u) kUpgrader_Progress(kUpgrader upgrader)
{
    kUpgraderClass* obj = CastUpgrader(upgrader);
    return obj ? __atomic_load_n(&obj->progress, __ATOMIC_RELAXED) : 0;
}

kFx(const kChar*) kUpgrader_Reason(kUpgrader upgrader)
{
    kUpgraderClass* obj = CastUpgrader(upgrader);
    return obj ? obj->reason : "";
}

kFx(kUpgraderRefusal) kUpgrader_Refusal(kUpgrader upgrader)
{
    kUpgraderClass* obj = CastUpgrader(upgrader);
    return obj ? obj->refusal : kUPG_REFUSAL_NONE;
}

kFx(const kChar*) kUpgrader_RefusalArg(kUpgrader upgrader, kSize index)
{
    kUpgraderClass* obj = CastUpgrader(upgrader);
    return obj && index < kUPG_REFUSAL_ARGS ? obj->refusalArgs[index] : "";
}

kFx(kStatus) kUpgrader_HasTrustedKeys(kNode node, kBool* hasKeys)
{
    kFAULT_POINT();
    if (!kObject_Is(node, xxkNode_type) || !hasKeys)
    {
        return kERROR_PARAMETER;
    }
    Settings settings;
    kCheck(ReadSettings(kNode_StoragePath(node), &settings));
    *hasKeys = settings.trustedKeys.empty() ? kFALSE : kTRUE;
    return kOK;
}
