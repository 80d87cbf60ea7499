// Host framework, router: a command request's body turned into the command's arguments as it
// streams in. Multipart forms are parsed by libmicrohttpd's post processor.
#include "internal/RequestArguments.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include <microhttpd.h>

#include <kApi/kApi.h>

#include <Vx/Logging.h>
#include <Vx/Object.h>
#include <Vx/Text.h>
#include <VxHost/VxGetText.h>

namespace VxApi
{
namespace Internal
{

namespace
{

const char* const JSON_TYPE = "application/json";
const char* const FORM_TYPE = "multipart/form-data";
// Text fields of a form are short; a longer one is not an argument.
const size_t MAX_TEXT_FIELD = 1024u * 1024u;
const size_t MAX_PARTS = 256;
// The post processor's buffer for part headers and pieces of values.
const size_t FORM_BUFFER = 16u * 1024u;

using Vx::Lower;

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A byte array that grows in place as a body streams in; sized up front from what the body can
// hold, it is not reallocated on the way, and each piece is written into it once.
class ByteSink
{
public:
    explicit ByteSink(kSize expected)
    {
        VxTest(kArrayList_Construct(array.Ref(), kTypeOf(k8u), expected, kAlloc_App()));
    }
    // Kept in a file beside spoolPath instead of memory: the process holds no more of it than a
    // piece of the body, whatever its size.
    ByteSink(kSize, const std::string& spoolPath)
    {
        VxTest(kArrayList_ConstructSpool(array.Ref(), spoolPath.c_str(), kAlloc_App()));
    }

    // Only a chunked body (no length declared) outgrows the first size; it is bounded by the limit.
    void Append(const char* data, size_t length) { VxTest(kArrayList_AddItems(array.Get(), data, length)); }

    Vx::Properties::ByteVector Take() { return Vx::Properties::ByteVector(std::move(array)); }

private:
    Vx::Object<void*> array;
};

int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
    {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z')
    {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9')
    {
        return c - '0' + 52;
    }
    if (c == '+' || c == '-')
    {
        return 62;
    }
    if (c == '/' || c == '_')
    {
        return 63;
    }
    return -1;
}

// Standard or URL-safe base64, padding optional; anything else throws -997.
Vx::Properties::ByteVector DecodeBase64(const std::string& text, const std::string& name)
{
    ByteSink sink(text.size() / 4 * 3 + 3);
    unsigned int bits = 0;
    int held = 0;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=')
    {
        --end;
    }
    for (size_t i = 0; i < end; ++i)
    {
        int value = Base64Value(static_cast<unsigned char>(text[i]));
        if (value < 0)
        {
            VxThrow(kERROR_PARAMETER, VxTr("%s is not valid base64 text."), name.c_str());
        }
        bits = (bits << 6) | static_cast<unsigned int>(value);
        held += 6;
        if (held >= 8)
        {
            held -= 8;
            char byte = static_cast<char>((bits >> held) & 0xFF);
            sink.Append(&byte, 1);
        }
    }
    return sink.Take();
}

// In a JSON request a binary argument is written {"$binary": "<base64>"}; a plain string
// stays a string.
void DecodeBinaryMembers(VxDataTree node, const std::string& name, size_t depth)
{
    if (depth > VxDataTree::MAX_DEPTH)
    {
        return;
    }
    if (node.IsObject())
    {
        if (node.MemberCount() == 1 && node.MemberNameAt(0) == "$binary" && node.MemberAt(0).IsString())
        {
            node.SetBinary(DecodeBase64(node.MemberAt(0).GetString(), name));
            return;
        }
        for (size_t i = 0; i < node.MemberCount(); ++i)
        {
            DecodeBinaryMembers(node.MemberAt(i),
                                name.empty() ? node.MemberNameAt(i) : name + "." + node.MemberNameAt(i), depth + 1);
        }
    }
    else if (node.IsArray())
    {
        for (size_t i = 0; i < node.Count(); ++i)
        {
            DecodeBinaryMembers(node.ItemAt(i), name + "[" + std::to_string(i) + "]", depth + 1);
        }
    }
}

} // namespace

// The parts of a multipart form as the post processor delivers them.
struct ArgumentReader::Form
{
    struct Part
    {
        std::string name;
        bool isFile = false;
        std::unique_ptr<ByteSink> bytes;
        std::string text;
    };

