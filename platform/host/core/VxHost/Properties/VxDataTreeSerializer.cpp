// Host framework: values and schemas of property nodes in data trees.
#include <VxHost/Properties/VxDataTreeSerializer.h>

#include <string>
#include <vector>

#include <Vx/Exception.h>
#include <VxHost/Properties/Structure.h>
#include <VxHost/VxGetText.h>
#include <Vx/Event.h>
#include <VxHost/Properties/ValueBase.h>

namespace Vx
{
namespace Properties
{

namespace
{

// Writes property nodes into data trees as values or as JSON Schema, and reads documents back into
// the nodes. The writing and reading visitors make a new visitor for each child, bound to that
// child's place in the tree. Deserialize walks the document twice, first validating the members
// present and then reading them, so that a bad value is found before the first member is read; on
// failure one more walk discards what validation kept. Schema text is cached by language and
// reused unless a current value lies outside its options.
const char* const JSON_SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema";

class ValueWriterVisitor : public INodeVisitorConst
{
public:
    explicit ValueWriterVisitor(VxApi::VxDataTree target) : tree(std::move(target)) {}

    void Visit(const Structure& node) override
    {
        tree.SetObject();
        for (const auto& child : node.Children())
        {
            // AddMember returns a handle into the same tree, so what the member visitor writes
            // lands in this object.
            ValueWriterVisitor member(tree.AddMember(child.first));
            child.second->Accept(member);
        }
    }

    void Visit(const Internal::ValueBase& node) override
    {
        VxApi::VxDataTreeWriter writer(tree);
        node.WriteValue(writer);
    }

private:
    VxApi::VxDataTree tree;
};

// Whether node's current value is one of the values in the array options.
bool IsOneOf(const Internal::ValueBase& node, const VxApi::VxDataTree& options)
{
    VxApi::VxDataTree current;
    VxApi::VxDataTreeWriter writer(current);
    node.WriteValue(writer);
    // The comparison is on compact JSON text, so the stored type counts as well: an integer 1
    // gives 1 while a double 1.0 gives 1.0, and the two do not match.
    const std::string currentText = current.ToJson();
    for (size_t i = 0; i < options.Count(); ++i)
    {
        if (options.ItemAt(i).ToJson() == currentText)
        {
            return true;
        }
    }
    return false;
}

// Finds a value outside its options ("enum" entry, when it has any), which a schema must list.
class ValueOutsideOptionsVisitor : public INodeVisitorConst
{
public:
    void Visit(const Structure& node) override
    {
        for (const auto& child : node.Children())
        {
            // One hit is enough, so the remaining members are not visited.
            if (found)
            {
                return;
            }
            child.second->Accept(*this);
        }
    }

    void Visit(const Internal::ValueBase& node) override
    {
        for (const auto& entry : node.Schema())
        {
            if (entry.first != "enum")
            {
                continue;
            }
            VxApi::VxDataTree options;
            VxDataTreeSerializer::Serialize(*entry.second, options);
            // An empty list does not count as options, in line with WriteEntries, which leaves an
            // empty "enum" out of the schema.
            found = found || (options.IsArray() && options.Count() != 0 && !IsOneOf(node, options));
        }
    }

    bool found = false;
};

// Writes a node's schema entries as an object and, for a structure that describes its members, a
// "properties" object filled by one visitor per child.
class SchemaWriterVisitor : public INodeVisitorConst
{
public:
    explicit SchemaWriterVisitor(VxApi::VxDataTree target) : tree(std::move(target)) {}

    void Visit(const Structure& node) override
    {
        tree.SetObject();
        if (node.DescribesMembers())
        {
            // Set before the registered entries: a registered "type" gets this same member from
            // AddMember and replaces its value.
            tree.AddMember("type").SetString("object");
        }
        WriteEntries(node);
        if (node.DescribesMembers())
        {
            VxApi::VxDataTree properties = tree.AddMember("properties");
            properties.SetObject();
            for (const auto& child : node.Children())
            {
                SchemaWriterVisitor member(properties.AddMember(child.first));
                child.second->Accept(member);
            }
        }
    }

