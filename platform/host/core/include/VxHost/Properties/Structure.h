// Host framework: interior property node holding children by id in registration order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <VxHost/Properties/Node.h>

namespace Vx
{
namespace Properties
{

class VxHostExport Structure : public Node
{
public:
    using Child = std::pair<std::string, Node*>;

    // describesMembers: the structure's schema is an object schema ("type" "object" and the
    // members' schemas under "properties"); otherwise its schema is only its own entries.
    explicit Structure(bool describesMembers);

    // Registers child under id (replacing an existing id in place). The child is borrowed: it
    // outlives the structure or is deregistered first.
    void Register(const std::string& id, Node& child);
    void Deregister(const std::string& id);

    const std::vector<Child>& Children() const { return children; }
    // The child registered under id, or null.
    Node* FindChild(const std::string& id) const;
    bool DescribesMembers() const { return describesMembers; }

    // Children in order; stops once the list holds invalidParamsMax messages.
    void CheckValidationAndCollect(std::vector<std::string>& invalidParamsList, size_t invalidParamsMax) override;
    void RetrieveChangedParameters(std::vector<Node*>& changedParams) override;
    void ResetChangedParameters() override;
    // other must be a Structure (else std::bad_cast); copies each child of other into the child
    // of the same id, then the schema.
    void CopyValues(const Node& other) override;
    void Accept(INodeVisitor& visitor) override;
    void Accept(INodeVisitorConst& visitor) const override;

private:
    bool describesMembers;
    std::vector<Child> children;
};

} // namespace Properties
} // namespace Vx
