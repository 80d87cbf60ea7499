// Host framework: data trees, their JSON text and the value reader and writer over them.
#include <VxHost/VxDataTree.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include <Vx/Exception.h>
#include <VxHost/VxGetText.h>

namespace VxApi
{

// Holds a JSON-like tree behind light handles, converts it to text and back, and offers a typed
// reader and writer over it. A VxDataTree is a shared pointer to the whole tree plus the address
// of one node, so copies of a handle see the same data. SetText can leave a node as unparsed JSON:
// ToJson and Clone pass that text on, while access through Node() parses it first. Integer reads
// go through IntegerOf, which gives sign and magnitude for the range checks. Reader and writer
// keep open arrays on a stack, so begin and end calls must pair up.
struct VxDataNode
{
    // Selects which of the value fields below counts; Reset puts the fields back to their defaults
    // when the type changes.
    VxDataType type = VxDataType::NULL_VALUE;
    bool boolean = false;
    k64s integer = 0;
    k64u unsignedInteger = 0;
    k64f number = 0.0;
    std::string text;
    Vx::Properties::ByteVector binary;
    // Children are owned through pointers, so a node keeps its address when the vector grows;
    // handles and TreeBuilder's stack hold such addresses.
    std::vector<std::unique_ptr<VxDataNode>> items;
    // A name given twice (possible in parsed text) counts by its last occurrence.
    std::vector<std::pair<std::string, std::unique_ptr<VxDataNode>>> members;
    // Set by SetText: the node's value as JSON text, not parsed yet (the fields above are unset).
    std::shared_ptr<const std::string> json;

    // Turns the node into an empty one of the new type without moving it, so handles to the node
    // itself stay valid. Its children are destroyed, and handles taken to them earlier must not be
    // used afterwards.
    void Reset(VxDataType newType)
    {
        type = newType;
        boolean = false;
        integer = 0;
        unsignedInteger = 0;
        number = 0.0;
        text.clear();
        if (!binary.IsNull())
        {
            binary = Vx::Properties::ByteVector();
        }
        items.clear();
        members.clear();
        json.reset();
    }

    VxDataNode* FindMember(const std::string& name)
    {
        // Searched from the back so that the last of several equal names wins: with a=1 followed
        // by a=3, this finds 3.
        for (auto it = members.rbegin(); it != members.rend(); ++it)
        {
            if (it->first == name)
            {
                return it->second.get();
            }
        }
        return nullptr;
    }

