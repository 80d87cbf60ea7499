// Host framework, router: a command request's body turned into the command's arguments as it
// streams in: a multipart form (text fields, "true"/"false" as Booleans, file parts as binary; a
// file part goes straight into the byte array the command receives, sized from Content-Length)
// or a JSON object ({"$binary": "<base64>"} members decoded); an empty body gives no arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <kApi/kApiDef.h>

#include <Vx/Exception.h>
#include <VxHost/Properties/ByteVector.h>
#include <VxHost/VxDataTree.h>

struct MHD_Connection;

namespace VxApi
{
namespace Internal
{

class ArgumentReader
{
public:
    // connection gives the form's boundary to the multipart parser. declaredLength is the
    // Content-Length (0 when the body is chunked); the body may hold at most limit bytes. With
    // fileAsBinary the first file part goes to the file of Finish instead of the arguments.
    // Throws Vx::Exception kERROR_PARAMETER for a content type that is neither a form nor JSON.
    // headCheck (may be empty) is given the first headBytes bytes of the form's first file part
    // once they are in (never a shorter part); what it throws refuses the body. With a spoolPath
    // the form's first file part is kept in a file beside it while it arrives
    // (kArrayList_ConstructSpool), not in memory.
    using HeadCheck = std::function<void(const char* head, size_t size)>;
    ArgumentReader(MHD_Connection* connection, const std::string& contentType, kSize declaredLength, size_t limit,
                   bool fileAsBinary, HeadCheck headCheck = HeadCheck(), size_t headBytes = 512,
                   const std::string& spoolPath = std::string());
    ~ArgumentReader();
    ArgumentReader(const ArgumentReader&) = delete;
    ArgumentReader& operator=(const ArgumentReader&) = delete;

    // Takes the next piece of the body. False once the body is over the limit or the head check
    // refused it (Refusal tells): the rest is not wanted. A malformed body is remembered for
    // Finish and the rest is skipped.
    bool Feed(const char* data, size_t size);
    // What the head check threw, or null.
    const Vx::Exception* Refusal() const;
    // Bytes of the body fed so far.
    size_t Received() const { return received; }
    // The arguments of the whole body; throws Vx::Exception kERROR_PARAMETER (with a message for
    // the client) for a malformed body, or the runtime's status when memory runs out.
    VxDataTree Finish(Vx::Properties::ByteVector& file);

private:
    struct Form;
    size_t limit;
    size_t received = 0;
    kSize declared;
    bool fileAsBinary;
    std::unique_ptr<Form> form;
    std::string json;
    std::unique_ptr<Vx::Exception> failure;
};

} // namespace Internal
} // namespace VxApi
