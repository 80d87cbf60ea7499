// Host framework: data trees (the documents, requests and replies of the resources) and the
// reader and writer that move property values in and out of them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <kApi/kApiDef.h>

#include <VxHost/Properties/ByteVector.h>
#include <VxHost/Properties/IValueIo.h>
#include <Vx/VxHostDef.h>

namespace VxApi
{

enum class VxDataType
{
    NULL_VALUE,
    BOOL,
    INT,    // signed 64-bit
    UINT,   // unsigned 64-bit
    DOUBLE,
    STRING,
    BINARY, // a Vx::Properties::ByteVector
    ARRAY,
    OBJECT, // members by name, in insertion order
};

struct VxDataNode;
class VxDataTree;

// Compact JSON text of a tree, made once by VxDataTree::ToText and shared: SetText puts it into
// other trees without copying or parsing it. Copies share the text.
class VxHostExport VxDataText
{
public:
    VxDataText() = default;
    bool IsEmpty() const { return text == nullptr; }
    // The text; empty when none was made.
    const std::string& Json() const;

private:
    friend class VxDataTree;
    explicit VxDataText(std::shared_ptr<const std::string> json) : text(std::move(json)) {}
    std::shared_ptr<const std::string> text;
};

// Where a call was made. Taken as a defaulted last argument, it gives the caller's file and line
// to the errors the call reports, rather than the tree's own.
struct VxCallSite
{
    VxCallSite(const char* callerFile = __builtin_FILE(), k32s callerLine = __builtin_LINE())
        : file(callerFile), line(callerLine)
    {
    }
    const char* file;
    k32s line;
};

// A handle on one node of a tree. Copies share the tree (the tree lives while a handle does);
// Clone() makes an independent copy. Handles on a node stay valid until that node is removed
// or replaced by a Set call on its parent's member.
class VxHostExport VxDataTree
{
public:
    // A new tree whose root is an empty object.
    VxDataTree();

    // Parses JSON text; malformed text, or nesting deeper than MAX_DEPTH, throws
    // Vx::Exception kERROR_PARAMETER with the parser's explanation.
    static VxDataTree FromJson(const std::string& text, VxCallSite site = VxCallSite());
    // Compact JSON text (indent < 0) or indented; binary values become base64 strings and
    // invalid UTF-8 is replaced.
    std::string ToJson(int indent = -1) const;

    static constexpr size_t MAX_DEPTH = 128;

    // The node's compact JSON text (as ToJson(-1)), to be shared by trees with SetText.
    VxDataText ToText() const;
    // Makes the node the value that text holds. The node keeps the shared text: ToJson writes it
    // as it stands, and the node's first read or change parses it into the node's own values
    // (a read changes the tree then: a tree read from several threads at once must not hold
    // text nodes). An empty text makes the node null.
    void SetText(const VxDataText& text);

    VxDataTree Clone() const;
    VxDataTree Root() const;

    VxDataType Type() const;
    bool IsNull() const { return Type() == VxDataType::NULL_VALUE; }
    bool IsBool() const { return Type() == VxDataType::BOOL; }
    // Signed or unsigned integer.
    bool IsInteger() const;
    // Integer or double.
    bool IsNumber() const;
    bool IsString() const { return Type() == VxDataType::STRING; }
    bool IsBinary() const { return Type() == VxDataType::BINARY; }
    bool IsArray() const { return Type() == VxDataType::ARRAY; }
    bool IsObject() const { return Type() == VxDataType::OBJECT; }

    // The getters throw Vx::Exception kERROR_PARAMETER for a node of another type or out of range.
    bool GetBool(VxCallSite site = VxCallSite()) const;
    // Integers, and doubles with an integral value, within range.
    k64s GetInt(VxCallSite site = VxCallSite()) const;
    k64u GetUInt(VxCallSite site = VxCallSite()) const;
    k64f GetDouble(VxCallSite site = VxCallSite()) const;
    const std::string& GetString(VxCallSite site = VxCallSite()) const;
    Vx::Properties::ByteVector GetBinary(VxCallSite site = VxCallSite()) const;

