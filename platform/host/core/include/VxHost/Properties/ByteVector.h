// Host framework: binary value of the property model, a shared runtime byte array.
#pragma once

#include <kApi/kApi.h>

#include <Vx/Object.h>
#include <Vx/VxHostDef.h>

namespace Vx
{
namespace Properties
{

// Holds a kArrayList of k8u; copies share the array.
class VxHostExport ByteVector
{
public:
    ByteVector() = default;
    // Adopts the caller's reference to a k8u array list (null gives an empty value).
    explicit ByteVector(Vx::Object<void*> array) : data(std::move(array)) {}

    // A new array holding a copy of count bytes; throws Vx::Exception with the runtime's status.
    static ByteVector FromBytes(const void* bytes, kSize count, kAlloc alloc = nullptr);

    // The bytes, or null when empty.
    const k8u* Data() const;
    kSize Count() const;
    bool IsNull() const { return data.Get() == nullptr; }

    Vx::Object<void*> data;
};

} // namespace Properties
} // namespace Vx
