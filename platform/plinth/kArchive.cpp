// Plinth base runtime: archives over libarchive. The archive holds the package bytes (a share of
// their owner, or its own copy of a stream's bytes) and describes each member by where its bytes
// are: in place in the package (uncompressed tar) or streamed (decompressed again when asked for).
#include "kPlinthInternal.h"

#include <kApi/kArchive.h>

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

kType xxkArchive_type = kNULL;

namespace
{

struct Member
{
    kChar* name;
    const kByte* data; // in place, or the copy made on request (then owned)
    kSize size;
    k32s kind;
    k32u mode;
    kBool inPlace;
    kBool owned;     // data is the archive's copy of a streamed member
    kBool hashed;    // digest is valid
    k8u digest[kARCHIVE_SHA256_SIZE];
};

struct kArchiveClass
{
    kObjectClass base;
    Member* members;
    kSize count;
    kSize capacity;
    k32u crc;
    const kByte* bytes; // the package bytes
    kSize size;
    kObject owner;      // shared owner of bytes, or null
    kByte* ownedBytes;  // the archive's own copy of bytes, or null
    void* mapped;       // bytes as a mapping of a file, or null
    kBool streamed;     // some regular member is not in place
    kBool releasable;   // bytes is a spooled upload's read-only mapping: pages read can be dropped
    kSize dropped;      // how far a pass over a compressed package has dropped its pages
    k32s busy;          // spin lock over the members' lazily filled fields
};

// Guards the lazily filled fields (the copy of a streamed member, a digest) against two threads
// asking at once; the work under it is bounded by one member.
class Busy
{
public:
    explicit Busy(kArchiveClass* obj) : flag(&obj->busy)
    {
        while (__atomic_exchange_n(flag, 1, __ATOMIC_ACQUIRE))
        {
            ::usleep(50);
        }
    }
    ~Busy() { __atomic_store_n(flag, 0, __ATOMIC_RELEASE); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    k32s* flag;
};

kStatus ReleaseArchive(kObject object)
{
    kArchiveClass* obj = static_cast<kArchiveClass*>(object);
    kAlloc alloc = obj->base.alloc;
    for (kSize i = 0; i < obj->count; ++i)
    {
        kAlloc_Free(alloc, obj->members[i].name);
        if (obj->members[i].owned)
        {
            kAlloc_Free(alloc, const_cast<kByte*>(obj->members[i].data));
        }
    }
    kAlloc_Free(alloc, obj->members);
    obj->members = nullptr;
    obj->count = 0;
    kAlloc_Free(alloc, obj->ownedBytes);
    obj->ownedBytes = nullptr;
    if (obj->mapped != nullptr)
    {
        ::munmap(obj->mapped, obj->size);
        obj->mapped = nullptr;
    }
    kDestroyRef(&obj->owner);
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

Member* MemberAt(kArchive archive, kSize index, kArchiveClass** owner = nullptr)
{
    kArchiveClass* obj = CastArchive(archive);
    if (!obj || index >= obj->count)
    {
        return nullptr;
    }
    if (owner)
    {
        *owner = obj;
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

kStatus AddMember(kArchiveClass* obj, const Member& member)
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

// A spooled upload (its file mapped) is read in pieces of this size, each page dropped from the
// process once read: the file keeps the bytes, so a read of any size costs a piece of memory.
const kSize RELEASE_PIECE = 4u << 20;

// Drops the whole pages of data..data+size from the process when the bytes are a spool's mapping;
// a later read maps them again from the file (or its cache).
void Drop(const kArchiveClass* obj, const void* data, kSize size)
{
    if (!obj->releasable || data == nullptr || size == 0)
    {
        return;
    }
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin)
    {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
}

// Hands a member in place to fx: whole, or from a spool's mapping piece by piece, each piece
// dropped once fx has it.
kStatus FeedInPlace(const kArchiveClass* obj, kArchiveDataFx fx, void* receiver, kSize index, const Member& member)
{
    if (!obj->releasable || member.size <= RELEASE_PIECE)
    {
        kStatus status = fx(receiver, index, member.data, member.size);
        Drop(obj, member.data, member.size);
        return status;
    }
    for (kSize done = 0; done < member.size;)
    {
        const kSize piece = std::min(RELEASE_PIECE, member.size - done);
        kCheck(fx(receiver, index, member.data + done, piece));
        Drop(obj, member.data + done, piece);
        done += piece;
    }
    return kOK;
}

// Drops what a reader of a compressed package has consumed of a spool's mapping, a piece at a
// time; *dropped is where the last drop ended.
void DropBehind(const kArchiveClass* obj, archive* reader, kSize* dropped)
{
    if (!obj->releasable)
    {
        return;
    }
    const la_int64_t consumed = archive_filter_bytes(reader, -1);
    if (consumed <= 0 || static_cast<kSize>(consumed) > obj->size ||
        static_cast<kSize>(consumed) - *dropped < RELEASE_PIECE)
    {
        return;
    }
    Drop(obj, obj->bytes + *dropped, static_cast<kSize>(consumed) - *dropped);
    *dropped = static_cast<kSize>(consumed);
}

// A libarchive reader over the package bytes, every supported format and filter.
archive* OpenReader(const kByte* bytes, kSize size)
{
    archive* reader = archive_read_new();
    if (reader == nullptr)
    {
        return nullptr;
    }
    archive_read_support_filter_gzip(reader);
    archive_read_support_filter_xz(reader);
    archive_read_support_filter_zstd(reader);
    archive_read_support_format_tar(reader);
    archive_read_support_format_zip(reader);
    if (archive_read_open_memory(reader, bytes, size) != ARCHIVE_OK)
    {
        archive_read_free(reader);
        return nullptr;
    }
    return reader;
}

bool Inside(const kArchiveClass* obj, const void* data, kSize size)
{
    const kByte* p = static_cast<const kByte*>(data);
    return p >= obj->bytes && size <= obj->size && p <= obj->bytes + (obj->size - size);
}

// Reads one regular member's data blocks. A member that comes as one block inside the package
// bytes is in place (libarchive hands an uncompressed tar's data out of the caller's buffer);
// otherwise it is streamed and hashed while it passes. The announced size is only a promise that a
// truncated or lying archive breaks, so the bytes actually read count.
kStatus ReadMemberData(kArchiveClass* obj, archive* reader, k64u* total, Member* member)
{
    const void* first = nullptr;
    kSize firstSize = 0;
    kSize blocks = 0;
    kSize length = 0;
    EVP_MD_CTX* context = nullptr;
    kStatus status = kOK;
    for (;;)
    {
        const void* block = nullptr;
        size_t blockSize = 0;
        la_int64_t offset = 0;
        int result = archive_read_data_block(reader, &block, &blockSize, &offset);
        if (result == ARCHIVE_EOF)
        {
            break;
        }
        if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
        {
            status = kERROR_STREAM;
            break;
        }
        // Sparse members come with holes between blocks; the offsets must follow each other.
        if (offset < 0 || static_cast<k64u>(offset) != length)
        {
            status = kERROR_STREAM;
            break;
        }
        if (blockSize == 0)
        {
            continue;
        }
        *total += blockSize;
        if (*total > kARCHIVE_MAX_BYTES)
        {
            status = kERROR_STREAM;
            break;
        }
        ++blocks;
        if (blocks == 1 && Inside(obj, block, blockSize))
        {
            // Possibly in place: hashing waits until a second block shows otherwise; a pointer
            // into the package bytes stays valid.
            first = block;
            firstSize = blockSize;
        }
        else
        {
            if (context == nullptr)
            {
                context = EVP_MD_CTX_new();
                if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1 ||
                    (first != nullptr && EVP_DigestUpdate(context, first, firstSize) != 1))
                {
                    status = kERROR_MEMORY;
                    break;
                }
                first = nullptr;
            }
            if (EVP_DigestUpdate(context, block, blockSize) != 1)
            {
                status = kERROR;
                break;
            }
            DropBehind(obj, reader, &obj->dropped);
        }
        length += blockSize;
    }
    if (kSuccess(status))
    {
        member->size = length;
        if (context != nullptr)
        {
            unsigned int digestSize = 0;
            status = EVP_DigestFinal_ex(context, member->digest, &digestSize) == 1 ? kOK : kERROR;
            member->hashed = kSuccess(status) ? kTRUE : kFALSE;
            obj->streamed = kTRUE;
        }
        else
        {
            member->data = static_cast<const kByte*>(first);
            member->inPlace = kTRUE;
        }
    }
    EVP_MD_CTX_free(context);
    return status;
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
        kStatus status = kOK;
        if (member.kind == kARCHIVE_KIND_REGULAR)
        {
            status = ReadMemberData(obj, reader, &total, &member);
            if (kSuccess(status) && archive_entry_size_is_set(entry) &&
                static_cast<k64u>(archive_entry_size(entry)) != member.size)
            {
                status = kERROR_STREAM;
            }
        }
        if (kSuccess(status))
        {
            status = xkStrDup(obj->base.alloc, name, &member.name);
        }
        if (kSuccess(status))
        {
            status = AddMember(obj, member);
            if (!kSuccess(status))
            {
                kAlloc_Free(obj->base.alloc, member.name);
            }
        }
        kCheck(status);
    }
}

uLong CrcOf(const kByte* bytes, kSize size)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes 32-bit lengths.
    while (size > 0)
    {
        uInt part = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
        crc = crc32(crc, bytes, part);
        bytes += part;
        size -= part;
    }
    return crc;
}

// The package's CRC-32; a large package in two halves on two threads, combined.
k32u Crc(const kByte* bytes, kSize size)
{
    if (size == 0)
    {
        return 0;
    }
    const kSize PARALLEL_FROM = 16 << 20;
    if (size < PARALLEL_FROM)
    {
        return static_cast<k32u>(CrcOf(bytes, size));
    }
    kSize half = size / 2;
    uLong second = 0;
    try
    {
        std::thread worker([&] { second = CrcOf(bytes + half, size - half); });
        uLong first = CrcOf(bytes, half);
        worker.join();
        return static_cast<k32u>(crc32_combine64(first, second, static_cast<z_off64_t>(size - half)));
    }
    catch (const std::system_error&)
    {
        return static_cast<k32u>(CrcOf(bytes, size));
    }
}

struct BuildArgs
{
    const kByte* bytes;
    kSize size;
    kObject owner;     // shared by the archive, or null
    kByte* ownedBytes; // taken over by the archive, or null
    void* mapped;      // taken over by the archive, or null
    bool taken;
};

kStatus InitArchive(kObject object, kType type, kAlloc alloc, void* context)
{
    BuildArgs* args = static_cast<BuildArgs*>(context);
    kCheck(kObject_Init(object, type, alloc));
    kArchiveClass* obj = static_cast<kArchiveClass*>(object);
    // From here the archive's release frees the bytes, also when a later step fails.
    obj->ownedBytes = args->ownedBytes;
    obj->mapped = args->mapped;
    args->taken = true;
    obj->bytes = args->bytes;
    obj->size = args->size;
    if (args->owner)
    {
        kCheck(kObject_Share(args->owner));
        obj->owner = args->owner;
    }
    k32u spooled = 0;
    if (args->owner && xkArrayList_SpoolCrc(args->owner, args->bytes, args->size, &spooled))
    {
        // An upload spooled to a file was checksummed as it arrived: reading it again for that
        // would cost a pass over the whole package.
        obj->crc = spooled;
        obj->releasable = kTRUE;
    }
    else
    {
        obj->crc = Crc(args->bytes, args->size);
    }
    if (args->size == 0)
    {
        return kERROR_STREAM;
    }
    archive* reader = OpenReader(args->bytes, args->size);
    if (reader == nullptr)
    {
        return kERROR_STREAM;
    }
    kStatus status = ReadEntries(obj, reader);
    archive_read_free(reader);
    // The headers' pages (and a compressed package's) are read; members in place are read again
    // when asked for.
    Drop(obj, args->bytes, args->size);
    return status;
}

// Builds the archive over bytes that stay valid as long as it lives: owner (shared here) holds
// them, or ownedBytes or mapped (taken over here, released on failure too) is them.
kStatus Build(kArchive* archiveOut, const kByte* bytes, kSize size, kObject owner, kByte* ownedBytes, kAlloc alloc,
              void* mapped = nullptr)
{
    BuildArgs args{bytes, size, owner, ownedBytes, mapped, false};
    kStatus status = xkObject_Construct(archiveOut, xxkArchive_type, alloc, &InitArchive, &args);
    if (!kSuccess(status) && !args.taken)
    {
        kAlloc_Free(kAlloc_Fallback(alloc), ownedBytes);
        if (mapped != nullptr)
        {
            ::munmap(mapped, size);
        }
    }
    if (kSuccess(status) && owner && kObject_Is(owner, xxkArrayList_type))
    {
        xkArrayList_Freeze(owner);
    }
    return status;
}

kStatus Copy(const void* data, kSize size, kAlloc alloc, kByte** copy)
{
    *copy = nullptr;
    if (size == 0)
    {
        return kOK;
    }
    kCheck(kAlloc_Get(kAlloc_Fallback(alloc), size, copy));
    std::memcpy(*copy, data, size);
    return kOK;
}

// Drains a stream into one allocation (a regular file's size sizes it up front).
kStatus Drain(kStream stream, kAlloc alloc, kByte** data, kSize* size)
{
    kAlloc a = kAlloc_Fallback(alloc);
    kByte* buffer = nullptr;
    kSize capacity = 0;
    kSize length = 0;
    kStatus status = kOK;
    kSize expected = 65536;
    struct stat info;
    if (kObject_Is(stream, xxkFile_type) && static_cast<kFileClass*>(stream)->fd >= 0 &&
        ::fstat(static_cast<kFileClass*>(stream)->fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<k64u>(info.st_size) < kARCHIVE_MAX_BYTES)
    {
        // One byte more shows the end without a regrow.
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
    if (!kSuccess(status))
    {
        kAlloc_Free(a, buffer);
        return status;
    }
    *data = buffer;
    *size = length;
    return kOK;
}

// Walks the package again and hands regular members' bytes to fx; in-place members go as they
// lie (libarchive skips their data without reading it).
kStatus Walk(kArchiveClass* obj, kArchiveDataFx fx, void* receiver)
{
    if (!obj->streamed)
    {
        for (kSize i = 0; i < obj->count; ++i)
        {
            if (obj->members[i].kind == kARCHIVE_KIND_REGULAR)
            {
                kCheck(FeedInPlace(obj, fx, receiver, i, obj->members[i]));
            }
        }
        return kOK;
    }
    archive* reader = OpenReader(obj->bytes, obj->size);
    if (reader == nullptr)
    {
        return kERROR_STREAM;
    }
    kStatus status = kOK;
    kSize index = 0;
    kSize dropped = 0;
    for (; kSuccess(status); ++index)
    {
        archive_entry* entry = nullptr;
        int result = archive_read_next_header(reader, &entry);
        if (result == ARCHIVE_EOF)
        {
            break;
        }
        const char* name = (result == ARCHIVE_OK || result == ARCHIVE_WARN) ? archive_entry_pathname(entry) : nullptr;
        if (name == nullptr || index >= obj->count || std::strcmp(name, obj->members[index].name) != 0)
        {
            status = kERROR_STREAM;
            break;
        }
        const Member& member = obj->members[index];
        if (member.kind != kARCHIVE_KIND_REGULAR)
        {
            continue;
        }
        if (member.inPlace || member.size == 0)
        {
            status = FeedInPlace(obj, fx, receiver, index, member);
            continue;
        }
        kSize length = 0;
        for (;;)
        {
            const void* block = nullptr;
            size_t blockSize = 0;
            la_int64_t offset = 0;
            result = archive_read_data_block(reader, &block, &blockSize, &offset);
            if (result == ARCHIVE_EOF)
            {
                break;
            }
            if ((result != ARCHIVE_OK && result != ARCHIVE_WARN) || offset < 0 || static_cast<k64u>(offset) != length)
            {
                status = kERROR_STREAM;
                break;
            }
            if (blockSize == 0)
            {
                continue;
            }
            length += blockSize;
            if (length > member.size)
            {
                status = kERROR_STREAM;
                break;
            }
            status = fx(receiver, index, block, blockSize);
            if (!kSuccess(status))
            {
                break;
            }
            DropBehind(obj, reader, &dropped);
        }
        if (kSuccess(status) && length != member.size)
        {
            status = kERROR_STREAM;
        }
    }
    if (kSuccess(status) && index != obj->count)
    {
        status = kERROR_STREAM;
    }
    archive_read_free(reader);
    Drop(obj, obj->bytes, obj->size);
    return status;
}

// Collects one member's bytes into a buffer of its size; stops the walk once the member is whole.
struct Collect
{
    kSize index;
    kByte* buffer;
    kSize length;
    kSize size;
};

const kStatus COLLECTED = 2; // not a status any runtime call gives: ends the walk early

kStatus CollectPiece(void* receiver, kSize index, const void* data, kSize size)
{
    Collect* collect = static_cast<Collect*>(receiver);
    if (index < collect->index)
    {
        return kOK;
    }
    if (index > collect->index || size > collect->size - collect->length)
    {
        return kERROR_STREAM;
    }
    if (size > 0)
    {
        std::memcpy(collect->buffer + collect->length, data, size);
    }
    collect->length += size;
    return collect->length == collect->size ? COLLECTED : kOK;
}

} // namespace

kFx(kStatus) kArchive_ReadBytes(kArchive* archive, const void* data, kSize size, kAlloc alloc)
{
    kFAULT_POINT();
    if (!archive || (!data && size > 0))
    {
        return kERROR_PARAMETER;
    }
    kByte* copy = nullptr;
    kCheck(Copy(data, size, alloc, &copy));
    return Build(archive, copy, size, kNULL, copy, alloc);
}

kFx(kStatus) kArchive_Read(kArchive* archive, kStream stream, kAlloc alloc)
{
    kFAULT_POINT();
    if (!archive || !kObject_Is(stream, xxkStream_type))
    {
        return kERROR_PARAMETER;
    }
    kStatus status = kOK;
    if (kObject_Is(stream, xxkMemory_type))
    {
        kMemoryClass* memory = static_cast<kMemoryClass*>(stream);
        const kByte* bytes = memory->buffer + memory->position;
        kSize size = memory->length - memory->position;
        if (memory->owner)
        {
            status = Build(archive, bytes, size, memory->owner, nullptr, alloc);
        }
        else
        {
            // Bytes without an owner are the caller's only for the call: the archive copies them.
            kByte* copy = nullptr;
            status = Copy(bytes, size, alloc, &copy);
            if (kSuccess(status))
            {
                status = Build(archive, copy, size, kNULL, copy, alloc);
            }
        }
        if (kSuccess(status))
        {
            memory->position = memory->length;
        }
        return status;
    }
    // A regular file from its start is mapped, not copied: copying costs as much as installing
    // does. The file must then stay as it is while the archive lives (a node's upload never is a
    // file; it arrives in a byte array).
    struct stat info;
    kFileClass* file = kObject_Is(stream, xxkFile_type) ? static_cast<kFileClass*>(stream) : nullptr;
    if (file && file->fd >= 0 && (file->mode & kFILE_MODE_READ) && ::fstat(file->fd, &info) == 0 &&
        S_ISREG(info.st_mode) && info.st_size > 0 && ::lseek(file->fd, 0, SEEK_CUR) == 0)
    {
        kSize size = static_cast<kSize>(info.st_size);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file->fd, 0);
        if (mapped != MAP_FAILED)
        {
            status = Build(archive, static_cast<const kByte*>(mapped), size, kNULL, nullptr, alloc, mapped);
            if (kSuccess(status))
            {
                ::lseek(file->fd, 0, SEEK_END);
            }
            return status;
        }
    }
    kByte* data = nullptr;
    kSize size = 0;
    kCheck(Drain(stream, alloc, &data, &size));
    return Build(archive, data, size, kNULL, data, alloc);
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
    kArchiveClass* obj = nullptr;
    Member* member = MemberAt(archive, index, &obj);
    if (!member || member->kind != kARCHIVE_KIND_REGULAR || member->size == 0)
    {
        return nullptr;
    }
    Busy busy(obj);
    if (member->data == nullptr)
    {
        Collect collect{index, nullptr, 0, member->size};
        if (!kSuccess(kAlloc_Get(obj->base.alloc, member->size, &collect.buffer)))
        {
            return nullptr;
        }
        kStatus status = Walk(obj, &CollectPiece, &collect);
        if (status != COLLECTED)
        {
            kAlloc_Free(obj->base.alloc, collect.buffer);
            return nullptr;
        }
        member->data = collect.buffer;
        member->owned = kTRUE;
    }
    return member->data;
}

kFx(kSize) kArchive_FileSize(kArchive archive, kSize index)
{
    const Member* member = MemberAt(archive, index);
    return member ? member->size : 0;
}

kFx(kBool) kArchive_FileInPlace(kArchive archive, kSize index)
{
    const Member* member = MemberAt(archive, index);
    return member ? member->inPlace : kFALSE;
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

kFx(kStatus) kArchive_FileSha256(kArchive archive, kSize index, k8u digest[kARCHIVE_SHA256_SIZE])
{
    kFAULT_POINT();
    kArchiveClass* obj = nullptr;
    Member* member = MemberAt(archive, index, &obj);
    if (!member || member->kind != kARCHIVE_KIND_REGULAR || !digest)
    {
        return kERROR_PARAMETER;
    }
    {
        Busy busy(obj);
        if (member->hashed)
        {
            std::memcpy(digest, member->digest, kARCHIVE_SHA256_SIZE);
            return kOK;
        }
    }
    // Only a member in place (or an empty one) is left to hash, outside the lock so that several
    // members hash at once; streamed ones were hashed as they were read.
    static const k8u EMPTY = 0;
    unsigned int size = 0;
    if (!obj->releasable || member->size <= RELEASE_PIECE)
    {
        if (EVP_Digest(member->data ? member->data : &EMPTY, member->size, digest, &size, EVP_sha256(), nullptr) != 1)
        {
            return kERROR;
        }
        Drop(obj, member->data, member->size);
    }
    else
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        bool hashed = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
        for (kSize done = 0; hashed && done < member->size;)
        {
            const kSize piece = std::min(RELEASE_PIECE, member->size - done);
            hashed = EVP_DigestUpdate(context, member->data + done, piece) == 1;
            Drop(obj, member->data + done, piece);
            done += piece;
        }
        hashed = hashed && EVP_DigestFinal_ex(context, digest, &size) == 1;
        EVP_MD_CTX_free(context);
        if (!hashed)
        {
            return kERROR;
        }
    }
    Busy busy(obj);
    std::memcpy(member->digest, digest, kARCHIVE_SHA256_SIZE);
    member->hashed = kTRUE;
    return kOK;
}

kFx(kStatus) kArchive_FindSuffix(kArchive archive, const kChar* suffix, kSize* index)
{
    kArchiveClass* obj = CastArchive(archive);
    if (!obj || !suffix || !index)
    {
        return kERROR_PARAMETER;
    }
    kSize suffixLength = std::strlen(suffix);
    for (kSize i = 0; i < obj->count; ++i)
    {
        const kChar* name = obj->members[i].name;
        kSize length = std::strlen(name);
        if (length >= suffixLength && std::memcmp(name + length - suffixLength, suffix, suffixLength) == 0)
        {
            *index = i;
            return kOK;
        }
    }
    return kERROR_NOT_FOUND;
}

kFx(kStatus) kArchive_ReadData(kArchive archive, kArchiveDataFx fx, void* receiver)
{
    kFAULT_POINT();
    kArchiveClass* obj = CastArchive(archive);
    if (!obj || !fx)
    {
        return kERROR_PARAMETER;
    }
    return Walk(obj, fx, receiver);
}

kFx(k32u) kArchive_Crc(kArchive archive)
{
    kArchiveClass* obj = CastArchive(archive);
    return obj ? obj->crc : 0;
}

kFx(kSize) kArchive_PackageSize(kArchive archive)
{
    kArchiveClass* obj = CastArchive(archive);
    return obj ? obj->size : 0;
}
