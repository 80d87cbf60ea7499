// Host framework: translations through GNU gettext.
#include <VxHost/VxGetText.h>

#include <dirent.h>
#include <dlfcn.h>
#include <libintl.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vx
{

namespace
{

std::mutex bindMutex;
std::set<std::string> boundDomains;

// The catalogues are built next to the libraries: <lib dir>/../locale.
std::string DefaultCatalogueDir()
{
    if (const char* fromEnv = std::getenv("VX_CATALOGUE_DIR"); fromEnv != nullptr && *fromEnv != '\0')
    {
        return fromEnv;
    }
    Dl_info info;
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

thread_local std::string threadLanguage;

// One language's catalogue of one domain, read from its .mo file. gettext itself knows only the
// process's language, so a thread that serves a client in another language looks texts up here.
using Catalogue = std::unordered_map<std::string, std::string>;

std::mutex catalogueMutex;
// Never erased, so that the texts handed out stay valid; null marks a language without a file.
std::map<std::pair<std::string, std::string>, std::unique_ptr<const Catalogue>> catalogues;

uint32_t ReadWord(const std::string& data, size_t offset, bool swap)
{
    uint32_t word = 0;
    std::memcpy(&word, data.data() + offset, sizeof(word));
    return swap ? __builtin_bswap32(word) : word;
}

// Parses a GNU .mo file; a missing or malformed file gives null.
std::unique_ptr<const Catalogue> LoadCatalogue(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        return nullptr;
    }
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.size() < 20)
    {
        return nullptr;
    }
    const uint32_t magic = ReadWord(data, 0, false);
    const bool swap = magic == 0xde120495u;
    if (!swap && magic != 0x950412deu)
    {
        return nullptr;
    }
    const uint64_t count = ReadWord(data, 8, swap);
    const uint64_t originals = ReadWord(data, 12, swap);
    const uint64_t translations = ReadWord(data, 16, swap);
    if (originals + count * 8 > data.size() || translations + count * 8 > data.size())
    {
        return nullptr;
    }
    // A string is (length, offset); a plural entry holds its forms separated by zero bytes.
    auto stringAt = [&](uint64_t table, uint64_t index, std::string& out)
    {
        const uint64_t length = ReadWord(data, table + index * 8, swap);
        const uint64_t offset = ReadWord(data, table + index * 8 + 4, swap);
        if (offset + length > data.size())
        {
            return false;
        }
        out.assign(data.c_str() + offset);
        return true;
    };
    auto catalogue = std::make_unique<Catalogue>();
    for (uint64_t i = 0; i < count; ++i)
    {
        std::string original;
        std::string translation;
        if (!stringAt(originals, i, original) || !stringAt(translations, i, translation))
        {
            return nullptr;
        }
        if (!original.empty() && !translation.empty())
        {
            catalogue->emplace(std::move(original), std::move(translation));
        }
    }
    return catalogue;
}

const Catalogue* FindCatalogue(const std::string& directory, const std::string& domain, const std::string& language)
{
    std::lock_guard<std::mutex> guard(catalogueMutex);
    auto key = std::make_pair(directory + '\n' + domain, language);
    auto found = catalogues.find(key);
    if (found == catalogues.end())
    {
        found =
            catalogues.emplace(key, LoadCatalogue(directory + "/" + language + "/LC_MESSAGES/" + domain + ".mo")).first;
    }
    return found->second.get();
}

bool IsSourceLanguage(const std::string& language)
{
    return language == "en" || language == "C";
}

} // namespace

void VxGetText::SetThreadLanguage(const std::string& language)
{
    threadLanguage = language;
}

const std::string& VxGetText::ThreadLanguage()
{
    return threadLanguage;
}

bool VxGetText::HasLanguage(const char* domain, const std::string& language) const
{
    if (IsSourceLanguage(language))
    {
        return true;
    }
    // Language tags name files here: nothing that could leave the catalogue directory.
    if (domain == nullptr || language.empty() || language.find_first_of("/.") != std::string::npos)
    {
        return false;
    }
    return FindCatalogue(directory_, domain, language) != nullptr;
}

std::vector<std::string> VxGetText::Languages(const char* domain) const
{
    std::vector<std::string> found;
    if (DIR* folder = opendir(directory_.c_str()))
    {
        while (const dirent* item = readdir(folder))
        {
            const std::string name = item->d_name;
            if (name != "." && name != ".." && !IsSourceLanguage(name) && HasLanguage(domain, name))
            {
                found.push_back(name);
            }
        }
        closedir(folder);
    }
    std::sort(found.begin(), found.end());
    found.insert(found.begin(), "en");
    return found;
}

VxGetText::VxGetText() : directory_(DefaultCatalogueDir())
{
    // gettext translates only under a locale other than "C"; take the environment's for messages.
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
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
            bind_textdomain_codeset(domain, "UTF-8");
        }
    }
    // A message with a context is stored under "context\004text".
    std::string key = context ? std::string(context) + '\004' + text : std::string(text);
    if (!threadLanguage.empty())
    {
        if (IsSourceLanguage(threadLanguage) || !HasLanguage(domain, threadLanguage))
        {
            return text;
        }
        const Catalogue* catalogue = FindCatalogue(directory_, domain, threadLanguage);
        auto found = catalogue->find(key);
        return found == catalogue->end() ? text : found->second.c_str();
    }
    const char* translated = dcgettext(domain, key.c_str(), LC_MESSAGES);
    if (translated == key.c_str() || std::strcmp(translated, key.c_str()) == 0)
    {
        return text;
    }
    return translated;
}

} // namespace Vx
