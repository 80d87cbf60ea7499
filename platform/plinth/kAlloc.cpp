// Plinth base runtime: the counting allocator. Every block carries its size, so that tests can
// see what is outstanding in blocks and in bytes.
#include <kApi/kObject.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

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
