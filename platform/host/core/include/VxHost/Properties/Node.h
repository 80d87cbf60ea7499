// Host framework: the abstract property node (change event, write-only flag, schema registry).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <VxHost/Properties/INodeVisitor.h>
#include <Vx/VxHostDef.h>
#include <Vx/Event.h>

namespace Vx
{
namespace Properties
{

class VxHostExport Node
{
public:
    // Schema entries in registration order; the nodes are borrowed, not owned.
    using SchemaEntry = std::pair<std::string, Node*>;
    using SchemaList = std::vector<SchemaEntry>;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node();

    // Appends the messages of failed checks of the current values (parameters and groups).
    virtual void CheckValidationAndCollect(std::vector<std::string>& invalidParamsList, size_t invalidParamsMax);
    virtual void RetrieveChangedParameters(std::vector<Node*>& changedParams);
    virtual void ResetChangedParameters();
    // Copies what other holds; throws std::bad_cast when other is of another class.
    virtual void CopyValues(const Node& other);
    virtual void SetWriteOnly(bool isWriteOnly);
    virtual void Accept(INodeVisitor& visitor) = 0;
    virtual void Accept(INodeVisitorConst& visitor) const = 0;

    // A write-only node is written into documents and never read from them.
    bool IsWriteOnly() const { return writeOnly; }

    // Raised with the node before a changed value is stored.
    Vx::Event<Node&>& ChangeEvent() { return changeEvent; }

    // Registers schemaNode under name, replacing an entry of that name in place. The owner of
    // schemaNode deregisters it before destroying it.
    void RegisterSchema(const std::string& name, Node& schemaNode);
    // The flag is kept for the registration's callers; it selects nothing here.
    void RegisterSchema(const std::string& name, Node& schemaNode, bool);
    // Removes the entry; a name not registered is accepted.
    void DeregisterSchema(const std::string& name);
    // For every entry that both nodes register under one name, copies other's entry node into
    // this node's (CopyValues); entries of only one side are left as they are.
    void CopySchema(const Node& other);

    const SchemaList& Schema() const { return schema; }
    // The node registered under name, or null.
    Node* FindSchema(const std::string& name) const;

protected:
    Vx::Event<Node&> changeEvent;

private:
    bool writeOnly = false;
    SchemaList schema;
};

} // namespace Properties
} // namespace Vx
