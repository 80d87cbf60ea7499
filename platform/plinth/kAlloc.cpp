// Plinth base runtime: the counting allocator. Every block carries its size, so that tests can
// see what is outstanding in blocks and in bytes.
#include <kApi/kObject.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "kPlinthInternal.h"

namespace
{

struct AllocClass
{
    kObjectClass base;
    std::atomic<kSize> blocks;
    std::atomic<kSize> bytes;
};

// Each block carries its size in front, so frees can be counted in bytes.
constexpr kSize BLOCK_HEADER = 16;

AllocClass appAlloc = {};

// Blocks from this size up (an uploaded package, a member read whole) are backed by huge pages
// where the kernel offers them on request: a 256 MiB block then takes 128 page faults instead of
// 65,536, which on a virtual machine is most of the time it takes to fill it.
constexpr kSize HUGE_BLOCK = 8u * 1024u * 1024u;

void AdviseHugePages(void* block, kSize size)
{
#ifdef MADV_HUGEPAGE
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    if (end > start)
    {
        // Advice only: a kernel without transparent huge pages keeps small pages.
        (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
#else
    (void)block;
    (void)size;
#endif
}

AllocClass* AsAlloc(kAlloc alloc)
{
    return static_cast<AllocClass*>(alloc ? alloc : static_cast<kAlloc>(&appAlloc));
}

// The application allocator is an object like any other, alive for the whole process.
__attribute__((constructor(101))) void InitAppAlloc()
{
    appAlloc.base.tag = kOBJECT_TAG;
    appAlloc.base.refCount = 1;
}

} // namespace

kFx(kAlloc) kAlloc_App(void) { return &appAlloc; }

kFx(kStatus) kAlloc_Get(kAlloc alloc, kSize size, void* mem)
{
    kFAULT_POINT();
    if (mem == nullptr)
    {
        return kERROR_PARAMETER;
    }
    AllocClass* a = AsAlloc(alloc);
    void* block = std::calloc(1, size + BLOCK_HEADER);
    if (block == nullptr)
    {
        return kERROR_MEMORY;
    }
    if (size >= HUGE_BLOCK)
    {
        AdviseHugePages(block, size + BLOCK_HEADER);
    }
    *static_cast<kSize*>(block) = size;
    a->blocks++;
    a->bytes += size;
    *static_cast<void**>(mem) = static_cast<kByte*>(block) + BLOCK_HEADER;
    return kOK;
}

kFx(kStatus) kAlloc_GetObject(kAlloc alloc, kType type, void* object)
{
    kFAULT_POINT();
    if (type == nullptr || object == nullptr)
    {
        return kERROR_PARAMETER;
    }
    return kAlloc_Get(alloc, kType_Size(type), object);
}

kFx(kStatus) kAlloc_Free(kAlloc alloc, void* mem)
{
    kFAULT_POINT();
    if (mem == nullptr)
    {
        return kOK;
    }
    AllocClass* a = AsAlloc(alloc);
    void* block = static_cast<kByte*>(mem) - BLOCK_HEADER;
    a->blocks--;
    a->bytes -= *static_cast<kSize*>(block);
    std::free(block);
    return kOK;
}

kFx(kStatus) kAlloc_FreeRef(kAlloc alloc, void* mem)
{
    kFAULT_POINT();
    if (mem == nullptr)
    {
        return kERROR_PARAMETER;
    }
    void** ref = static_cast<void**>(mem);
    kStatus status = kAlloc_Free(alloc, *ref);
    if (status == kOK)
    {
        *ref = nullptr;
    }
    return status;
}

kFx(kSize) kAlloc_Outstanding(kAlloc alloc) { return AsAlloc(alloc)->blocks.load(); }
kFx(kSize) kAlloc_OutstandingBytes(kAlloc alloc) { return AsAlloc(alloc)->bytes.load(); }