    MHD_PostProcessor* parser = nullptr;
    std::vector<Part> parts;
    // The closing delimiter "--<boundary>--": the parser takes a body without one for a form
    // that ended early, so it is looked for across the pieces of the body.
    std::string closing;
    std::string tail;
    bool closed = false;
    // Bytes of the body the parts may still take (sizes the next file part).
    kSize room = 0;
    // Where the first file part is spooled while it arrives (empty: in memory).
    std::string spoolPath;
    std::unique_ptr<Vx::Exception> failure;
    // The first file part's first bytes, for the head check; the check runs once, when they are
    // all in (a shorter file is left to the command).
    ArgumentReader::HeadCheck headCheck;
    size_t headBytes = 0;
    std::string head;
    bool headSeen = false;
    bool headChecked = false;
    std::unique_ptr<Vx::Exception> refusal;

    // Throws what the check throws.
    void CheckHead()
    {
        if (headChecked || !headSeen || head.size() < headBytes)
        {
            return;
        }
        headChecked = true;
        if (headCheck)
        {
            headCheck(head.data(), head.size());
        }
    }

    void Scan(const char* data, size_t size)
    {
        if (closed || closing.empty())
        {
            return;
        }
        const size_t keep = closing.size() - 1;
        const std::string joint = tail + std::string(data, std::min(size, keep));
        if (joint.find(closing) != std::string::npos || std::string_view(data, size).find(closing) != std::string::npos)
        {
            closed = true;
            return;
        }
        if (size >= keep)
        {
            tail.assign(data + size - keep, keep);
        }
        else
        {
            tail.append(data, size);
            tail.erase(0, tail.size() > keep ? tail.size() - keep : 0);
        }
    }

    ~Form()
    {
        if (parser != nullptr)
        {
            MHD_destroy_post_processor(parser);
        }
    }

