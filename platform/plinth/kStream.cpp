// Plinth base runtime: stream dispatch, memory streams and file streams.
#include "kPlinthInternal.h"
#include "kFileIo.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace
{

// Callers answer kERROR_PARAMETER when the result is null, so a failed cast reaches the user as a
// bad argument.
kStreamClass* CastStream(kStream stream)
{
    return static_cast<kStreamClass*>(xkObject_Cast(stream, xxkStream_type, "kStream", __FILE__, __LINE__));
}

// The status functions turn a null result into kERROR_PARAMETER, while kMemory_At, kMemory_Length
// and kMemory_Position have no status to give and answer null or 0.
kMemoryClass* CastMemory(kMemory memory)
{
    return static_cast<kMemoryClass*>(xkObject_Cast(memory, xxkMemory_type, "kMemory", __FILE__, __LINE__));
}

const kStreamVTable* StreamTable(kStream stream)
{
    // The slot count is checked before the table is cast, since fetching VRead, VWrite or VFlush
    // through a shorter table would read past its end. The dispatchers turn the null into
    // kERROR_UNIMPLEMENTED.
    if (kType_VTableCount(kObject_Type(stream)) < kSTREAM_VTABLE_SLOTS)
    {
        return nullptr;
    }
    return static_cast<const kStreamVTable*>(xkObject_VTable(stream));
}

// One successful call may deliver fewer bytes than size. For a nonzero size a count of 0 means end
// of file, and *read is set only on success.
kStatus ReadSome(int fd, void* buffer, kSize size, kSize* read)
{
    for (;;)
    {
        ssize_t count = ::read(fd, buffer, size);
        if (count >= 0)
        {
            *read = static_cast<kSize>(count);
            return kOK;
        }
        // A signal that arrives before any data makes read fail with EINTR. That is no real error,
        // so the call is repeated.
        if (errno != EINTR)
        {
            return xkErrnoStatus(errno);
        }
    }
}

// A temporary beside path, its name kept in memory of alloc.
kStatus CreateTemporary(kAlloc alloc, const kChar* path, kChar** tempPath, int* fd)
{
    std::string temp;
    kCheck(xkCreateTemporary(path, &temp, fd));
    // The name is copied out of the std::string because the file object keeps it and later gives
    // it back with kAlloc_Free. The extra byte holds the terminator.
    kStatus status = kAlloc_Get(alloc, temp.size() + 1, tempPath);
    // By now the temporary exists on disk and is open. The caller gets no name to remove it by, so
    // both must be undone here.
    if (!kSuccess(status))
    {
        ::close(*fd);
        ::unlink(temp.c_str());
        return status;
    }
    std::memcpy(*tempPath, temp.c_str(), temp.size() + 1);
    return kOK;
}

}  // namespace

kBEGIN_C

// ---- kStream ----------------------------------------------------------------------------------

kStatus xkStream_VRead(kStream, void*, kSize, kSize*)
{
    return kERROR_UNIMPLEMENTED;
}

kStatus xkStream_VWrite(kStream, const void*, kSize)
{
    return kERROR_UNIMPLEMENTED;
}

kStatus xkStream_VFlush(kStream)
{
    return kERROR_UNIMPLEMENTED;
}

// Has two contracts. With read given, one call to the stream may return fewer bytes than asked and
// still succeed; with read null, the call succeeds only if the whole buffer was filled.
kFx(kStatus) kStream_Read(kStream stream, void* buffer, kSize size, kSize* read)
{
    kFAULT_POINT();
    if (!CastStream(stream) || (!buffer && size > 0))
    {
        return kERROR_PARAMETER;
    }
    const kStreamVTable* table = StreamTable(stream);
    if (!table || !table->VRead)
    {
        return kERROR_UNIMPLEMENTED;
    }
    if (read)
    {
        // The count goes straight to the caller, who must loop if it needs more and take 0 for a
        // nonzero size as the end.
        return table->VRead(stream, buffer, size, read);
    }
    // Exactly size bytes, or a stream error for a stream that ends before.
    kByte* bytes = static_cast<kByte*>(buffer);
    // For size 10, a stream that delivers 6 and then 4 bytes takes two rounds. A size of 0
    // succeeds without calling the stream.
    while (size > 0)
    {
        kSize count = 0;
        kCheck(table->VRead(stream, bytes, size, &count));
        // Without this test a stream at its end would keep the loop running forever. Bytes read
        // before this point stay in the buffer and are already consumed from the stream.
        if (count == 0)
        {
            return kERROR_STREAM;
        }
        bytes += count;
        size -= count;
    }
    return kOK;
}

