// Host framework: property structure.
#include <VxHost/Properties/Structure.h>

#include <algorithm>
#include <typeinfo>

namespace Vx
{
namespace Properties
{

// Keeps an ordered list of named child nodes and passes validation, change tracking and value
// copying on to them. Children are stored as plain pointers, so a child must outlive its
// registration or be taken out with Deregister first. The list order decides the order of
// collected failures and changed parameters.
Structure::Structure(bool describes) : describesMembers(describes) {}

void Structure::Register(const std::string& id, Node& child)
{
    for (auto& entry : children)
    {
        if (entry.first == id)
        {
            // Replacing in place keeps the child's position, so the order of the walks does not
            // change.
            entry.second = &child;
            return;
        }
    }
    children.emplace_back(id, &child);
}

void Structure::Deregister(const std::string& id)
{
    children.erase(
        std::remove_if(children.begin(), children.end(), [&id](const Child& entry) { return entry.first == id; }),
        children.end());
}

Node* Structure::FindChild(const std::string& id) const
{
    for (const auto& entry : children)
    {
        if (entry.first == id)
        {
            return entry.second;
        }
    }
    return nullptr;
}

void Structure::CheckValidationAndCollect(std::vector<std::string>& invalidParamsList, size_t invalidParamsMax)
{
    for (const auto& entry : children)
    {
        // The limit covers the whole list, including entries that earlier nodes added, and is
        // checked again before each child.
        if (invalidParamsList.size() >= invalidParamsMax)
        {
            return;
        }
        entry.second->CheckValidationAndCollect(invalidParamsList, invalidParamsMax);
    }
}

void Structure::RetrieveChangedParameters(std::vector<Node*>& changedParams)
{
    for (const auto& entry : children)
    {
        entry.second->RetrieveChangedParameters(changedParams);
    }
}

void Structure::ResetChangedParameters()
{
    for (const auto& entry : children)
    {
        entry.second->ResetChangedParameters();
    }
}

void Structure::CopyValues(const Node& other)
{
    // A node that is no Structure makes this cast throw std::bad_cast before anything is copied.
    const Structure& source = dynamic_cast<const Structure&>(other);
    if (&source == this)
    {
        return;
    }
    for (const auto& entry : children)
    {
        // Ids missing in the source leave this side's child unchanged.
        Node* from = source.FindChild(entry.first);
        if (from != nullptr)
        {
            entry.second->CopyValues(*from);
        }
    }
    CopySchema(source);
}

void Structure::Accept(INodeVisitor& visitor)
{
    visitor.Visit(*this);
}

void Structure::Accept(INodeVisitorConst& visitor) const
{
    visitor.Visit(*this);
}

} // namespace Properties
} // namespace Vx
