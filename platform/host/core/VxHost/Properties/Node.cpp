// Host framework: property node and its schema registry.
#include <VxHost/Properties/Node.h>

#include <algorithm>

namespace Vx
{
namespace Properties
{

Node::~Node() = default;

void Node::CheckValidationAndCollect(std::vector<std::string>&, size_t) {}

void Node::RetrieveChangedParameters(std::vector<Node*>&) {}

void Node::ResetChangedParameters() {}

void Node::CopyValues(const Node& other)
{
    CopySchema(other);
}

void Node::SetWriteOnly(bool isWriteOnly)
{
    writeOnly = isWriteOnly;
}

void Node::RegisterSchema(const std::string& name, Node& schemaNode)
{
    for (auto& entry : schema)
    {
        if (entry.first == name)
        {
            entry.second = &schemaNode;
            return;
        }
    }
    if (schema.empty())
    {
        // A parameter registers about four entries (title, sort order, read-only, a limit):
        // one allocation instead of growing 1, 2, 4.
        schema.reserve(4);
    }
    schema.emplace_back(name, &schemaNode);
}

void Node::RegisterSchema(const std::string& name, Node& schemaNode, bool)
{
    RegisterSchema(name, schemaNode);
}

void Node::DeregisterSchema(const std::string& name)
{
    schema.erase(std::remove_if(schema.begin(), schema.end(),
                                [&name](const SchemaEntry& entry) { return entry.first == name; }),
                 schema.end());
}

void Node::CopySchema(const Node& other)
{
    if (&other == this)
    {
        return;
    }
    // Registrations stay with their owners: only the values of entries both sides hold move.
    for (const auto& entry : other.schema)
    {
        Node* own = FindSchema(entry.first);
        if (own != nullptr && own != entry.second)
        {
            own->CopyValues(*entry.second);
        }
    }
}

Node* Node::FindSchema(const std::string& name) const
{
    for (const auto& entry : schema)
    {
        if (entry.first == name)
        {
            return entry.second;
        }
    }
    return nullptr;
}

} // namespace Properties
} // namespace Vx
