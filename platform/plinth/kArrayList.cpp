// Plinth base runtime: kArrayList, a typed list of items held by value.
#include "kPlinthInternal.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zlib.h>

#include "kFileIo.h"

// A spooled byte array's file: written while the bytes arrive, then mapped as the items.
struct xkSpool
{
    std::string path; // the file's name until it is mapped
    int fd = -1;      // open for writing until it is mapped
    // Splits the life of a spool in two: appends work only while this is false, the items can be
    // read only once it is true, and there is no way back.
    bool mapped = false;
    // Running CRC-32 of the bytes written so far, in order, so that it is ready without reading
    // the file again.
    uLong crc = 0;
    kStatus failure = kOK; // a failed write or mapping: the list is unusable from then on
};

namespace
{

// Gives null for a handle the cast does not accept; the callers turn that into kERROR_PARAMETER,
// null or 0.
kArrayListClass* CastList(kArrayList list)
{
    return static_cast<kArrayListClass*>(xkObject_Cast(list, xxkArrayList_type, "kArrayList", __FILE__, __LINE__));
}

// Reference types are stored as handles, so their item size is that of a pointer, not of the
// object. A size of 0 is refused because the overflow checks divide by it.
kStatus ItemSizeOf(kType itemType, kSize* size)
{
    if (!itemType)
    {
        return kERROR_PARAMETER;
    }
    *size = kType_IsReference(itemType) ? sizeof(kPointer) : kType_Size(itemType);
    return *size > 0 ? kOK : kERROR_PARAMETER;
}

// Does no range check. An index equal to count is a valid argument: it gives the position just
// past the last item, where Add writes.
kByte* Slot(kArrayListClass* obj, kSize index)
{
    return obj->items + index * obj->itemSize;
}

// Grows the storage to hold capacity items. An item pointer into the old storage is moved along,
// so that adding an item of the list to the list itself stays valid.
kStatus Reserve(kArrayListClass* obj, kSize capacity, const void** item)
{
    if (capacity <= obj->capacity)
    {
        return kOK;
    }
    // Dividing the limit avoids computing a product that could wrap round and give a buffer too
    // small for the items.
    if (capacity > std::numeric_limits<kSize>::max() / obj->itemSize)
    {
        return kERROR_MEMORY;
    }
    kByte* items = nullptr;
    // The new block is obtained before the old one is touched, so a failed allocation leaves the
    // list as it was.
    kCheck(kAlloc_Get(obj->base.alloc, capacity * obj->itemSize, &items));
    if (obj->items)
    {
        std::memcpy(items, obj->items, obj->count * obj->itemSize);
        const kByte* old = obj->items;
        // Only a pointer inside the old block is moved, by keeping its byte offset. This has to
        // happen before the old block is freed; a pointer from elsewhere stays as it is.
        if (item && *item >= static_cast<const void*>(old) &&
            *item < static_cast<const void*>(old + obj->capacity * obj->itemSize))
        {
            *item = items + (static_cast<const kByte*>(*item) - old);
        }
        kAlloc_Free(obj->base.alloc, obj->items);
    }
    obj->items = items;
    obj->capacity = capacity;
    return kOK;
}

// Picks a capacity for adding items. Doubling keeps repeated adds cheap: full at 4 and needing 5
// gives 8, needing 20 gives 20, and an empty list needing 1 gets the minimum of 4.
kStatus Grow(kArrayListClass* obj, kSize needed, const void** item)
{
    if (needed <= obj->capacity)
    {
        return kOK;
    }
    // Above half of the range doubling would overflow, so the exact need is taken instead.
    kSize capacity = obj->capacity < std::numeric_limits<kSize>::max() / 2 ? obj->capacity * 2 : needed;
    if (capacity < needed)
    {
        capacity = needed;
    }
    if (capacity < 4)
    {
        capacity = 4;
    }
    return Reserve(obj, capacity, item);
}

// Disposes the handles of a reference-type list and empties it. A failing item does not stop the
// loop: the rest are still disposed and the first failure is returned. For value types only the
// count changes; the storage is kept for reuse in both cases.
kStatus DisposeItems(kArrayListClass* obj)
{
    kStatus result = kOK;
    if (kType_IsReference(obj->itemType))
    {
        for (kSize i = 0; i < obj->count; ++i)
        {
            kObject* handle = reinterpret_cast<kObject*>(Slot(obj, i));
            kStatus status = kObject_Dispose(*handle);
            *handle = kNULL;
            if (kSuccess(result) && !kSuccess(status))
            {
                result = status;
            }
        }
    }
    obj->count = 0;
    return result;
}

// Adds bytes to the spool's file instead of to memory. A spool always has k8u items, so count is
// the number of items and of bytes alike.
kStatus SpoolAppend(kArrayListClass* obj, const void* items, kSize count)
{
    xkSpool* spool = obj->spool;
    if (spool->mapped || !kSuccess(spool->failure))
    {
        return kERROR_STATE;
    }
    kStatus status = xkWriteAll(spool->fd, items, count);
    if (!kSuccess(status))
    {
        // A failed write may have left part of the bytes in the file, so the file no longer
        // matches count and crc. Keeping the status blocks later appends, and the first read
        // reports it.
        spool->failure = status;
        return status;
    }
    // The checksum and the count move on only after the whole write succeeded, so both describe
    // the same bytes.
    spool->crc = crc32_z(spool->crc, static_cast<const Bytef*>(items), count);
    obj->count += count;
    return kOK;
}

// Maps the spool's file as the items on their first request; kFALSE when that fails.
bool SpoolMapped(kArrayListClass* obj)
{
    xkSpool* spool = obj->spool;
    if (spool == nullptr || spool->mapped)
    {
        // An empty spool has null items even when mapped, so a count of 0 counts as success here.
        return spool == nullptr || obj->count == 0 || obj->items != nullptr;
    }
    if (!kSuccess(spool->failure))
    {
        return false;
    }
    void* mapped = nullptr;
    // mmap refuses a length of 0, so an empty spool skips the mapping and keeps null items.
    if (obj->count > 0)
    {
        // The file is opened by its name, so this must come before the unlink below.
        int reader = ::open(spool->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // Shared and read-only: pages the readers are done with can be dropped (MADV_DONTNEED) and
        // read back from the file, never lost.
        mapped = reader >= 0 ? ::mmap(nullptr, obj->count, PROT_READ, MAP_SHARED, reader, 0) : MAP_FAILED;
        if (reader >= 0)
        {
            ::close(reader);
        }
        if (mapped == MAP_FAILED)
        {
            spool->failure = xkErrnoStatus(errno);
            return false;
        }
    }
    ::close(spool->fd);
    spool->fd = -1;
    // From here the bytes have no name: whatever ends the process, the kernel frees them.
    ::unlink(spool->path.c_str());
    spool->mapped = true;
    obj->items = static_cast<kByte*>(mapped);
    obj->capacity = obj->count;
    // The pages are mapped without write access, so changing an item in place would crash the
    // process; freezing makes the changing methods return kERROR_STATE instead.
    obj->frozen = kTRUE;
    return true;
}

// Ends a spool in either phase. Before the mapping the file still has its name and must be
// unlinked here; after it the name is already gone and only the mapping is left.
void SpoolRelease(kArrayListClass* obj)
{
    xkSpool* spool = obj->spool;
    if (spool->mapped)
    {
        if (obj->items != nullptr)
        {
            ::munmap(obj->items, obj->count);
        }
    }
    else
    {
        if (spool->fd >= 0)
        {
            ::close(spool->fd);
        }
        ::unlink(spool->path.c_str());
    }
    // The items were mapped, not allocated: without this reset xkArrayList_VRelease would pass the
    // mapping to kAlloc_Free.
    obj->items = nullptr;
    delete spool;
    obj->spool = nullptr;
}

}  // namespace

// From here on are the functions with C linkage. Those that change the list test frozen and spool
// first, and the test begins with obj so that a null list falls through to the kERROR_PARAMETER
// check.
kBEGIN_C

kBool xkArrayList_SpoolCrc(kObject owner, const void* bytes, kSize size, k32u* crc)
{
    if (!kObject_Is(owner, xxkArrayList_type))
    {
        return kFALSE;
    }
    kArrayListClass* obj = static_cast<kArrayListClass*>(owner);
    // The checksum covers the whole file, so a part of the bytes, or a spool not yet mapped, gets
    // no answer.
    if (obj->spool == nullptr || !obj->spool->mapped || bytes != obj->items || size != obj->count)
    {
        return kFALSE;
    }
    *crc = static_cast<k32u>(obj->spool->crc);
    return kTRUE;
}

// Builds an ordinary empty k8u list and turns it into a spool by attaching the record. The initial
// capacity of 0 means that no heap block exists which the mapping would later replace.
kFx(kStatus) kArrayList_ConstructSpool(kArrayList* list, const kChar* path, kAlloc alloc)
{
    kFAULT_POINT();
    if (!list || !path)
    {
        return kERROR_PARAMETER;
    }
    kCheck(kArrayList_Construct(list, kTypeOf(k8u), 0, alloc));
    xkSpool* spool = new (std::nothrow) xkSpool;
    kStatus status = spool != nullptr ? kOK : kERROR_MEMORY;
    if (kSuccess(status))
    {
        // With a null buffer zlib returns the starting value for a new checksum.
        spool->crc = crc32_z(0L, Z_NULL, 0);
        status = xkCreateTemporary(path, &spool->path, &spool->fd);
    }
    if (!kSuccess(status))
    {
        delete spool;
        // The spool is not attached yet, so the release of the list takes the ordinary path and
        // does not see the deleted record.
        kDestroyRef(list);
        return status;
    }
    // Attached last, once its file exists, so a list never carries a half-made spool.
    static_cast<kArrayListClass*>(*list)->spool = spool;
    return kOK;
}


kStatus xkArrayList_VRelease(kObject object)
{
    kArrayListClass* obj = static_cast<kArrayListClass*>(object);
    if (obj->spool)
    {
        SpoolRelease(obj);
    }
    if (obj->items)
    {
        kAlloc_Free(obj->base.alloc, obj->items);
        obj->items = nullptr;
    }
    return kObject_VRelease(object);
}

kStatus xkArrayList_VDisposeItems(kObject object)
{
    return DisposeItems(static_cast<kArrayListClass*>(object));
}

kFx(kStatus) kArrayList_Construct(kArrayList* list, kType itemType, kSize initialCapacity, kAlloc alloc)
{
    kFAULT_POINT();
    kSize itemSize = 0;
    if (!list)
    {
        return kERROR_PARAMETER;
    }
    kCheck(ItemSizeOf(itemType, &itemSize));
    // Carries the values to init, which has no captures and gets them through its context pointer.
    // args lives on this stack frame, so it is valid only during the call.
    struct Args
    {
        kType itemType;
        kSize itemSize;
        kSize initialCapacity;
    } args = {itemType, itemSize, initialCapacity};
    auto init = [](kObject object, kType type, kAlloc a, void* context) -> kStatus
    {
        const Args* in = static_cast<const Args*>(context);
        kCheck(kObject_Init(object, type, a));
        kArrayListClass* obj = static_cast<kArrayListClass*>(object);
        obj->itemType = in->itemType;
        obj->itemSize = in->itemSize;
        // Needs itemSize, so it follows the assignments above. With a capacity of 0 nothing is
        // allocated.
        return Reserve(obj, in->initialCapacity, nullptr);
    };
    return xkObject_Construct(list, xxkArrayList_type, alloc, init, &args);
}

// Restarts the list with another item type. The new block is obtained before the old one is freed,
// so on failure the list keeps its type, storage and items.
kFx(kStatus) kArrayList_Allocate(kArrayList list, kType itemType, kSize initialCapacity)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    kSize itemSize = 0;
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    kCheck(ItemSizeOf(itemType, &itemSize));
    if (initialCapacity > std::numeric_limits<kSize>::max() / itemSize)
    {
        return kERROR_MEMORY;
    }
    kByte* items = nullptr;
    if (initialCapacity > 0)
    {
        kCheck(kAlloc_Get(obj->base.alloc, initialCapacity * itemSize, &items));
    }
    if (obj->items)
    {
        kAlloc_Free(obj->base.alloc, obj->items);
    }
    obj->items = items;
    obj->itemType = itemType;
    obj->itemSize = itemSize;
    obj->capacity = initialCapacity;
    obj->count = 0;
    return kOK;
}

