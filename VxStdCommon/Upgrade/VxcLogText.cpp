// VxStdCommon upgrade: the node's kept texts in a reader's language.
#include <Upgrade/VxcLogText.h>

#include "VxcTrialReasons.h"

#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include <VxHost/VxGetText.h>

namespace VxStdCommon
{

namespace
{

// The forms of the texts the node keeps, in English, each translated in the catalogue. A longer
// form comes before a shorter one that would also match its texts.
const char* const LINE_FORMS[] = {
    // the runtime upgrader's log
    "Package refused: %s",
    "Another install into this node is under way.",
    "The trial record does not parse; it is replaced by this install's.",
    "Firmware %s is on trial; confirm it or roll it back first.",
    "Uninstalling the firmware of inactive slot %s.",
    "Switched the active firmware slot to %s (version %s).",
    "Install into slot %s failed: %s; the active slot is %s.",
    "The payload (%llu bytes) does not fit the free storage (%llu bytes).",
    "Installing version %s on node %u (%zu files, %zu bytes).",
    // the trial's log, and how a firmware came to be confirmed
    "Running the health check %s (limit %s s).",
    "Firmware %s is confirmed: %s.",
    "it served without a health check",
    "its health check passed",
    "a client confirmed it",
    "Rolled back from firmware %s to %s: %s.",
    // an attempt's outcome as the status record and the history keep it
    "Rolled back from %s: %s",
    "Run upgrade failed: %s",
    "Running upgrade.",
    "Upgrade Success.",
    "General Error",
    // the entries for the node's user, logged in the language of the thread that logged them
    "Firmware %s is confirmed.",
    "Firmware %s was rolled back to %s: %s.",
    "Previous upgrade failed: %s. Please restart the device and re-attempt another upgrade.",
    "Previous upgrade failed: %s. Please re-attempt another upgrade.",
    ("Upgrade failed. Insufficient storage capacity for upgrade. Free up space by deleting unused Tablo "
     "applications, jobs or perform a factory restore."),
    // a failed health check's reason with the check's last output
    "%s; last output: %s",
};

// How deep values of a known form are translated in turn.
const int MAX_DEPTH = 3;

// A form as pieces: literal text, or the place of a value (its index; "%2$s" is value 1).
struct Piece
{
    std::string literal;
    int value = -1;
};

std::vector<Piece> Parse(const char* form)
{
    std::vector<Piece> pieces;
    std::string literal;
    int next = 0;
    for (const char* c = form; *c != '\0'; ++c)
    {
        if (*c != '%')
        {
            literal += *c;
            continue;
        }
        if (c[1] == '%')
        {
            literal += '%';
            ++c;
            continue;
        }
        const char* conversion = c + 1;
        int index = next;
        const char* digits = conversion;
        int number = 0;
        while (std::isdigit(static_cast<unsigned char>(*digits)))
        {
            number = number * 10 + (*digits++ - '0');
        }
        if (*digits == '$' && digits != conversion && number > 0)
        {
            index = number - 1;
            conversion = digits + 1;
        }
        else
        {
            ++next;
        }
        while (*conversion != '\0' && std::strchr("-+ #0123456789.hlLqjzt", *conversion) != nullptr)
        {
            ++conversion;
        }
        if (*conversion == '\0')
        {
            literal += std::string(c);
            break;
        }
        if (!literal.empty())
        {
            pieces.push_back({literal, -1});
            literal.clear();
        }
        pieces.push_back({std::string(), index});
        c = conversion;
    }
    if (!literal.empty())
    {
        pieces.push_back({literal, -1});
    }
    return pieces;
}

// Matches text from at against the pieces from piece on; each value takes the shortest text,
// never empty, that lets the rest match.
bool Match(const std::vector<Piece>& pieces, size_t piece, const std::string& text, size_t at,
           std::vector<std::string>& values)
{
    if (piece == pieces.size())
    {
        return at == text.size();
    }
    const Piece& current = pieces[piece];
    if (current.value < 0)
    {
        return text.compare(at, current.literal.size(), current.literal) == 0 &&
               Match(pieces, piece + 1, text, at + current.literal.size(), values);
    }
    if (values.size() <= static_cast<size_t>(current.value))
    {
        values.resize(current.value + 1);
    }
    if (piece + 1 == pieces.size())
    {
        values[current.value] = text.substr(at);
        return at < text.size();
    }
    const std::string& following = pieces[piece + 1].literal;
    for (size_t end = text.find(following, at + 1); end != std::string::npos; end = text.find(following, end + 1))
    {
        values[current.value] = text.substr(at, end - at);
        if (Match(pieces, piece + 1, text, end, values))
        {
            return true;
        }
    }
    return false;
}

std::string Fill(const std::vector<Piece>& pieces, const std::vector<std::string>& values)
{
    std::string text;
    for (const Piece& piece : pieces)
    {
        if (piece.value < 0)
        {
            text += piece.literal;
        }
        else if (static_cast<size_t>(piece.value) < values.size())
        {
            text += values[piece.value];
        }
    }
    return text;
}

// Sets the calling thread's catalogue language for a scope ("" is the process's language).
class LanguageScope
{
public:
    explicit LanguageScope(const std::string& language) : saved(Vx::VxGetText::ThreadLanguage())
    {
        Vx::VxGetText::SetThreadLanguage(language);
    }
    ~LanguageScope() { Vx::VxGetText::SetThreadLanguage(saved); }
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    std::string saved;
};

std::vector<const char*> Forms()
{
    std::vector<const char*> forms(std::begin(LINE_FORMS), std::end(LINE_FORMS));
    // After a reason with output: "the health check exited with code %s" would take the output as
    // its value.
    const std::vector<const char*> reasons = VxcTrialReasonForms();
    forms.insert(forms.end(), reasons.begin(), reasons.end());
    return forms;
}

const std::vector<const char*>& AllForms()
{
    static const std::vector<const char*> forms = Forms();
    return forms;
}

using ParsedForms = std::vector<std::vector<Piece>>;

ParsedForms ParseForms(const std::string& language)
{
    LanguageScope scope(language);
    ParsedForms parsed;
    for (const char* form : AllForms())
    {
        parsed.push_back(Parse(VxTr(form)));
    }
    return parsed;
}

// Every form in language, parsed. A named language's catalogue never changes once loaded, so its
// forms are parsed once; the process's language ("") follows the environment and is parsed afresh.
std::shared_ptr<const ParsedForms> FormsIn(const std::string& language)
{
    if (language.empty())
    {
        return std::make_shared<const ParsedForms>(ParseForms(language));
    }
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const ParsedForms>> parsed;
    std::lock_guard<std::mutex> guard(mutex);
    auto found = parsed.find(language);
    if (found == parsed.end())
    {
        found = parsed.emplace(language, std::make_shared<const ParsedForms>(ParseForms(language))).first;
    }
    return found->second;
}

// The index of the form text is written in (in language), with its values; -1 for none.
int FindForm(const std::string& text, const std::string& language, std::vector<std::string>& values)
{
    const std::shared_ptr<const ParsedForms> forms = FormsIn(language);
    for (size_t i = 0; i < forms->size(); ++i)
    {
        values.clear();
        if (Match((*forms)[i], 0, text, 0, values))
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The languages of the node's catalogues, read once.
const std::vector<std::string>& NodeLanguages()
{
    static const std::vector<std::string> languages = Vx::VxGetText::GetInstance().Languages("BE");
    return languages;
}

// text, written in from, in language to; false when it is of no known form.
bool Translate(const std::string& text, const std::string& from, const std::string& to, int depth,
               std::string& translated)
{
    std::vector<std::string> values;
    const int form = FindForm(text, from, values);
    if (form < 0)
    {
        return false;
    }
    for (std::string& value : values)
    {
        std::string inner;
        if (depth < MAX_DEPTH && Translate(value, from, to, depth + 1, inner))
        {
            value = inner;
        }
    }
    translated = Fill((*FormsIn(to))[form], values);
    return true;
}

// The languages text may be written in, the likeliest first: the calling thread's, the kept
// texts' English, then the node's others.
std::vector<std::string> SourceLanguages()
{
    std::vector<std::string> languages;
    if (!Vx::VxGetText::ThreadLanguage().empty())
    {
        languages.push_back(Vx::VxGetText::ThreadLanguage());
    }
    for (const std::string& language : NodeLanguages())
    {
        if (language != Vx::VxGetText::ThreadLanguage())
        {
            languages.push_back(language);
        }
    }
    return languages;
}

} // namespace

std::string VxcLogText(const std::string& text)
{
    const std::string to = Vx::VxGetText::ThreadLanguage();
    std::string translated;
    for (const std::string& from : SourceLanguages())
    {
        if (Translate(text, from, to, 0, translated))
        {
            return translated;
        }
    }
    return text;
}

std::vector<std::pair<std::string, std::string>> VxcLogTexts(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> texts;
    for (const std::string& from : SourceLanguages())
    {
        std::vector<std::string> values;
        if (FindForm(text, from, values) < 0)
        {
            continue;
        }
        for (const std::string& to : NodeLanguages())
        {
            std::string translated;
            Translate(text, from, to, 0, translated);
            texts.emplace_back(to, translated);
        }
        break;
    }
    return texts;
}

} // namespace VxStdCommon
