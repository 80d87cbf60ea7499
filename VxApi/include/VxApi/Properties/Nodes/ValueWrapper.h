// Polymorphic holder of one value: the storage part of a property value.
#pragma once

namespace Vx
{
namespace Properties
{
namespace Internal
{

template <typename T>
class ValueWrapper
{
public:
    ValueWrapper() : value() {}
    explicit ValueWrapper(const T& initial) : value(initial) {}

    virtual ValueWrapper& Set(const T& v)
    {
        value = v;
        return *this;
    }
    virtual ValueWrapper& operator=(const T& v) { return Set(v); }
    // The presented value; derived classes may present another than the stored one.
    virtual const T& Get() const { return GetStored(); }
    virtual const T& GetStored() const { return value; }
    // Write access without any notification.
    virtual T& Modify() { return value; }
    virtual operator const T&() const { return Get(); }
    virtual ~ValueWrapper() = default;
    virtual bool operator==(const T& other) const { return Get() == other; }
    virtual bool operator==(ValueWrapper& other) const
    {
        const T copy = static_cast<const T&>(other);
        return Get() == copy;
    }
    virtual bool operator!=(const T& other) const { return !(Get() == other); }
    virtual bool operator!=(ValueWrapper& other) const { return !(*this == other); }

    T value;
};

} // namespace Internal
} // namespace Properties
} // namespace Vx
