// Host framework: moves property nodes into and out of data trees.
#pragma once

#include <VxHost/VxDataTree.h>
#include <VxHost/Properties/Node.h>
#include <Vx/VxHostDef.h>

namespace Vx
{
namespace Properties
{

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
