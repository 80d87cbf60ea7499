// Plinth base runtime, private: the file system calls the streams, kFile and the upgrader share.
#pragma once

#include <kApi/kApi.h>

#include <functional>
#include <string>
#include <vector>

// The runtime's status for an errno: kERROR_NOT_FOUND, kERROR_STORAGE (disk or quota full),
// kERROR_MEMORY, else kERROR_OS.
kStatus xkErrnoStatus(int error);
// Writes all size bytes, again after EINTR; the status of the first failing write.
kStatus xkWriteAll(int fd, const void* data, kSize size);
// fsync of the directory at path; the status of open or fsync.
kStatus xkSyncDirectory(const std::string& path);
// Creates a new temporary beside path ("<path>.tmp<pid>.<n>"), exclusive, never through a link,
// mode 0666 less the umask; the status of open.
kStatus xkCreateTemporary(const std::string& path, std::string* temp, int* fd);
// fsync of a written temporary before it replaces its file; the status of fsync.
kStatus xkSyncTemporary(int fd);
// Makes the temporary (open as fd) path, durably: fsync, rename, fsync of the directory. Does not
// close fd; on failure before the rename path is untouched.
kStatus xkCommitTemporary(int fd, const std::string& temp, const std::string& path);
// Replaces path by data, whole and durable: a new temporary beside it ("<path>.tmp<pid>.<n>"),
// write, fsync, rename, fsync of the directory. On failure path is untouched and the temporary
// gone; the status of the first failing step.
kStatus xkReplaceFile(const std::string& path, const void* data, kSize size);
// Removes from the folder dir the temporaries xkCreateTemporary names "<file>.tmp<pid>.<n>" for
// which stale(file, pid) holds (file without the folder); the paths removed.
std::vector<std::string> xkRemoveTemporaries(const std::string& dir,
                                             const std::function<bool(const std::string& file, long pid)>& stale);
