// Plinth base runtime: kXml, an XML document over pugixml. A kXmlItem is a pugi::xml_node_struct*.
#include "kPlinthInternal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <pugixml.hpp>

namespace
{

using pugi::xml_attribute;
using pugi::xml_document;
using pugi::xml_node;

// Keeps a text that is the only child of its element even when it is all white space; white
// space between elements (indentation) is dropped.
constexpr unsigned PARSE_OPTIONS = pugi::parse_default | pugi::parse_ws_pcdata_single;
// Least free space kXml_Read keeps before each read, and the size of its first buffer.
constexpr kSize READ_CHUNK = 4096;
constexpr kSize INDENT_DEPTH_LIMIT = 64;

// Gate for handles from outside: the public functions cast through here and test the result for
// null before they touch the document.
kXmlClass* CastXml(kXml xml)
{
    return static_cast<kXmlClass*>(xkObject_Cast(xml, xxkXml_type, "kXml", __FILE__, __LINE__));
}

xml_document& Doc(kXmlClass* obj)
{
    return *static_cast<xml_document*>(obj->document);
}

// Items are bare node pointers without ownership or a count. One stays valid until its node is
// deleted or the document is cleared or destroyed; nothing here can detect a stale one.
xml_node NodeOf(kXmlItem item)
{
    return xml_node(static_cast<pugi::xml_node_struct*>(item));
}

kXmlItem ItemOf(xml_node node)
{
    return node ? node.internal_object() : kNULL;
}

// A null parent stands for the document itself, whose only element child is the root.
xml_node ParentOf(kXmlClass* obj, kXmlItem parent)
{
    return parent ? NodeOf(parent) : static_cast<xml_node>(Doc(obj));
}

// Compares the document at the top of the node's tree with this one, which catches an item of
// another kXml. It reads the node, so the item must still be alive.
bool BelongsTo(kXmlClass* obj, xml_node node)
{
    return node.root() == Doc(obj);
}

bool IsText(xml_node node)
{
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Returns the first match in document order, so of several children with one name the later ones
// are reached only by walking the siblings. Comparison is by exact bytes, prefix included; an
// empty parent gives an empty node.
xml_node ChildElement(xml_node parent, const kChar* name)
{
    for (xml_node child = parent.first_child(); child; child = child.next_sibling())
    {
        if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0)
        {
            return child;
        }
    }
    return xml_node();
}

// Starts with the node itself. To move on from an element, callers must pass its next sibling, or
// they get the same element again.
xml_node FirstElement(xml_node node)
{
    while (node && node.type() != pugi::node_element)
    {
        node = node.next_sibling();
    }
    return node;
}

// Element and attribute names as XML allows them (bytes from 0x80 up are taken as letters of a
// multi-byte character), so that a saved document always parses again.
bool IsXmlName(const kChar* name)
{
    if (!name || !*name)
    {
        return false;
    }
    for (const kChar* p = name; *p; ++p)
    {
        unsigned char c = static_cast<unsigned char>(*p);
        // Digits, "-" and "." are allowed after the first byte only: "a-1" passes, while "1a" and
        // "-a" do not.
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
        bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!(letter || (p != name && other)))
        {
            return false;
        }
    }
    return true;
}

// The text content of an element: its direct text and CDATA children, joined. Points into the
// document when there is one such child; otherwise owns a joined copy.
struct TextView
{
    // Starts as an empty text, so an element without text needs no special case in the readers.
    const kChar* chars = "";
    kSize length = 0;
    // Freed by the destructor with alloc, so a view must not be copied and chars must not be used
    // after the view is gone.
    kChar* owned = nullptr;
    kAlloc alloc = kNULL;

    ~TextView()
    {
        if (owned)
        {
            kAlloc_Free(alloc, owned);
        }
    }
};

// Counts first and allocates only when the text is in several pieces. In "12<!-- x -->34" the
// parser drops the comment and leaves two text nodes: 4 characters, 5 bytes allocated, joined to
// "1234". With one piece the view points into the document and lasts only until that text changes.
kStatus GetText(kAlloc alloc, xml_node node, TextView* view)
{
    kSize pieces = 0;
    kSize length = 0;
    xml_node only;
    for (xml_node child = node.first_child(); child; child = child.next_sibling())
    {
        if (IsText(child))
        {
            ++pieces;
            length += std::strlen(child.value());
            only = child;
        }
    }
    if (pieces == 1)
    {
        view->chars = only.value();
        view->length = length;
    }
    else if (pieces > 1)
    {
        kCheck(kAlloc_Get(alloc, length + 1, &view->owned));
        view->alloc = alloc;
        kSize at = 0;
        for (xml_node child = node.first_child(); child; child = child.next_sibling())
        {
            if (IsText(child))
            {
                kSize n = std::strlen(child.value());
                std::memcpy(view->owned + at, child.value(), n);
                at += n;
            }
        }
        // The terminator matters because kXml_ItemString and kXml_ChildString pass on the
        // characters without the length.
        view->owned[length] = 0;
        view->chars = view->owned;
        view->length = length;
    }
    return kOK;
}

