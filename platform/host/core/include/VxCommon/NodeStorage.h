// Host framework: the files of a node's storage, read and written as XML documents.
#pragma once

#include <string>

#include <kApi/kNode.h>
#include <kApi/kXml.h>

#include <Vx/VxHostDef.h>
#include <Vx/Object.h>

namespace VxCommon
{

// Borrows the node: the node must outlive the storage.
class VxHostExport NodeStorage
{
public:
    explicit NodeStorage(kNode node);

    kNode Node() const { return node; }
    // True when the storage holds a regular file of that plain name; false for any other name.
    bool FileExists(const std::string& name) const;
    // The document in the file; throws Vx::Exception with the runtime's status (kERROR_NOT_FOUND:
    // no such file, kERROR_FORMAT: not a well-formed document, kERROR_PARAMETER: not a plain name).
    Vx::Object<void*> ReadXml(const std::string& name) const;
    // Replaces the file whole with the document: readers see the old or the new file, never a mix,
    // and a failure leaves the old file. Throws Vx::Exception with the runtime's status.
    void WriteXml(const std::string& name, kXml xml) const;

private:
    kNode node;
};

} // namespace VxCommon
