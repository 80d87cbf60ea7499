// Host framework: moves property nodes into and out of data trees.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <VxHost/VxDataTree.h>
#include <VxHost/Properties/Node.h>
#include <Vx/VxHostDef.h>

namespace Vx
{
namespace Properties
{

// The schemas of one kind of document, by language, made once each: for a document whose every
// instance has the same schema in a given language (the same members, titles, options and
// limits; only values differ), such as a status document built afresh for each request.
class VxHostExport DocumentSchemas
{
public:
    // node's schema (with "$schema") in the calling thread's catalogue language.
    VxApi::VxDataText Of(const Node& node);

private:
    std::mutex lock;
    // One per catalogue language the requests chose: as many as the node has catalogues.
    std::map<std::string, VxApi::VxDataText> byLanguage;
};

class VxHostExport VxDataTreeSerializer
{
public:
    // Writes the node's values into tree: a structure as an object of its members (by id, in
    // registration order), a value through its writer.
    static void Serialize(const Node& node, VxApi::VxDataTree tree);

    // Writes the node's schema into tree: every registered schema entry under its name (the
    // entry's values); a structure that describes its members adds "type" "object" and its
    // members' schemas under "properties". An "enum" entry without options is left out, since
    // it would allow no value at all.
    static void SerializeSchema(const Node& node, VxApi::VxDataTree tree);

    // A reply document: {"value": <values>} and, with withSchema, "schema": <JSON Schema>.
    static void SerializeDocument(const Node& node, VxApi::VxDataTree reply, bool withSchema);
    // The same with the schema from schemas; a value outside its options (which the schema then
    // lists) makes this document's schema afresh.
    static void SerializeDocument(const Node& node, VxApi::VxDataTree reply, DocumentSchemas& schemas);

    // Applies a document of values to node. Every member present is validated first; when any
    // fails, one Vx::Exception kERROR_PARAMETER lists every failure and nothing is stored. Then every member
    // is read, and the end-of-read event is raised once. A document that fails is discarded by
    // the members it reached (DiscardValidation). Members absent from the tree are left alone,
    // members the node does not know and write-only nodes are ignored. The errors name the
    // caller's position (site).
    static void Deserialize(const VxApi::VxDataTree& tree, Node& node,
                            VxApi::VxCallSite site = VxApi::VxCallSite());
};

} // namespace Properties
} // namespace Vx