// Copies text into a caller's buffer; when it does not fit, keeps what fits without splitting a
// UTF-8 character and reports kERROR_INCOMPLETE.
kStatus CopyCut(const kChar* text, kSize length, kChar* buffer, kSize capacity)
{
    if (!buffer || capacity == 0)
    {
        return kERROR_PARAMETER;
    }
    // Strictly less, since the terminating zero needs a byte too.
    if (length < capacity)
    {
        std::memcpy(buffer, text, length);
        buffer[length] = 0;
        return kOK;
    }
    // Steps back while the first byte left out is a UTF-8 continuation byte. For "a" followed by a
    // two-byte character and a capacity of 3, cut goes from 2 to 1 and only "a" is kept. A
    // capacity of 1 gives an empty text.
    kSize cut = capacity - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    {
        --cut;
    }
    std::memcpy(buffer, text, cut);
    buffer[cut] = 0;
    return kERROR_INCOMPLETE;
}

// Replaces the text of an element but keeps its child elements and attributes. All text and CDATA
// pieces go, and the new text becomes one node before the remaining children. Null and "" both
// leave the element without a text node.
kStatus SetText(xml_node node, const kChar* text)
{
    xml_node child = node.first_child();
    while (child)
    {
        // Fetched before the removal, which frees the child.
        xml_node next = child.next_sibling();
        if (IsText(child))
        {
            node.remove_child(child);
        }
        child = next;
    }
    if (text && *text)
    {
        xml_node pcdata = node.prepend_child(pugi::node_pcdata);
        if (!pcdata || !pcdata.set_value(text))
        {
            return kERROR_MEMORY;
        }
    }
    return kOK;
}

// ---- Conversions between text and typed values --------------------------------------------

kStatus To16u(const kChar* t, kSize n, k16u* v)
{
    // Parsed in 64 bits with the narrow type's maximum as the bound, so the cast below relies on
    // xkText_To64u to refuse larger values. The other narrow conversions work the same way; on
    // failure *v is not written.
    k64u x = 0;
    kCheck(xkText_To64u(t, n, std::numeric_limits<k16u>::max(), &x));
    *v = static_cast<k16u>(x);
    return kOK;
}

kStatus To32s(const kChar* t, kSize n, k32s* v)
{
    k64s x = 0;
    kCheck(xkText_To64s(t, n, std::numeric_limits<k32s>::min(), std::numeric_limits<k32s>::max(), &x));
    *v = static_cast<k32s>(x);
    return kOK;
}

kStatus To32u(const kChar* t, kSize n, k32u* v)
{
    k64u x = 0;
    kCheck(xkText_To64u(t, n, std::numeric_limits<k32u>::max(), &x));
    *v = static_cast<k32u>(x);
    return kOK;
}

kStatus To64s(const kChar* t, kSize n, k64s* v)
{
    return xkText_To64s(t, n, std::numeric_limits<k64s>::min(), std::numeric_limits<k64s>::max(), v);
}

kStatus To64u(const kChar* t, kSize n, k64u* v)
{
    return xkText_To64u(t, n, std::numeric_limits<k64u>::max(), v);
}

kStatus ToSize(const kChar* t, kSize n, kSize* v)
{
    k64u x = 0;
    kCheck(xkText_To64u(t, n, std::numeric_limits<kSize>::max(), &x));
    *v = static_cast<kSize>(x);
    return kOK;
}

kStatus To64f(const kChar* t, kSize n, k64f* v)
{
    return xkText_To64f(t, n, v);
}

kStatus ToBool(const kChar* t, kSize n, kBool* v)
{
    return xkText_ToBool(t, n, v);
}

// Holds a number as text for the write functions. The longest 64-bit values take 20 characters, as
// in -9223372036854775808, and fit with their zero. The constructors take 64-bit types, so callers
// widen smaller integers explicitly to choose the signed or the unsigned one.
struct NumberText
{
    kChar text[40];

    explicit NumberText(k64s value) { std::snprintf(text, sizeof(text), "%" PRId64, value); }
    explicit NumberText(k64u value) { std::snprintf(text, sizeof(text), "%" PRIu64, value); }
    explicit NumberText(k64f value) { xkText_From64f(value, text, sizeof(text)); }
    static NumberText Bool(kBool value)
    {
        // The zero only serves to construct the object and is overwritten at once.
        NumberText result(k64u(0));
        std::snprintf(result.text, sizeof(result.text), "%s", value ? "true" : "false");
        return result;
    }
};

// ---- Typed access, shared by the item, child and attribute families ------------------------

template <typename T, typename Convert>
kStatus ReadItem(kXml xml, kXmlItem item, T* value, Convert convert)
{
    // Common path of the item getters: check the arguments, gather the text, then let convert
    // judge it. An element without text reaches convert as "" with length 0, so the converter
    // decides whether that is an error.
    kXmlClass* obj = CastXml(xml);
    if (!obj || !item || !value)
    {
        return kERROR_PARAMETER;
    }
    TextView view;
    kCheck(GetText(obj->base.alloc, NodeOf(item), &view));
    // The view lives until convert has returned, so a joined copy is still there while it is read.
    return convert(view.chars, view.length, value);
}

