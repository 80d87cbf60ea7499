// Host framework: binary value over a runtime byte array.
#include <VxHost/Properties/ByteVector.h>

#include <cstring>

#include <Vx/Exception.h>

namespace Vx
{
namespace Properties
{

// Copies a caller's bytes into a runtime byte array and exposes them read-only, with a missing
// array read as null data and a count of zero.
ByteVector ByteVector::FromBytes(const void* bytes, kSize count, kAlloc alloc)
{
    Vx::Object<void*> array;
    VxTest(kArrayList_Construct(array.Ref(), kTypeOf(k8u), count, kAlloc_Fallback(alloc)));
    VxTest(kArrayList_Resize(array.Get(), count));
    // With a zero count, bytes is not touched, so it may be null then.
    if (count > 0)
    {
        std::memcpy(kArrayList_Data(array.Get()), bytes, count);
    }
    return ByteVector(std::move(array));
}

const k8u* ByteVector::Data() const
{
    return data.Get() == nullptr ? nullptr : static_cast<const k8u*>(kArrayList_Data(data.Get()));
}

kSize ByteVector::Count() const
{
    return data.Get() == nullptr ? 0 : kArrayList_Count(data.Get());
}

} // namespace Properties
} // namespace Vx
