// vxctl: reads an upgrade package's appinfo and signature without unpacking it.
#include "VxctlPackage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <pugixml.hpp>

#include <kApi/kUpgrader.h>

namespace Vxctl
{

namespace
{

// An appinfo member is a few hundred bytes; anything this large is not one.
const size_t APPINFO_LIMIT = 1 << 20;

using Archive = std::unique_ptr<archive, int (*)(archive*)>;

// The length test comes first, since the subtraction would wrap for a text shorter than the
// suffix. A text equal to the suffix matches.
bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Trimmed(const std::string& text)
{
    const char* space = " \t\r\n";
    size_t start = text.find_first_not_of(space);
    if (start == std::string::npos)
    {
        return "";
    }
    // For "  1.2\n" start is 2 and the last character to keep is at 4, which gives a length of 3.
    return text.substr(start, text.find_last_not_of(space) - start + 1);
}

// Reads only the direct children of the root element. Models, model numbers and controllers add up
// over repeated elements, while a repeated ProductionVersion or CompatibleFirmwareTag replaces the
// one before. Broken XML throws before summary is touched.
void ParseAppInfo(const std::string& name, const std::string& xml, PackageSummary& summary)
{
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size()))
    {
        throw std::runtime_error("its appinfo member \"" + name + "\" is not XML");
    }
    summary.appinfo = name;
    for (pugi::xml_node item : document.document_element().children())
    {
        const std::string element = item.name();
        const std::string text = Trimmed(item.text().get());
        if (element == "ProductionVersion")
        {
            summary.version = text;
        }
        else if (element == "Model")
        {
            summary.models.push_back(text);
        }
        else if (element == "ModelNumber")
        {
            summary.modelNumbers.push_back(text);
        }
        else if (element == "Controller")
        {
            summary.controllers.push_back(text);
        }
        else if (element == "CompatibleFirmwareTag")
        {
            summary.firmwareTag = text;
        }
    }
}

} // namespace

