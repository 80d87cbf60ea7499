// Plinth base runtime: journals of whole lines.
#include <kApi/kJournal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <kApi/kApi.h>

#include "kFileIo.h"

namespace
{

// "logs/a" gives "logs", "a" gives "." and "/a" gives "/", so the result can always be opened as a
// folder.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

kStatus ReadAll(const std::string& path, std::string& text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return xkErrnoStatus(errno);
    }
    char buffer[16384];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) != 0)
    {
        if (n < 0)
        {
            // A signal interrupted the read before any data came; the same read is tried again.
            if (errno == EINTR)
            {
                continue;
            }
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(fd);
            return xkErrnoStatus(error);
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return kOK;
}

// fsync of the journal after an append (a step of its own, so that tests can fail it).
kStatus xkJournal_Sync(int fd)
{
    kFAULT_POINT();
    return ::fsync(fd) == 0 ? kOK : xkErrnoStatus(errno);
}

} // namespace

kFx(kStatus) kJournal_Append(const kChar* path, const kChar* line)
{
    // A line break inside would turn one record into several.
    if (path == kNULL || line == kNULL || std::strpbrk(line, "\r\n") != kNULL)
    {
        return kERROR_PARAMETER;
    }
    // O_APPEND puts each write at the current end; reading is needed for the check of the last
    // byte.
    int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
    {
        return xkErrnoStatus(errno);
    }
    std::string record;
    struct stat info;
    kStatus status = ::fstat(fd, &info) == 0 ? kOK : xkErrnoStatus(errno);
    // An existing empty file counts as created too, which costs only one extra sync.
    const bool created = kSuccess(status) && info.st_size == 0;
    if (kSuccess(status) && info.st_size > 0)
    {
        char last = '\n';
        // Keeps an unfinished line apart from the new one: "one\ntw" plus "three" becomes
        // "one\ntw\nthree\n".
        if (::pread(fd, &last, 1, info.st_size - 1) != 1)
        {
            status = xkErrnoStatus(errno);
        }
        else if (last != '\n')
        {
            record += '\n';
        }
    }
    record += line;
    record += '\n';
    // One write: a crash leaves the line whole or a prefix of it, which readers drop.
    if (kSuccess(status))
    {
        status = xkWriteAll(fd, record.data(), record.size());
    }
    if (kSuccess(status))
    {
        status = xkJournal_Sync(fd);
    }
    ::close(fd);
    // fsync of the file does not cover its entry in the folder, so a new file needs this too.
    if (kSuccess(status) && created)
    {
        status = xkSyncDirectory(FolderOf(path));
    }
    return status;
}

kFx(kStatus) kJournal_Trim(const kChar* path, kSize keep)
{
    if (path == kNULL)
    {
        return kERROR_PARAMETER;
    }
    std::string text;
    kCheck(ReadAll(path, text));
    // Only finished lines count; an unfinished last one goes.
    const size_t finished = text.find_last_of('\n');
    // "a\nb\nc" becomes "a\nb\n"; without a line break nothing remains.
    text.erase(finished == std::string::npos ? 0 : finished + 1);
    std::vector<size_t> starts;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
    {
        starts.push_back(at);
    }
    // The file is not rewritten here, so an unfinished last line stays in it.
    if (starts.size() <= keep)
    {
        return kOK;
    }
    // With 5 lines and keep 2 the text starts at starts[3]; keep 0 would index past the end, hence
    // its own case.
    const size_t start = keep == 0 ? text.size() : starts[starts.size() - keep];
    const std::string kept = text.substr(start);
    return xkReplaceFile(path, kept.data(), kept.size());
}
