// vxpkg: building, signing and describing upgrade packages (shared by the tool, tests and bench).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace VxPkg
{

// What a package fits, and its version; written into "<name>-appinfo.xml".
struct FitOptions
{
    std::string name = "firmware";
    std::string version;
    std::vector<std::string> models;
    std::vector<std::string> modelNumbers;
    std::vector<std::string> controllers;
    std::string firmwareTag;
};

enum class Format
{
    TAR,
    TAR_GZ,
    TAR_XZ,
    TAR_ZST,
    ZIP
};

enum class Kind
{
    REGULAR,
    DIRECTORY,
    SYMLINK,
    HARDLINK,
    CHAR_DEVICE
};

// One archive member as written; tests use this to build unusual archives on purpose.
struct Member
{
    std::string name;
    std::string data;
    Kind kind = Kind::REGULAR;
    std::string linkTarget;
    unsigned mode = 0644;
};

// Called with bytes done and bytes in all while a package is written.
using Progress = std::function<void(unsigned long long done, unsigned long long total)>;

// Parses "tar", "tar.gz", "tar.xz", "tar.zst", "zip"; throws std::invalid_argument otherwise.
Format ParseFormat(const std::string& text);

// Writes the members to an archive file; throws std::runtime_error with the reason.
void WriteArchive(const std::string& path, const std::vector<Member>& members, Format format,
                  const Progress& progress = nullptr);

// The regular files below folder (relative names, sorted); throws for links, devices or an
// unreadable folder, since a package must not carry them.
std::vector<Member> CollectFolder(const std::string& folder);

std::string AppInfoXml(const FitOptions& fit);
// "<sha256-hex> <size> <name>" per member, in the members' order.
std::string ManifestText(const std::vector<Member>& members);
std::string Sha256Hex(const std::string& data);
// Ed25519 signature of data with the PEM private key in keyPath; throws on a bad key.
std::string Sign(const std::string& data, const std::string& keyPath);
// Writes a new key pair; the private key file is created with mode 0600 and never printed.
// Throws when either file exists already.
void KeyGen(const std::string& privateKeyPath, const std::string& publicKeyPath);

// Appinfo + payload + manifest (+ signature when signKey is not empty) in one archive.
std::vector<Member> PackageMembers(const std::vector<Member>& payload, const FitOptions& fit,
                                   const std::string& signKey);

} // namespace VxPkg
