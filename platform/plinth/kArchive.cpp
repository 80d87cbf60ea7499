// Plinth base runtime: archives over libarchive, read whole into memory.
#include "kPlinthInternal.h"

#include <kApi/kArchive.h>

#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

kType xxkArchive_type = kNULL;

namespace
{

struct Member
{
    kChar* name;
    kByte* data;
    kSize size;
    k32s kind;
    k32u mode;
};

struct kArchiveClass
{
    kObjectClass base;
    Member* members;
    kSize count;
    kSize capacity;
    k32u crc;
    kSize packageSize;
};

kStatus ReleaseArchive(kObject object)
{
    kArchiveClass* obj = static_cast<kArchiveClass*>(object);
    kAlloc alloc = obj->base.alloc;
    for (kSize i = 0; i < obj->count; ++i)
    {
        kAlloc_Free(alloc, obj->members[i].name);
        kAlloc_Free(alloc, obj->members[i].data);
    }
    kAlloc_Free(alloc, obj->members);
    obj->members = nullptr;
    obj->count = 0;
    return kObject_VRelease(object);
}

__attribute__((constructor(110))) void DefineArchiveType()
{
    xkType_DefineRuntimeClass(&xxkArchive_type, "kArchive", sizeof(kArchiveClass), &ReleaseArchive);
}

kArchiveClass* CastArchive(kArchive archive)
{
    return static_cast<kArchiveClass*>(xkObject_Cast(archive, xxkArchive_type, "kArchive", __FILE__, __LINE__));
}

const Member* MemberAt(kArchive archive, kSize index)
{
    kArchiveClass* obj = CastArchive(archive);
    if (!obj || index >= obj->count)
    {
        return nullptr;
    }
    return &obj->members[index];
}

k32s KindOf(archive_entry* entry)
{
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr)
    {
        return kARCHIVE_KIND_LINK;
    }
    switch (archive_entry_filetype(entry))
    {
    case AE_IFREG: return kARCHIVE_KIND_REGULAR;
    case AE_IFDIR: return kARCHIVE_KIND_DIRECTORY;
    case AE_IFLNK: return kARCHIVE_KIND_LINK;
    case AE_IFCHR:
    case AE_IFBLK: return kARCHIVE_KIND_DEVICE;
    default: return kARCHIVE_KIND_OTHER;
    }
}

kStatus AddMember(kArchiveClass* obj, Member member)
{
    if (obj->count == obj->capacity)
    {
        kSize capacity = obj->capacity ? obj->capacity * 2 : 16;
        Member* grown = nullptr;
        kCheck(kAlloc_Get(obj->base.alloc, capacity * sizeof(Member), &grown));
        if (obj->count > 0)
        {
            std::memcpy(grown, obj->members, obj->count * sizeof(Member));
        }
        kAlloc_Free(obj->base.alloc, obj->members);
        obj->members = grown;
        obj->capacity = capacity;
    }
    obj->members[obj->count++] = member;
    return kOK;
}

// Reads one member's data into a new allocation. The size the header announces sizes the buffer
// (the bytes are read straight into it), but it is only a promise that a truncated or lying archive
// breaks, so the bytes actually read are what counts.
kStatus ReadMemberData(archive* reader, kAlloc alloc, kSize announced, k64u* total, kByte** data, kSize* size)
{
    kByte* buffer = nullptr;
    kSize capacity = 0;
    kSize length = 0;
    for (;;)
    {
        if (length == capacity)
        {
            // One byte beyond the announced size shows a member longer than announced.
            kSize grownCapacity = capacity ? capacity * 2 : (announced ? announced + 1 : 65536);
            kByte* grown = nullptr;
            kStatus status = kAlloc_Get(alloc, grownCapacity, &grown);
            if (!kSuccess(status))
            {
                kAlloc_Free(alloc, buffer);
                return status;
            }
            if (length > 0)
            {
                std::memcpy(grown, buffer, length);
            }
            kAlloc_Free(alloc, buffer);
            buffer = grown;
            capacity = grownCapacity;
        }
        la_ssize_t got = archive_read_data(reader, buffer + length, capacity - length);
        if (got < 0)
        {
            kAlloc_Free(alloc, buffer);
            return kERROR_STREAM;
        }
        if (got == 0)
        {
            break;
        }
        *total += static_cast<k64u>(got);
        if (*total > kARCHIVE_MAX_BYTES)
        {
            kAlloc_Free(alloc, buffer);
            return kERROR_STREAM;
        }
        length += static_cast<kSize>(got);
    }
    if (length == 0)
    {
        kAlloc_Free(alloc, buffer);
        buffer = nullptr;
    }
    *data = buffer;
    *size = length;
    return kOK;
}