    // The setters replace the node's value (and any items or members it held).
    void SetNull();
    void SetBool(bool value);
    void SetInt(k64s value);
    void SetUInt(k64u value);
    void SetDouble(k64f value);
    void SetString(const std::string& value);
    void SetBinary(Vx::Properties::ByteVector value);
    void SetArray();
    void SetObject();

    // Objects: the member handles throw kERROR_PARAMETER on a node that is not an object; Member throws
    // kERROR_NOT_FOUND for an absent name.
    bool HasMember(const std::string& name) const;
    VxDataTree Member(const std::string& name, VxCallSite site = VxCallSite()) const;
    // The member of that name, added as null when absent; a null node becomes an object first.
    VxDataTree AddMember(const std::string& name, VxCallSite site = VxCallSite());
    void RemoveMember(const std::string& name, VxCallSite site = VxCallSite());
    size_t MemberCount() const;
    const std::string& MemberNameAt(size_t index, VxCallSite site = VxCallSite()) const;
    VxDataTree MemberAt(size_t index, VxCallSite site = VxCallSite()) const;

    // Arrays: ItemAt throws kERROR_PARAMETER for an index out of range or a node that is not an array.
    size_t Count() const;
    VxDataTree ItemAt(size_t index, VxCallSite site = VxCallSite()) const;
    // A new null item at the end; a null node becomes an array first.
    VxDataTree AddItem(VxCallSite site = VxCallSite());

private:
    friend class VxDataTreeReader;
    struct Shared;
    VxDataTree(std::shared_ptr<Shared> shared, VxDataNode* node);

    const VxDataNode& Node() const;
    VxDataNode& Node();

    std::shared_ptr<Shared> shared;
    VxDataNode* node;
};

// Reads the value of one tree node; name (the member's path) names it in messages. Type and
// range mismatches throw Vx::Exception kERROR_PARAMETER at site (by default where the reader is made).
class VxHostExport VxDataTreeReader : public Vx::Properties::IValueReader
{
public:
    VxDataTreeReader(const VxDataTree& node, const std::string& name, VxCallSite site = VxCallSite());

    k8u ReadUChar() override;
    k8s ReadChar() override;
    k16u ReadUShort() override;
    k16s ReadShort() override;
    k32u ReadUInt() override;
    k32s ReadInt() override;
    k64u ReadULong() override;
    k64s ReadLong() override;
    k32f ReadFloat() override;
    k64f ReadDouble() override;
    bool ReadBool() override;
    std::string ReadString() override;
    Vx::Properties::ByteVector ReadBinary() override;
    void BeginReadArray() override;
    bool NextArrayItem() override;
    void EndReadArray() override;

private:
    struct Level
    {
        VxDataTree array;
        size_t next;
    };

    // The node the scalar reads give: the current item inside an array, else the node.
    VxDataTree Current() const;
    std::string CurrentName() const;
    k64s ReadSigned(k64s min, k64s max);
    k64u ReadUnsigned(k64u max);
    [[noreturn]] void Fail(const char* format) const;

    VxDataTree root;
    std::string name;
    VxCallSite site;
    std::vector<Level> levels;
};

// Stores values into one tree node; inside an array each write appends an item.
class VxHostExport VxDataTreeWriter : public Vx::Properties::IValueWriter
{
public:
    explicit VxDataTreeWriter(const VxDataTree& node);

    void WriteChar(k8s value) override { WriteLong(value); }
    void WriteUChar(k8u value) override { WriteULong(value); }
    void WriteShort(k16s value) override { WriteLong(value); }
    void WriteUShort(k16u value) override { WriteULong(value); }
    void WriteInt(k32s value) override { WriteLong(value); }
    void WriteUInt(k32u value) override { WriteULong(value); }
    void WriteLong(k64s value) override;
    void WriteULong(k64u value) override;
    void WriteFloat(k32f value) override { WriteDouble(value); }
    void WriteDouble(k64f value) override;
    void WriteBool(bool value) override;
    void WriteString(const kChar* value) override;
    void WriteBinary(Vx::Properties::ByteVector value) override;
    void BeginWriteArray() override;
    // Throws kERROR_PARAMETER without a matching BeginWriteArray.
    void EndWriteArray() override;

private:
    // The node the next write fills.
    VxDataTree Target();

    VxDataTree root;
    std::vector<VxDataTree> arrays;
};

} // namespace VxApi
