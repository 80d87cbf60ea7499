// Per-type rules for reading, writing and comparing property values.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <VxHost/Properties/IValueIo.h>

namespace Vx
{
namespace Properties
{

// Chooses, at compile time, the reader and writer calls that carry a property value of a given C++
// type. Bool, string and integers map to a single call, while an enumeration hands over to the
// rule of its underlying integer. A vector hands each item to the rule of its item type, so
// vectors of vectors work too. A type that matches no rule lands in the primary template and stops
// the build. The rules keep no state; the position in the data lives in the reader or writer
// passed in.
template <typename T, typename Enable = void>
struct ValueIoDispatch
{
    // The condition depends on T, so it is only evaluated when some type really selects this
    // template; a plain false could reject the header as soon as it is included.
    static_assert(sizeof(T) == 0, "no read/write rule for this value type");
};

template <>
struct ValueIoDispatch<bool>
{
    static void Read(IValueReader& reader, bool& value) { value = reader.ReadBool(); }
    static void Write(IValueWriter& writer, const bool& value) { writer.WriteBool(value); }
};

// This full specialization also fits the general integer rule further down. A full specialization
// wins over a partial one, so there is no ambiguity.
template <>
struct ValueIoDispatch<int>
{
    static void Read(IValueReader& reader, int& value) { value = reader.ReadInt(); }
    static void Write(IValueWriter& writer, const int& value) { writer.WriteInt(value); }
};

template <>
struct ValueIoDispatch<unsigned int>
{
    static void Read(IValueReader& reader, unsigned int& value) { value = reader.ReadUInt(); }
    static void Write(IValueWriter& writer, const unsigned int& value) { writer.WriteUInt(value); }
};

template <>
struct ValueIoDispatch<unsigned long long>
{
    static void Read(IValueReader& reader, unsigned long long& value) { value = reader.ReadULong(); }
    static void Write(IValueWriter& writer, const unsigned long long& value) { writer.WriteULong(value); }
};

template <>
struct ValueIoDispatch<std::string>
{
    static void Read(IValueReader& reader, std::string& value) { value = reader.ReadString(); }
    static void Write(IValueWriter& writer, const std::string& value) { writer.WriteString(value.c_str()); }
};

// Any other integer type (k8u, k16u, k16s, k64u as unsigned long, ...) travels through the
// reader and writer calls of its width and signedness.
template <typename T>
struct ValueIoDispatch<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>>
{
    static void Read(IValueReader& reader, T& value)
    {
        constexpr bool isSigned = std::is_signed<T>::value;
        // Only the branch of the matching width is compiled. An unsigned short has size 2 and
        // isSigned false, so it is read with ReadUShort.
        if constexpr (sizeof(T) == 1)
        {
            // Both arms are cast to T to give the conditional one type; only the chosen reader
            // call runs, so one value is consumed.
            value = isSigned ? static_cast<T>(reader.ReadChar()) : static_cast<T>(reader.ReadUChar());
        }
        else if constexpr (sizeof(T) == 2)
        {
            value = isSigned ? static_cast<T>(reader.ReadShort()) : static_cast<T>(reader.ReadUShort());
        }
        else if constexpr (sizeof(T) == 4)
        {
            value = isSigned ? static_cast<T>(reader.ReadInt()) : static_cast<T>(reader.ReadUInt());
        }
        else
        {
            static_assert(sizeof(T) == 8, "no read/write rule for this integer width");
            value = isSigned ? static_cast<T>(reader.ReadLong()) : static_cast<T>(reader.ReadULong());
        }
    }
    static void Write(IValueWriter& writer, const T& value)
    {
        // Plain char is signed on some platforms and unsigned on others, so the call used for it
        // follows the platform.
        constexpr bool isSigned = std::is_signed<T>::value;
        if constexpr (sizeof(T) == 1)
        {
            isSigned ? writer.WriteChar(static_cast<k8s>(value)) : writer.WriteUChar(static_cast<k8u>(value));
        }
        else if constexpr (sizeof(T) == 2)
        {
            isSigned ? writer.WriteShort(static_cast<k16s>(value)) : writer.WriteUShort(static_cast<k16u>(value));
        }
        else if constexpr (sizeof(T) == 4)
        {
            isSigned ? writer.WriteInt(static_cast<k32s>(value)) : writer.WriteUInt(static_cast<k32u>(value));
        }
        else
        {
            isSigned ? writer.WriteLong(static_cast<k64s>(value)) : writer.WriteULong(static_cast<k64u>(value));
        }
    }
};

// An enumeration travels as its underlying integer; its enumerators are not checked here.
template <typename T>
struct ValueIoDispatch<T, std::enable_if_t<std::is_enum<T>::value>>
{
    using Underlying = std::underlying_type_t<T>;

    static void Read(IValueReader& reader, T& value)
    {
        // The integer rule needs a reference to the integer type, which an enumeration cannot bind
        // to, hence the detour through raw.
        Underlying raw{};
        ValueIoDispatch<Underlying>::Read(reader, raw);
        value = static_cast<T>(raw);
    }
    static void Write(IValueWriter& writer, const T& value)
    {
        const Underlying raw = static_cast<Underlying>(value);
        ValueIoDispatch<Underlying>::Write(writer, raw);
    }
};

namespace Internal
{
// Left undefined for anything but a vector, so ArrayWriter does not compile for another container.
template <typename V>
struct ArrayItemType;

template <typename X>
struct ArrayItemType<std::vector<X>>
{
    using ItemType = X;
};
} // namespace Internal

template <typename V>
struct ArrayWriter
{
    static void Write(IValueWriter& writer, const V& items)
    {
        using Item = typename Internal::ArrayItemType<V>::ItemType;
        // The begin and end calls bracket the items even when there are none, so an empty vector
        // is still written as an array.
        writer.BeginWriteArray();
        for (const Item& item : items)
        {
            ValueIoDispatch<Item>::Write(writer, item);
        }
        writer.EndWriteArray();
    }
};

// Reading replaces the items: an empty array gives an empty vector.
template <typename X>
struct ValueIoDispatch<std::vector<X>>
{
    static void Read(IValueReader& reader, std::vector<X>& items)
    {
        items.clear();
        reader.BeginReadArray();
        // NextArrayItem has to be asked before every item, the first included; its false ends the
        // loop.
        while (reader.NextArrayItem())
        {
            // A fresh item for each round keeps anything of the previous one from carrying over. X
            // therefore needs a default constructor.
            X item{};
            ValueIoDispatch<X>::Read(reader, item);
            items.push_back(item);
        }
        reader.EndReadArray();
    }
    static void Write(IValueWriter& writer, const std::vector<X>& items) { ArrayWriter<std::vector<X>>::Write(writer, items); }
};

template <typename T>
struct ValueEqFunc
{
    // Compares with the type's own operator, so two vectors are equal when they have the same
    // length and equal items in the same order.
    static bool Eq(T a, T b) { return a == b; }
};

} // namespace Properties
} // namespace Vx