// As ReadItem, but finds the element by name first. A null parent searches the document itself, so
// the name is then matched against the root. kERROR_NOT_FOUND is kept apart from conversion
// errors, so a caller can use a default for an absent child only.
template <typename T, typename Convert>
kStatus ReadChild(kXml xml, kXmlItem parent, const kChar* name, T* value, Convert convert)
{
    kXmlClass* obj = CastXml(xml);
    if (!obj || !name || !value)
    {
        return kERROR_PARAMETER;
    }
    xml_node child = ChildElement(ParentOf(obj, parent), name);
    if (!child)
    {
        return kERROR_NOT_FOUND;
    }
    TextView view;
    kCheck(GetText(obj->base.alloc, child, &view));
    return convert(view.chars, view.length, value);
}

// An attribute's value is one string, so no TextView is needed. An attribute that is present but
// empty is not kERROR_NOT_FOUND; its "" goes to convert.
template <typename T, typename Convert>
kStatus ReadAttr(kXml xml, kXmlItem item, const kChar* name, T* value, Convert convert)
{
    kXmlClass* obj = CastXml(xml);
    if (!obj || !item || !name || !value)
    {
        return kERROR_PARAMETER;
    }
    xml_attribute attr = NodeOf(item).attribute(name);
    if (!attr)
    {
        return kERROR_NOT_FOUND;
    }
    return convert(attr.value(), std::strlen(attr.value()), value);
}

kStatus WriteItem(kXml xml, kXmlItem item, const kChar* text)
{
    kXmlClass* obj = CastXml(xml);
    if (!obj || !item)
    {
        return kERROR_PARAMETER;
    }
    return SetText(NodeOf(item), text);
}

// Sets the first child of that name or appends one. Unlike ReadChild it refuses a null parent: a
// root is created through kXml_AddItem, which makes sure that there is only one.
kStatus WriteChild(kXml xml, kXmlItem parent, const kChar* name, const kChar* text)
{
    kXmlClass* obj = CastXml(xml);
    if (!obj || !parent || !IsXmlName(name))
    {
        return kERROR_PARAMETER;
    }
    xml_node node = NodeOf(parent);
    xml_node child = ChildElement(node, name);
    if (!child)
    {
        child = node.append_child(name);
        if (!child)
        {
            return kERROR_MEMORY;
        }
    }
    return SetText(child, text);
}

// Overwrites an existing attribute or appends a new one, so a name set through here does not occur
// twice. Null text gives an empty value; it does not remove the attribute.
kStatus WriteAttr(kXml xml, kXmlItem item, const kChar* name, const kChar* text)
{
    kXmlClass* obj = CastXml(xml);
    if (!obj || !item || !IsXmlName(name))
    {
        return kERROR_PARAMETER;
    }
    xml_node node = NodeOf(item);
    xml_attribute attr = node.attribute(name);
    if (!attr)
    {
        attr = node.append_attribute(name);
    }
    if (!attr || !attr.set_value(text ? text : ""))
    {
        return kERROR_MEMORY;
    }
    return kOK;
}

// ---- Documents ------------------------------------------------------------------------------

kStatus ConstructXml(kXml* xml, kAlloc alloc)
{
    // The document is built in memory from the object's allocator, so xkXml_VRelease has to call
    // its destructor by hand before freeing that memory.
    auto init = [](kObject object, kType type, kAlloc a, void*)
    {
        kCheck(kObject_Init(object, type, a));
        void* memory = nullptr;
        kCheck(kAlloc_Get(a, sizeof(xml_document), &memory));
        static_cast<kXmlClass*>(object)->document = new (memory) xml_document();
        return kOK;
    };
    return xkObject_Construct(xml, xxkXml_type, alloc, init, nullptr);
}

// A document must have exactly one root element. (Text outside the root is dropped by the parser.)
kStatus Parse(kXmlClass* obj, const void* data, kSize size)
{
    // load_buffer works on a copy of its own, so the caller may free the data right after the
    // call. The encoding is detected from the bytes, and the document then holds UTF-8.
    xml_document& doc = Doc(obj);
    pugi::xml_parse_result result = doc.load_buffer(data, size, PARSE_OPTIONS, pugi::encoding_auto);
    if (result.status == pugi::status_out_of_memory)
    {
        doc.reset();
        return kERROR_MEMORY;
    }
    kSize elements = 0;
    for (xml_node child = doc.first_child(); child; child = child.next_sibling())
    {
        elements += child.type() == pugi::node_element ? 1 : 0;
    }
    // The parser accepts several top-level elements, so they are counted here: "<a/><b/>" gives 2
    // and is refused. The reset drops what was parsed up to the error.
    if (!result || elements != 1)
    {
        doc.reset();
        return kERROR_FORMAT;
    }
    return kOK;
}