kStatus ReadEntries(kArchiveClass* obj, archive* reader)
{
    k64u total = 0;
    for (;;)
    {
        archive_entry* entry = nullptr;
        int result = archive_read_next_header(reader, &entry);
        if (result == ARCHIVE_EOF)
        {
            return kOK;
        }
        if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
        {
            return kERROR_STREAM;
        }
        if (obj->count >= kARCHIVE_MAX_MEMBERS)
        {
            return kERROR_STREAM;
        }
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr)
        {
            return kERROR_STREAM;
        }
        Member member{};
        member.kind = KindOf(entry);
        member.mode = static_cast<k32u>(archive_entry_perm(entry));
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<k64u>(archive_entry_size(entry)) > kARCHIVE_MAX_BYTES - total)
        {
            return kERROR_STREAM;
        }
        kCheck(xkStrDup(obj->base.alloc, name, &member.name));
        kStatus status = kOK;
        if (member.kind == kARCHIVE_KIND_REGULAR)
        {
            kSize announced = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                                  ? static_cast<kSize>(archive_entry_size(entry))
                                  : 0;
            status = ReadMemberData(reader, obj->base.alloc, announced, &total, &member.data, &member.size);
            if (kSuccess(status) && archive_entry_size_is_set(entry) &&
                static_cast<k64u>(archive_entry_size(entry)) != member.size)
            {
                status = kERROR_STREAM;
            }
        }
        if (kSuccess(status))
        {
            status = AddMember(obj, member);
        }
        if (!kSuccess(status))
        {
            kAlloc_Free(obj->base.alloc, member.name);
            kAlloc_Free(obj->base.alloc, member.data);
            return status;
        }
    }
}

kStatus ReadFromBytes(kArchive* archiveOut, const void* data, kSize size, kAlloc alloc)
{
    kAlloc a = kAlloc_Fallback(alloc);
    kArchiveClass* obj = nullptr;
    kCheck(kAlloc_GetObject(a, xxkArchive_type, &obj));
    kStatus status = kObject_Init(obj, xxkArchive_type, a);
    if (!kSuccess(status))
    {
        kAlloc_Free(a, obj);
        return status;
    }
    obj->packageSize = size;
    obj->crc = 0;
    if (size > 0)
    {
        uLong crc = crc32(0L, Z_NULL, 0);
        const kByte* bytes = static_cast<const kByte*>(data);
        kSize left = size;
        // zlib takes 32-bit lengths.
        while (left > 0)
        {
            uInt part = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
            crc = crc32(crc, bytes, part);
            bytes += part;
            left -= part;
        }
        obj->crc = static_cast<k32u>(crc);
    }

    status = kERROR_STREAM;
    if (size > 0)
    {
        archive* reader = archive_read_new();
        if (reader == nullptr)
        {
            status = kERROR_MEMORY;
        }
        else
        {
            archive_read_support_filter_gzip(reader);
            archive_read_support_filter_xz(reader);
            archive_read_support_filter_zstd(reader);
            archive_read_support_format_tar(reader);
            archive_read_support_format_zip(reader);
            if (archive_read_open_memory(reader, data, size) == ARCHIVE_OK)
            {
                status = ReadEntries(obj, reader);
            }
            archive_read_free(reader);
        }
    }
    if (!kSuccess(status))
    {
        kObject_Destroy(obj);
        return status;
    }
    *archiveOut = obj;
    return kOK;
}

} // namespace

kFx(kStatus) kArchive_ReadBytes(kArchive* archive, const void* data, kSize size, kAlloc alloc)
{
    kFAULT_POINT();
    if (!archive || (!data && size > 0))
    {
        return kERROR_PARAMETER;
    }
    return ReadFromBytes(archive, data, size, alloc);
}

