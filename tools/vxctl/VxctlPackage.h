// vxctl: what an upgrade package says of itself, read on the client before it is uploaded.
#pragma once

#include <string>
#include <vector>

namespace Vxctl
{

struct PackageSummary
{
    // The appinfo member's name, "" when the package has none.
    std::string appinfo;
    // Its "ProductionVersion" ("" when absent) and what the package fits.
    std::string version;
    std::vector<std::string> models;
    std::vector<std::string> modelNumbers;
    std::vector<std::string> controllers;
    std::string firmwareTag;
    // The package carries a signature of its manifest (whether the node trusts it is the node's
    // business).
    bool isSigned = false;
};

// Reads the package at path as a stream (tar, tar.gz and the other archive forms the node reads),
// looking only at its member names and its appinfo member. Throws std::runtime_error with the
// reason when the file cannot be read, is not an archive, or its appinfo member does not parse.
PackageSummary ReadPackage(const std::string& path);

// "a.b.c.d" as one number that orders like the versions; -1 when text is not such a version.
long long VersionOrder(const std::string& text);

} // namespace Vxctl
