// VxStdCommon upgrade: the node's kept texts in a reader's language.
#include <Upgrade/VxcLogText.h>

#include "VxcKeptForms.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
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
    // why a start was refused
    "Upgrade failed to start: %s",
    ("An upgrade has just been installed and the node is about to restart. Start the next upgrade once the node is "
     "back."),
    "The firmware was rolled back and the node is about to restart. Start the next upgrade once the node is back.",
    "firmware %s is on trial; confirm it or roll it back first",
    "A fleet deployment (action %s) is running on this node. Start an upgrade here once it has ended.",
    "Insufficient storage capacity for upgrade.",
    "The package (%s MiB) is larger than the node's free storage (%s MiB).",
    "The file is not an upgrade package: it is neither a tar archive nor a compressed one (gzip, xz, zstd, zip).",
    ("Package cannot be loaded because it failed integrity checks. Please load another package or contact %1$s "
     "support for assistance"),
    "The upgrade package cannot be read: its member \"%s\" is not well-formed XML",
    // a failed health check's reason with the check's last output
    "%s; last output: %s",
};

// How deep values of a known form are translated in turn.
const int MAX_DEPTH = 3;

// A form as pieces: literal text, or the place of a value (its index; "%2$s" is value 1). A value
// written by an integer conversion with a length modifier ("%zu", "%llu": sizes, byte counts) is a
// count and is shown with the reader's digit grouping; a plain "%u" or "%d" (a node's id, a slot)
// is a name and stays as written.
struct Piece
{
    std::string literal;
    int value = -1;
    bool count = false;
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
        bool sized = false;
        while (*conversion != '\0' && std::strchr("-+ #0123456789.hlLqjzt", *conversion) != nullptr)
        {
            sized = sized || std::strchr("lLqjzt", *conversion) != nullptr;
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
        pieces.push_back({std::string(), index, sized && std::strchr("diu", *conversion) != nullptr});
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

std::vector<VxcTextForm> Forms()
{
    std::vector<VxcTextForm> forms;
    for (const char* form : LINE_FORMS)
    {
        forms.push_back({form, ""});
    }
    // After a reason with output: "the health check exited with code %s" would take the output as
    // its value.
    for (const char* form : VxcTrialReasonForms())
    {
        forms.push_back({form, ""});
    }
    const std::vector<VxcTextForm> refusals = VxcUpgradeRefusalForms();
    forms.insert(forms.end(), refusals.begin(), refusals.end());
    return forms;
}

const std::vector<VxcTextForm>& AllForms()
{
    static const std::vector<VxcTextForm> forms = Forms();
    return forms;
}

// How a language writes numbers: its digit group separator and its decimal mark.
struct NumberStyle
{
    char group = ',';
    char decimal = '.';
};

// Every form in a language, parsed, and how the language writes numbers.
struct Catalogue
{
    std::vector<std::vector<Piece>> forms;
    NumberStyle numbers;
};

Catalogue ReadCatalogue(const std::string& language)
{
    Vx::VxThreadLanguageScope scope(language);
    Catalogue catalogue;
    for (const VxcTextForm& form : AllForms())
    {
        catalogue.forms.push_back(Parse((std::string(VxTr(form.text)) + form.tail).c_str()));
    }
    // The catalogue writes the number 1234.5 as its language does ("1.234,5"); a sample that is not
    // of that shape leaves the English style.
    const std::string sample = VxTr("1,234.5");
    if (sample.size() == 7 && sample[0] == '1' && sample.compare(2, 3, "234") == 0 && sample[6] == '5' &&
        !std::isdigit(static_cast<unsigned char>(sample[1])) && !std::isdigit(static_cast<unsigned char>(sample[5])) &&
        sample[1] != sample[5])
    {
        catalogue.numbers = {sample[1], sample[5]};
    }
    return catalogue;
}

// Every form in language, parsed. A language's catalogue never changes once loaded, so it is read
// once: a named one under its name, the process's ("") under what gettext picks it by (LANGUAGE and
// the messages locale), so that it still follows the environment.
std::shared_ptr<const Catalogue> CatalogueOf(const std::string& language)
{
    std::string key = language;
    if (language.empty())
    {
        const char* chosen = std::getenv("LANGUAGE");
        const char* locale = std::setlocale(LC_MESSAGES, nullptr);
        key = std::string("process:") + (chosen != nullptr ? chosen : "") + ":" + (locale != nullptr ? locale : "");
    }
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const Catalogue>> read;
    std::lock_guard<std::mutex> guard(mutex);
    auto found = read.find(key);
    if (found == read.end())
    {
        found = read.emplace(key, std::make_shared<const Catalogue>(ReadCatalogue(language))).first;
    }
    return found->second;
}

// The index of the form text is written in (in catalogue), with its values; -1 for none.
int FindForm(const std::string& text, const Catalogue& catalogue, std::vector<std::string>& values)
{
    for (size_t i = 0; i < catalogue.forms.size(); ++i)
    {
        values.clear();
        if (Match(catalogue.forms[i], 0, text, 0, values))
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool AllDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// value as a number in style: digits, either ungrouped or grouped in threes, then an optional
// fraction. Gives its integer digits and fraction digits, and whether they were grouped; false when
// value is no such number.
bool ReadNumber(const std::string& value, NumberStyle style, std::string& whole, std::string& fraction, bool& grouped)
{
    const size_t mark = value.find(style.decimal);
    const std::string integer = value.substr(0, mark);
    fraction = mark == std::string::npos ? std::string() : value.substr(mark + 1);
    if (mark != std::string::npos && !AllDigits(fraction))
    {
        return false;
    }
    whole.clear();
    size_t start = 0;
    for (size_t group = integer.find(style.group); group != std::string::npos;
         start = group + 1, group = integer.find(style.group, start))
    {
        const std::string digits = integer.substr(start, group - start);
        if (!AllDigits(digits) || (start == 0 ? digits.size() > 3 : digits.size() != 3))
        {
            return false;
        }
        whole += digits;
    }
    const std::string last = integer.substr(start);
    if (!AllDigits(last) || (start > 0 && last.size() != 3))
    {
        return false;
    }
    whole += last;
    grouped = start > 0;
    return true;
}

// A number in style: a count with its digit grouping, a fraction after its decimal mark.
std::string WriteNumber(const std::string& whole, const std::string& fraction, bool count, NumberStyle style)
{
    std::string text;
    for (size_t i = 0; i < whole.size(); ++i)
    {
        if (count && i > 0 && (whole.size() - i) % 3 == 0)
        {
            text += style.group;
        }
        text += whole[i];
    }
    if (!fraction.empty())
    {
        text += style.decimal;
        text += fraction;
    }
    return text;
}

// A value moved from one language's way of writing numbers to another's: a count (or a number
// written with grouped digits) gets the digit grouping, any number its decimal mark. A value that
// is no number (a version, a name), or that is read in a language that writes numbers alike, is
// kept as written.
std::string NumberIn(const std::string& value, bool count, NumberStyle from, NumberStyle to)
{
    std::string whole;
    std::string fraction;
    bool grouped = false;
    if ((from.group == to.group && from.decimal == to.decimal) || !ReadNumber(value, from, whole, fraction, grouped))
    {
        return value;
    }
    count = count || grouped;
    if (!count && fraction.empty())
    {
        return value;
    }
    return WriteNumber(whole, fraction, count, to);
}

// The languages of the node's catalogues, read once.
const std::vector<std::string>& NodeLanguages()
{
    static const std::vector<std::string> languages = Vx::VxGetText::GetInstance().Languages("BE");
    return languages;
}

// text, written in from, in language to; false when it is of no known form. Text already in to is
// kept as written.
bool Translate(const std::string& text, const std::string& from, const std::string& to, int depth,
               std::string& translated)
{
    const std::shared_ptr<const Catalogue> source = CatalogueOf(from);
    std::vector<std::string> values;
    const int form = FindForm(text, *source, values);
    if (form < 0)
    {
        return false;
    }
    if (from == to)
    {
        translated = text;
        return true;
    }
    const std::shared_ptr<const Catalogue> target = CatalogueOf(to);
    for (const Piece& piece : source->forms[form])
    {
        if (piece.value < 0)
        {
            continue;
        }
        std::string& value = values[piece.value];
        std::string inner;
        if (depth < MAX_DEPTH && Translate(value, from, to, depth + 1, inner))
        {
            value = inner;
        }
        else
        {
            value = NumberIn(value, piece.count, source->numbers, target->numbers);
        }
    }
    translated = Fill(target->forms[form], values);
    return true;
}

// The languages text may be written in, the likeliest first: the one it is read in, then the
// node's others (English, in which most are kept, first of them).
std::vector<std::string> SourceLanguages(const std::string& to)
{
    std::vector<std::string> languages;
    if (!to.empty())
    {
        languages.push_back(to);
    }
    for (const std::string& language : NodeLanguages())
    {
        if (language != to)
        {
            languages.push_back(language);
        }
    }
    return languages;
}

} // namespace

std::string VxcLogTextIn(const std::string& text, const std::string& language)
{
    std::string translated;
    for (const std::string& from : SourceLanguages(language))
    {
        if (Translate(text, from, language, 0, translated))
        {
            return translated;
        }
    }
    return text;
}

std::string VxcLogText(const std::string& text)
{
    return VxcLogTextIn(text, Vx::VxGetText::ThreadLanguage());
}

std::vector<std::pair<std::string, std::string>> VxcLogTexts(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> texts;
    for (const std::string& from : SourceLanguages(Vx::VxGetText::ThreadLanguage()))
    {
        std::vector<std::string> values;
        if (FindForm(text, *CatalogueOf(from), values) < 0)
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

std::string VxcCountText(unsigned long long count)
{
    return WriteNumber(std::to_string(count), std::string(), true,
                       CatalogueOf(Vx::VxGetText::ThreadLanguage())->numbers);
}

} // namespace VxStdCommon