kFx(kStatus) kArrayList_Add(kArrayList list, const void* item)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    // A null item on a spool skips this branch and ends in kERROR_STATE below.
    if (obj && obj->spool && item)
    {
        return SpoolAppend(obj, item, 1);
    }
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    if (!obj || !item)
    {
        return kERROR_PARAMETER;
    }
    // The address of item is passed because growing may free the block it points into; Grow then
    // redirects it to the copy.
    kCheck(Grow(obj, obj->count + 1, &item));
    std::memcpy(Slot(obj, obj->count), item, obj->itemSize);
    obj->count++;
    return kOK;
}

kFx(kStatus) kArrayList_Insert(kArrayList list, kSize before, const void* item)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    if (!obj || !item || before > obj->count)
    {
        return kERROR_PARAMETER;
    }
    kCheck(Grow(obj, obj->count + 1, &item));
    // The item may lie in the list at or after the insertion point: take a copy's position
    // after the shift.
    const kByte* source = static_cast<const kByte*>(item);
    // Example: in A B C, inserting the item at index 2 before index 1 first shifts the list to A B
    // B C. C now lies at index 3, one item further than item points, so the source moves along.
    if (source >= Slot(obj, before) && source < Slot(obj, obj->count))
    {
        source += obj->itemSize;
    }
    std::memmove(Slot(obj, before + 1), Slot(obj, before), (obj->count - before) * obj->itemSize);
    std::memmove(Slot(obj, before), source, obj->itemSize);
    obj->count++;
    return kOK;
}

