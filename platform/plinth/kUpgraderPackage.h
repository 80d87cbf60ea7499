// Plinth base runtime, private: the upgrader's package checks (kUpgraderPackage.cpp): the
// members and manifest of a package, their hashes, its signature against the node's trusted keys,
// its appinfo and its fit to the node's extended identity. Each check answers a Refusal: none when
// the package passes it, else what it is about and the names it carries.
#pragma once

#include <kApi/kApi.h>

#include <string>
#include <vector>

namespace xkUpg
{

// Why a package is refused (kUPG_REFUSAL_NONE: it is not).
struct Refusal
{
    kUpgraderRefusal code = kUPG_REFUSAL_NONE;
    std::vector<std::string> args;

    bool Refuses() const { return code != kUPG_REFUSAL_NONE; }
    // The reason as one English sentence, the arguments in their places.
    std::string Text() const;
};

struct ManifestEntry
{
    std::string name;
    kSize size = 0;
    std::string sha256; // lower-case hex
    kSize member = 0;   // index in the archive
};

struct Package
{
    kSSize appinfo = -1;
    kSSize manifest = -1;
    kSSize signature = -1;
    std::string appinfoName;
    std::vector<ManifestEntry> entries;
    kSize payloadBytes = 0;
};

struct Settings
{
    std::vector<std::string> trustedKeys; // paths as resolved against the node directory
    bool hasCapacity = false;
    bool hasUsed = false;
    k64u capacity = 0;
    k64u used = 0;
    kUpgTrialSettings trial = {kUPG_TRIAL_HEALTH, 3, 60000000ull, 5000000ull, 600000000ull};
};

struct AppInfo
{
    std::string version;
    std::vector<std::string> models;
    std::vector<std::string> modelNumbers;
    std::vector<std::string> controllers;
    std::string firmwareTag;
};

// Checks every member name and kind, finds the appinfo, manifest and signature members and
// parses the manifest against the members.
Refusal Analyse(kArchive package, Package* pkg);
// Finds the appinfo, manifest and signature members of a package's head (those members alone,
// without the payload the manifest lists), by the names Analyse knows them by.
void AnalyseHead(kArchive head, Package* pkg);
// Checks that the install can create every payload file under slot, the folder of a slot as the
// install names it.
Refusal CheckNameLengths(const Package& pkg, const std::string& slot);
// Compares every payload file's SHA-256 with the manifest. The archive computes each member's
// digest once (while reading a streamed member, on first request for one in place), so a run
// after a validation hashes nothing again; the members are hashed on two threads. A digest that
// cannot be computed is a failing status.
kStatus CheckHashes(kArchive package, const Package& pkg, Refusal* why);
// Reads the node's settings file (trusted keys, storage figures); the status of the read.
kStatus ReadSettings(const std::string& nodeDir, Settings* settings);
// Checks the manifest's signature against the node's trusted keys (none: unsigned accepted).
Refusal CheckSignature(kArchive package, const Package& pkg, const Settings& settings);
// The text without leading and trailing white space ("" for null).
std::string Trimmed(const char* text);
// Reads the appinfo member's version and what the package fits.
Refusal ReadAppInfo(kArchive package, const Package& pkg, AppInfo* info);
// Compares what the package fits with the node's extended identity.
Refusal CheckFit(const AppInfo& info, kPropertyList identity);

} // namespace xkUpg