    void Visit(const Internal::ValueBase& node) override
    {
        tree.SetObject();
        WriteEntries(node);
        // Runs after WriteEntries because it looks at the "enum" and "enumText" already written to
        // the tree.
        PublishValueWithoutOption(node);
    }

private:
    // A document must validate against the schema served with it: a current value that has no
    // option (the parameter holds it, a client could not set it) is listed last in "enum", with an
    // empty text in "enumText", so that clients show it by their own name for it or as the number.
    // Writes are still checked against the options alone.
    void PublishValueWithoutOption(const Internal::ValueBase& node)
    {
        if (!tree.HasMember("enum"))
        {
            return;
        }
        VxApi::VxDataTree options = tree.Member("enum");
        if (IsOneOf(node, options))
        {
            return;
        }
        // With the options 1 and 2 and a current value of 5, "enum" becomes 1, 2, 5, and an
        // "enumText" of two texts gets a third, empty one.
        VxDataTreeSerializer::Serialize(node, options.AddItem());
        if (tree.HasMember("enumText") && tree.Member("enumText").IsArray())
        {
            tree.Member("enumText").AddItem().SetString("");
        }
    }

    void WriteEntries(const Node& node)
    {
        for (const auto& entry : node.Schema())
        {
            VxApi::VxDataTree member = tree.AddMember(entry.first);
            VxDataTreeSerializer::Serialize(*entry.second, member);
            // Whether the list is empty is known only once it is written, so it is added first and
            // then removed; an empty "enum" would admit no value at all.
            if (entry.first == "enum" && member.IsArray() && member.Count() == 0)
            {
                tree.RemoveMember(entry.first);
            }
        }
    }

    VxApi::VxDataTree tree;
};

// One walk over the members present in a document: validation (collecting the failures),
// reading, or discarding what the validation kept for a read that will not happen.
class DocumentVisitor : public INodeVisitor
{
public:
    enum class Phase
    {
        VALIDATE,
        READ,
        // Takes the same path through the document as VALIDATE, so it reaches the values that
        // validation can have touched.
        DISCARD,
    };

    DocumentVisitor(Phase walkPhase, VxApi::VxDataTree source, std::string memberPath,
                    std::vector<std::string>& failureList, Vx::Event<>& endRead, const VxApi::VxCallSite& callSite)
        : phase(walkPhase), tree(std::move(source)), path(std::move(memberPath)), failures(failureList),
          endReadEvent(endRead), site(callSite)
    {
    }

    void Visit(Structure& node) override
    {
        // Skipped in all phases, so a write-only structure and what lies below it are neither
        // validated nor read, and cause no failure.
        if (node.IsWriteOnly())
        {
            return;
        }
        if (!tree.IsObject())
        {
            // Validation did not go below a node whose document value is no object, so nothing was
            // kept there, and the first failure is already on its way to the caller.
            if (phase == Phase::DISCARD)
            {
                return;
            }
            Collect(Vx::Exception(site.line, site.file, kERROR_PARAMETER, "Deserialize",
                                  VxTr("%1$s must be an object."), path.c_str()));
            return;
        }
        // The node's children lead the walk: a child absent from the document is left alone, and a
        // document member without a matching child is passed over with no error.
        for (const auto& child : node.Children())
        {
            if (!tree.HasMember(child.first))
            {
                continue;
            }
            // Names in messages start below the root: child b of the top-level member a is called
            // a.b, not document.a.b.
            std::string memberPath = (path == ROOT_NAME) ? child.first : path + "." + child.first;
            DocumentVisitor member(phase, tree.Member(child.first), std::move(memberPath), failures, endReadEvent,
                                   site);
            child.second->Accept(member);
        }
    }

    void Visit(Internal::ValueBase& node) override
    {
        if (node.IsWriteOnly())
        {
            return;
        }
        if (phase == Phase::DISCARD)
        {
            node.DiscardValidation();
            return;
        }
        VxApi::VxDataTreeReader reader(tree, path, site);
        if (phase == Phase::READ)
        {
            // Deserialize notifies the event only after the whole READ walk, so a handler added to
            // it here runs when the other present members have been read too.
            node.ReadValue(reader, endReadEvent);
            return;
        }
        // A parameter error does not stop the walk, so one exception can name several bad members.
        try
        {
            node.ValidateValue(reader);
        }
        catch (const Vx::Exception& e)
        {
            Collect(e);
        }
    }

    static constexpr const char* ROOT_NAME = "document";

private:
    // Parameter errors are collected; any other failure ends the walk.
    void Collect(const Vx::Exception& e)
    {
        if (e.Status() != kERROR_PARAMETER)
        {
            throw e;
        }
        failures.emplace_back(e.what());
    }