// Writes *xml only when the parse succeeded; a document that failed is destroyed here and the
// caller's handle stays as it was.
kStatus LoadBytes(kXml* xml, const void* data, kSize size, kAlloc alloc)
{
    kXml output = kNULL;
    kCheck(ConstructXml(&output, alloc));
    kStatus status = Parse(static_cast<kXmlClass*>(output), data, size);
    if (!kSuccess(status))
    {
        kObject_Destroy(output);
        return status;
    }
    *xml = output;
    return kOK;
}

// Collects the output of a save in one growing block. It has no destructor that frees the block:
// whoever ran the save must free data or hand it on, also when status reports a failure.
struct BufferWriter : pugi::xml_writer
{
    kAlloc alloc = kNULL;
    kByte* data = nullptr;
    kSize length = 0;
    kSize capacity = 0;
    kStatus status = kOK;

    void write(const void* bytes, size_t size) override
    {
        // pugixml's write cannot return an error, so the first failure is remembered and the later
        // pieces are dropped.
        if (!kSuccess(status))
        {
            return;
        }
        // One byte more for a terminating zero.
        if (length + size + 1 > capacity)
        {
            // Doubles the block, or takes the needed size plus 1024 if doubling is not enough. A
            // first piece of 100 bytes gives 1125; when 1501 are needed later, it grows to 2250.
            kSize grown = capacity * 2 > length + size + 1 ? capacity * 2 : length + size + 1 + 1024;
            kByte* next = nullptr;
            status = kAlloc_Get(alloc, grown, &next);
            if (!kSuccess(status))
            {
                // The old block is still in data here, so the caller can free it.
                return;
            }
            if (data)
            {
                std::memcpy(next, data, length);
                kAlloc_Free(alloc, data);
            }
            data = next;
            capacity = grown;
        }
        std::memcpy(data + length, bytes, size);
        length += size;
        data[length] = 0;
    }
};

// Sends each piece straight to the stream. As a failure shows only in status and stops the later
// pieces, the stream may by then hold the beginning of the document.
struct StreamWriter : pugi::xml_writer
{
    kStream stream = kNULL;
    kStatus status = kOK;

    void write(const void* bytes, size_t size) override
    {
        if (kSuccess(status))
        {
            status = kStream_Write(stream, bytes, size);
        }
    }
};

// Walks the tree in document order without recursion, so a very deep document cannot exhaust the
// stack. The root has depth 1 and text nodes count as a level: an element at depth 64 is within a
// limit of 64, but text inside it is at 65. Stops at the first node that is too deep.
bool DeeperThan(const xml_document& doc, kSize limit)
{
    xml_node node = doc.first_child();
    kSize depth = 1;
    while (node)
    {
        if (depth > limit)
        {
            return true;
        }
        if (node.first_child())
        {
            node = node.first_child();
            ++depth;
            continue;
        }
        // Climbs to the nearest ancestor with a sibling still to visit. Arriving at the document
        // means that the whole tree has been seen.
        while (!node.next_sibling())
        {
            node = node.parent();
            --depth;
            if (node == doc)
            {
                return false;
            }
        }
        node = node.next_sibling();
    }
    return false;
}

void Save(kXmlClass* obj, pugi::xml_writer& writer)
{
    // Indentation grows with the square of the depth: a deep document is written without it.
    unsigned format = DeeperThan(Doc(obj), INDENT_DEPTH_LIMIT) ? pugi::format_raw : pugi::format_indent;
    // The output is UTF-8 whatever encoding was loaded, and pugixml adds an XML declaration when
    // the document has none. The indent string has no effect in the raw format.
    Doc(obj).save(writer, "  ", format, pugi::encoding_utf8);
}

}  // namespace

kBEGIN_C

kStatus xkXml_VRelease(kObject object)
{
    // The document goes before the base release, because freeing it still needs the allocator in
    // the base.
    kXmlClass* obj = static_cast<kXmlClass*>(object);
    if (obj->document)
    {
        Doc(obj).~xml_document();
        kAlloc_Free(obj->base.alloc, obj->document);
        obj->document = nullptr;
    }
    return kObject_VRelease(object);
}

kFx(kStatus) kXml_Construct(kXml* xml, kAlloc alloc)
{
    kFAULT_POINT();
    if (!xml)
    {
        return kERROR_PARAMETER;
    }
    return ConstructXml(xml, alloc);
}

kFx(kStatus) kXml_Load(kXml* xml, const kChar* path, kAlloc alloc)
{
    kFAULT_POINT();
    if (!xml || !path)
    {
        return kERROR_PARAMETER;
    }
    // Resolved once, so that the file's data is freed by the allocator that supplied it.
    kAlloc a = kAlloc_Fallback(alloc);
    void* data = nullptr;
    kSize size = 0;
    kCheck(kFile_Load(path, &data, &size, a));
    kStatus status = LoadBytes(xml, data, size, a);
    kAlloc_Free(a, data);
    return status;
}

