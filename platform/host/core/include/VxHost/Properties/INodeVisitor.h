// Host framework: visitors over the kinds of property nodes.
#pragma once

namespace Vx
{
namespace Properties
{

class Structure;
namespace Internal
{
class ValueBase;
}

class INodeVisitor
{
public:
    virtual ~INodeVisitor() = default;
    virtual void Visit(Structure& node) = 0;
    virtual void Visit(Internal::ValueBase& node) = 0;
};

class INodeVisitorConst
{
public:
    virtual ~INodeVisitorConst() = default;
    virtual void Visit(const Structure& node) = 0;
    virtual void Visit(const Internal::ValueBase& node) = 0;
};

} // namespace Properties
} // namespace Vx