kFx(kStatus) kArrayList_Remove(kArrayList list, kSize index, void* item)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    if (!obj || index >= obj->count)
    {
        return kERROR_PARAMETER;
    }
    // Copied out before the shift below overwrites the slot; a null item just drops the value.
    if (item)
    {
        std::memmove(item, Slot(obj, index), obj->itemSize);
    }
    // With 5 items and index 1, the 5 - 1 - 1 = 3 items behind it move down by one; for the last
    // item nothing moves.
    std::memmove(Slot(obj, index), Slot(obj, index + 1), (obj->count - index - 1) * obj->itemSize);
    obj->count--;
    return kOK;
}

kFx(kStatus) kArrayList_Resize(kArrayList list, kSize count)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    if (count > obj->count)
    {
        // Reserves exactly count items, without the doubling that Grow does.
        kCheck(Reserve(obj, count, nullptr));
        // New items are zero bytes, which for reference types means null handles.
        std::memset(Slot(obj, obj->count), 0, (count - obj->count) * obj->itemSize);
    }
    obj->count = count;
    return kOK;
}

kFx(kStatus) kArrayList_AddItems(kArrayList list, const void* items, kSize count)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    // Adding nothing to a spool succeeds even after it was mapped, since SpoolAppend is not
    // called.
    if (obj && obj->spool && (items || count == 0))
    {
        return count == 0 ? kOK : SpoolAppend(obj, items, count);
    }
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    if (!obj || (!items && count > 0))
    {
        return kERROR_PARAMETER;
    }
    if (count == 0)
    {
        return kOK;
    }
    // Keeps the sum passed to Grow from wrapping round to a small number, which would pass as
    // already reserved.
    if (count > std::numeric_limits<kSize>::max() - obj->count)
    {
        return kERROR_MEMORY;
    }
    const void* source = items;
    kCheck(Grow(obj, obj->count + count, &source));
    std::memmove(Slot(obj, obj->count), source, count * obj->itemSize);
    obj->count += count;
    return kOK;
}