kFx(kStatus) kXml_Save(kXml xml, const kChar* path)
{
    kFAULT_POINT();
    kXmlClass* obj = CastXml(xml);
    if (!obj || !path)
    {
        return kERROR_PARAMETER;
    }
    // The whole text is built in memory first, so running out of memory while saving leaves an
    // existing file untouched.
    BufferWriter writer;
    writer.alloc = obj->base.alloc;
    Save(obj, writer);
    kStatus status = writer.status;
    if (kSuccess(status))
    {
        status = kFile_Save(path, writer.data, writer.length);
    }
    if (writer.data)
    {
        kAlloc_Free(writer.alloc, writer.data);
    }
    return status;
}

kFx(kStatus) kXml_LoadBytes(kXml* xml, const void* data, kSize size, kAlloc alloc)
{
    kFAULT_POINT();
    // Null data is accepted with size 0. That is an empty document, which Parse refuses with
    // kERROR_FORMAT.
    if (!xml || (!data && size > 0))
    {
        return kERROR_PARAMETER;
    }
    return LoadBytes(xml, data ? data : "", size, alloc);
}

// data is the address of a pointer, passed as void*. On success the caller owns the block and
// frees it with the same allocator; *size does not count the terminating zero behind the text. On
// failure neither output is written.
kFx(kStatus) kXml_SaveBytes(kXml xml, void* data, kSize* size, kAlloc alloc)
{
    kFAULT_POINT();
    kXmlClass* obj = CastXml(xml);
    if (!obj || !data || !size)
    {
        return kERROR_PARAMETER;
    }
    BufferWriter writer;
    writer.alloc = kAlloc_Fallback(alloc);
    Save(obj, writer);
    if (!kSuccess(writer.status))
    {
        if (writer.data)
        {
            kAlloc_Free(writer.alloc, writer.data);
        }
        return writer.status;
    }
    *static_cast<void**>(data) = writer.data;
    *size = writer.length;
    return kOK;
}

kFx(kStatus) kXml_Read(kXml* xml, kStream stream, kAlloc alloc)
{
    kFAULT_POINT();
    if (!xml || !stream)
    {
        return kERROR_PARAMETER;
    }
    kAlloc a = kAlloc_Fallback(alloc);
    kByte* data = nullptr;
    kSize length = 0;
    kSize capacity = 0;
    kStatus status = kOK;
    for (;;)
    {
        // Makes room for at least one chunk before each read. After 1 byte in a block of 4096 only
        // 4095 are free, so the block grows to 8192.
        if (capacity - length < READ_CHUNK)
        {
            kSize grown = capacity ? capacity * 2 : READ_CHUNK;
            kByte* next = nullptr;
            status = kAlloc_Get(a, grown, &next);
            if (!kSuccess(status))
            {
                break;
            }
            if (data)
            {
                std::memcpy(next, data, length);
                kAlloc_Free(a, data);
            }
            data = next;
            capacity = grown;
        }
        kSize count = 0;
        status = kStream_Read(stream, data + length, capacity - length, &count);
        // A successful read of 0 bytes marks the end of the stream. The document therefore takes
        // everything up to there, and nothing can follow it in the same stream.
        if (!kSuccess(status) || count == 0)
        {
            break;
        }
        length += count;
    }
    if (kSuccess(status))
    {
        status = LoadBytes(xml, data, length, a);
    }
    if (data)
    {
        kAlloc_Free(a, data);
    }
    return status;
}

kFx(kStatus) kXml_Write(kXml xml, kStream stream)
{
    kFAULT_POINT();
    kXmlClass* obj = CastXml(xml);
    if (!obj || !stream)
    {
        return kERROR_PARAMETER;
    }
    StreamWriter writer;
    writer.stream = stream;
    Save(obj, writer);
    return writer.status;
}

kFx(kStatus) kXml_Clear(kXml xml)
{
    kFAULT_POINT();
    kXmlClass* obj = CastXml(xml);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // Frees all nodes, so every item handle of this document becomes invalid. The empty document
    // takes a new root through kXml_AddItem with a null parent.
    Doc(obj).reset();
    return kOK;
}

// ---- Items ------------------------------------------------------------------------------------

kFx(kXmlItem) kXml_Root(kXml xml)
{
    kXmlClass* obj = CastXml(xml);
    return obj ? ItemOf(Doc(obj).document_element()) : kNULL;
}

// Appends a new element after the parent's other children, even if one of that name exists;
// kXml_SetChildText and its relatives reuse the first instead. A null parent creates the root.
// item may be null when the handle is not wanted.
kFx(kStatus) kXml_AddItem(kXml xml, kXmlItem parent, const kChar* name, kXmlItem* item)
{
    kFAULT_POINT();
    kXmlClass* obj = CastXml(xml);
    if (!obj || !IsXmlName(name))
    {
        return kERROR_PARAMETER;
    }
    xml_node node = ParentOf(obj, parent);
    // Keeps an item of another document, or one that is not an element, from becoming a parent.
    if (!BelongsTo(obj, node) || (node.type() != pugi::node_element && node.type() != pugi::node_document))
    {
        return kERROR_PARAMETER;
    }
    // Keeps the rule that Parse enforces on loading: one root element.
    if (!parent && Doc(obj).document_element())
    {
        return kERROR_ALREADY_EXISTS;
    }
    xml_node child = node.append_child(name);
    if (!child)
    {
        return kERROR_MEMORY;
    }
    if (item)
    {
        *item = ItemOf(child);
    }
    return kOK;
}

