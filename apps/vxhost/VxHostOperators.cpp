// vxhost: the node's operator token, made here and kept in the node's settings as a hash, and
// the names besides its addresses under which the node takes changes.
#include "VxHostApp.h"

#include <kApi/kApi.h>

namespace VxHost
{

// Makes the node's operator token and reads back the access settings that ServeNode puts into its
// router options before it binds. A new token passes through three steps, each run only if the one
// before succeeded: make, hash, store the hash under the node's folder. The plain token goes only
// to out, and only once its hash is stored, so a failure never shows a token the node would not
// know.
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

// An empty hash with a true result makes ServeNode take changes without a token, so a failed read
// must return false; hash is then left as it was.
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
    hash = text;
    return true;
}

bool ReadAllowedHosts(const Options& options, std::vector<std::string>& hosts, std::string& error)
{
    hosts.clear();
    const std::string path = options.nodeDir + "/" + kNODE_SETTINGS_FILE;
    // A node without a settings file has no extra names: success with an empty list.
    if (!kFile_Exists(path.c_str()))
    {
        return true;
    }
    kXml xml = kNULL;
    kStatus status = kXml_Load(&xml, path.c_str(), kAlloc_App());
    kXmlItem item = kSuccess(status) ? kXml_FirstChild(xml, kXml_Root(xml)) : kNULL;
    // Looks only at the root's direct children and stops at the first whose text cannot be read.
    for (; kSuccess(status) && item != kNULL; item = kXml_NextSibling(xml, item))
    {
        if (std::string(kXml_ItemName(xml, item)) == ALLOWED_HOST_ELEMENT)
        {
            kText256 text = {};
            status = kXml_ItemText(xml, item, text, sizeof(text));
            hosts.emplace_back(text);
        }
    }
    // Also reached when loading failed, hence the kNULL start value of xml.
    kDestroyRef(&xml);
    if (!kSuccess(status))
    {
        error = "cannot read the allowed hosts of " + path + ": " + kStatus_Name(status) + " (" +
                kStatus_Text(status) + ")";
        return false;
    }
    return true;
}

} // namespace VxHost
