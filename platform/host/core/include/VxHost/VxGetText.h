// Host framework: translation through GNU gettext catalogues.
#pragma once

#include <string>
#include <vector>

#include <Vx/VxHostDef.h>

namespace Vx
{

class VxHostExport VxGetText
{
public:
    static VxGetText& GetInstance();

    // Translation of text in the catalogue of domain under context, or text itself.
    const char* DPGetText(const char* domain, const char* context, const char* text) const;
    // Directory holding <lang>/LC_MESSAGES/<domain>.mo; set before the first lookup of a domain.
    void SetCatalogueDir(const std::string& directory);
    const std::string& CatalogueDir() const { return directory_; }

    // Picks the catalogue language of the calling thread only ("de"; "en" gives the source
    // texts); empty returns the thread to the process's language (LANGUAGE, LC_MESSAGES).
    static void SetThreadLanguage(const std::string& language);
    static const std::string& ThreadLanguage();
    // True when language is "en" (the source texts) or a catalogue of domain exists for it.
    bool HasLanguage(const char* domain, const std::string& language) const;
    // The languages the catalogue serves for domain: "en" first, then every language with a
    // catalogue file, sorted. Read from the catalogue directory at each call.
    std::vector<std::string> Languages(const char* domain) const;

private:
    VxGetText();
    std::string directory_;
};

// Sets the calling thread's catalogue language for a scope, then gives it back the one it had.
class VxThreadLanguageScope
{
public:
    explicit VxThreadLanguageScope(const std::string& language) : saved_(VxGetText::ThreadLanguage())
    {
        VxGetText::SetThreadLanguage(language);
    }
    ~VxThreadLanguageScope() { VxGetText::SetThreadLanguage(saved_); }
    VxThreadLanguageScope(const VxThreadLanguageScope&) = delete;
    VxThreadLanguageScope& operator=(const VxThreadLanguageScope&) = delete;

private:
    std::string saved_;
};

} // namespace Vx

// The catalogue of user-visible texts of this system.
#define VxTr(TEXT) (::Vx::VxGetText::GetInstance().DPGetText("BE", "beApp", (TEXT)))