// Removes the item with everything below it, so handles into that subtree become invalid too. A
// caller that loops over siblings must fetch the next one first. Deleting the root leaves an empty
// document.
kFx(kStatus) kXml_DeleteItem(kXml xml, kXmlItem item)
{
    kFAULT_POINT();
    kXmlClass* obj = CastXml(xml);
    if (!obj || !item || !BelongsTo(obj, NodeOf(item)))
    {
        return kERROR_PARAMETER;
    }
    xml_node node = NodeOf(item);
    return node.parent().remove_child(node) ? kOK : kERROR_PARAMETER;
}

kFx(kXmlItem) kXml_Child(kXml xml, kXmlItem parent, const kChar* name)
{
    kXmlClass* obj = CastXml(xml);
    return (obj && name) ? ItemOf(ChildElement(ParentOf(obj, parent), name)) : kNULL;
}

kFx(kBool) kXml_ChildExists(kXml xml, kXmlItem parent, const kChar* name)
{
    return kXml_Child(xml, parent, name) ? kTRUE : kFALSE;
}

// Counts elements only, by walking them; text between them is skipped. An invalid xml handle
// counts as 0. With a null parent the result is 1 if there is a root, else 0.
kFx(kSize) kXml_ChildCount(kXml xml, kXmlItem parent)
{
    kXmlClass* obj = CastXml(xml);
    kSize count = 0;
    if (obj)
    {
        for (xml_node child = FirstElement(ParentOf(obj, parent).first_child()); child;
             child = FirstElement(child.next_sibling()))
        {
            ++count;
        }
    }
    return count;
}

// Walks from the first child on each call, so a loop over indexes costs quadratic time;
// kXml_FirstChild with kXml_NextSibling visits the same elements in one pass. An index equal to
// the count, or beyond it, gives kNULL.
kFx(kXmlItem) kXml_ChildAt(kXml xml, kXmlItem parent, kSize index)
{
    kXmlClass* obj = CastXml(xml);
    if (!obj)
    {
        return kNULL;
    }
    xml_node child = FirstElement(ParentOf(obj, parent).first_child());
    for (; child && index > 0; --index)
    {
        child = FirstElement(child.next_sibling());
    }
    return ItemOf(child);
}

kFx(kXmlItem) kXml_FirstChild(kXml xml, kXmlItem parent)
{
    kXmlClass* obj = CastXml(xml);
    return obj ? ItemOf(FirstElement(ParentOf(obj, parent).first_child())) : kNULL;
}

kFx(kXmlItem) kXml_NextSibling(kXml xml, kXmlItem item)
{
    kXmlClass* obj = CastXml(xml);
    return (obj && item) ? ItemOf(FirstElement(NodeOf(item).next_sibling())) : kNULL;
}

kFx(kXmlItem) kXml_Parent(kXml xml, kXmlItem item)
{
    kXmlClass* obj = CastXml(xml);
    if (!obj || !item)
    {
        return kNULL;
    }
    xml_node parent = NodeOf(item).parent();
    // The root's parent is the document node, which is no item, so the root answers kNULL and a
    // climb ends there.
    return parent.type() == pugi::node_element ? ItemOf(parent) : kNULL;
}

// The name points into the document: the caller does not free it, and must copy it to keep it
// beyond the item's life.
kFx(const kChar*) kXml_ItemName(kXml xml, kXmlItem item)
{
    kXmlClass* obj = CastXml(xml);
    return (obj && item) ? NodeOf(item).name() : kNULL;
}

// ---- Item text and values ---------------------------------------------------------------------

kFx(kStatus) kXml_ItemText(kXml xml, kXmlItem item, kChar* text, kSize capacity)
{
    kFAULT_POINT();
    // The lambda carries the capacity, so that CopyCut fits the converter form ReadItem expects.
    // With kERROR_INCOMPLETE the buffer still holds a terminated, shortened text.
    return ReadItem(xml, item, text, [capacity](const kChar* t, kSize n, kChar* v) { return CopyCut(t, n, v, capacity); });
}

kFx(kStatus) kXml_ItemString(kXml xml, kXmlItem item, kString str)
{
    kFAULT_POINT();
    kXmlClass* obj = CastXml(xml);
    if (!obj || !item)
    {
        return kERROR_PARAMETER;
    }
    // Does not go through ReadItem, since the target is a string object and not a value to
    // convert; the view must live until kString_Set has returned.
    TextView view;
    kCheck(GetText(obj->base.alloc, NodeOf(item), &view));
    return kString_Set(str, view.chars);
}

kFx(kStatus) kXml_SetItemText(kXml xml, kXmlItem item, const kChar* text)
{
    kFAULT_POINT();
    return WriteItem(xml, item, text);
}

