// vxhost: the node's operator token, made here and kept in the node's settings as a hash.
#include "VxHostApp.h"

#include <kApi/kApi.h>

namespace VxHost
{

// Generates a token, hashes it and stores the hash under the node directory, each step running
// only if the one before succeeded. The plain token goes to out last, so it is printed only once
// its hash has been stored. The second function reads that hash back into a string, or returns
// false with an error text.
int WriteNewToken(const Options& options, std::ostream& out, std::ostream& err)
{
    kChar token[kTOKEN_CAPACITY];
    kChar hash[kTOKEN_HASH_CAPACITY];
    kStatus status = kToken_New(token, sizeof(token));
    if (kSuccess(status))
    {
        status = kToken_Hash(token, hash, sizeof(hash));
    }
    if (kSuccess(status))
    {
        status = kToken_WriteNodeHash(options.nodeDir.c_str(), hash);
    }
    if (!kSuccess(status))
    {
        err << "vxhost: cannot make an operator token for " << options.nodeDir << ": " << kStatus_Name(status) << " ("
            << kStatus_Text(status) << ")\n";
        return 1;
    }
    out << token << std::endl;
    return 0;
}

bool ReadOperatorTokenHash(const Options& options, std::string& hash, std::string& error)
{
    kChar text[kTOKEN_HASH_CAPACITY];
    kStatus status = kToken_ReadNodeHash(options.nodeDir.c_str(), text, sizeof(text));
    if (!kSuccess(status))
    {
        error = "cannot read the operator token hash of " + options.nodeDir + "/" + kNODE_SETTINGS_FILE + ": " +
                kStatus_Name(status) + " (" + kStatus_Text(status) + ")";
        return false;
    }
    // Reached only after a successful read, so a failure leaves the caller's hash as it was.
    hash = text;
    return true;
}

} // namespace VxHost
