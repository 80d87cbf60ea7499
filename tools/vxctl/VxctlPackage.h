// vxctl: what an upgrade package says of itself, read on the client before it is uploaded.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    // The file's size, its members and the bytes they hold.
    unsigned long long fileBytes = 0;
    unsigned long long members = 0;
    unsigned long long memberBytes = 0;
};

// A reason an upgrade needs the user's word: the warning shown, its short form for a refusal
// without a terminal, and whether the node refuses it unless told to skip its validation.
struct Risk
{
    std::string warning;
    std::string brief;
    bool fit = false;
};

// "models "A", controllers "13", firmware tag "1"", or "" when the package names no node.
std::string FitsText(const PackageSummary& package);
// One line of what the package holds: "firmware V for FITS; signed".
std::string FactsText(const PackageSummary& package);
// The package's facts as JSON.
nlohmann::json FactsJson(const PackageSummary& package);

// The package's head, the members the node judges a package by before its upload (its appinfo,
// manifest and signature), as a tar archive of their own. Throws std::runtime_error like
// ReadPackage.
std::string ReadHead(const std::string& path);

// What makes installing a package risky, from the node's verdict (the "checkPackage" command's
// answer): each finding (a downgrade, a package that does not fit, a signature or room the node
// refuses), and a skipped validation.
std::vector<Risk> RisksOf(const nlohmann::json& verdict, bool skipValidation);
Risk SkippedValidation();

// Reads the package at path as a stream (tar, tar.gz and the other archive forms the node reads),
// looking only at its member names and its appinfo member. Throws std::runtime_error with the
// reason when the file cannot be read, is not an archive, or its appinfo member does not parse.
PackageSummary ReadPackage(const std::string& path);


} // namespace Vxctl
