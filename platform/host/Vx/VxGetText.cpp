// Host framework: translations through GNU gettext.
#include <Vx/VxGetText.h>

#include <dlfcn.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace Vx
{

namespace
{

// Looks up translated messages with gettext, binding each domain to the catalogue directory the
// first time it is used. The constructor picks that directory and makes sure a message locale is
// set; SetCatalogueDir can change the directory later. bindMutex guards both boundDomains and the
// later uses of directory_.
std::mutex bindMutex;
std::set<std::string> boundDomains;

// The catalogues are built next to the libraries: <lib dir>/../locale.
std::string DefaultCatalogueDir()
{
    // An empty variable counts as unset.
    if (const char* fromEnv = std::getenv("VX_CATALOGUE_DIR"); fromEnv != nullptr && *fromEnv != '\0')
    {
        return fromEnv;
    }
    Dl_info info;
    // Finds the library that contains this function: /opt/x/lib/libA.so gives
    // /opt/x/lib/../locale. A path without a slash falls through to the built-in directory.
    if (dladdr(reinterpret_cast<void*>(&DefaultCatalogueDir), &info) != 0 && info.dli_fname != nullptr)
    {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos)
        {
            return path.substr(0, slash) + "/../locale";
        }
    }
    return VX_DEFAULT_CATALOGUE_DIR;
}

} // namespace

VxGetText::VxGetText() : directory_(DefaultCatalogueDir())
{
    // gettext translates only under a locale other than "C"; take the environment's for messages.
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
    // A locale the program has already chosen is left alone.
    if (current == nullptr || std::strcmp(current, "C") == 0)
    {
        std::setlocale(LC_MESSAGES, "");
    }
}

VxGetText& VxGetText::GetInstance()
{
    static VxGetText instance;
    return instance;
}

void VxGetText::SetCatalogueDir(const std::string& directory)
{
    std::lock_guard<std::mutex> guard(bindMutex);
    directory_ = directory;
    // DPGetText binds a domain only once, so those already bound must be moved here.
    for (const std::string& domain : boundDomains)
    {
        bindtextdomain(domain.c_str(), directory_.c_str());
    }
}

const char* VxGetText::DPGetText(const char* domain, const char* context, const char* text) const
{
    if (domain == nullptr || text == nullptr)
    {
        return text;
    }
    {
        std::lock_guard<std::mutex> guard(bindMutex);
        if (boundDomains.insert(domain).second)
        {
            bindtextdomain(domain, directory_.c_str());
            // Makes gettext return UTF-8 whatever character set the locale uses.
            bind_textdomain_codeset(domain, "UTF-8");
        }
    }
    // A message with a context is stored under "context\004text".
    std::string key = context ? std::string(context) + '\004' + text : std::string(text);
    const char* translated = dcgettext(domain, key.c_str(), LC_MESSAGES);
    // gettext hands back the key itself when it finds no translation. The key is a local string
    // and may carry the context prefix, so the caller's own text is returned instead.
    if (translated == key.c_str() || std::strcmp(translated, key.c_str()) == 0)
    {
        return text;
    }
    return translated;
}

} // namespace Vx