// Walks the archive once, header by header, and loads only the appinfo into memory. A damaged
// archive or an unusable appinfo throws std::runtime_error. A package without an appinfo is no
// error here: it returns with that field empty.
PackageSummary ReadPackage(const std::string& path)
{
    Archive reader(archive_read_new(), archive_read_free);
    if (!reader)
    {
        throw std::runtime_error("out of memory");
    }
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    {
        throw std::runtime_error("\"" + path + "\" is not a package vxctl can read: " +
                                 archive_error_string(reader.get()));
    }
    PackageSummary summary;
    archive_entry* entry = nullptr;
    int read = ARCHIVE_OK;
    while ((read = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK)
    {
        ++summary.members;
        if (archive_entry_size_is_set(entry))
        {
            // Adds up the unpacked sizes the headers give; fileBytes further down is the size of
            // the package file itself.
            summary.memberBytes += static_cast<unsigned long long>(archive_entry_size(entry));
        }
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        if (name == kUPG_SIGNATURE_NAME)
        {
            // Records only that a signature member is present; its content is not read here.
            summary.isSigned = true;
        }
        // The first member that ends in the suffix is the package's appinfo, as for the node.
        else if (summary.appinfo.empty() && EndsWith(name, kUPG_APPINFO_SUFFIX) &&
                 archive_entry_filetype(entry) == AE_IFREG)
        {
            // Checked before the buffer is made, so a size in a header cannot ask for more than 1
            // MiB.
            if (archive_entry_size(entry) > static_cast<la_int64_t>(APPINFO_LIMIT))
            {
                throw std::runtime_error("its appinfo member \"" + name + "\" is too large to be one");
            }
            std::string xml(static_cast<size_t>(archive_entry_size(entry)), '\0');
            la_ssize_t got = archive_read_data(reader.get(), xml.data(), xml.size());
            // An error gives a negative count, which must be caught before the cast turns it into
            // a huge size. A smaller count than asked for means that the member was cut short.
            if (got < 0 || static_cast<size_t>(got) != xml.size())
            {
                throw std::runtime_error("its appinfo member \"" + name + "\" cannot be read: " +
                                         (got < 0 ? archive_error_string(reader.get()) : "cut short"));
            }
            ParseAppInfo(name, xml, summary);
            continue;
        }
        // Leaving the loop here keeps read at ARCHIVE_OK, which the test below takes for a
        // failure, as only ARCHIVE_EOF means that the whole archive was walked. A header that
        // comes with a warning ends the loop and fails the same way.
        if (archive_read_data_skip(reader.get()) != ARCHIVE_OK)
        {
            break;
        }
    }
    if (read != ARCHIVE_EOF)
    {
        const char* why = archive_error_string(reader.get());
        throw std::runtime_error("\"" + path + "\" is not a package vxctl can read: " +
                                 (why != nullptr ? why : "damaged archive"));
    }
    struct stat file{};
    // A failing stat is tolerated: the summary is still returned, with fileBytes as it was.
    if (stat(path.c_str(), &file) == 0)
    {
        summary.fileBytes = static_cast<unsigned long long>(file.st_size);
    }
    return summary;
}

namespace
{

// "a", "b" and "c" as `"a", "b", "c"`.
std::string Quoted(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
    {
        // After the first item text holds at least two quotes, so the separator is right even when
        // that item is empty.
        text += (text.empty() ? "\"" : ", \"") + item + "\"";
    }
    return text;
}


} // namespace

// Joins the parts that are present, as in `models "A", "B", firmware tag "x"`, and returns "" when
// the package names nothing, which FactsText words as "no node named". The std::string around each
// label is needed because two character pointers cannot be added.
std::string FitsText(const PackageSummary& package)
{
    std::string fits;
    if (!package.models.empty())
    {
        fits += "models " + Quoted(package.models);
    }
    if (!package.modelNumbers.empty())
    {
        fits += (fits.empty() ? "" : ", ") + std::string("model numbers ") + Quoted(package.modelNumbers);
    }
    if (!package.controllers.empty())
    {
        fits += (fits.empty() ? "" : ", ") + std::string("controllers ") + Quoted(package.controllers);
    }
    if (!package.firmwareTag.empty())
    {
        fits += (fits.empty() ? "" : ", ") + std::string("firmware tag \"") + package.firmwareTag + "\"";
    }
    return fits;
}

// One line for a person, such as `firmware 1.2 for models "A"; signed`.
std::string FactsText(const PackageSummary& package)
{
    const std::string fits = FitsText(package);
    return "firmware " + (package.version.empty() ? std::string("(no version)") : package.version) + " for " +
           (fits.empty() ? std::string("no node named") : fits) + "; " + (package.isSigned ? "signed" : "not signed");
}

// Builds a small uncompressed tar in memory from the package's manifest, signature and first
// appinfo, in the order they have there. The bytes are returned in a string, which may hold zeros.
// The whole package is still walked, so damage behind these members throws too. Where none of them
// is found, the result is an archive without members.
std::string ReadHead(const std::string& path)
{
    Archive reader(archive_read_new(), archive_read_free);
    if (!reader)
    {
        throw std::runtime_error("out of memory");
    }
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    {
        throw std::runtime_error("\"" + path + "\" is not a package vxctl can read: " +
                                 archive_error_string(reader.get()));
    }
    // Must be declared before writer: on a throw, writer is destroyed first, and freeing an
    // archive that is still open can flush more bytes into out.
    std::string out;
    Archive writer(archive_write_new(), archive_write_free);
    if (!writer || archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_open(
            writer.get(), &out, nullptr,
            [](archive*, void* into, const void* data, size_t size) -> la_ssize_t {
                // A lambda without captures converts to the C callback libarchive wants, so out
                // comes in through the client data pointer. Returning size reports the block as
                // fully written.
                static_cast<std::string*>(into)->append(static_cast<const char*>(data), size);
                return static_cast<la_ssize_t>(size);
            },
            nullptr) != ARCHIVE_OK)
    {
        throw std::runtime_error("cannot make the package's head");
    }
    bool appinfo = false;
    archive_entry* entry = nullptr;
    int read = ARCHIVE_OK;
    while ((read = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK)
    {
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        // The first member that ends in the suffix is the package's appinfo, as for the node.
        const bool isAppinfo = !appinfo && EndsWith(name, kUPG_APPINFO_SUFFIX);
        const bool wanted = archive_entry_filetype(entry) == AE_IFREG &&
                            (name == kUPG_MANIFEST_NAME || name == kUPG_SIGNATURE_NAME || isAppinfo);
        if (!wanted)
        {
            if (archive_read_data_skip(reader.get()) != ARCHIVE_OK)
            {
                break;
            }
            continue;
        }
        // The limit of an appinfo holds for the manifest and the signature here as well, as each
        // is held in memory whole.
        if (archive_entry_size(entry) > static_cast<la_int64_t>(APPINFO_LIMIT))
        {
            throw std::runtime_error("its member \"" + name + "\" is too large for a package's head");
        }
        // Set only once a regular file is taken, so a directory whose name ends in the suffix does
        // not use up the one place for an appinfo.
        appinfo = appinfo || isAppinfo;
        std::string data(static_cast<size_t>(archive_entry_size(entry)), '\0');
        la_ssize_t got = archive_read_data(reader.get(), data.data(), data.size());
        if (got < 0 || static_cast<size_t>(got) != data.size())
        {
            throw std::runtime_error("its member \"" + name + "\" cannot be read");
        }
        using Entry = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;
        // A fresh entry carries over just the name and the size, with a fixed mode; owner and
        // times of the original are dropped. The size has to be set before the header is written,
        // because a tar header states it ahead of the data.
        Entry copy(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(copy.get(), name.c_str());
        archive_entry_set_filetype(copy.get(), AE_IFREG);
        archive_entry_set_perm(copy.get(), 0644);
        archive_entry_set_size(copy.get(), static_cast<la_int64_t>(data.size()));
        if (archive_write_header(writer.get(), copy.get()) != ARCHIVE_OK ||
            archive_write_data(writer.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
        {
            throw std::runtime_error("cannot make the package's head");
        }
    }
    if (read != ARCHIVE_EOF)
    {
        const char* why = archive_error_string(reader.get());
        throw std::runtime_error("\"" + path + "\" is not a package vxctl can read: " +
                                 (why != nullptr ? why : "damaged archive"));
    }
    // Closing writes the end of the archive and flushes what is still buffered, so it has to
    // succeed before out is returned.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
    {
        throw std::runtime_error("cannot make the package's head");
    }
    return out;
}

// Each key is present whatever the package holds: a missing text is "" and an empty list is [].
nlohmann::json FactsJson(const PackageSummary& package)
{
    return {{"appinfo", package.appinfo},         {"version", package.version},
            {"models", package.models},           {"modelNumbers", package.modelNumbers},
            {"controllers", package.controllers}, {"firmwareTag", package.firmwareTag},
            {"signed", package.isSigned},         {"fileBytes", package.fileBytes},
            {"members", package.members},         {"memberBytes", package.memberBytes}};
}

// Makes one risk per finding, in the verdict's order. A downgrade with the text "1.1 is older than
// 1.2" that is not refused gets the brief "a downgrade", the warning "a downgrade: 1.1 is older
// than 1.2" and fit false. A verdict without findings gives no risks, apart from the one for a
// skipped validation.
std::vector<Risk> RisksOf(const nlohmann::json& verdict, bool skipValidation)
{
    // The short forms of the kinds a user is asked about; the node's sentence is the warning.
    static const std::pair<const char*, const char*> BRIEFS[] = {
        {"downgrade", "a downgrade"},
        {"model", "a package for another model"},
        {"controller", "a package for another controller"},
        {"firmwareTag", "a package for another firmware tag"},
        {"fitsNothing", "a package that names no node"},
        {"unsigned", "a package the node refuses unsigned"},
        {"badSignature", "a signature the node does not trust"},
        {"noRoom", "a package too large for the node"},
    };
    // The kinds a skipped validation lets through: the fit, and an appinfo it would not read.
    static const char* const FIT[] = {"model", "controller", "firmwareTag", "fitsNothing", "noAppinfo",
                                      "appinfoUnparsed", "appinfoNoVersion"};
    std::vector<Risk> risks;
    for (const nlohmann::json& finding : verdict.value("findings", nlohmann::json::array()))
    {
        const std::string kind = finding.value("kind", "");
        const bool refuses = finding.value("refuses", false);
        Risk risk;
        // Stands for kinds that are not in BRIEFS, such as "noAppinfo"; the loop replaces it for
        // the others.
        risk.brief = "a package the node refuses (" + kind + ")";
        for (const auto& brief : BRIEFS)
        {
            if (kind == brief.first)
            {
                risk.brief = brief.second;
            }
        }
        // Only marks the finding: with skipValidation set, these risks stay in the list and the
        // one for the skipped check is added after them.
        risk.fit = std::find(std::begin(FIT), std::end(FIT), kind) != std::end(FIT);
        risk.warning = (kind == "downgrade" ? "a downgrade: " : "") + finding.value("text", kind) +
                       (refuses ? "; the node will refuse it" : "");
        risks.push_back(risk);
    }
    if (skipValidation)
    {
        risks.push_back(SkippedValidation());
    }
    return risks;
}

// The three values are matched by position: the warning, the brief, then fit, which is false
// because this is no finding about the package's fit.
Risk SkippedValidation()
{
    return {"--skip-validation: the node installs the package without checking that it fits this node (a node with "
            "trusted keys still checks its signature)",
            "validation skipped", false};
}

} // namespace Vxctl