kFx(kStatus) kStream_Write(kStream stream, const void* buffer, kSize size)
{
    kFAULT_POINT();
    if (!CastStream(stream) || (!buffer && size > 0))
    {
        return kERROR_PARAMETER;
    }
    const kStreamVTable* table = StreamTable(stream);
    if (!table || !table->VWrite)
    {
        return kERROR_UNIMPLEMENTED;
    }
    // An empty write ends here with success, so the VWrite implementations are not reached with a
    // null buffer or a size of 0 by this way. The state checks they make, such as the open mode of
    // a file, are skipped too.
    return size > 0 ? table->VWrite(stream, buffer, size) : kOK;
}

kFx(kStatus) kStream_Flush(kStream stream)
{
    kFAULT_POINT();
    if (!CastStream(stream))
    {
        return kERROR_PARAMETER;
    }
    const kStreamVTable* table = StreamTable(stream);
    if (!table || !table->VFlush)
    {
        return kERROR_UNIMPLEMENTED;
    }
    return table->VFlush(stream);
}

// ---- kMemory ----------------------------------------------------------------------------------

kStatus xkMemory_VRelease(kObject object)
{
    // Memory that was attached is left alone; only a buffer the stream allocated itself is freed.
    // This must come before kObject_VRelease, because the allocator is taken from the object.
    kMemoryClass* obj = static_cast<kMemoryClass*>(object);
    if (obj->owned && obj->buffer)
    {
        kAlloc_Free(obj->base.base.alloc, obj->buffer);
    }
    obj->buffer = nullptr;
    // Gives up the reference that kMemory_AttachShared took on the owner of the bytes.
    kDestroyRef(&obj->owner);
    return kObject_VRelease(object);
}

kStatus xkMemory_VRead(kStream stream, void* buffer, kSize size, kSize* read)
{
    kMemoryClass* obj = static_cast<kMemoryClass*>(stream);
    // The subtraction cannot wrap, because seek, attach and write keep position <= length <=
    // capacity. At the end available is 0, and the read succeeds with a count of 0.
    kSize available = obj->length - obj->position;
    kSize count = size < available ? size : available;
    if (count > 0)
    {
        std::memcpy(buffer, obj->buffer + obj->position, count);
    }
    obj->position += count;
    *read = count;
    return kOK;
}

// Overwrites from position on and extends the stream where the data passes its end. A failure
// leaves position, length and buffer as they were.
kStatus xkMemory_VWrite(kStream stream, const void* buffer, kSize size)
{
    kMemoryClass* obj = static_cast<kMemoryClass*>(stream);
    if (obj->owner)
    {
        // Shared bytes are read only: an archive may hold them as its package.
        return kERROR_STATE;
    }
    // Checked before the addition below, which could otherwise wrap to a small end and slip past
    // the capacity test.
    if (size > std::numeric_limits<kSize>::max() - obj->position)
    {
        return kERROR_STREAM;
    }
    kSize end = obj->position + size;
    if (end > obj->capacity)
    {
        // Attached memory belongs to the caller and cannot grow.
        if (!obj->owned)
        {
            return kERROR_STREAM;
        }
        // Doubling keeps the number of copies low over many small writes. With capacity 256,
        // position 200 and size 100, end is 300 and the new capacity 512. Where doubling would
        // overflow, exactly end is taken.
        kSize capacity = obj->capacity < std::numeric_limits<kSize>::max() / 2 ? obj->capacity * 2 : end;
        if (capacity < end)
        {
            capacity = end;
        }
        // A first write of 10 bytes into capacity 0 doubles to 0, is raised to 10 and then to 256,
        // so small streams do not reallocate at every write.
        if (capacity < 256)
        {
            capacity = 256;
        }
        kByte* grown = nullptr;
        // The old buffer is freed only after the new one is filled, so a failed allocation loses
        // no data.
        kCheck(kAlloc_Get(obj->base.base.alloc, capacity, &grown));
        if (obj->buffer)
        {
            std::memcpy(grown, obj->buffer, obj->length);
            kAlloc_Free(obj->base.base.alloc, obj->buffer);
        }
        obj->buffer = grown;
        obj->capacity = capacity;
    }
    std::memcpy(obj->buffer + obj->position, buffer, size);
    obj->position = end;
    // A write inside the existing data does not shorten it: with length 100, position 20 and size
    // 30, end is 50 and length stays 100.
    if (end > obj->length)
    {
        obj->length = end;
    }
    return kOK;
}

