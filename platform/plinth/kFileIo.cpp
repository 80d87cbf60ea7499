// Plinth base runtime: the file system calls the streams, kFile and the upgrader share.
#include "kFileIo.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// Wraps the POSIX file calls in the runtime's status codes, chiefly so that a file can be replaced
// without readers ever seeing it half written. xkReplaceFile drives the sequence:
// xkCreateTemporary opens a new name beside the target, xkWriteAll fills it, and xkCommitTemporary
// syncs it, renames it over the target and syncs the folder. The three steps can also be called
// singly, and then the caller closes the descriptor and removes the temporary on failure.
// xkRemoveTemporaries later clears names left by interrupted runs.
kStatus xkErrnoStatus(int error)
{
    switch (error)
    {
    case ENOENT:
    case ENOTDIR:
        return kERROR_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
        return kERROR_STORAGE;
    case ENOMEM:
        return kERROR_MEMORY;
    default:
        return kERROR_OS;
    }
}

kStatus xkWriteAll(int fd, const void* data, kSize size)
{
    const kByte* bytes = static_cast<const kByte*>(data);
    while (size > 0)
    {
        // write may take fewer bytes than asked: with 10 bytes left and 6 accepted, the next turn
        // sends the remaining 4 from bytes + 6.
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return xkErrnoStatus(errno);
        }
        bytes += written;
        size -= static_cast<kSize>(written);
    }
    return kOK;
}

kStatus xkSyncDirectory(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        return xkErrnoStatus(errno);
    }
    int result = ::fsync(fd);
    // errno is saved here because close may overwrite it before the status is built.
    int error = errno;
    ::close(fd);
    return result == 0 ? kOK : xkErrnoStatus(error);
}

namespace
{

// The folder part of a path, in a form open accepts: "a/b" gives "a", "b" gives ".", and "/b"
// gives "/" rather than an empty string.
std::string DirectoryOf(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// The process id separates processes and the atomic counter separates threads and calls within
// one. A name that already exists is skipped by trying the next number, up to 100 times; other
// errors end the search at once.
kStatus xkCreateTemporary(const std::string& path, std::string* temp, int* fd)
{
    static std::atomic<k32u> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        char suffix[48];
        std::snprintf(suffix, sizeof(suffix), ".tmp%ld.%u", static_cast<long>(::getpid()), counter.fetch_add(1));
        std::string name = path + suffix;
        int handle = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (handle >= 0)
        {
            *temp = name;
            *fd = handle;
            return kOK;
        }
        if (errno != EEXIST)
        {
            return xkErrnoStatus(errno);
        }
    }
    return kERROR_OS;
}

kStatus xkSyncTemporary(int fd)
{
    kFAULT_POINT();
    return ::fsync(fd) == 0 ? kOK : xkErrnoStatus(errno);
}

kStatus xkCommitTemporary(int fd, const std::string& temp, const std::string& path)
{
    // The data must reach the disk before the rename, or a crash could leave the final name on a
    // file whose contents were not yet stored.
    kCheck(xkSyncTemporary(fd));
    if (::rename(temp.c_str(), path.c_str()) != 0)
    {
        return xkErrnoStatus(errno);
    }
    // The rename is done; a directory that cannot be synced leaves it possibly not yet durable,
    // which the caller learns from the status.
    return xkSyncDirectory(DirectoryOf(path));
}

kStatus xkReplaceFile(const std::string& path, const void* data, kSize size)
{
    std::string temp;
    int fd = -1;
    kCheck(xkCreateTemporary(path, &temp, &fd));
    kStatus status = xkWriteAll(fd, data, size);
    if (kSuccess(status))
    {
        status = xkCommitTemporary(fd, temp, path);
    }
    ::close(fd);
    // If the rename went through and just the folder sync failed, the temporary's name is already
    // gone and this unlink finds nothing.
    if (!kSuccess(status))
    {
        ::unlink(temp.c_str());
    }
    return status;
}

std::vector<std::string> xkRemoveTemporaries(const std::string& dir,
                                             const std::function<bool(const std::string& file, long pid)>& stale)
{
    std::vector<std::string> removed;
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr)
    {
        return removed;
    }
    std::vector<std::string> found;
    while (dirent* entry = ::readdir(folder))
    {
        // The last ".tmp" of the name, followed by "<pid>.<n>" and nothing else.
        const char* name = entry->d_name;
        // Taking the last mark keeps a ".tmp" in the file's own name: "a.tmp.tmp12.3" is file
        // "a.tmp", process 12, number 3.
        const char* mark = nullptr;
        for (const char* at = std::strstr(name, ".tmp"); at != nullptr; at = std::strstr(at + 1, ".tmp"))
        {
            mark = at;
        }
        if (mark == nullptr || mark == name)
        {
            continue;
        }
        char* end = nullptr;
        long pid = std::strtol(mark + 4, &end, 10);
        // Tested left to right, so end[1] is read only after a '.' at end; "x.tmp12" stops at its
        // terminator and is skipped.
        if (end == mark + 4 || *end != '.' || pid <= 0 || !std::isdigit(static_cast<unsigned char>(end[1])))
        {
            continue;
        }
        const char* counter = end + 1;
        while (std::isdigit(static_cast<unsigned char>(*counter)))
        {
            ++counter;
        }
        if (*counter == '\0' && stale(std::string(name, static_cast<size_t>(mark - name)), pid))
        {
            found.push_back(dir + "/" + name);
        }
    }
    ::closedir(folder);
    // Unlinking waits until the folder has been read, so the listing is not changed under readdir.
    for (const std::string& path : found)
    {
        if (::unlink(path.c_str()) == 0)
        {
            removed.push_back(path);
        }
    }
    return removed;
}
