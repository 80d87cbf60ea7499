// Host framework: the reader, writer and I/O interfaces through which value nodes travel.
#pragma once

#include <string>

#include <kApi/kApiDef.h>

#include <VxHost/Properties/ByteVector.h>

namespace Vx
{
template <typename... Args>
class Event;

namespace Properties
{

// Yields the value of the node it is handed for; failures are Vx::Exception (kERROR_PARAMETER for a value
// of the wrong kind or out of range). Inside an array, the reads give the current item.
class IValueReader
{
public:
    virtual ~IValueReader() = default;
    virtual k8u ReadUChar() = 0;
    virtual k8s ReadChar() = 0;
    virtual k16u ReadUShort() = 0;
    virtual k16s ReadShort() = 0;
    virtual k32u ReadUInt() = 0;
    virtual k32s ReadInt() = 0;
    virtual k64u ReadULong() = 0;
    virtual k64s ReadLong() = 0;
    virtual k32f ReadFloat() = 0;
    virtual k64f ReadDouble() = 0;
    virtual bool ReadBool() = 0;
    virtual std::string ReadString() = 0;
    virtual ByteVector ReadBinary() = 0;
    // Fails when the value is not an array.
    virtual void BeginReadArray() = 0;
    // Moves to the next item; false after the last one.
    virtual bool NextArrayItem() = 0;
    virtual void EndReadArray() = 0;
};

// Stores the value of the node it is handed for; inside an array each write appends an item.
class IValueWriter
{
public:
    virtual ~IValueWriter() = default;
    virtual void WriteChar(k8s value) = 0;
    virtual void WriteUChar(k8u value) = 0;
    virtual void WriteShort(k16s value) = 0;
    virtual void WriteUShort(k16u value) = 0;
    virtual void WriteInt(k32s value) = 0;
    virtual void WriteUInt(k32u value) = 0;
    virtual void WriteLong(k64s value) = 0;
    virtual void WriteULong(k64u value) = 0;
    virtual void WriteFloat(k32f value) = 0;
    virtual void WriteDouble(k64f value) = 0;
    virtual void WriteBool(bool value) = 0;
    virtual void WriteString(const kChar* value) = 0;
    virtual void WriteBinary(ByteVector value) = 0;
    virtual void BeginWriteArray() = 0;
    virtual void EndWriteArray() = 0;
};

class IValueIo
{
public:
    virtual ~IValueIo() = default;
    // Reads the node's value; endReadEvent is raised once after the whole document is read.
    virtual void ReadValue(IValueReader& reader, Vx::Event<>& endReadEvent) = 0;
    virtual void WriteValue(IValueWriter& writer) const = 0;
    // Throws when the incoming value may not be stored; stores nothing.
    virtual void ValidateValue(IValueReader& reader) const = 0;
    // The document last validated will not be read: forgets what its validation kept for the
    // read, so that a later read is not judged by it.
    virtual void DiscardValidation() {}
};

} // namespace Properties
} // namespace Vx
