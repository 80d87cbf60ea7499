// Typed property value: one value with a small schema, a change event and its own I/O.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <VxHost/Properties/Structure.h>
#include <Vx/Event.h>
#include <VxApi/Properties/Nodes/NodeType.h>
#include <VxHost/Properties/ValueBase.h>
#include <VxApi/Properties/Nodes/ValueWrapper.h>
#include <VxApi/Properties/Serializers/ValueIoDispatch.h>

namespace Vx
{
namespace Properties
{
namespace Internal
{

// Schema type text of a value type, and of its items for arrays.
template <typename T, typename Enable = void>
struct SchemaTypeOf
{
    static_assert(sizeof(T) == 0, "no schema type for this value type");
};

template <>
struct SchemaTypeOf<bool>
{
    static const char* Text() { return "boolean"; }
};

template <>
struct SchemaTypeOf<std::string>
{
    static const char* Text() { return "string"; }
};

template <typename T>
struct SchemaTypeOf<T, std::enable_if_t<std::is_enum<T>::value || (std::is_integral<T>::value && !std::is_same<T, bool>::value)>>
{
    static const char* Text() { return "integer"; }
};

template <typename X>
struct SchemaTypeOf<std::vector<X>>
{
    static const char* Text() { return "array"; }
};

template <typename T>
struct IsArrayValue : std::false_type
{
};

template <typename X>
struct IsArrayValue<std::vector<X>> : std::true_type
{
    static const char* ItemText() { return SchemaTypeOf<X>::Text(); }
};

} // namespace Internal

template <typename T>
class Value : public Internal::ValueBase, public Internal::ValueWrapper<T>
{
public:
    Value() : Internal::ValueBase(), Internal::ValueWrapper<T>(), type(Internal::SchemaTypeOf<T>::Text()), internalType("")
    {
        PerformSchemaRegistrations();
    }

    explicit Value(const T& initial)
        : Internal::ValueBase(), Internal::ValueWrapper<T>(initial), type(Internal::SchemaTypeOf<T>::Text()),
          internalType("")
    {
        PerformSchemaRegistrations();
    }

    ~Value() override = default;

    virtual Value& operator=(const T& v) override
    {
        ConditionalSet(v);
        return *this;
    }

    virtual Value& Set(const T& v) override
    {
        ConditionalSet(v);
        return *this;
    }

    void ReadValue(IValueReader& reader, Vx::Event<>& endReadEvent) override
    {
        T incoming{};
        ValueIoDispatch<T>::Read(reader, incoming);
        if (!(this->GetStored() == incoming))
        {
            endReadEvent.AddListener([this]() { OnUpdateEnd(); });
        }
        this->Set(incoming);
    }

    void WriteValue(IValueWriter& writer) const override { ValueIoDispatch<T>::Write(writer, this->GetStored()); }

    void ValidateValue(IValueReader& reader) const override
    {
        T incoming{};
        ValueIoDispatch<T>::Read(reader, incoming);
        if (!ValueEqFunc<T>::Eq(incoming, this->GetStored()))
        {
            CheckValidation(incoming, true);
        }
    }

    // Rejects a value by throwing; a plain value accepts everything.
    virtual void CheckValidation(const T&, bool) const {}

    // other must be a Value<T> (else std::bad_cast, nothing changed); stores its presented value.
    void CopyValues(const Node& other) override
    {
        const Value& source = dynamic_cast<const Value&>(other);
        const T copy = static_cast<const T&>(source);
        this->Set(copy);
        Node::CopySchema(other);
    }

    // The one store path: an equal value clears hasChanged and notifies nothing; a different
    // one raises the change event while the old value is still in place, then is stored.
    void ConditionalSet(const T& v)
    {
        if (Internal::ValueWrapper<T>::Get() == v)
        {
            hasChanged = false;
            return;
        }
        changeEvent.Notify(*this);
        Internal::ValueWrapper<T>::Set(v);
        hasChanged = true;
    }

    void OnUpdateEnd() { onUpdatedEvent.Notify(*this); }

    Vx::Event<Value&>& OnUpdatedEvent() { return onUpdatedEvent; }

    bool HasChanged() const { return hasChanged; }

    std::unique_ptr<Structure> internalSchema;
    Internal::NodeType type;
    Internal::NodeType internalType;
    bool hasChanged = false;
    Vx::Event<Value&> onUpdatedEvent;

protected:
    void PerformSchemaRegistrations()
    {
        RegisterSchema("type", type);
        if constexpr (Internal::IsArrayValue<T>::value)
        {
            internalSchema = std::make_unique<Structure>(false);
            RegisterSchema("items", *internalSchema);
            internalType.Set(Internal::IsArrayValue<T>::ItemText());
            internalSchema->Register("type", internalType);
        }
    }
};

} // namespace Properties
} // namespace Vx