    Phase phase;
    VxApi::VxDataTree tree;
    std::string path;
    std::vector<std::string>& failures;
    Vx::Event<>& endReadEvent;
    VxApi::VxCallSite site;
};

} // namespace

void VxDataTreeSerializer::Serialize(const Node& node, VxApi::VxDataTree tree)
{
    ValueWriterVisitor visitor(std::move(tree));
    node.Accept(visitor);
}

void VxDataTreeSerializer::SerializeSchema(const Node& node, VxApi::VxDataTree tree)
{
    SchemaWriterVisitor visitor(std::move(tree));
    node.Accept(visitor);
}

namespace
{

void SerializeDocumentSchema(const Node& node, VxApi::VxDataTree schema)
{
    VxDataTreeSerializer::SerializeSchema(node, schema);
    schema.AddMember("$schema").SetString(JSON_SCHEMA_DIALECT);
}

} // namespace

void VxDataTreeSerializer::SerializeDocument(const Node& node, VxApi::VxDataTree reply, bool withSchema)
{
    reply.SetObject();
    Serialize(node, reply.AddMember("value"));
    if (withSchema)
    {
        SerializeDocumentSchema(node, reply.AddMember("schema"));
    }
}

void VxDataTreeSerializer::SerializeDocument(const Node& node, VxApi::VxDataTree reply, DocumentSchemas& schemas)
{
    reply.SetObject();
    Serialize(node, reply.AddMember("value"));
    ValueOutsideOptionsVisitor outside;
    node.Accept(outside);
    // The extra option depends on the current value, so this schema is made afresh and kept out of
    // the cache.
    if (outside.found)
    {
        SerializeDocumentSchema(node, reply.AddMember("schema"));
        return;
    }
    // SetText stores the cached text without parsing it, and the compact writer copies it into the
    // reply as it is.
    reply.AddMember("schema").SetText(schemas.Of(node));
}

// The cache key is the language alone and not the node, so one DocumentSchemas object must serve
// one node's schema. The caller checks first that the current values are among their options;
// otherwise an extra option would be kept for later requests.
VxApi::VxDataText DocumentSchemas::Of(const Node& node)
{
    const std::string& language = Vx::VxGetText::ThreadLanguage();
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = byLanguage.find(language);
        if (found != byLanguage.end())
        {
            return found->second;
        }
    }
    // Made outside the lock: two requests may both make the first one; either is kept.
    VxApi::VxDataTree schema;
    SerializeDocumentSchema(node, schema);
    VxApi::VxDataText text = schema.ToText();
    std::lock_guard<std::mutex> guard(lock);
    // emplace leaves an entry that another thread stored in the meantime, and that entry is
    // returned.
    return byLanguage.emplace(language, text).first->second;
}

// Throws one parameter error that joins the collected failures, or passes on the exception that
// ended a walk. endReadEvent is local to the call and is notified only when both walks have
// succeeded.
void VxDataTreeSerializer::Deserialize(const VxApi::VxDataTree& tree, Node& node, VxApi::VxCallSite site)
{
    std::vector<std::string> failures;
    Vx::Event<> endReadEvent;

    try
    {
        DocumentVisitor validation(DocumentVisitor::Phase::VALIDATE, tree, DocumentVisitor::ROOT_NAME, failures,
                                   endReadEvent, site);
        node.Accept(validation);
        // Tested before the READ walk starts, so no ReadValue call is made for a document with a
        // collected failure.
        if (!failures.empty())
        {
            std::string message = VxTr("The document holds invalid values:");
            for (const std::string& failure : failures)
            {
                message += " ";
                message += failure;
            }
            // The message goes in as an argument, so a percent sign in it is not taken as part of
            // a format.
            throw Vx::Exception(site.line, site.file, kERROR_PARAMETER, "Deserialize", "%s", message.c_str());
        }

        DocumentVisitor reading(DocumentVisitor::Phase::READ, tree, DocumentVisitor::ROOT_NAME, failures, endReadEvent,
                                site);
        node.Accept(reading);
    }
    catch (...)
    {
        // Members validated but not read would otherwise judge a later read of another
        // document by this one (a read-only parameter would drop the value validated here).
        DocumentVisitor discarding(DocumentVisitor::Phase::DISCARD, tree, DocumentVisitor::ROOT_NAME, failures,
                                   endReadEvent, site);
        node.Accept(discarding);
        throw;
    }
    endReadEvent.Notify();
}

} // namespace Properties
} // namespace Vx