kStatus xkMemory_VFlush(kStream)
{
    return kOK;
}

kFx(kStatus) kMemory_Construct(kMemory* memory, kAlloc alloc)
{
    kFAULT_POINT();
    if (!memory)
    {
        return kERROR_PARAMETER;
    }
    auto init = [](kObject object, kType type, kAlloc a, void*) -> kStatus
    {
        kCheck(kObject_Init(object, type, a));
        // Marks the buffer as the stream's own, which is what lets xkMemory_VWrite allocate on the
        // first write.
        static_cast<kMemoryClass*>(object)->owned = kTRUE;
        return kOK;
    };
    return xkObject_Construct(memory, xxkMemory_type, alloc, init, nullptr);
}

// Makes the stream work on the caller's memory, which must outlive its use here. Bytes from
// position to length can be read at once, and writes may go on up to capacity but not beyond.
kFx(kStatus) kMemory_Attach(kMemory memory, void* buffer, kSize position, kSize length, kSize capacity)
{
    kFAULT_POINT();
    kMemoryClass* obj = CastMemory(memory);
    if (!obj || position > length || length > capacity || (!buffer && capacity > 0))
    {
        return kERROR_PARAMETER;
    }
    // The previous buffer or shared owner is let go only after the arguments have passed, so a
    // refused call leaves the stream as it was.
    if (obj->owned && obj->buffer)
    {
        kAlloc_Free(obj->base.base.alloc, obj->buffer);
    }
    kDestroyRef(&obj->owner);
    obj->buffer = static_cast<kByte*>(buffer);
    obj->position = position;
    obj->length = length;
    obj->capacity = capacity;
    // From here on neither release nor another attach frees this buffer, and a write past capacity
    // fails instead of growing it.
    obj->owned = kFALSE;
    return kOK;
}

kFx(kStatus) kMemory_AttachShared(kMemory memory, kObject owner, const void* buffer, kSize position, kSize length)
{
    kFAULT_POINT();
    kMemoryClass* obj = CastMemory(memory);
    if (!obj || !kObject_IsValid(owner) || position > length || (!buffer && length > 0))
    {
        return kERROR_PARAMETER;
    }
    // The new reference is taken before kMemory_Attach drops the old one. If both are the same
    // object, it could otherwise be destroyed in between while its bytes are being attached again.
    kCheck(kObject_Share(owner));
    // Casting const away does not open the bytes to kStream_Write, since xkMemory_VWrite refuses
    // while owner is set.
    kStatus status = kMemory_Attach(memory, const_cast<void*>(buffer), position, length, length);
    if (!kSuccess(status))
    {
        kObject_Destroy(owner);
        return status;
    }
    // Set last, because kMemory_Attach releases whatever owner it finds. The reference now belongs
    // to the stream.
    obj->owner = owner;
    return kOK;
}

kFx(void*) kMemory_At(kMemory memory, kSize offset)
{
    kMemoryClass* obj = CastMemory(memory);
    // An offset equal to length is accepted and gives the address just past the data, which must
    // not be read. The pointer goes stale when a write grows the buffer or another one is
    // attached.
    if (!obj || !obj->buffer || offset > obj->length)
    {
        return nullptr;
    }
    return obj->buffer + offset;
}

kFx(kSize) kMemory_Length(kMemory memory)
{
    kMemoryClass* obj = CastMemory(memory);
    return obj ? obj->length : 0;
}

kFx(kSize) kMemory_Position(kMemory memory)
{
    kMemoryClass* obj = CastMemory(memory);
    return obj ? obj->position : 0;
}

kFx(kStatus) kMemory_Seek(kMemory memory, kSize position)
{
    kFAULT_POINT();
    kMemoryClass* obj = CastMemory(memory);
    // Seeking to length is allowed, so that writing can append. Going further is refused, as
    // xkMemory_VRead relies on position <= length.
    if (!obj || position > obj->length)
    {
        return kERROR_PARAMETER;
    }
    obj->position = position;
    return kOK;
}

// ---- kFile ------------------------------------------------------------------------------------

