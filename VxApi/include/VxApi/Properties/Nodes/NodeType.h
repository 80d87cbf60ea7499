// Schema entry holding a type text; always write-only.
#pragma once

#include <string>
#include <typeinfo>

#include <Vx/Exception.h>
#include <VxHost/Properties/ValueBase.h>

namespace Vx
{
namespace Properties
{
namespace Internal
{

class NodeType : public ValueBase
{
public:
    // Status of the refusal to make a type text readable.
    static constexpr kStatus WRITE_ONLY_STATUS = -982;

    explicit NodeType(const std::string& t) : type(t) { Node::SetWriteOnly(true); }

    void Set(const std::string& t) { type = t; }
    const std::string& Get() const { return type; }

    // true changes nothing; false throws -982.
    void SetWriteOnly(bool isWriteOnly) override
    {
        if (!isWriteOnly)
        {
            VxThrow(WRITE_ONLY_STATUS, "A type node is always write-only.");
        }
    }

    // A type text is never read: throws kERROR_UNIMPLEMENTED.
    void ReadValue(IValueReader&, Vx::Event<>&) override
    {
        VxThrow(kERROR_UNIMPLEMENTED, "A type node cannot be read.");
    }

    void WriteValue(IValueWriter& writer) const override { writer.WriteString(type.c_str()); }

    void ValidateValue(IValueReader&) const override {}

    // other must be a NodeType (else std::bad_cast).
    void CopyValues(const Node& other) override
    {
        const NodeType& source = dynamic_cast<const NodeType&>(other);
        type = source.type;
        Node::CopySchema(other);
    }

    std::string type;
};

} // namespace Internal
} // namespace Properties
} // namespace Vx
