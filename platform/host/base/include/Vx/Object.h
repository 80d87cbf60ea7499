// Owning, shareable handle of one base-runtime object.
#pragma once

#include <memory>

#include <kApi/kObject.h>

#include <Vx/Exception.h>

namespace Vx
{

template <typename T>
class Object;

// Accounts for exactly one reference of the object it holds.
template <>
class Object<void*>
{
public:
    Object() = default;

    // Adopts handle: the caller hands over its reference.
    explicit Object(void* handle) : object(handle) {}

    Object(const Object& other) : object(nullptr)
    {
        if (other.object != nullptr)
        {
            Check(kObject_Share(other.object), __LINE__, "Object");
        }
        object = other.object;
    }

    Object(Object&& other) noexcept : object(other.object) { other.object = nullptr; }

    ~Object() { kDisposeRef(&object); }

    // Holds handle (adding a reference when addRef is set) and destroys the object held before.
    // The new reference is taken first, so handle may be the object already held; when the
    // destroy fails the holder still holds handle and the exception reports the failure.
    void Reset(void* handle, bool addRef)
    {
        if (addRef && handle != nullptr)
        {
            Check(kObject_Share(handle), __LINE__, "Reset");
        }
        void* previous = object;
        object = handle;
        Check(kDestroyRef(&previous), __LINE__, "Reset");
    }

    Object& operator=(const Object& other)
    {
        void* previous = object;
        // The new reference is taken before the old one is dropped, so self-assignment is safe.
        if (other.object != nullptr)
        {
            Check(kObject_Share(other.object), __LINE__, "operator=");
        }
        object = other.object;
        Check(kDisposeRef(&previous), __LINE__, "operator=");
        return *this;
    }

    Object& operator=(Object&& other)
    {
        if (this != std::addressof(other))
        {
            Check(kDisposeRef(&object), __LINE__, "operator=");
            object = other.object;
            other.object = nullptr;
        }
        return *this;
    }

    Object& operator=(void* handle) = delete;

    void* Get() const { return object; }
    operator void*() const { return object; }
    void** Ref() { return &object; }
    void** operator&() { return &object; }

    // Gives up the reference without releasing it; the caller now owns it.
    void* Detach()
    {
        void* handle = object;
        object = nullptr;
        return handle;
    }

    // Address of the holder itself (operator& is taken by Ref()).
    Object* SelfAddress() { return this; }

private:
    static void Check(kStatus status, k32s line, const char* function)
    {
        if (status != kOK)
        {
            throw Exception(line, __FILE__, status, function, nullptr);
        }
    }

    void* object = nullptr;
};

} // namespace Vx