kStatus xkFile_Init(kFile file, kType type, const kChar* path, k32s mode, kAlloc alloc)
{
    kFileClass* obj = static_cast<kFileClass*>(file);
    bool reading = (mode & kFILE_MODE_READ) != 0;
    bool writing = (mode & kFILE_MODE_WRITE) != 0;
    if (!path || !*path || (!reading && !writing))
    {
        return kERROR_PARAMETER;
    }
    kCheck(kObject_Init(file, type, alloc));
    // Marks the file as not open. Zero would not do, since it is a valid descriptor.
    obj->fd = -1;
    obj->mode = mode;
    kStatus status = xkStrDup(alloc, path, &obj->path);
    if (kSuccess(status))
    {
        if (reading && writing)
        {
            // Update in place: no temporary, the caller edits the file itself.
            obj->fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            status = obj->fd >= 0 ? kOK : xkErrnoStatus(errno);
        }
        else if (reading)
        {
            obj->fd = ::open(path, O_RDONLY | O_CLOEXEC);
            status = obj->fd >= 0 ? kOK : xkErrnoStatus(errno);
        }
        else
        {
            // A file opened for writing alone collects its bytes in a temporary; the file at path
            // is not touched until xkFile_VFlush commits.
            int fd = -1;
            status = CreateTemporary(alloc, path, &obj->tempPath, &fd);
            obj->fd = fd;
        }
    }
    if (!kSuccess(status))
    {
        // The path is null here if its own copy failed. No temporary name needs freeing, because
        // CreateTemporary hands one out only when it succeeds.
        if (obj->path)
        {
            kAlloc_Free(alloc, obj->path);
            obj->path = nullptr;
        }
        obj->base.base.tag = 0;
    }
    return status;
}

kStatus xkFile_VRelease(kObject object)
{
    kFileClass* obj = static_cast<kFileClass*>(object);
    kAlloc alloc = obj->base.base.alloc;
    if (obj->fd >= 0)
    {
        ::close(obj->fd);
        obj->fd = -1;
    }
    // After a successful flush tempPath is null, so the committed file is not removed here.
    if (obj->tempPath)
    {
        // Never flushed: the target keeps its old bytes.
        ::unlink(obj->tempPath);
        kAlloc_Free(alloc, obj->tempPath);
        obj->tempPath = nullptr;
    }
    if (obj->path)
    {
        kAlloc_Free(alloc, obj->path);
        obj->path = nullptr;
    }
    return kObject_VRelease(object);
}

kStatus xkFile_VRead(kStream stream, void* buffer, kSize size, kSize* read)
{
    kFileClass* obj = static_cast<kFileClass*>(stream);
    if (!(obj->mode & kFILE_MODE_READ) || obj->fd < 0)
    {
        return kERROR_STATE;
    }
    return ReadSome(obj->fd, buffer, size, read);
}

kStatus xkFile_VWrite(kStream stream, const void* buffer, kSize size)
{
    kFileClass* obj = static_cast<kFileClass*>(stream);
    if (!(obj->mode & kFILE_MODE_WRITE) || obj->fd < 0)
    {
        return kERROR_STATE;
    }
    return xkWriteAll(obj->fd, buffer, size);
}

// Publishes a written file. The first flush of a write-only file moves the temporary to path;
// later ones, and those of a file updated in place, just sync the descriptor.
kStatus xkFile_VFlush(kStream stream)
{
    kFileClass* obj = static_cast<kFileClass*>(stream);
    if (obj->fd < 0)
    {
        return kERROR_STATE;
    }
    if (!(obj->mode & kFILE_MODE_WRITE))
    {
        return kOK;
    }
    if (!obj->tempPath)
    {
        return ::fsync(obj->fd) == 0 ? kOK : xkErrnoStatus(errno);
    }
    // On failure tempPath is kept, so xkFile_VRelease still removes the temporary.
    kCheck(xkCommitTemporary(obj->fd, obj->tempPath, obj->path));
    // The descriptor now refers to the file at path; later writes go on into it.
    kAlloc_Free(obj->base.base.alloc, obj->tempPath);
    obj->tempPath = nullptr;
    return kOK;
}

kFx(kStatus) kFile_Construct(kFile* file, const kChar* path, k32s mode, kAlloc alloc)
{
    kFAULT_POINT();
    if (!file)
    {
        return kERROR_PARAMETER;
    }
    struct Opening
    {
        const kChar* path;
        k32s mode;
    } opening{path, mode};
    // xkFile_Init undoes itself, stamp included, so a failed one leaves plain memory.
    auto init = [](kObject object, kType type, kAlloc a, void* context)
    {
        const Opening* how = static_cast<const Opening*>(context);
        return xkFile_Init(object, type, how->path, how->mode, a);
    };
    return xkObject_Construct(file, xxkFile_type, alloc, init, &opening);
}