    // Copies the children recursively, while unparsed text is shared with the copy, which works
    // because that string is const.
    std::unique_ptr<VxDataNode> Clone() const
    {
        auto copy = std::make_unique<VxDataNode>();
        copy->type = type;
        copy->boolean = boolean;
        copy->integer = integer;
        copy->unsignedInteger = unsignedInteger;
        copy->number = number;
        copy->text = text;
        copy->binary = binary;
        copy->json = json;
        copy->items.reserve(items.size());
        for (const auto& item : items)
        {
            copy->items.push_back(item->Clone());
        }
        copy->members.reserve(members.size());
        for (const auto& member : members)
        {
            copy->members.emplace_back(member.first, member.second->Clone());
        }
        return copy;
    }
};

// Owner of the whole tree. Since handles share it, a handle to one child also keeps the root and
// the other branches alive.
struct VxDataTree::Shared
{
    std::unique_ptr<VxDataNode> root = std::make_unique<VxDataNode>();
};

namespace
{

using OrderedJson = nlohmann::ordered_json;

[[noreturn]] void ThrowParameter(const VxCallSite& site, const char* function, const std::string& message)
{
    // The message can hold text from the parser, so it is passed as an argument to "%s" and not as
    // the format.
    throw Vx::Exception(site.line, site.file, kERROR_PARAMETER, function, "%s", message.c_str());
}

const char* TypeName(VxDataType type)
{
    switch (type)
    {
    case VxDataType::NULL_VALUE: return "null";
    case VxDataType::BOOL: return "boolean";
    // Both integer kinds share one name, because JSON itself makes no difference between them.
    case VxDataType::INT:
    case VxDataType::UINT: return "integer";
    case VxDataType::DOUBLE: return "number";
    case VxDataType::STRING: return "string";
    case VxDataType::BINARY: return "binary";
    case VxDataType::ARRAY: return "array";
    case VxDataType::OBJECT: return "object";
    }
    return "unknown";
}

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits, with = in
// place of digits that have no byte behind them. The single byte 0x4D gives the number 0x4D0000,
// whose first digits are 19 and 16, and so the text TQ==.
std::string Base64(const k8u* data, kSize count)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((count + 2) / 3 * 4);
    for (kSize i = 0; i < count; i += 3)
    {
        const k32u b0 = data[i];
        const k32u b1 = (i + 1 < count) ? data[i + 1] : 0;
        const k32u b2 = (i + 2 < count) ? data[i + 2] : 0;
        const k32u triple = (b0 << 16) | (b1 << 8) | b2;
        out.push_back(ALPHABET[(triple >> 18) & 0x3F]);
        out.push_back(ALPHABET[(triple >> 12) & 0x3F]);
        out.push_back((i + 1 < count) ? ALPHABET[(triple >> 6) & 0x3F] : '=');
        out.push_back((i + 2 < count) ? ALPHABET[triple & 0x3F] : '=');
    }
    return out;
}

// Builds the library's own value for output that WriteCompact does not write itself: indented text
// and objects with a repeated name.
OrderedJson ToOrderedJson(const VxDataNode& node)
{
    if (node.json != nullptr)
    {
        // Unparsed text becomes a separate library value here; the node keeps its text and is not
        // changed.
        return OrderedJson::parse(*node.json);
    }
    switch (node.type)
    {
    case VxDataType::NULL_VALUE: return OrderedJson();
    case VxDataType::BOOL: return OrderedJson(node.boolean);
    case VxDataType::INT: return OrderedJson(node.integer);
    case VxDataType::UINT: return OrderedJson(node.unsignedInteger);
    case VxDataType::DOUBLE: return OrderedJson(node.number);
    case VxDataType::STRING: return OrderedJson(node.text);
    case VxDataType::BINARY: return OrderedJson(Base64(node.binary.Data(), node.binary.Count()));
    case VxDataType::ARRAY:
    {
        OrderedJson array = OrderedJson::array();
        array.get_ref<OrderedJson::array_t&>().reserve(node.items.size());
        for (const auto& item : node.items)
        {
            array.push_back(ToOrderedJson(*item));
        }
        return array;
    }
    case VxDataType::OBJECT:
    {
        OrderedJson object = OrderedJson::object();
        // Reserved up front: the ordered map cannot move its entries (their keys are const), so
        // every growth would copy the subtrees built so far.
        auto& entries = object.get_ref<OrderedJson::object_t&>();
        entries.reserve(node.members.size());
        for (const auto& member : node.members)
        {
            // A repeated name overwrites the value but keeps its first place: a=1, b=2, a=3 comes
            // out as a=3, b=2. This agrees with FindMember, where the last occurrence counts.
            object[member.first] = ToOrderedJson(*member.second);
        }
        return object;
    }
    }
    return OrderedJson();
}

// Writes a string as the library's compact dump does: plain printable ASCII as it is, anything
// else (escapes, other bytes, invalid UTF-8 to replace) through the library itself.
void WriteString(const std::string& text, std::string& out)
{
    for (unsigned char c : text)
    {
        // The subtraction wraps for control characters, so one comparison covers both ends of the
        // range: 0x1F becomes 0xFF and 0x7F becomes 0x5F, which both go to the library, while 0x7E
        // becomes 0x5E and passes.
        if (static_cast<unsigned char>(c - 0x20) >= 0x5F || c == '"' || c == '\\')
        {
            // The replace handler substitutes invalid UTF-8, where the library's default handler
            // would throw.
            out += OrderedJson(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

template <typename Integer>
void WriteInteger(Integer value, std::string& out)
{
    // A 64-bit integer takes at most 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, end.ptr);
}

// Compact JSON text straight from the tree, byte for byte what the ordered JSON's dump writes
// (documents are answered with it, for every request); numbers with a fraction and objects that
// hold a name twice are written by the library.
void WriteCompact(const VxDataNode& node, std::string& out)
{
    if (node.json != nullptr)
    {
        // Copied without a look inside, so the text must already be compact JSON, as ToText makes
        // it.
        out += *node.json;
        return;
    }
    switch (node.type)
    {
    case VxDataType::NULL_VALUE: out += "null"; return;
    case VxDataType::BOOL: out += node.boolean ? "true" : "false"; return;
    case VxDataType::INT: WriteInteger(node.integer, out); return;
    case VxDataType::UINT: WriteInteger(node.unsignedInteger, out); return;
    // The library keeps a whole double recognisable, writing 2.0 and not 2, and writes null for
    // NaN and the infinities.
    case VxDataType::DOUBLE: out += OrderedJson(node.number).dump(); return;
    case VxDataType::STRING: WriteString(node.text, out); return;
    case VxDataType::BINARY: WriteString(Base64(node.binary.Data(), node.binary.Count()), out); return;
    case VxDataType::ARRAY:
    {
        out += '[';
        for (size_t i = 0; i < node.items.size(); ++i)
        {
            if (i != 0)
            {
                out += ',';
            }
            WriteCompact(*node.items[i], out);
        }
        out += ']';
        return;
    }
    case VxDataType::OBJECT:
    {
        for (size_t i = 0; i < node.members.size(); ++i)
        {
            // Names are compared in pairs before the opening brace is written, because the
            // fallback has to write the object as a whole. The work grows with the square of the
            // member count: 4 different names take 6 comparisons.
            for (size_t j = 0; j < i; ++j)
            {
                if (node.members[i].first == node.members[j].first)
                {
                    out += ToOrderedJson(node).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    return;
                }
            }
        }
        out += '{';
        for (size_t i = 0; i < node.members.size(); ++i)
        {
            if (i != 0)
            {
                out += ',';
            }
            WriteString(node.members[i].first, out);
            out += ':';
            WriteCompact(*node.members[i].second, out);
        }
        out += '}';
        return;
    }
    }
    out += "null";
}

// Builds the tree straight from the parser's events, refusing excessive nesting so that no
// recursive walk over a parsed tree can exhaust the stack.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json>
{
public:
    explicit TreeBuilder(VxDataNode& rootNode) : root(rootNode) {}

    bool null() override
    {
        // A new node already has the type NULL_VALUE, so there is nothing more to set. For the
        // root this relies on the caller passing a node that is null.
        NewValue();
        return true;
    }
    bool boolean(bool value) override
    {
        VxDataNode& n = NewValue();
        n.type = VxDataType::BOOL;
        n.boolean = value;
        return true;
    }
    bool number_integer(number_integer_t value) override
    {
        VxDataNode& n = NewValue();
        n.type = VxDataType::INT;
        n.integer = value;
        return true;
    }
    // The parser reports whole numbers without a minus sign here and negative ones through
    // number_integer, so 5 is stored as UINT and -5 as INT. A whole number too large for 64 bits
    // arrives at number_float instead.
    bool number_unsigned(number_unsigned_t value) override
    {
        VxDataNode& n = NewValue();
        n.type = VxDataType::UINT;
        n.unsignedInteger = value;
        return true;
    }
    bool number_float(number_float_t value, const string_t&) override
    {
        VxDataNode& n = NewValue();
        n.type = VxDataType::DOUBLE;
        n.number = value;
        return true;
    }
    bool string(string_t& value) override
    {
        VxDataNode& n = NewValue();
        n.type = VxDataType::STRING;
        // The parser lets the handler take over its buffer, so long strings are moved and not
        // copied.
        n.text = std::move(value);
        return true;
    }
    bool binary(binary_t&) override
    {
        // Returning false ends the parse; the reason is left in error, which FromJson puts into
        // its exception.
        error = "binary values have no JSON text";
        return false;
    }
    bool start_object(std::size_t) override { return Open(VxDataType::OBJECT); }
    bool key(string_t& name) override
    {
        // Kept until the next value event, when NewValue uses it as the name of the new member.
        pendingKey = std::move(name);
        return true;
    }
    bool end_object() override
    {
        stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return Open(VxDataType::ARRAY); }
    bool end_array() override
    {
        stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override
    {
        error = ex.what();
        return false;
    }

    std::string error;

private:
    // Finds the place for the value just reported: the root while no container is open, otherwise
    // a new last child of the innermost open one.
    VxDataNode& NewValue()
    {
        if (stack.empty())
        {
            return root;
        }
        VxDataNode& parent = *stack.back();
        auto child = std::make_unique<VxDataNode>();
        VxDataNode& created = *child;
        if (parent.type == VxDataType::ARRAY)
        {
            parent.items.push_back(std::move(child));
        }
        else
        {
            parent.members.emplace_back(std::move(pendingKey), std::move(child));
            // A moved-from string has no specified content, so it is cleared to start the next key
            // from a known state.
            pendingKey.clear();
        }
        return created;
    }

    bool Open(VxDataType type)
    {
        // Only containers count, and the test comes before the new one is added: with MAX_DEPTH of
        // them open, one more is refused, while a plain value inside the innermost is still
        // accepted.
        if (stack.size() >= VxDataTree::MAX_DEPTH)
        {
            error = "nesting deeper than " + std::to_string(VxDataTree::MAX_DEPTH) + " levels";
            return false;
        }
        VxDataNode& n = NewValue();
        n.type = type;
        // From here on new values go into this container, until its end event pops it.
        stack.push_back(&n);
        return true;
    }

    VxDataNode& root;
    // Open containers from the outermost to the innermost. The addresses hold while siblings are
    // added, because nodes are owned through pointers.
    std::vector<VxDataNode*> stack;
    std::string pendingKey;
};

// Accepts finite whole numbers from -2^63 up to, but not including, 2^63, and leaves out as it was
// when it returns false. 3.0 gives 3, while 3.5 and 2^63 are refused. The range is tested before
// the cast, since converting a double outside the target's range is undefined.
bool DoubleToSigned(k64f value, k64s& out)
{
    // 2^63 is exactly representable; every integral double below it converts exactly.
    if (!std::isfinite(value) || value != std::trunc(value) || value < -9223372036854775808.0 ||
        value >= 9223372036854775808.0)
    {
        return false;
    }
    out = static_cast<k64s>(value);
    return true;
}

// Integer value of a node as sign and magnitude: false when the node is no integer.
bool IntegerOf(const VxDataNode& n, bool& negative, k64u& magnitude)
{
    k64s signedValue = 0;
    switch (n.type)
    {
    case VxDataType::UINT:
        negative = false;
        magnitude = n.unsignedInteger;
        return true;
    case VxDataType::INT: signedValue = n.integer; break;
    case VxDataType::DOUBLE:
        // Whole doubles from 2^63 to below 2^64 fit only the unsigned type, so they are taken
        // here, before DoubleToSigned would refuse them.
        if (n.number >= 9223372036854775808.0 && n.number < 18446744073709551616.0 && n.number == std::trunc(n.number))
        {
            negative = false;
            magnitude = static_cast<k64u>(n.number);
            return true;
        }
        if (!DoubleToSigned(n.number, signedValue))
        {
            return false;
        }
        break;
    default: return false;
    }
    negative = signedValue < 0;
    // Negated in unsigned arithmetic, because -2^63 has no positive signed counterpart: it gives
    // the magnitude 2^63, just as -5 gives 5.
    magnitude = negative ? (0 - static_cast<k64u>(signedValue)) : static_cast<k64u>(signedValue);
    return true;
}

} // namespace

// ---- VxDataTree ---------------------------------------------------------------------------------

VxDataTree::VxDataTree() : shared(std::make_shared<Shared>()), node(nullptr)
{
    node = shared->root.get();
    // A default tree starts as an empty object, whereas nodes made by AddMember and AddItem start
    // as null.
    node->type = VxDataType::OBJECT;
}

// The node must belong to the shared tree, because sharing that tree is all that keeps the node
// alive.
VxDataTree::VxDataTree(std::shared_ptr<Shared> sharedTree, VxDataNode* n) : shared(std::move(sharedTree)), node(n) {}

VxDataTree VxDataTree::FromJson(const std::string& text, VxCallSite site)
{
    auto tree = std::make_shared<Shared>();
    TreeBuilder builder(*tree->root);
    // The last argument makes the parser strict, so further text after the document is an error.
    const bool parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    if (!parsed)
    {
        ThrowParameter(site, "FromJson", "Malformed JSON document: " + builder.error);
    }
    // Fetched before the move: inside the constructor call, tree could already be empty when the
    // second argument is evaluated.
    VxDataNode* rootNode = tree->root.get();
    return VxDataTree(std::move(tree), rootNode);
}

std::string VxDataTree::ToJson(int indent) const
{
    if (indent < 0)
    {
        std::string text;
        // Works on node directly and not through Node(), so unparsed text is written out without
        // being parsed.
        WriteCompact(*node, text);
        return text;
    }
    return ToOrderedJson(*node).dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The copy of this node becomes the root of a tree of its own, so Set calls on one side do not
// show on the other, and the copy does not keep the old tree alive.
VxDataTree VxDataTree::Clone() const
{
    auto tree = std::make_shared<Shared>();
    tree->root = node->Clone();
    VxDataNode* rootNode = tree->root.get();
    return VxDataTree(std::move(tree), rootNode);
}

VxDataTree VxDataTree::Root() const
{
    return VxDataTree(shared, shared->root.get());
}

const VxDataNode& VxDataTree::Node() const
{
    // Const reads use the parsing overload too. The first read after SetText therefore changes the
    // node, and counts as a write where threads share the tree.
    return const_cast<VxDataTree*>(this)->Node();
}

VxDataNode& VxDataTree::Node()
{
    if (node->json != nullptr)
    {
        // Text made by ToText from a tree: it parses, within MAX_DEPTH.
        std::shared_ptr<const std::string> text = std::move(node->json);
        // Parsing into the same node keeps existing handles to it valid, and Reset gives the
        // builder the null root it expects. The local pointer keeps the text alive while it is
        // parsed.
        node->Reset(VxDataType::NULL_VALUE);
        TreeBuilder builder(*node);
        nlohmann::json::sax_parse(*text, &builder, nlohmann::json::input_format_t::json, true);
    }
    return *node;
}

// Takes a snapshot: later changes to the tree do not alter the text, which can then be given to
// other trees through SetText.
VxDataText VxDataTree::ToText() const
{
    return VxDataText(std::make_shared<const std::string>(ToJson()));
}

void VxDataTree::SetText(const VxDataText& text)
{
    // Goes to node directly, so that text about to be replaced is not parsed first.
    node->Reset(VxDataType::NULL_VALUE);
    node->json = text.text;
}

const std::string& VxDataText::Json() const
{
    // Being static, it gives callers a valid reference even when the object holds no text.
    static const std::string none;
    return text != nullptr ? *text : none;
}

VxDataType VxDataTree::Type() const
{
    return Node().type;
}

bool VxDataTree::IsInteger() const
{
    return Type() == VxDataType::INT || Type() == VxDataType::UINT;
}

bool VxDataTree::IsNumber() const
{
    return IsInteger() || Type() == VxDataType::DOUBLE;
}

bool VxDataTree::GetBool(VxCallSite site) const
{
    if (!IsBool())
    {
        ThrowParameter(site, "GetBool", std::string("Expected a boolean, found ") + TypeName(Type()) + ".");
    }
    return Node().boolean;
}

k64s VxDataTree::GetInt(VxCallSite site) const
{
    bool negative = false;
    k64u magnitude = 0;
    // Whole doubles count as integers here: 3.0 is read as 3, although IsInteger is false for such
    // a node.
    if (!IntegerOf(Node(), negative, magnitude))
    {
        ThrowParameter(site, "GetInt", std::string("Expected an integer, found ") + TypeName(Type()) + ".");
    }
    // The negative side reaches one further: the magnitude 2^63 is accepted with a minus sign and
    // refused without one.
    if (negative ? magnitude > 9223372036854775808ull : magnitude > 9223372036854775807ull)
    {
        ThrowParameter(site, "GetInt", "Integer out of range.");
    }
    return negative ? static_cast<k64s>(0 - magnitude) : static_cast<k64s>(magnitude);
}

k64u VxDataTree::GetUInt(VxCallSite site) const
{
    bool negative = false;
    k64u magnitude = 0;
    if (!IntegerOf(Node(), negative, magnitude))
    {
        ThrowParameter(site, "GetUInt", std::string("Expected an integer, found ") + TypeName(Type()) + ".");
    }
    // An unsigned result has no room for a sign, so -1 is out of range and does not wrap to a
    // large number.
    if (negative && magnitude != 0)
    {
        ThrowParameter(site, "GetUInt", "Integer out of range.");
    }
    return magnitude;
}

k64f VxDataTree::GetDouble(VxCallSite site) const
{
    switch (Type())
    {
    case VxDataType::DOUBLE: return Node().number;
    // Integers beyond 2^53 in size may be rounded, as a double cannot hold all of them exactly.
    case VxDataType::INT: return static_cast<k64f>(Node().integer);
    case VxDataType::UINT: return static_cast<k64f>(Node().unsignedInteger);
    default: ThrowParameter(site, "GetDouble", std::string("Expected a number, found ") + TypeName(Type()) + ".");
    }
}

// The reference points into the node, so it is good only until the node is changed or the tree is
// released.
const std::string& VxDataTree::GetString(VxCallSite site) const
{
    if (!IsString())
    {
        ThrowParameter(site, "GetString", std::string("Expected a string, found ") + TypeName(Type()) + ".");
    }
    return Node().text;
}

Vx::Properties::ByteVector VxDataTree::GetBinary(VxCallSite site) const
{
    // Among the setters only SetBinary makes such a node. ToJson writes it as Base64 text, which
    // FromJson brings back as a string, so this call then fails.
    if (!IsBinary())
    {
        ThrowParameter(site, "GetBinary", std::string("Expected binary data, found ") + TypeName(Type()) + ".");
    }
    return Node().binary;
}

void VxDataTree::SetNull()
{
    Node().Reset(VxDataType::NULL_VALUE);
}

void VxDataTree::SetBool(bool value)
{
    // Reset comes first because it clears the value fields as well as the children; the value
    // would be lost the other way round.
    Node().Reset(VxDataType::BOOL);
    Node().boolean = value;
}

void VxDataTree::SetInt(k64s value)
{
    Node().Reset(VxDataType::INT);
    Node().integer = value;
}

void VxDataTree::SetUInt(k64u value)
{
    Node().Reset(VxDataType::UINT);
    Node().unsignedInteger = value;
}

void VxDataTree::SetDouble(k64f value)
{
    Node().Reset(VxDataType::DOUBLE);
    Node().number = value;
}

void VxDataTree::SetString(const std::string& value)
{
    Node().Reset(VxDataType::STRING);
    Node().text = value;
}

void VxDataTree::SetBinary(Vx::Properties::ByteVector value)
{
    Node().Reset(VxDataType::BINARY);
    Node().binary = std::move(value);
}

void VxDataTree::SetArray()
{
    Node().Reset(VxDataType::ARRAY);
}

void VxDataTree::SetObject()
{
    Node().Reset(VxDataType::OBJECT);
}

bool VxDataTree::HasMember(const std::string& name) const
{
    // A node that is no object gives false and no error. The cast is needed because FindMember is
    // not const, though it changes nothing.
    return IsObject() && const_cast<VxDataNode&>(Node()).FindMember(name) != nullptr;
}

VxDataTree VxDataTree::Member(const std::string& name, VxCallSite site) const
{
    if (!IsObject())
    {
        ThrowParameter(site, "Member", std::string("Expected an object, found ") + TypeName(Type()) + ".");
    }
    VxDataNode* member = const_cast<VxDataNode&>(Node()).FindMember(name);
    if (member == nullptr)
    {
        // A missing name has its own status, so callers can tell it from a node of the wrong type,
        // which is a parameter error.
        throw Vx::Exception(site.line, site.file, kERROR_NOT_FOUND, "Member", "No member '%s'.", name.c_str());
    }
    return VxDataTree(shared, member);
}

// Finds or creates: an existing member is returned with its old value and no second one is added,
// while a new member starts as null. A null node first turns into an object, which lets nested
// members be built without a SetObject call.
VxDataTree VxDataTree::AddMember(const std::string& name, VxCallSite site)
{
    if (IsNull())
    {
        SetObject();
    }
    if (!IsObject())
    {
        ThrowParameter(site, "AddMember", std::string("Expected an object, found ") + TypeName(Type()) + ".");
    }
    VxDataNode* member = Node().FindMember(name);
    if (member == nullptr)
    {
        Node().members.emplace_back(name, std::make_unique<VxDataNode>());
        member = Node().members.back().second.get();
    }
    return VxDataTree(shared, member);
}

void VxDataTree::RemoveMember(const std::string& name, VxCallSite site)
{
    if (!IsObject())
    {
        ThrowParameter(site, "RemoveMember", std::string("Expected an object, found ") + TypeName(Type()) + ".");
    }
    auto& members = Node().members;
    for (auto it = members.begin(); it != members.end();)
    {
        // Goes on after a match, because removing just one of several equal names would bring
        // another value back into view. erase returns the next position, so nothing is skipped.
        it = (it->first == name) ? members.erase(it) : std::next(it);
    }
}

// Counts repeated names one by one, so MemberAt can return an occurrence that Member would pass
// over.
size_t VxDataTree::MemberCount() const
{
    return IsObject() ? Node().members.size() : 0;
}

const std::string& VxDataTree::MemberNameAt(size_t index, VxCallSite site) const
{
    if (index >= MemberCount())
    {
        ThrowParameter(site, "MemberNameAt", "Member index out of range.");
    }
    return Node().members[index].first;
}

VxDataTree VxDataTree::MemberAt(size_t index, VxCallSite site) const
{
    if (index >= MemberCount())
    {
        ThrowParameter(site, "MemberAt", "Member index out of range.");
    }
    return VxDataTree(shared, Node().members[index].second.get());
}

size_t VxDataTree::Count() const
{
    // Zero for a node that is no array, which makes ItemAt report an index out of range there.
    return IsArray() ? Node().items.size() : 0;
}

VxDataTree VxDataTree::ItemAt(size_t index, VxCallSite site) const
{
    if (index >= Count())
    {
        ThrowParameter(site, "ItemAt", "Item index out of range.");
    }
    return VxDataTree(shared, Node().items[index].get());
}

// Appends a null item and returns a handle to it for the caller to fill. A null node first turns
// into an array; other types are refused and not overwritten.
VxDataTree VxDataTree::AddItem(VxCallSite site)
{
    if (IsNull())
    {
        SetArray();
    }
    if (!IsArray())
    {
        ThrowParameter(site, "AddItem", std::string("Expected an array, found ") + TypeName(Type()) + ".");
    }
    Node().items.push_back(std::make_unique<VxDataNode>());
    return VxDataTree(shared, Node().items.back().get());
}

// ---- VxDataTreeReader ---------------------------------------------------------------------------

VxDataTreeReader::VxDataTreeReader(const VxDataTree& n, const std::string& nodeName, VxCallSite callSite)
    : root(n), name(nodeName), site(callSite)
{
}

// Gives the value the next read applies to: the root outside arrays, otherwise the current item of
// the innermost open array. next is that item's index plus one, so 0 means that NextArrayItem has
// not been called yet, and Count() + 1 that the items are used up.
VxDataTree VxDataTreeReader::Current() const
{
    if (levels.empty())
    {
        return root;
    }
    const Level& level = levels.back();
    if (level.next == 0 || level.next > level.array.Count())
    {
        Fail("%1$s is read outside of its items.");
    }
    return level.array.ItemAt(level.next - 1);
}

std::string VxDataTreeReader::CurrentName() const
{
    std::string text = name;
    for (const Level& level : levels)
    {
        // Turns the position back into an index for the message: with next at 3 in the outer array
        // and 1 in the inner one, the name ends in [2][0]. Before the first item 0 is shown.
        text += "[" + std::to_string(level.next == 0 ? 0 : level.next - 1) + "]";
    }
    return text;
}

void VxDataTreeReader::Fail(const char* format) const
{
    const std::string which = CurrentName();
    // format is translated first and then gets the name, so it has to contain %1$s.
    throw Vx::Exception(site.line, site.file, kERROR_PARAMETER, "VxDataTreeReader", VxTr(format), which.c_str());
}

k64s VxDataTreeReader::ReadSigned(k64s min, k64s max)
{
    bool negative = false;
    k64u magnitude = 0;
    if (!IntegerOf(VxDataTreeReader::Current().Node(), negative, magnitude))
    {
        Fail("%1$s must be an integer.");
    }
    // The range is compared by magnitude: for k8s, a min of -128 gives the limit 128 and a max of
    // 127 gives 127. This needs a min that is not above zero and a max that is not below it.
    const k64u limit = negative ? 0 - static_cast<k64u>(min) : static_cast<k64u>(max);
    if (magnitude > limit)
    {
        Fail("%1$s is out of range.");
    }
    // Negating as unsigned also covers the lowest value, whose magnitude does not fit the signed
    // type.
    return negative ? static_cast<k64s>(0 - magnitude) : static_cast<k64s>(magnitude);
}

k64u VxDataTreeReader::ReadUnsigned(k64u max)
{
    bool negative = false;
    k64u magnitude = 0;
    if (!IntegerOf(Current().Node(), negative, magnitude))
    {
        Fail("%1$s must be an integer.");
    }
    if ((negative && magnitude != 0) || magnitude > max)
    {
        Fail("%1$s is out of range.");
    }
    return magnitude;
}

k8u VxDataTreeReader::ReadUChar()
{
    // The cast loses nothing, because ReadUnsigned has already refused values above 255. The other
    // narrow reads rely on their limits in the same way.
    return static_cast<k8u>(ReadUnsigned(std::numeric_limits<k8u>::max()));
}

k8s VxDataTreeReader::ReadChar()
{
    return static_cast<k8s>(ReadSigned(std::numeric_limits<k8s>::min(), std::numeric_limits<k8s>::max()));
}

k16u VxDataTreeReader::ReadUShort()
{
    return static_cast<k16u>(ReadUnsigned(std::numeric_limits<k16u>::max()));
}

k16s VxDataTreeReader::ReadShort()
{
    return static_cast<k16s>(ReadSigned(std::numeric_limits<k16s>::min(), std::numeric_limits<k16s>::max()));
}

k32u VxDataTreeReader::ReadUInt()
{
    return static_cast<k32u>(ReadUnsigned(std::numeric_limits<k32u>::max()));
}

k32s VxDataTreeReader::ReadInt()
{
    return static_cast<k32s>(ReadSigned(std::numeric_limits<k32s>::min(), std::numeric_limits<k32s>::max()));
}

k64u VxDataTreeReader::ReadULong()
{
    return ReadUnsigned(std::numeric_limits<k64u>::max());
}

k64s VxDataTreeReader::ReadLong()
{
    return ReadSigned(std::numeric_limits<k64s>::min(), std::numeric_limits<k64s>::max());
}

k32f VxDataTreeReader::ReadFloat()
{
    return static_cast<k32f>(ReadDouble());
}

k64f VxDataTreeReader::ReadDouble()
{
    const VxDataTree current = Current();
    // Tested here, ahead of the getter's own check, so that the error names the value by its path
    // and uses the reader's call site.
    if (!current.IsNumber())
    {
        Fail("%1$s must be a number.");
    }
    return current.GetDouble();
}

bool VxDataTreeReader::ReadBool()
{
    const VxDataTree current = Current();
    if (!current.IsBool())
    {
        Fail("%1$s must be a boolean.");
    }
    return current.GetBool();
}

std::string VxDataTreeReader::ReadString()
{
    const VxDataTree current = Current();
    if (!current.IsString())
    {
        Fail("%1$s must be a string.");
    }
    return current.GetString();
}

Vx::Properties::ByteVector VxDataTreeReader::ReadBinary()
{
    const VxDataTree current = Current();
    if (!current.IsBinary())
    {
        Fail("%1$s must be binary data.");
    }
    return current.GetBinary();
}

void VxDataTreeReader::BeginReadArray()
{
    const VxDataTree current = Current();
    if (!current.IsArray())
    {
        Fail("%1$s must be an array.");
    }
    // Starts before the first item, so NextArrayItem has to be called before a value is read. For
    // an array within an array, current is the outer array's item, and the outer position stays on
    // it.
    levels.push_back(Level{current, 0});
}

bool VxDataTreeReader::NextArrayItem()
{
    if (levels.empty())
    {
        Fail("%1$s is read outside of its items.");
    }
    Level& level = levels.back();
    if (level.next >= level.array.Count())
    {
        // Moves past the end so that Current() refuses further reads. With two items, next goes 1,
        // 2, 3 while the calls return true, true, false; more calls leave it at 3.
        level.next = level.array.Count() + 1;
        return false;
    }
    ++level.next;
    return true;
}

void VxDataTreeReader::EndReadArray()
{
    if (levels.empty())
    {
        Fail("%1$s is read outside of its items.");
    }
    // Items left unread are not an error. Reading resumes in the outer array, still at the item
    // that held this one, or at the root.
    levels.pop_back();
}

// ---- VxDataTreeWriter ---------------------------------------------------------------------------

VxDataTreeWriter::VxDataTreeWriter(const VxDataTree& n) : root(n) {}

// Gives the place for the next value. Inside an array each call appends an item, so a write must
// call it exactly once; outside arrays it is the root each time, and a second value replaces the
// first.
VxDataTree VxDataTreeWriter::Target()
{
    return arrays.empty() ? root : arrays.back().AddItem();
}

void VxDataTreeWriter::WriteLong(k64s value)
{
    Target().SetInt(value);
}

void VxDataTreeWriter::WriteULong(k64u value)
{
    Target().SetUInt(value);
}

void VxDataTreeWriter::WriteDouble(k64f value)
{
    Target().SetDouble(value);
}

void VxDataTreeWriter::WriteBool(bool value)
{
    Target().SetBool(value);
}

void VxDataTreeWriter::WriteString(const kChar* value)
{
    // A std::string cannot be made from a null pointer, so null is written as a string without
    // characters.
    Target().SetString(value == nullptr ? std::string() : std::string(value));
}

void VxDataTreeWriter::WriteBinary(Vx::Properties::ByteVector value)
{
    Target().SetBinary(std::move(value));
}

void VxDataTreeWriter::BeginWriteArray()
{
    // Asked for before the push, so a nested array becomes an item of the outer one; after the
    // push, values go into the new array until EndWriteArray.
    VxDataTree target = Target();
    target.SetArray();
    arrays.push_back(target);
}

void VxDataTreeWriter::EndWriteArray()
{
    if (arrays.empty())
    {
        // The writer keeps no call site of its own, so the error carries this place in the code.
        ThrowParameter(VxCallSite(__FILE__, __LINE__), "EndWriteArray", "No array is being written.");
    }
    arrays.pop_back();
}

} // namespace VxApi
