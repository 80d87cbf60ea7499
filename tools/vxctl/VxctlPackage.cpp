// vxctl: reads an upgrade package's appinfo and signature without unpacking it.
#include "VxctlPackage.h"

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

// The length test must come first: for a text shorter than the suffix, the subtraction would wrap
// around and compare would throw std::out_of_range.
bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Trimmed(const std::string& text)
{
    const char* space = " \t\r\n";
    size_t start = text.find_first_not_of(space);
    // An empty or all-blank text has no first character to keep, and substr would throw if given
    // npos as its start.
    if (start == std::string::npos)
    {
        return "";
    }
    // Both ends are inclusive, hence the + 1: for "  1.2 " start is 2 and the last character is at
    // 4, so 3 characters are kept.
    return text.substr(start, text.find_last_not_of(space) - start + 1);
}

// Looks only at the direct children of the root element, whose names must match exactly, case
// included. Repeated models, model numbers and controllers add up in document order, while a
// repeated version or firmware tag overwrites the one before.
void ParseAppInfo(const std::string& name, const std::string& xml, PackageSummary& summary)
{
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size()))
    {
        throw std::runtime_error("its appinfo member \"" + name + "\" is not XML");
    }
    // A non-empty name here is also what stops ReadPackage from parsing a later member with the
    // same suffix.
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

PackageSummary ReadPackage(const std::string& path)
{
    // The deleter frees the reader on every way out, including the throws below.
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
    // Only ARCHIVE_OK goes on; a warning ends the loop just as a failure does, and the check after
    // the loop reports it.
    while ((read = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK)
    {
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        if (name == kUPG_SIGNATURE_NAME)
        {
            summary.isSigned = true;
        }
        // The first member that ends in the suffix is the package's appinfo, as for the node.
        else if (summary.appinfo.empty() && EndsWith(name, kUPG_APPINFO_SUFFIX) &&
                 archive_entry_filetype(entry) == AE_IFREG)
        {
            // Checked before the buffer is allocated, so a size claimed in the member's header
            // cannot demand more than 1 MiB.
            if (archive_entry_size(entry) > static_cast<la_int64_t>(APPINFO_LIMIT))
            {
                throw std::runtime_error("its appinfo member \"" + name + "\" is too large to be one");
            }
            std::string xml(static_cast<size_t>(archive_entry_size(entry)), '\0');
            la_ssize_t got = archive_read_data(reader.get(), xml.data(), xml.size());
            if (got < 0 || static_cast<size_t>(got) != xml.size())
            {
                throw std::runtime_error("its appinfo member \"" + name + "\" cannot be read: " +
                                         (got < 0 ? archive_error_string(reader.get()) : "cut short"));
            }
            ParseAppInfo(name, xml, summary);
            // The member's data has just been read in full, so the skip below is not needed.
            continue;
        }
        if (archive_read_data_skip(reader.get()) != ARCHIVE_OK)
        {
            // read is still ARCHIVE_OK here, so the check for ARCHIVE_EOF below turns a failed
            // skip into an exception.
            break;
        }
    }
    if (read != ARCHIVE_EOF)
    {
        const char* why = archive_error_string(reader.get());
        throw std::runtime_error("\"" + path + "\" is not a package vxctl can read: " +
                                 (why != nullptr ? why : "damaged archive"));
    }
    return summary;
}

long long VersionOrder(const std::string& text)
{
    unsigned parts[4] = {0, 0, 0, 0};
    char end = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &end) != 4)
    {
        return -1;
    }
    long long order = 0;
    for (unsigned part : parts)
    {
        if (part > 255)
        {
            return -1;
        }
        order = order * 256 + part;
    }
    return order;
}

} // namespace Vxctl
