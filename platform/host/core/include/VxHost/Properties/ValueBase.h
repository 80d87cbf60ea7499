// Host framework: the interface every leaf node of the property model implements (reads and
// writes itself through a reader and a writer), so that visitors and serializers need no model.
#pragma once

#include <VxHost/Properties/IValueIo.h>
#include <VxHost/Properties/INodeVisitor.h>
#include <VxHost/Properties/Node.h>

namespace Vx
{
namespace Properties
{
namespace Internal
{

class ValueBase : public Node, public IValueIo
{
public:
    void Accept(INodeVisitor& visitor) override { visitor.Visit(*this); }
    void Accept(INodeVisitorConst& visitor) const override { visitor.Visit(*this); }
};

} // namespace Internal
} // namespace Properties
} // namespace Vx