kFx(kStatus) kXml_Item16u(kXml xml, kXmlItem item, k16u* value)
{
    kFAULT_POINT();
    return ReadItem(xml, item, value, To16u);
}

kFx(kStatus) kXml_Item32s(kXml xml, kXmlItem item, k32s* value)
{
    kFAULT_POINT();
    return ReadItem(xml, item, value, To32s);
}

kFx(kStatus) kXml_Item32u(kXml xml, kXmlItem item, k32u* value)
{
    kFAULT_POINT();
    return ReadItem(xml, item, value, To32u);
}

kFx(kStatus) kXml_Item64s(kXml xml, kXmlItem item, k64s* value)
{
    kFAULT_POINT();
    return ReadItem(xml, item, value, To64s);
}

kFx(kStatus) kXml_Item64u(kXml xml, kXmlItem item, k64u* value)
{
    kFAULT_POINT();
    return ReadItem(xml, item, value, To64u);
}

kFx(kStatus) kXml_Item64f(kXml xml, kXmlItem item, k64f* value)
{
    kFAULT_POINT();
    return ReadItem(xml, item, value, To64f);
}

kFx(kStatus) kXml_ItemBool(kXml xml, kXmlItem item, kBool* value)
{
    kFAULT_POINT();
    return ReadItem(xml, item, value, ToBool);
}

kFx(kStatus) kXml_SetItem32s(kXml xml, kXmlItem item, k32s value)
{
    kFAULT_POINT();
    // The temporary NumberText lives to the end of this statement, which is enough because pugixml
    // copies the text into the node.
    return WriteItem(xml, item, NumberText(k64s(value)).text);
}

kFx(kStatus) kXml_SetItem32u(kXml xml, kXmlItem item, k32u value)
{
    kFAULT_POINT();
    return WriteItem(xml, item, NumberText(k64u(value)).text);
}

kFx(kStatus) kXml_SetItem64f(kXml xml, kXmlItem item, k64f value)
{
    kFAULT_POINT();
    return WriteItem(xml, item, NumberText(value).text);
}

kFx(kStatus) kXml_SetItemBool(kXml xml, kXmlItem item, kBool value)
{
    kFAULT_POINT();
    return WriteItem(xml, item, NumberText::Bool(value).text);
}

// ---- Children ---------------------------------------------------------------------------------

kFx(kStatus) kXml_ChildText(kXml xml, kXmlItem parent, const kChar* name, kChar* text, kSize capacity)
{
    kFAULT_POINT();
    return ReadChild(xml, parent, name, text,
                     [capacity](const kChar* t, kSize n, kChar* v) { return CopyCut(t, n, v, capacity); });
}

kFx(kStatus) kXml_ChildString(kXml xml, kXmlItem parent, const kChar* name, kString str)
{
    kFAULT_POINT();
    kXmlClass* obj = CastXml(xml);
    if (!obj || !name)
    {
        return kERROR_PARAMETER;
    }
    // With a null parent this finds the root by its name, as in ReadChild.
    xml_node child = ChildElement(ParentOf(obj, parent), name);
    if (!child)
    {
        return kERROR_NOT_FOUND;
    }
    TextView view;
    kCheck(GetText(obj->base.alloc, child, &view));
    return kString_Set(str, view.chars);
}

kFx(kStatus) kXml_Child16u(kXml xml, kXmlItem parent, const kChar* name, k16u* value)
{
    kFAULT_POINT();
    return ReadChild(xml, parent, name, value, To16u);
}

kFx(kStatus) kXml_Child32s(kXml xml, kXmlItem parent, const kChar* name, k32s* value)
{
    kFAULT_POINT();
    return ReadChild(xml, parent, name, value, To32s);
}

kFx(kStatus) kXml_Child32u(kXml xml, kXmlItem parent, const kChar* name, k32u* value)
{
    kFAULT_POINT();
    return ReadChild(xml, parent, name, value, To32u);
}

kFx(kStatus) kXml_Child64s(kXml xml, kXmlItem parent, const kChar* name, k64s* value)
{
    kFAULT_POINT();
    return ReadChild(xml, parent, name, value, To64s);
}

kFx(kStatus) kXml_Child64u(kXml xml, kXmlItem parent, const kChar* name, k64u* value)
{
    kFAULT_POINT();
    return ReadChild(xml, parent, name, value, To64u);
}

kFx(kStatus) kXml_Child64f(kXml xml, kXmlItem parent, const kChar* name, k64f* value)
{
    kFAULT_POINT();
    return ReadChild(xml, parent, name, value, To64f);
}

kFx(kStatus) kXml_ChildBool(kXml xml, kXmlItem parent, const kChar* name, kBool* value)
{
    kFAULT_POINT();
    return ReadChild(xml, parent, name, value, ToBool);
}

kFx(kStatus) kXml_SetChildText(kXml xml, kXmlItem parent, const kChar* name, const kChar* text)
{
    kFAULT_POINT();
    return WriteChild(xml, parent, name, text);
}

