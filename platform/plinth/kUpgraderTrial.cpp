// Plinth base runtime: the trial of a newly installed slot. Its record "Firmware/Trial.xml" sits
// beside the switch "Firmware/Active" and is written the same way; the switch back is one rename.
// Every operation that writes either file holds the install lock.
#include "kUpgraderTrial.h"

#include "kFileIo.h"
#include "kPlinthInternal.h"
#include "kUpgraderPackage.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <pugixml.hpp>

// Fault points of their own, so that tests can fail the record's write and the switch back.
kStatus xkUpgrader_ReplaceTrial(const std::string& path, const std::string& content);
kStatus xkUpgrader_SwitchBackSlot(const std::string& firmware, const std::string& slot);

namespace xkUpg
{

namespace
{

// Gives the word a state has in the record file. An unknown value reads as "none", as
// kUPG_TRIAL_NONE does, so a new state needs a case here and an entry in the list of StateOf, or
// it is lost when the record is written and read back.
const char* StateName(kUpgTrialState state)
{
    switch (state)
    {
    case kUPG_TRIAL_ON_TRIAL: return "onTrial";
    case kUPG_TRIAL_CONFIRMED: return "confirmed";
    case kUPG_TRIAL_ROLLED_BACK: return "rolledBack";
    default: return "none";
    }
}

// Inverse of StateName: it compares the text with the word of each listed state, so the words
// stand in one place. On an unknown word it answers false and leaves *state as it was.
bool StateOf(const std::string& name, kUpgTrialState* state)
{
    const kUpgTrialState all[] = {kUPG_TRIAL_NONE, kUPG_TRIAL_ON_TRIAL, kUPG_TRIAL_CONFIRMED, kUPG_TRIAL_ROLLED_BACK};
    for (kUpgTrialState candidate : all)
    {
        if (name == StateName(candidate))
        {
            *state = candidate;
            return true;
        }
    }
    return false;
}

// The comparison is exact, so callers trim the text first. An empty name passes only with
// noneAllowed, which the fallback slot uses: there may have been no active slot before the trial.
bool IsSlot(const std::string& slot, bool noneAllowed)
{
    return slot == "A" || slot == "B" || (noneAllowed && slot.empty());
}

// A trimmed text cut to its field: trimmed again after the cut, so that what is written is what a
// later read gives back.
void CopyTrimmed(kChar* target, kSize capacity, const char* text)
{
    std::string cut = Trimmed(text);
    if (cut.size() >= capacity)
    {
        cut = Trimmed(cut.substr(0, capacity - 1).c_str());
    }
    CopyText(target, capacity, cut);
}

} // namespace

void CopyText(kChar* target, kSize capacity, const std::string& text)
{
    std::snprintf(target, capacity, "%s", text.c_str());
}

std::string FirmwareDir(kNode node)
{
    return std::string(kNode_StoragePath(node)) + "/" + kUPG_FIRMWARE_DIR;
}

// Reads at most 7 bytes, trims them and accepts nothing but a slot name: "A\n" gives "A", while
// "AB\n" gives "". A missing file and unusable content therefore look the same to the caller.
std::string ActiveSlot(const std::string& firmware)
{
    FILE* file = std::fopen((firmware + "/" + kUPG_ACTIVE_NAME).c_str(), "r");
    if (file == nullptr)
    {
        return "";
    }
    char text[8] = {0};
    kSize got = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    std::string slot = Trimmed(std::string(text, got).c_str());
    return IsSlot(slot, false) ? slot : "";
}

// An existing folder is no error, so the first call on a node may create it. The lock belongs to
// the open descriptor and ends when that is closed; O_CLOEXEC keeps it from passing to a program
// started meanwhile. *fd is set on success only, so after a failure there is nothing to close.
kStatus LockFirmware(const std::string& firmware, int* fd)
{
    if (::mkdir(firmware.c_str(), 0755) != 0 && errno != EEXIST)
    {
        return xkErrnoStatus(errno);
    }
    int lockFd = ::open((firmware + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0)
    {
        return xkErrnoStatus(errno);
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(lockFd);
        return kERROR_STATE;
    }
    *fd = lockFd;
    return kOK;
}

kStatus ReadTrialRecord(const std::string& firmware, kUpgTrial* trial)
{
    *trial = kUpgTrial{};
    std::string path = firmware + "/" + kUPG_TRIAL_FILE;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
    {
        return errno == ENOENT ? kOK : xkErrnoStatus(errno);
    }
    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
    {
        return kERROR_FORMAT;
    }
    pugi::xml_node root = document.child("Trial");
    kUpgTrialState state = kUPG_TRIAL_NONE;
    std::string trialSlot = Trimmed(root.child("TrialSlot").text().get());
    std::string fallbackSlot = Trimmed(root.child("FallbackSlot").text().get());
    if (!root || !StateOf(Trimmed(root.child("State").text().get()), &state) ||
        (state != kUPG_TRIAL_NONE && !IsSlot(trialSlot, false)) || !IsSlot(fallbackSlot, true))
    {
        return kERROR_FORMAT;
    }
    trial->state = state;
    CopyText(trial->trialSlot, sizeof(trial->trialSlot), trialSlot);
    CopyText(trial->fallbackSlot, sizeof(trial->fallbackSlot), fallbackSlot);
    CopyTrimmed(trial->trialVersion, sizeof(trial->trialVersion), root.child("TrialVersion").text().get());
    CopyTrimmed(trial->fallbackVersion, sizeof(trial->fallbackVersion), root.child("FallbackVersion").text().get());
    trial->fallbackWhole = root.child("FallbackWhole").text().as_bool() ? kTRUE : kFALSE;
    trial->startsLeft = root.child("StartsLeft").text().as_uint();
    trial->began = root.child("Began").text().as_llong();
    trial->elapsed = root.child("Elapsed").text().as_ullong();
    trial->deadline = root.child("Deadline").text().as_ullong();
    trial->recorded = root.child("Recorded").text().as_bool() ? kTRUE : kFALSE;
    CopyText(trial->reason, sizeof(trial->reason), root.child("Reason").text().get());
    pugi::xml_node group = root.child("CheckGroup");
    trial->checkGroup.id = group.attribute("id").as_int();
    trial->checkGroup.session = group.attribute("session").as_int();
    trial->checkGroup.leaderStart = group.attribute("leaderStart").as_ullong();
    CopyText(trial->checkGroup.bootId, sizeof(trial->checkGroup.bootId), group.attribute("bootId").value());
    return kOK;
}

kStatus WriteTrialRecord(const std::string& firmware, const kUpgTrial* trial)
{
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("Trial");
    root.append_child("State").text().set(StateName(trial->state));
    root.append_child("TrialSlot").text().set(trial->trialSlot);
    root.append_child("FallbackSlot").text().set(trial->fallbackSlot);
    root.append_child("TrialVersion").text().set(trial->trialVersion);
    root.append_child("FallbackVersion").text().set(trial->fallbackVersion);
    root.append_child("FallbackWhole").text().set(trial->fallbackWhole ? true : false);
    root.append_child("StartsLeft").text().set(trial->startsLeft);
    root.append_child("Began").text().set(static_cast<long long>(trial->began));
    root.append_child("Elapsed").text().set(static_cast<unsigned long long>(trial->elapsed));
    root.append_child("Deadline").text().set(static_cast<unsigned long long>(trial->deadline));
    root.append_child("Recorded").text().set(trial->recorded ? true : false);
    root.append_child("Reason").text().set(trial->reason);
    if (trial->checkGroup.id != 0)
    {
        pugi::xml_node group = root.append_child("CheckGroup");
        group.append_attribute("id").set_value(trial->checkGroup.id);
        group.append_attribute("session").set_value(trial->checkGroup.session);
        group.append_attribute("leaderStart").set_value(static_cast<unsigned long long>(trial->checkGroup.leaderStart));
        group.append_attribute("bootId").set_value(trial->checkGroup.bootId);
    }
    struct Text : pugi::xml_writer
    {
        std::string text;
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } text;
    document.save(text, "  ");
    return xkUpgrader_ReplaceTrial(firmware + "/" + kUPG_TRIAL_FILE, text.text);
}

// With no slot the switch file is removed, and one that is already absent counts as done, so the
// call can be repeated. The folder is synced afterwards because the removal is a change to the
// folder, not to a file.
kStatus Activate(const std::string& firmware, const std::string& slot)
{
    const std::string active = firmware + "/" + kUPG_ACTIVE_NAME;
    if (slot.empty())
    {
        if (::unlink(active.c_str()) != 0 && errno != ENOENT)
        {
            return xkErrnoStatus(errno);
        }
        return xkSyncDirectory(firmware);
    }
    const std::string content = slot + "\n";
    return xkReplaceFile(active, content.data(), content.size());
}

} // namespace xkUpg

using namespace xkUpg;

// WriteTrialRecord sends each record through here, so the fault point covers the install's, the
// recovery's and the rollback's writes alike.
kStatus xkUpgrader_ReplaceTrial(const std::string& path, const std::string& content)
{
    kFAULT_POINT();
    return xkReplaceFile(path, content.data(), content.size());
}

kFx(kStatus) kUpgrader_TrialSettings(kNode node, kUpgTrialSettings* settings)
{
    if (!kObject_Is(node, xxkNode_type) || settings == nullptr)
    {
        return kERROR_PARAMETER;
    }
    Settings all;
    kCheck(ReadSettings(kNode_StoragePath(node), &all));
    *settings = all.trial;
    return kOK;
}

// Takes no lock: the record is replaced whole, so a reader meets either the old or the new one.
kFx(kStatus) kUpgrader_ReadTrial(kNode node, kUpgTrial* trial)
{
    if (!kObject_Is(node, xxkNode_type) || trial == nullptr)
    {
        return kERROR_PARAMETER;
    }
    return ReadTrialRecord(FirmwareDir(node), trial);
}

namespace
{

// The kernel's id of this boot, "" when it cannot be read.
std::string BootId()
{
    FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "r");
    if (file == nullptr)
    {
        return "";
    }
    char text[64] = {0};
    kSize got = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    return Trimmed(std::string(text, got).c_str());
}

struct ProcessStat
{
    char state = 0;
    long group = 0;
    long session = 0;
    unsigned long long start = 0;
};

// The fields of /proc/<pid>/stat that tell a process's group apart; false when it is gone.
bool ReadStat(long pid, ProcessStat* stat)
{
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr)
    {
        return false;
    }
    char text[1024] = {0};
    kSize got = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    // The command name may hold anything, ")" too: the fields start after the last one.
    const char* rest = std::strrchr(text, ')');
    if (got == 0 || rest == nullptr)
    {
        return false;
    }
    long parent = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
    // cstime priority nice num_threads itrealvalue starttime
    return std::sscanf(rest + 1,
                       " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                       &stat->state, &parent, &stat->group, &stat->session, &stat->start) == 5;
}

// The group of a check just forked, whose process leads it.
kStatus GroupOfCheck(pid_t pid, kUpgCheckGroup* group)
{
    ProcessStat stat;
    if (!ReadStat(pid, &stat))
    {
        return kERROR_NOT_FOUND;
    }
    group->id = pid;
    group->session = static_cast<k32s>(stat.session);
    group->leaderStart = stat.start;
    CopyText(group->bootId, sizeof(group->bootId), BootId());
    return kOK;
}

// Kills what a health check of an earlier process left in its group, when the group is still
// that one. A group id is free for reuse only once every process of the group is gone, so a
// reused id has a leader or members started after the check in this boot; members of the old
// group share its session and started no earlier than its leader.
kStatus EndCheckGroup(const kUpgCheckGroup* group)
{
    if (group->id <= 1 || group->id == ::getpgrp() || group->id == ::getpid() || group->bootId[0] == '\0' ||
        BootId() != group->bootId)
    {
        return kOK;
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
    {
        return xkErrnoStatus(errno);
    }
    int members = 0;
    bool foreign = false;
    while (dirent* entry = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        ProcessStat stat;
        if (pid <= 0 || *end != '\0' || !ReadStat(pid, &stat) || stat.group != group->id || stat.state == 'Z')
        {
            continue;
        }
        if (stat.session != group->session || stat.start < group->leaderStart ||
            (pid == group->id && stat.start != group->leaderStart))
        {
            foreign = true;
        }
        ++members;
    }
    ::closedir(proc);
    if (members == 0 || foreign)
    {
        return kOK;
    }
    if (::kill(-group->id, SIGKILL) != 0 && errno != ESRCH)
    {
        return xkErrnoStatus(errno);
    }
    kLogf("Ended %d process(es) that the health check of an earlier start left running (group %d).", members,
          group->id);
    return kOK;
}

} // namespace

kFx(kStatus) kUpgrader_RecoverTrial(kNode node, kUpgTrial* trial)
{
    if (!kObject_Is(node, xxkNode_type) || trial == nullptr)
    {
        return kERROR_PARAMETER;
    }
    const std::string firmware = FirmwareDir(node);
    int lock = -1;
    kCheck(LockFirmware(firmware, &lock));
    kStatus status = ReadTrialRecord(firmware, trial);
    const std::string active = ActiveSlot(firmware);
    if (kSuccess(status) && trial->state == kUPG_TRIAL_ON_TRIAL && active != trial->trialSlot)
    {
        // The install wrote the record and ended before its switch: the slot never ran.
        trial->state = kUPG_TRIAL_NONE;
        trial->fallbackWhole = kFALSE;
        status = WriteTrialRecord(firmware, trial);
    }
    else if (kSuccess(status) && trial->state == kUPG_TRIAL_ROLLED_BACK && active != trial->fallbackSlot)
    {
        // The rollback was recorded and ended before its switch back.
        status = Activate(firmware, trial->fallbackSlot);
    }
    if (kSuccess(status) && trial->checkGroup.id != 0)
    {
        // A process killed during its health check: what the check started may still run.
        status = EndCheckGroup(&trial->checkGroup);
        if (kSuccess(status))
        {
            trial->checkGroup = kUpgCheckGroup{};
            status = WriteTrialRecord(firmware, trial);
        }
    }
    ::close(lock);
    return status;
}

// Stores the record as given, without the checks of ReadTrialRecord. Any state but "none"
// therefore needs "A" or "B" as its trial slot, or later reads answer kERROR_FORMAT.
kFx(kStatus) kUpgrader_WriteTrial(kNode node, const kUpgTrial* trial)
{
    if (!kObject_Is(node, xxkNode_type) || trial == nullptr)
    {
        return kERROR_PARAMETER;
    }
    const std::string firmware = FirmwareDir(node);
    int lock = -1;
    kCheck(LockFirmware(firmware, &lock));
    kStatus status = WriteTrialRecord(firmware, trial);
    ::close(lock);
    return status;
}

kFx(kBool) kUpgTrial_FallbackAvailable(const kUpgTrial* trial)
{
    return trial != nullptr &&
                   (trial->state == kUPG_TRIAL_ON_TRIAL || trial->state == kUPG_TRIAL_CONFIRMED) &&
                   trial->fallbackSlot[0] != '\0' && trial->fallbackWhole
               ? kTRUE
               : kFALSE;
}

// Reads the record, marks it rolled back and then moves the switch, all under one hold of the
// lock, so no install can come between the steps. A failed step skips the later ones through
// status. An empty fallback slot is possible on trial and leaves the node with no active slot.
kFx(kStatus) kUpgrader_SwitchBack(kNode node, const kChar* reason, kUpgTrial* trial)
{
    if (!kObject_Is(node, xxkNode_type) || trial == nullptr)
    {
        return kERROR_PARAMETER;
    }
    const std::string firmware = FirmwareDir(node);
    int lock = -1;
    kCheck(LockFirmware(firmware, &lock));
    kUpgTrial record;
    kStatus status = ReadTrialRecord(firmware, &record);
    // On trial the fallback is the firmware that ran before, which no install can have touched
    // (installs are refused during a trial); once confirmed, only a slot no install has cleared.
    const bool allowed = record.state == kUPG_TRIAL_ON_TRIAL || kUpgTrial_FallbackAvailable(&record);
    if (kSuccess(status) && !allowed)
    {
        status = kERROR_STATE;
    }
    if (kSuccess(status))
    {
        record.state = kUPG_TRIAL_ROLLED_BACK;
        record.recorded = kFALSE;
        record.fallbackWhole = kFALSE;
        CopyText(record.reason, sizeof(record.reason), reason ? reason : "");
        // Recorded first: a process that ends before the switch back is switched at the next start.
        status = WriteTrialRecord(firmware, &record);
    }
    if (kSuccess(status))
    {
        // If this fails, the record already says "rolledBack", and kUpgrader_RecoverTrial repeats
        // the switch. That path calls Activate directly and so does not meet this fault point.
        status = xkUpgrader_SwitchBackSlot(firmware, record.fallbackSlot);
    }
    ::close(lock);
    *trial = record;
    return status;
}

kStatus xkUpgrader_SwitchBackSlot(const std::string& firmware, const std::string& slot)
{
    kFAULT_POINT();
    return Activate(firmware, slot);
}

namespace
{

// Keeps the last lines of what the check wrote, at most capacity - 1 bytes, cut at a line start.
void KeepTail(std::string& tail, const char* data, kSize size, kSize capacity)
{
    tail.append(data, size);
    if (tail.size() >= capacity)
    {
        // With a capacity of 8, "abcd\nefgh" has 9 bytes: cut is 2, the next line break is at 4,
        // and "efgh" remains. Without a line break after the cut the text is cut in mid-line.
        kSize cut = tail.size() - (capacity - 1);
        kSize line = tail.find('\n', cut);
        tail.erase(0, line == std::string::npos ? cut : line + 1);
    }
}

} // namespace

kFx(kStatus) kUpgrader_RunCheck(const kChar* program, const kChar* workDir, const kChar* const* env, k64u limit,
                                const volatile k32s* cancel, kUpgCheckStartFx started, void* receiver,
                                kUpgCheckResult* result)
{
    if (program == nullptr || workDir == nullptr || env == nullptr || result == nullptr)
    {
        return kERROR_PARAMETER;
    }
    *result = kUpgCheckResult{};
    struct stat info;
    if (::stat(program, &info) != 0 || !S_ISREG(info.st_mode) || ::access(program, X_OK) != 0)
    {
        return kERROR_NOT_FOUND;
    }
    // Absolute, since the child changes its folder before it starts the program.
    char* resolved = ::realpath(program, nullptr);
    if (resolved == nullptr)
    {
        return xkErrnoStatus(errno);
    }
    const std::string path = resolved;
    std::free(resolved);
    program = path.c_str();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        return xkErrnoStatus(errno);
    }
    // The child starts the program only once its group is told: one byte, or nothing (the end of
    // the stream) when it must not start. A socket, so that a child already gone raises no SIGPIPE.
    int gate[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0)
    {
        int error = errno;
        ::close(out[0]);
        ::close(out[1]);
        return xkErrnoStatus(error);
    }
    // Never blocked on a reader: a process that left the group may still hold the pipe.
    (void)::fcntl(out[0], F_SETFL, O_NONBLOCK);
    const pid_t parent = ::getpid();
    std::vector<char*> argv = {const_cast<char*>(program), nullptr};
    pid_t child = ::fork();
    if (child < 0)
    {
        int error = errno;
        ::close(out[0]);
        ::close(out[1]);
        ::close(gate[0]);
        ::close(gate[1]);
        return xkErrnoStatus(error);
    }
    if (child == 0)
    {
        // Only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
        {
            ::_exit(127);
        }
        int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0 ||
            ::chdir(workDir) != 0)
        {
            ::_exit(127);
        }
        ::close(gate[1]);
        char go = 0;
        ssize_t got = 0;
        while ((got = ::read(gate[0], &go, 1)) < 0 && errno == EINTR)
        {
        }
        if (got != 1)
        {
            ::_exit(127);
        }
        // Nothing of the node (its sockets, its files) reaches the check.
        ::close_range(3, ~0u, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program, argv.data(), const_cast<char* const*>(env));
        ::_exit(127);
    }
    // Set here too, so that the group exists before it is told, whichever process runs first.
    ::setpgid(child, child);
    ::close(out[1]);
    ::close(gate[0]);
    kUpgCheckGroup group{};
    kStatus told = GroupOfCheck(child, &group);
    if (kSuccess(told) && started != nullptr)
    {
        told = started(receiver, &group);
    }
    const char go = 1;
    if (!kSuccess(told) || ::send(gate[1], &go, 1, MSG_NOSIGNAL) != 1)
    {
        told = kSuccess(told) ? xkErrnoStatus(errno) : told;
        ::close(gate[1]);
        ::kill(-child, SIGKILL);
        (void)::waitpid(child, nullptr, 0);
        ::close(out[0]);
        return told;
    }
    ::close(gate[1]);
    std::string tail;
    const k64u start = kTimer_Now();
    bool reading = true;
    int wstatus = 0;
    bool ended = false;
    while (!ended)
    {
        const k64u now = kTimer_Now();
        if (now - start >= limit)
        {
            result->timedOut = kTRUE;
            break;
        }
        if (cancel != nullptr && *cancel != 0)
        {
            result->cancelled = kTRUE;
            break;
        }
        if (reading)
        {
            pollfd fd{out[0], POLLIN, 0};
            k64u left = limit - (now - start);
            int wait = static_cast<int>(left / 1000 < 50 ? left / 1000 + 1 : 50);
            if (::poll(&fd, 1, wait) > 0)
            {
                char buffer[1024];
                ssize_t got = ::read(out[0], buffer, sizeof(buffer));
                if (got > 0)
                {
                    KeepTail(tail, buffer, static_cast<kSize>(got), sizeof(result->output));
                }
                else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                {
                    reading = false;
                }
            }
        }
        else
        {
            ::usleep(10000);
        }
        pid_t done = ::waitpid(child, &wstatus, WNOHANG);
        ended = done == child;
    }
    // The group goes with the check: at the limit, on cancel, and what it left running.
    ::kill(-child, SIGKILL);
    if (!ended)
    {
        (void)::waitpid(child, &wstatus, 0);
    }
    // What the check wrote before it ended (its group is gone, so the pipe ends).
    char buffer[1024];
    ssize_t got = 0;
    while (reading && (got = ::read(out[0], buffer, sizeof(buffer))) > 0)
    {
        KeepTail(tail, buffer, static_cast<kSize>(got), sizeof(result->output));
    }
    ::close(out[0]);
    CopyText(result->output, sizeof(result->output), tail);
    if (!result->timedOut && !result->cancelled)
    {
        if (WIFEXITED(wstatus))
        {
            result->exitCode = WEXITSTATUS(wstatus);
        }
        else if (WIFSIGNALED(wstatus))
        {
            result->signal = WTERMSIG(wstatus);
            result->exitCode = -1;
        }
    }
    else
    {
        result->exitCode = -1;
    }
    return kOK;
}