kFx(kStatus) kArrayList_Reserve(kArrayList list, kSize capacity)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    return Reserve(obj, capacity, nullptr);
}

kFx(kStatus) kArrayList_Clear(kArrayList list)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // Forgets the items without disposing them, unlike kArrayList_Purge; the capacity stays.
    obj->count = 0;
    return kOK;
}

kFx(kStatus) kArrayList_Purge(kArrayList list)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    return DisposeItems(obj);
}

kFx(kStatus) kArrayList_SetItem(kArrayList list, kSize index, const void* item)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    if (obj && (obj->frozen || obj->spool))
    {
        return kERROR_STATE;
    }
    if (!obj || !item || index >= obj->count)
    {
        return kERROR_PARAMETER;
    }
    // memmove, because item may point to this very slot.
    std::memmove(Slot(obj, index), item, obj->itemSize);
    return kOK;
}

kFx(kStatus) kArrayList_Item(kArrayList list, kSize index, void* item)
{
    kFAULT_POINT();
    kArrayListClass* obj = CastList(list);
    // The index is checked before the mapping, so a call out of range does not end the writing
    // phase of a spool.
    if (!obj || !item || index >= obj->count)
    {
        return kERROR_PARAMETER;
    }
    // The first successful read of a spool closes it for appends.
    if (!SpoolMapped(obj))
    {
        return obj->spool->failure;
    }
    std::memmove(item, Slot(obj, index), obj->itemSize);
    return kOK;
}