kFx(kStatus) kXml_SetChild16u(kXml xml, kXmlItem parent, const kChar* name, k16u value)
{
    kFAULT_POINT();
    return WriteChild(xml, parent, name, NumberText(k64u(value)).text);
}

kFx(kStatus) kXml_SetChild32s(kXml xml, kXmlItem parent, const kChar* name, k32s value)
{
    kFAULT_POINT();
    return WriteChild(xml, parent, name, NumberText(k64s(value)).text);
}

kFx(kStatus) kXml_SetChild32u(kXml xml, kXmlItem parent, const kChar* name, k32u value)
{
    kFAULT_POINT();
    return WriteChild(xml, parent, name, NumberText(k64u(value)).text);
}

kFx(kStatus) kXml_SetChild64s(kXml xml, kXmlItem parent, const kChar* name, k64s value)
{
    kFAULT_POINT();
    // Already a 64-bit type, so the matching constructor is chosen without a cast.
    return WriteChild(xml, parent, name, NumberText(value).text);
}

kFx(kStatus) kXml_SetChild64u(kXml xml, kXmlItem parent, const kChar* name, k64u value)
{
    kFAULT_POINT();
    return WriteChild(xml, parent, name, NumberText(value).text);
}

kFx(kStatus) kXml_SetChild64f(kXml xml, kXmlItem parent, const kChar* name, k64f value)
{
    kFAULT_POINT();
    return WriteChild(xml, parent, name, NumberText(value).text);
}

kFx(kStatus) kXml_SetChildBool(kXml xml, kXmlItem parent, const kChar* name, kBool value)
{
    kFAULT_POINT();
    return WriteChild(xml, parent, name, NumberText::Bool(value).text);
}

// ---- Attributes -------------------------------------------------------------------------------

kFx(kBool) kXml_AttrExists(kXml xml, kXmlItem item, const kChar* name)
{
    kXmlClass* obj = CastXml(xml);
    // Tests for presence, not content: an attribute with an empty value answers kTRUE.
    return (obj && item && name && NodeOf(item).attribute(name)) ? kTRUE : kFALSE;
}

kFx(kStatus) kXml_AttrText(kXml xml, kXmlItem item, const kChar* name, kChar* text, kSize capacity)
{
    kFAULT_POINT();
    return ReadAttr(xml, item, name, text,
                    [capacity](const kChar* t, kSize n, kChar* v) { return CopyCut(t, n, v, capacity); });
}

kFx(kStatus) kXml_Attr32s(kXml xml, kXmlItem item, const kChar* name, k32s* value)
{
    kFAULT_POINT();
    return ReadAttr(xml, item, name, value, To32s);
}

kFx(kStatus) kXml_Attr32u(kXml xml, kXmlItem item, const kChar* name, k32u* value)
{
    kFAULT_POINT();
    return ReadAttr(xml, item, name, value, To32u);
}

kFx(kStatus) kXml_Attr64f(kXml xml, kXmlItem item, const kChar* name, k64f* value)
{
    kFAULT_POINT();
    return ReadAttr(xml, item, name, value, To64f);
}

kFx(kStatus) kXml_AttrBool(kXml xml, kXmlItem item, const kChar* name, kBool* value)
{
    kFAULT_POINT();
    return ReadAttr(xml, item, name, value, ToBool);
}

kFx(kStatus) kXml_AttrSize(kXml xml, kXmlItem item, const kChar* name, kSize* value)
{
    kFAULT_POINT();
    // ToSize bounds the value by the platform's own kSize, so a number too large for a 32-bit
    // build is refused there and not cut.
    return ReadAttr(xml, item, name, value, ToSize);
}

kFx(kStatus) kXml_SetAttrText(kXml xml, kXmlItem item, const kChar* name, const kChar* text)
{
    kFAULT_POINT();
    return WriteAttr(xml, item, name, text);
}

kFx(kStatus) kXml_SetAttr32s(kXml xml, kXmlItem item, const kChar* name, k32s value)
{
    kFAULT_POINT();
    return WriteAttr(xml, item, name, NumberText(k64s(value)).text);
}

kFx(kStatus) kXml_SetAttr32u(kXml xml, kXmlItem item, const kChar* name, k32u value)
{
    kFAULT_POINT();
    return WriteAttr(xml, item, name, NumberText(k64u(value)).text);
}

kFx(kStatus) kXml_SetAttr64f(kXml xml, kXmlItem item, const kChar* name, k64f value)
{
    kFAULT_POINT();
    return WriteAttr(xml, item, name, NumberText(value).text);
}

kFx(kStatus) kXml_SetAttrBool(kXml xml, kXmlItem item, const kChar* name, kBool value)
{
    kFAULT_POINT();
    return WriteAttr(xml, item, name, NumberText::Bool(value).text);
}

kFx(kStatus) kXml_SetAttrSize(kXml xml, kXmlItem item, const kChar* name, kSize value)
{
    kFAULT_POINT();
    return WriteAttr(xml, item, name, NumberText(k64u(value)).text);
}

kEND_C
