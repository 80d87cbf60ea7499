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

#include "VxctlNode.h"

namespace Vxctl
{

namespace
{

// An appinfo member is a few hundred bytes; anything this large is not one.
const size_t APPINFO_LIMIT = 1 << 20;

using Archive = std::unique_ptr<archive, int (*)(archive*)>;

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
    return text.substr(start, text.find_last_not_of(space) - start + 1);
}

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
            summary.memberBytes += static_cast<unsigned long long>(archive_entry_size(entry));
        }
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
            continue;
        }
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
    if (stat(path.c_str(), &file) == 0)
    {
        summary.fileBytes = static_cast<unsigned long long>(file.st_size);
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

namespace
{

// "a", "b" and "c" as `"a", "b", "c"`.
std::string Quoted(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
    {
        text += (text.empty() ? "\"" : ", \"") + item + "\"";
    }
    return text;
}

bool Contains(const std::vector<std::string>& items, const std::string& value)
{
    return !value.empty() && std::find(items.begin(), items.end(), value) != items.end();
}

} // namespace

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

std::string FactsText(const PackageSummary& package)
{
    const std::string fits = FitsText(package);
    return "firmware " + (package.version.empty() ? std::string("(no version)") : package.version) + " for " +
           (fits.empty() ? std::string("no node named") : fits) + "; " + (package.isSigned ? "signed" : "not signed");
}

nlohmann::json FactsJson(const PackageSummary& package)
{
    return {{"appinfo", package.appinfo},         {"version", package.version},
            {"models", package.models},           {"modelNumbers", package.modelNumbers},
            {"controllers", package.controllers}, {"firmwareTag", package.firmwareTag},
            {"signed", package.isSigned},         {"fileBytes", package.fileBytes},
            {"members", package.members},         {"memberBytes", package.memberBytes}};
}

std::vector<Risk> RisksOf(const PackageSummary& package, const nlohmann::json& upgradeInfo, const std::string& running,
                          bool skipValidation)
{
    std::vector<Risk> risks;
    const long long from = VersionOrder(running);
    const long long to = VersionOrder(package.version);
    if (from >= 0 && to >= 0 && to < from)
    {
        risks.push_back({"a downgrade: the package holds firmware " + package.version + ", older than the " + running +
                             " the node runs",
                         "a downgrade", false});
    }
    const std::string fits = FitsText(package);
    // What does not fit, the node refuses unless validation is skipped.
    const std::string refuses = skipValidation ? "" : "; the node will refuse it";
    // Models: one of the package's models or model numbers is the node's. A node that names
    // neither cannot be judged here.
    const std::string model = IdentityEntry(upgradeInfo, "Model");
    const std::string modelNumber = IdentityEntry(upgradeInfo, "ModelNumber");
    const bool namesModels = !package.models.empty() || !package.modelNumbers.empty();
    if (namesModels && (!model.empty() || !modelNumber.empty()) && !Contains(package.models, model) &&
        !Contains(package.modelNumbers, modelNumber))
    {
        risks.push_back({"the package is made for " + fits + ", not for this node (model \"" + model +
                             "\", model number \"" + modelNumber + "\")" + refuses,
                         "a package for another model", true});
    }
    // Controllers only where both sides name one by its text: a code such as "13" needs the
    // runtime's table, so the node judges it.
    const std::string controller = IdentityEntry(upgradeInfo, "Controller");
    const auto isCode = [](const std::string& text)
    { return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos; };
    if (!package.controllers.empty() && !controller.empty() && !isCode(controller) &&
        std::none_of(package.controllers.begin(), package.controllers.end(), isCode) &&
        !Contains(package.controllers, controller))
    {
        risks.push_back({"the package is made for controllers " + Quoted(package.controllers) +
                             ", not for this node's \"" + controller + "\"" + refuses,
                         "a package for another controller", true});
    }
    const std::string tag = IdentityEntry(upgradeInfo, "CompatibleFirmwareTag");
    if (!package.firmwareTag.empty() && !tag.empty() && package.firmwareTag != tag)
    {
        risks.push_back({"the package needs firmware tag \"" + package.firmwareTag + "\", this node has \"" + tag +
                             "\"" + refuses,
                         "a package for another firmware tag", true});
    }
    if (fits.empty())
    {
        risks.push_back({"the package names no model, model number, controller or firmware tag" + refuses,
                         "a package that names no node", true});
    }
    if (skipValidation)
    {
        risks.push_back(SkippedValidation());
    }
    return risks;
}

Risk SkippedValidation()
{
    return {"--skip-validation: the node installs the package without checking that it fits this node (a node with "
            "trusted keys still checks its signature)",
            "validation skipped", false};
}

} // namespace Vxctl