    // The post processor calls this for every piece of every part, the first piece of a part at
    // offset 0 (an empty part gets one call of size 0).
    static MHD_Result OnPiece(void* context, MHD_ValueKind, const char* key, const char* filename,
                              const char* contentType, const char*, const char* data, uint64_t offset, size_t size)
    {
        Form& form = *static_cast<Form*>(context);
        try
        {
            if (offset == 0 || form.parts.empty())
            {
                if (form.parts.size() >= MAX_PARTS)
                {
                    VxThrow(kERROR_PARAMETER, "%s", VxTr("The form has too many parts."));
                }
                Part part;
                part.name = key != nullptr ? key : "";
                std::string type = contentType != nullptr ? Lower(contentType) : std::string();
                part.isFile = (filename != nullptr && *filename != '\0') || (!type.empty() && !StartsWith(type, "text/"));
                if (part.isFile)
                {
                    const bool spooled = !form.spoolPath.empty() && !form.headSeen;
                    part.bytes = spooled ? std::make_unique<ByteSink>(form.room, form.spoolPath)
                                         : std::make_unique<ByteSink>(form.room);
                }
                form.parts.push_back(std::move(part));
                if (form.parts.back().isFile && !form.headSeen)
                {
                    form.headSeen = true;
                    form.head.reserve(form.headBytes);
                }
            }
            Part& part = form.parts.back();
            if (part.isFile)
            {
                part.bytes->Append(data, size);
                if (form.headSeen && !form.headChecked)
                {
                    form.head.append(data, std::min(size, form.headBytes - form.head.size()));
                    if (form.head.size() >= form.headBytes)
                    {
                        try
                        {
                            form.CheckHead();
                        }
                        catch (const Vx::Exception& e)
                        {
                            form.refusal = std::make_unique<Vx::Exception>(e);
                            return MHD_NO;
                        }
                    }
                }
            }
            else
            {
                if (part.text.size() + size > MAX_TEXT_FIELD)
                {
                    VxThrow(kERROR_PARAMETER, "%s", VxTr("A text field of the form is too long."));
                }
                part.text.append(data, size);
            }
            form.room -= std::min<kSize>(form.room, size);
            return MHD_YES;
        }
        catch (const Vx::Exception& e)
        {
            form.failure = std::make_unique<Vx::Exception>(e);
        }
        catch (const std::bad_alloc&)
        {
            form.failure = std::make_unique<Vx::Exception>(kERROR_MEMORY);
        }
        return MHD_NO;
    }
};

ArgumentReader::ArgumentReader(MHD_Connection* connection, const std::string& contentType, kSize declaredLength,
                               size_t bodyLimit, bool takeFileAsBinary, HeadCheck headCheck, size_t headBytes,
                               const std::string& spoolPath)
    : limit(bodyLimit), declared(std::min<kSize>(declaredLength, bodyLimit)), fileAsBinary(takeFileAsBinary)
{
    const std::string type = Lower(contentType);
    if (StartsWith(type, FORM_TYPE))
    {
        form = std::make_unique<Form>();
        form->room = declared;
        form->headCheck = std::move(headCheck);
        form->headBytes = headBytes;
        form->spoolPath = spoolPath;
        size_t boundary = type.find("boundary=");
        if (boundary != std::string::npos)
        {
            // The boundary as sent (its letters' case matters), quotes and parameters after it left out.
            std::string value = contentType.substr(boundary + 9);
            value = value.substr(0, value.find(';'));
            if (value.size() >= 2 && value.front() == '"')
            {
                value = value.substr(1, value.find('"', 1) - 1);
            }
            form->closing = "--" + value + "--";
        }
        form->parser = MHD_create_post_processor(connection, FORM_BUFFER, &Form::OnPiece, form.get());
        if (form->parser == nullptr)
        {
            // The library takes no form without a usable boundary.
            VxThrow(kERROR_PARAMETER, "%s", VxTr("The request body is not a complete multipart form."));
        }
        return;
    }
    if (!type.empty() && !StartsWith(type, JSON_TYPE))
    {
        VxThrow(kERROR_PARAMETER, "%s", VxTr("Arguments must be sent as multipart/form-data or application/json."));
    }
    json.reserve(declared);
}

ArgumentReader::~ArgumentReader() = default;

bool ArgumentReader::Feed(const char* data, size_t size)
{
    received += size;
    if (received > limit)
    {
        return false;
    }
    if (failure)
    {
        return true;
    }
    if (!form)
    {
        json.append(data, size);
        return true;
    }
    if (form->failure)
    {
        return true;
    }
    if (form->refusal)
    {
        return false;
    }
    form->Scan(data, size);
    if (MHD_post_process(form->parser, data, size) != MHD_YES)
    {
        if (form->refusal)
        {
            return false;
        }
        if (!form->failure)
        {
            failure = std::make_unique<Vx::Exception>(kERROR_PARAMETER);
        }
    }
    return true;
}

const Vx::Exception* ArgumentReader::Refusal() const
{
    return form ? form->refusal.get() : nullptr;
}

VxDataTree ArgumentReader::Finish(Vx::Properties::ByteVector& file)
{
    if (form)
    {
        // Destroying the parser delivers what it still holds and tells whether the form ended.
        const bool complete = MHD_destroy_post_processor(form->parser) == MHD_YES;
        form->parser = nullptr;
        if (form->refusal)
        {
            throw *form->refusal;
        }
        if (form->failure)
        {
            throw *form->failure;
        }
        if (failure || !complete || !form->closed)
        {
            VxThrow(kERROR_PARAMETER, "%s", VxTr("The request body is not a complete multipart form."));
        }
        VxDataTree args;
        bool fileTaken = false;
        for (Form::Part& part : form->parts)
        {
            if (part.name.empty())
            {
                continue;
            }
            if (part.isFile && fileAsBinary && !fileTaken)
            {
                file = part.bytes->Take();
                fileTaken = true;
                continue;
            }
            VxDataTree member = args.AddMember(part.name);
            if (part.isFile)
            {
                member.SetBinary(part.bytes->Take());
            }
            else if (part.text == "true" || part.text == "false")
            {
                member.SetBool(part.text == "true");
            }
            else
            {
                member.SetString(part.text);
            }
        }
        return args;
    }
    if (json.find_first_not_of(" \t\r\n") == std::string::npos)
    {
        return VxDataTree();
    }
    VxDataTree args = VxDataTree::FromJson(json);
    if (!args.IsObject())
    {
        VxThrow(kERROR_PARAMETER, "%s", VxTr("Arguments must be a JSON object."));
    }
    DecodeBinaryMembers(args, std::string(), 0);
    return args;
}

} // namespace Internal
} // namespace VxApi