kFx(kBool) kFile_Exists(const kChar* path)
{
    struct stat info;
    // Directories, devices and other special files count as absent. stat follows symbolic links,
    // so a link to a regular file counts as present.
    return (path && ::stat(path, &info) == 0 && S_ISREG(info.st_mode)) ? kTRUE : kFALSE;
}

// Reads a whole regular file into a new buffer. data must be the address of a pointer; the caller
// frees that buffer with the same allocator. The zero byte is not counted in size, and neither
// output is written on failure.
kFx(kStatus) kFile_Load(const kChar* path, void* data, kSize* size, kAlloc alloc)
{
    kFAULT_POINT();
    if (!path || !data || !size)
    {
        return kERROR_PARAMETER;
    }
    kAlloc a = kAlloc_Fallback(alloc);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return xkErrnoStatus(errno);
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        return kERROR_OS;
    }
    // One zero byte beyond the data, so that text can be used in place.
    kSize capacity = static_cast<kSize>(info.st_size) + 1;
    kByte* bytes = nullptr;
    kStatus status = kAlloc_Get(a, capacity, &bytes);
    kSize length = 0;
    while (kSuccess(status))
    {
        // The buffer must have room before each read, since a read of 0 bytes returns 0 and would
        // pass for the end of the file. A 10-byte file starts with capacity 11; after its 10 bytes
        // capacity becomes 22, and the next read finds the end.
        if (length + 1 == capacity)
        {
            // The file grew since fstat: read on in larger steps.
            kByte* grown = nullptr;
            status = kAlloc_Get(a, capacity * 2, &grown);
            if (!kSuccess(status))
            {
                break;
            }
            std::memcpy(grown, bytes, length);
            kAlloc_Free(a, bytes);
            bytes = grown;
            capacity *= 2;
        }
        kSize count = 0;
        // One byte is held back for the terminator, which is why 1 is taken off the capacity.
        status = ReadSome(fd, bytes + length, capacity - 1 - length, &count);
        if (kSuccess(status) && count == 0)
        {
            break;
        }
        length += count;
    }
    ::close(fd);
    if (!kSuccess(status))
    {
        // The buffer is null if the first allocation failed.
        if (bytes)
        {
            kAlloc_Free(a, bytes);
        }
        return status;
    }
    bytes[length] = 0;
    *static_cast<void**>(data) = bytes;
    *size = length;
    return kOK;
}

// Hashes the file piece by piece, so its size does not matter for memory use. The digest is
// complete only if kOK is returned.
kFx(kStatus) kFile_Sha256(const kChar* path, k8u digest[32])
{
    kFAULT_POINT();
    if (!path || !digest)
    {
        return kERROR_PARAMETER;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return xkErrnoStatus(errno);
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // A context that could not be created is reported as kERROR_MEMORY. The loop is then skipped,
    // and EVP_MD_CTX_free accepts the null.
    kStatus status = (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1) ? kOK : kERROR_MEMORY;
    static const size_t PIECE = 256 * 1024;
    std::string piece(PIECE, '\0');
    while (kSuccess(status))
    {
        ssize_t n = ::read(fd, piece.data(), PIECE);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            status = xkErrnoStatus(errno);
            break;
        }
        // End of file is the one way to success. An empty file comes here at once and gives the
        // digest of no data.
        if (n == 0)
        {
            unsigned int size = 0;
            status = EVP_DigestFinal_ex(context, digest, &size) == 1 && size == 32 ? kOK : kERROR;
            break;
        }
        if (EVP_DigestUpdate(context, piece.data(), static_cast<size_t>(n)) != 1)
        {
            status = kERROR;
        }
    }
    EVP_MD_CTX_free(context);
    ::close(fd);
    return status;
}

kFx(kStatus) kFile_Save(const kChar* path, const void* data, kSize size)
{
    kFAULT_POINT();
    if (!path || !*path || (!data && size > 0))
    {
        return kERROR_PARAMETER;
    }
    // Null data with size 0 has passed the check above, so a file can be saved empty.
    return xkReplaceFile(path, data, size);
}

kEND_C