kFx(kStatus) kArchive_Read(kArchive* archive, kStream stream, kAlloc alloc)
{
    kFAULT_POINT();
    if (!archive || !kObject_Is(stream, xxkStream_type))
    {
        return kERROR_PARAMETER;
    }
    if (kObject_Is(stream, xxkMemory_type))
    {
        kMemoryClass* memory = static_cast<kMemoryClass*>(stream);
        kSize size = memory->length - memory->position;
        kStatus status = ReadFromBytes(archive, memory->buffer + memory->position, size, alloc);
        if (kSuccess(status))
        {
            memory->position = memory->length;
        }
        return status;
    }
    // A regular file from its start is mapped rather than copied: the archive copies the members
    // out anyway, and the mapping spares a second copy of the whole package.
    struct stat fileInfo;
    if (kObject_Is(stream, xxkFile_type) && static_cast<kFileClass*>(stream)->fd >= 0 &&
        (static_cast<kFileClass*>(stream)->mode & kFILE_MODE_READ) &&
        ::fstat(static_cast<kFileClass*>(stream)->fd, &fileInfo) == 0 && S_ISREG(fileInfo.st_mode) &&
        fileInfo.st_size > 0 && ::lseek(static_cast<kFileClass*>(stream)->fd, 0, SEEK_CUR) == 0)
    {
        int fd = static_cast<kFileClass*>(stream)->fd;
        kSize size = static_cast<kSize>(fileInfo.st_size);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED)
        {
            ::madvise(mapped, size, MADV_SEQUENTIAL);
            kStatus status = ReadFromBytes(archive, mapped, size, alloc);
            ::munmap(mapped, size);
            if (kSuccess(status))
            {
                ::lseek(fd, 0, SEEK_END);
            }
            return status;
        }
    }
    // Any other stream is drained into a temporary buffer first (libarchive wants the bytes).
    kAlloc a = kAlloc_Fallback(alloc);
    kByte* buffer = nullptr;
    kSize capacity = 0;
    kSize length = 0;
    kStatus status = kOK;
    // A file's size sizes the buffer up front (one byte more shows the end without a regrow).
    kSize expected = 65536;
    struct stat info;
    if (kObject_Is(stream, xxkFile_type) && static_cast<kFileClass*>(stream)->fd >= 0 &&
        ::fstat(static_cast<kFileClass*>(stream)->fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<k64u>(info.st_size) < kARCHIVE_MAX_BYTES)
    {
        expected = static_cast<kSize>(info.st_size) + 1;
    }
    for (;;)
    {
        if (length == capacity)
        {
            kSize grownCapacity = capacity ? capacity * 2 : expected;
            if (grownCapacity > kARCHIVE_MAX_BYTES)
            {
                status = kERROR_STREAM;
                break;
            }
            kByte* grown = nullptr;
            status = kAlloc_Get(a, grownCapacity, &grown);
            if (!kSuccess(status))
            {
                break;
            }
            if (length > 0)
            {
                std::memcpy(grown, buffer, length);
            }
            kAlloc_Free(a, buffer);
            buffer = grown;
            capacity = grownCapacity;
        }
        kSize got = 0;
        status = kStream_Read(stream, buffer + length, capacity - length, &got);
        if (!kSuccess(status) || got == 0)
        {
            break;
        }
        length += got;
    }
    if (kSuccess(status))
    {
        status = ReadFromBytes(archive, buffer, length, alloc);
    }
    kAlloc_Free(a, buffer);
    return status;
}

kFx(kSize) kArchive_Count(kArchive archive)
{
    kArchiveClass* obj = CastArchive(archive);
    return obj ? obj->count : 0;
}

kFx(const kChar*) kArchive_FileName(kArchive archive, kSize index)
{
    const Member* member = MemberAt(archive, index);
    return member ? member->name : nullptr;
}

kFx(const void*) kArchive_FileData(kArchive archive, kSize index)
{
    const Member* member = MemberAt(archive, index);
    return member ? member->data : nullptr;
}

kFx(kSize) kArchive_FileSize(kArchive archive, kSize index)
{
    const Member* member = MemberAt(archive, index);
    return member ? member->size : 0;
}

kFx(k32s) kArchive_FileKind(kArchive archive, kSize index)
{
    const Member* member = MemberAt(archive, index);
    return member ? member->kind : 0;
}

kFx(k32u) kArchive_FileMode(kArchive archive, kSize index)
{
    const Member* member = MemberAt(archive, index);
    return member ? member->mode : 0;
}

kFx(k32u) kArchive_Crc(kArchive archive)
{
    kArchiveClass* obj = CastArchive(archive);
    return obj ? obj->crc : 0;
}

kFx(kSize) kArchive_PackageSize(kArchive archive)
{
    kArchiveClass* obj = CastArchive(archive);
    return obj ? obj->packageSize : 0;
}