kFx(void*) kArrayList_At(kArrayList list, kSize index)
{
    kArrayListClass* obj = CastList(list);
    if (!obj)
    {
        return nullptr;
    }
    if (index >= obj->count)
    {
        xkCastFailed("kArrayList index within count", list, __FILE__, __LINE__);
        return nullptr;
    }
    if (!SpoolMapped(obj))
    {
        return nullptr;
    }
    // Points into the storage itself: it goes stale once the list grows into a new block, and for
    // a spool the memory is read-only.
    return Slot(obj, index);
}

void xkArrayList_Freeze(kArrayList list)
{
    kArrayListClass* obj = CastList(list);
    if (obj)
    {
        obj->frozen = kTRUE;
    }
}

// Null can mean an empty list without storage as well as a bad handle or a failed mapping. Like a
// read, this call maps a spool.
kFx(void*) kArrayList_Data(kArrayList list)
{
    kArrayListClass* obj = CastList(list);
    if (obj && !SpoolMapped(obj))
    {
        return nullptr;
    }
    return obj ? obj->items : nullptr;
}

// For a spool this is the number of bytes written so far; asking does not map it.
kFx(kSize) kArrayList_Count(kArrayList list)
{
    kArrayListClass* obj = CastList(list);
    return obj ? obj->count : 0;
}

// Stays 0 for a spool until it is mapped, and then equals the count.
kFx(kSize) kArrayList_Capacity(kArrayList list)
{
    kArrayListClass* obj = CastList(list);
    return obj ? obj->capacity : 0;
}

kFx(kType) kArrayList_ItemType(kArrayList list)
{
    kArrayListClass* obj = CastList(list);
    return obj ? obj->itemType : kNULL;
}

kFx(kSize) kArrayList_ItemSize(kArrayList list)
{
    kArrayListClass* obj = CastList(list);
    return obj ? obj->itemSize : 0;
}

kEND_C
