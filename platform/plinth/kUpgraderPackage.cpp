// Plinth base runtime: the upgrader's package checks: members and manifest, hashes, signature,
// appinfo and fit. The install that follows them is kUpgrader.cpp.
#include "kUpgraderPackage.h"

#include "kPlinthInternal.h"

#include <kApi/kUpgrader.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <new>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pugixml.hpp>

namespace xkUpg
{

// ---- package analysis -------------------------------------------------------------------------



// Normalises a member name ("./a//b" -> "a/b"); false for an absolute name, one with a ".."
// component or one that names nothing.
static bool NormaliseName(const char* raw, std::string* out)
{
    // The null test comes first, since the later two read the first character. An absolute name is
    // refused here rather than made relative by dropping its slash.
    if (raw == nullptr || raw[0] == '/' || raw[0] == '\0')
    {
        return false;
    }
    // Built apart from out, so a name refused halfway leaves the caller's string untouched.
    std::string result;
    std::string text(raw);
    kSize start = 0;
    // The bound is inclusive because a trailing slash leaves start equal to the size: "a/" yields
    // "a", then an empty part, which is dropped. After the last part start is size + 1 and the
    // loop ends.
    while (start <= text.size())
    {
        kSize end = text.find('/', start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        std::string part = text.substr(start, end - start);
        // Refused wherever it stands, even where it would stay inside the folder: "a/../b" is not
        // resolved to "b" but turned down.
        if (part == "..")
        {
            return false;
        }
        if (!part.empty() && part != ".")
        {
            // The manifest holds one name per line, so a name with a line break could not be
            // listed there.
            if (part.find('\\') != std::string::npos || part.find('\n') != std::string::npos)
            {
                return false;
            }
            result += result.empty() ? part : "/" + part;
        }
        start = end + 1;
    }
    *out = result;
    return true;
}

// Digits are lower case because CheckHashes compares this text with the manifest's, which Analyse
// accepts in lower case only. The byte 0xAF becomes "af", high half first.
static std::string Hex(const unsigned char* bytes, kSize count)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (kSize i = 0; i < count; ++i)
    {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 15];
    }
    return text;
}

namespace
{

// The reasons' sentences by code, arguments as %1, %2, %3.
const char* ReasonFormat(kUpgraderRefusal code)
{
    // The argument order of each sentence is a contract with the place that builds the Refusal:
    // for the model refusal %1 is the package's list, %2 the node's model and %3 its model number.
    switch (code)
    {
    case kUPG_REFUSAL_UNSAFE_NAME: return "unsafe member name \"%1\"";
    case kUPG_REFUSAL_SPECIAL_MEMBER: return "member \"%1\" is a link, a device or another special file";
    case kUPG_REFUSAL_DUPLICATE_MEMBER: return "member \"%1\" appears twice";
    case kUPG_REFUSAL_RESERVED_NAME: return "member \"%1\" has a name the slot reserves";
    case kUPG_REFUSAL_FILE_AND_FOLDER: return "member \"%1\" is a file and a folder of \"%2\"";
    case kUPG_REFUSAL_NAME_TOO_LONG: return "member \"%1\" has a name too long for the slot";
    case kUPG_REFUSAL_NO_MANIFEST: return "the package has no manifest";
    case kUPG_REFUSAL_MANIFEST_LINE: return "manifest line %1 is malformed";
    case kUPG_REFUSAL_MANIFEST_EXTRA: return "manifest names \"%1\", which the package does not hold";
    case kUPG_REFUSAL_SIZE_MISMATCH: return "size of \"%1\" does not match the manifest";
    case kUPG_REFUSAL_NOT_IN_MANIFEST: return "member \"%1\" is not in the manifest";
    case kUPG_REFUSAL_HASH_MISMATCH: return "SHA-256 of \"%1\" does not match the manifest";
    case kUPG_REFUSAL_UNSIGNED: return "the package is not signed and this node accepts only signed packages";
    case kUPG_REFUSAL_BAD_SIGNATURE: return "the package signature does not verify with any trusted key";
    case kUPG_REFUSAL_KEY_UNREADABLE: return "trusted key \"%1\" cannot be read";
    case kUPG_REFUSAL_KEY_NOT_ED25519: return "trusted key \"%1\" is not an Ed25519 public key";
    case kUPG_REFUSAL_NO_APPINFO: return "the package has no member ending in \"%1\"";
    case kUPG_REFUSAL_APPINFO_UNPARSED: return "\"%1\" does not parse";
    case kUPG_REFUSAL_APPINFO_NO_VERSION: return "\"%1\" has no four-number ProductionVersion";
    case kUPG_REFUSAL_FITS_NOTHING: return "the package names no model, model number, controller or firmware tag it fits";
    case kUPG_REFUSAL_MODEL: return "the package fits models %1, not this node's model \"%2\" (%3)";
    case kUPG_REFUSAL_CONTROLLER: return "the package fits controllers %1, not this node's \"%2\"";
    case kUPG_REFUSAL_FIRMWARE_TAG: return "the package needs firmware tag \"%1\", this node has \"%2\"";
    // A code without a sentence, kUPG_REFUSAL_NONE among them, yields an empty text, which
    // Refusal::Text passes on as "".
    default: return "";
    }
}

} // namespace

std::string Refusal::Text() const
{
    std::string text;
    // Walks the format and not the result, so an argument that itself contains "%2" is copied as
    // it stands and not expanded again.
    for (const char* c = ReasonFormat(code); *c != '\0'; ++c)
    {
        if (c[0] == '%' && c[1] >= '1' && c[1] <= '9')
        {
            // "%1" is args[0]. A placeholder beyond the arguments given becomes empty text instead
            // of reading past the vector.
            const kSize index = static_cast<kSize>(c[1] - '1');
            text += index < args.size() ? args[index] : std::string();
            // Steps over the digit; the loop's own increment steps over the percent sign.
            ++c;
            continue;
        }
        text += *c;
    }
    return text;
}

// Checks every member name and kind, finds the appinfo, manifest and signature members and
// parses the manifest against the members. Returns "" or why the package is refused.
void AnalyseHead(kArchive head, Package* pkg)
{
    const kSize count = kArchive_Count(head);
    for (kSize i = 0; i < count; ++i)
    {
        std::string name;
        // Nothing is refused in a head: a member of another kind or with an unusable name is
        // passed over, and an index that finds no member keeps its -1.
        if (kArchive_FileKind(head, i) != kARCHIVE_KIND_REGULAR || !NormaliseName(kArchive_FileName(head, i), &name))
        {
            continue;
        }
        if (name == kUPG_MANIFEST_NAME)
        {
            pkg->manifest = static_cast<kSSize>(i);
        }
        else if (name == kUPG_SIGNATURE_NAME)
        {
            pkg->signature = static_cast<kSSize>(i);
        }
    }
    kSize appinfo = 0;
    if (kSuccess(kArchive_FindSuffix(head, kUPG_APPINFO_SUFFIX, &appinfo)))
    {
        pkg->appinfo = static_cast<kSSize>(appinfo);
        NormaliseName(kArchive_FileName(head, appinfo), &pkg->appinfoName);
    }
}

// Works in passes: collect the regular members by normalised name, look for file and folder
// clashes, find the appinfo, match each manifest line to a member, then make sure no member went
// unlisted. The first problem found is the one reported. Entries and payloadBytes are added to,
// not reset, so pkg must be freshly constructed.
Refusal Analyse(kArchive package, Package* pkg)
{
    // Keyed by normalised name, so "a//b" and "./a/b" count as the same member. The value is the
    // index in the archive, which later becomes ManifestEntry::member.
    std::map<std::string, kSize> regular;
    kSize count = kArchive_Count(package);
    for (kSize i = 0; i < count; ++i)
    {
        const char* raw = kArchive_FileName(package, i);
        std::string name;
        if (!NormaliseName(raw, &name))
        {
            return {kUPG_REFUSAL_UNSAFE_NAME, {raw ? raw : ""}};
        }
        k32s kind = kArchive_FileKind(package, i);
        if (kind == kARCHIVE_KIND_LINK || kind == kARCHIVE_KIND_DEVICE || kind == kARCHIVE_KIND_OTHER)
        {
            return {kUPG_REFUSAL_SPECIAL_MEMBER, {name}};
        }
        // What is left, such as a folder, has had its name checked but is neither recorded nor
        // expected in the manifest.
        if (kind != kARCHIVE_KIND_REGULAR)
        {
            continue;
        }
        // NormaliseName accepts "." and leaves nothing of it. That is fine for a folder entry, but
        // a regular file needs a name.
        if (name.empty())
        {
            return {kUPG_REFUSAL_UNSAFE_NAME, {raw}};
        }
        // emplace leaves an existing key alone and reports false, so the second of two equal names
        // is caught whatever spelling it had in the archive.
        if (!regular.emplace(name, i).second)
        {
            return {kUPG_REFUSAL_DUPLICATE_MEMBER, {name}};
        }
        if (name == kUPG_MANIFEST_NAME)
        {
            pkg->manifest = static_cast<kSSize>(i);
        }
        else if (name == kUPG_SIGNATURE_NAME)
        {
            pkg->signature = static_cast<kSSize>(i);
        }
        else if (name == kUPG_SLOT_FILE)
        {
            return {kUPG_REFUSAL_RESERVED_NAME, {name}};
        }
    }
    // A file where another member needs a folder could never be installed.
    for (const auto& member : regular)
    {
        // Tries each proper prefix that ends before a slash: for "a/b/c" first "a", then "a/b". If
        // either is itself a regular member, the path would need it to be a file and a folder at
        // once.
        for (kSize slash = member.first.find('/'); slash != std::string::npos; slash = member.first.find('/', slash + 1))
        {
            if (regular.count(member.first.substr(0, slash)))
            {
                return {kUPG_REFUSAL_FILE_AND_FOLDER, {member.first.substr(0, slash), member.first}};
            }
        }
    }
    // The same rule picks the appinfo here and in the node's upgrader.
    kSize appinfo = 0;
    if (kSuccess(kArchive_FindSuffix(package, kUPG_APPINFO_SUFFIX, &appinfo)))
    {
        pkg->appinfo = static_cast<kSSize>(appinfo);
        NormaliseName(kArchive_FileName(package, appinfo), &pkg->appinfoName);
    }
    // Still -1 when the first pass met no manifest. Past this point the index can be cast to
    // unsigned, and CheckSignature relies on that too.
    if (pkg->manifest < 0)
    {
        return {kUPG_REFUSAL_NO_MANIFEST, {}};
    }
    const char* text = static_cast<const char*>(kArchive_FileData(package, static_cast<kSize>(pkg->manifest)));
    std::string manifest(text ? text : "", kArchive_FileSize(package, static_cast<kSize>(pkg->manifest)));
    std::set<std::string> listed;
    kSize start = 0;
    kSize lineNumber = 0;
    while (start < manifest.size())
    {
        kSize end = manifest.find('\n', start);
        if (end == std::string::npos)
        {
            end = manifest.size();
        }
        std::string line = manifest.substr(start, end - start);
        // Moved on before any test, so that the continue for a blank line cannot loop for ever.
        start = end + 1;
        // Blank lines are counted as well, so the number in a refusal is the line's place in the
        // text of the manifest.
        ++lineNumber;
        if (line.empty())
        {
            continue;
        }
        // A line is 64 hash digits, a space, the size, a space and the name. Only the first two
        // spaces separate fields, so a name may contain spaces: in "<hash> 12 my file.bin" the
        // size is 12 and the name "my file.bin".
        kSize first = line.find(' ');
        // With no first space the result is npos again, so the one test below covers both missing
        // separators.
        kSize second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos || first != 64)
        {
            return {kUPG_REFUSAL_MANIFEST_LINE, {std::to_string(lineNumber)}};
        }
        ManifestEntry entry;
        entry.sha256 = line.substr(0, 64);
        std::string sizeText = line.substr(first + 1, second - first - 1);
        std::string rawName = line.substr(second + 1);
        // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
        // 18446744073709551615, so std::stoull below can throw neither for range nor, with digits
        // alone and at least one, for format.
        if (entry.sha256.find_first_not_of("0123456789abcdef") != std::string::npos || sizeText.empty() ||
            sizeText.size() > 19 || sizeText.find_first_not_of("0123456789") != std::string::npos ||
            !NormaliseName(rawName.c_str(), &entry.name) || entry.name.empty())
        {
            return {kUPG_REFUSAL_MANIFEST_LINE, {std::to_string(lineNumber)}};
        }
        entry.size = static_cast<kSize>(std::stoull(sizeText));
        // Looked up by normalised name, so the manifest may spell a path differently from the
        // archive, as long as both reduce to the same name.
        auto member = regular.find(entry.name);
        if (member == regular.end())
        {
            return {kUPG_REFUSAL_MANIFEST_EXTRA, {entry.name}};
        }
        // The manifest cannot carry its own hash, and the signature is made over the manifest, so
        // neither may be listed. The insert also records the name and fails for one listed before.
        if (entry.name == kUPG_MANIFEST_NAME || entry.name == kUPG_SIGNATURE_NAME || !listed.insert(entry.name).second)
        {
            return {kUPG_REFUSAL_MANIFEST_LINE, {std::to_string(lineNumber)}};
        }
        entry.member = member->second;
        // The cheap comparison comes first; the contents are compared later, by CheckHashes.
        if (kArchive_FileSize(package, entry.member) != entry.size)
        {
            return {kUPG_REFUSAL_SIZE_MISMATCH, {entry.name}};
        }
        pkg->payloadBytes += entry.size;
        pkg->entries.push_back(entry);
    }
    // The reverse direction: the lines above proved that each listed name is a member, this proves
    // that each regular member is listed. The manifest and the signature are the two exceptions.
    for (const auto& member : regular)
    {
        if (member.first != kUPG_MANIFEST_NAME && member.first != kUPG_SIGNATURE_NAME &&
            listed.count(member.first) == 0)
        {
            return {kUPG_REFUSAL_NOT_IN_MANIFEST, {member.first}};
        }
    }
    return {};
}

// The install creates each payload file, and the folders above it, by the path slot + "/" + name
// (name normalised, "a/b"): open and mkdir refuse a path of PATH_MAX bytes or more (the limit
// counts the terminating zero) and a component longer than NAME_MAX bytes. The folders are
// prefixes of their files' paths, so checking every file's path checks them too; the components
// of slot are the node's own and not the package's to answer for.
Refusal CheckNameLengths(const Package& pkg, const std::string& slot)
{
    for (const ManifestEntry& entry : pkg.entries)
    {
        // The 1 is the slash between slot and name, and the strict comparison leaves room for the
        // terminating zero. With a PATH_MAX of 4096 and a slot path of 100 bytes, a name of 3994
        // bytes fits and one of 3995 does not.
        bool fits = slot.size() + 1 + entry.name.size() < PATH_MAX;
        for (kSize start = 0; fits && start < entry.name.size();)
        {
            kSize end = entry.name.find('/', start);
            end = end == std::string::npos ? entry.name.size() : end;
            // The length of one component without its slash; exactly NAME_MAX bytes is still
            // accepted. The loop ends at the first component that is too long.
            fits = end - start <= NAME_MAX;
            start = end + 1;
        }
        if (!fits)
        {
            // The name's start is enough to find the member, and the sentence around it must
            // still fit the reason.
            const kSize SHOWN = 60;
            std::string shown = entry.name;
            if (shown.size() > SHOWN)
            {
                kSize cut = SHOWN;
                // Steps back while the first byte to be dropped is a UTF-8 continuation byte
                // (binary 10xxxxxx), so no character is split. With a three-byte character at
                // bytes 59 to 61, byte 60 is a continuation byte, cut goes to 59 and the whole
                // character is left out.
                while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
                {
                    --cut;
                }
                shown = shown.substr(0, cut) + "...";
            }
            return {kUPG_REFUSAL_NAME_TOO_LONG, {shown}};
        }
    }
    return {};
}

// Compares every payload file's SHA-256 with the manifest. The archive computes each member's
// digest once (while reading a streamed member, on first request for one in place), so a run
// after a validation hashes nothing again; the members are hashed on two threads. A digest that
// cannot be computed is a failing status.
kStatus CheckHashes(kArchive package, const Package& pkg, Refusal* why)
{
    // Both vectors get their full size before a thread starts. Each entry is then written by the
    // one thread that drew its index, so they need no lock.
    std::vector<kStatus> statuses(pkg.entries.size(), kOK);
    std::vector<std::string> digests(pkg.entries.size());
    std::atomic<kSize> next{0};
    auto work = [&]
    {
        // The atomic increment hands each index to one thread only. A thread busy with a large
        // member leaves the following ones to the other, so the work is not split in fixed halves.
        for (kSize i = next++; i < pkg.entries.size(); i = next++)
        {
            k8u digest[kARCHIVE_SHA256_SIZE];
            statuses[i] = kArchive_FileSha256(package, pkg.entries[i].member, digest);
            digests[i] = Hex(digest, sizeof(digest));
        }
    };
    try
    {
        std::thread helper(work);
        work();
        // The results may be read only after this: the helper can still be hashing its last member
        // when work() has returned on this thread.
        helper.join();
    }
    catch (const std::system_error&)
    {
        // Reached when the system cannot start another thread. This thread then does the whole
        // list, slower but with the same result.
        work();
    }
    // Evaluated in manifest order once the hashing is over, so the member reported does not depend
    // on which thread finished first.
    for (kSize i = 0; i < pkg.entries.size(); ++i)
    {
        // The status goes before the comparison, since a digest that could not be computed says
        // nothing about the package. A mismatch, in contrast, is returned as kOK with the refusal
        // in why.
        kCheck(statuses[i]);
        if (digests[i] != pkg.entries[i].sha256)
        {
            *why = {kUPG_REFUSAL_HASH_MISMATCH, {pkg.entries[i].name}};
            return kOK;
        }
    }
    return kOK;
}

// ---- node settings ----------------------------------------------------------------------------


namespace
{

// A time in seconds (decimal fractions allowed, "0.5") as microseconds; false when it is not one.
bool ParseSeconds(const std::string& text, k64u* us)
{
    std::string value = Trimmed(text.c_str());
    // strtod by itself would also take signs, exponents, hexadecimal, "inf" and "nan"; limiting
    // the characters to digits and dots rules them out.
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string::npos)
    {
        return false;
    }
    char* end = nullptr;
    double seconds = std::strtod(value.c_str(), &end);
    // Catches what the character test lets through: "1.2.3" stops at the second dot and "."
    // converts nothing, so end points at a character in both cases. The upper bound of 1e9 seconds
    // gives 1e15 microseconds, well within 64 bits. The 0.5 added below rounds to the nearest
    // microsecond.
    if (end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 1e9)
    {
        return false;
    }
    *us = static_cast<k64u>(seconds * 1e6 + 0.5);
    return true;
}

// An element that is absent leaves the value already in trial, so the defaults of Settings apply
// one by one. On a format error the values read before it have already been stored.
kStatus ReadTrialSettings(pugi::xml_node root, kUpgTrialSettings* trial)
{
    if (pugi::xml_node mode = root.child("TrialConfirmation"))
    {
        std::string text = Trimmed(mode.text().get());
        if (text == "health")
        {
            trial->mode = kUPG_TRIAL_HEALTH;
        }
        else if (text == "manual")
        {
            trial->mode = kUPG_TRIAL_MANUAL;
        }
        else
        {
            return kERROR_FORMAT;
        }
    }
    if (pugi::xml_node starts = root.child("TrialStarts"))
    {
        std::string text = Trimmed(starts.text().get());
        char* end = nullptr;
        unsigned long value = std::strtoul(text.c_str(), &end, 10);
        // strtoul would accept a sign and wrap "-1" to a huge number, hence the test for digits
        // only. A number too large for the type comes back as the type's maximum and fails the
        // limit of 1000.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || *end != '\0' ||
            value < 1 || value > 1000)
        {
            return kERROR_FORMAT;
        }
        trial->starts = static_cast<k32u>(value);
    }
    // Pairs each element name with the field it fills. The elements are in seconds and the fields
    // in microseconds: "0.5" is stored as 500000.
    const std::pair<const char*, k64u*> times[] = {
        {"HealthCheckLimit", &trial->healthLimit},
        {"ConfirmAfter", &trial->confirmAfter},
        {"TrialDeadline", &trial->deadline},
    };
    for (const auto& time : times)
    {
        pugi::xml_node item = root.child(time.first);
        if (item && !ParseSeconds(item.text().get(), time.second))
        {
            return kERROR_FORMAT;
        }
    }
    return kOK;
}

} // namespace

kStatus ReadSettings(const std::string& nodeDir, Settings* settings)
{
    std::string path = nodeDir + "/" + kUPG_SETTINGS_FILE;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
    {
        return kOK;
    }
    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
    {
        return kERROR_FORMAT;
    }
    pugi::xml_node root = document.child("NodeSettings");
    if (!root)
    {
        return kERROR_FORMAT;
    }
    kCheck(ReadTrialSettings(root, &settings->trial));
    // The keys keep their order in the file, which is the order CheckSignature tries them in.
    for (pugi::xml_node key = root.child("TrustedKey"); key; key = key.next_sibling("TrustedKey"))
    {
        std::string file = key.text().get();
        kSize first = file.find_first_not_of(" \t\r\n");
        kSize last = file.find_last_not_of(" \t\r\n");
        file = first == std::string::npos ? "" : file.substr(first, last - first + 1);
        // A relative path is taken from the node's folder and not from the process's working
        // directory: "keys/a.pem" under "/node" becomes "/node/keys/a.pem".
        settings->trustedKeys.push_back(!file.empty() && file[0] == '/' ? file : nodeDir + "/" + file);
    }
    return kOK;
}

// Verifies the manifest's bytes alone. The payload is covered only indirectly, through the hashes
// the manifest lists, so a pass here speaks for the files only together with Analyse and
// CheckHashes on the same package.
Refusal CheckSignature(kArchive package, const Package& pkg, const Settings& settings)
{
    // Without configured keys a signature is not looked at, even if the package has one.
    if (settings.trustedKeys.empty())
    {
        return {};
    }
    if (pkg.signature < 0)
    {
        return {kUPG_REFUSAL_UNSIGNED, {}};
    }
    const void* signature = kArchive_FileData(package, static_cast<kSize>(pkg.signature));
    kSize signatureSize = kArchive_FileSize(package, static_cast<kSize>(pkg.signature));
    const unsigned char* manifest =
        static_cast<const unsigned char*>(kArchive_FileData(package, static_cast<kSize>(pkg.manifest)));
    kSize manifestSize = kArchive_FileSize(package, static_cast<kSize>(pkg.manifest));
    // Stands in for the data pointer of an empty manifest, so the verification is given a valid
    // address along with a length of 0.
    static const unsigned char EMPTY = 0;
    // One key that verifies is enough. A key file that cannot be opened or is of the wrong type
    // ends the check at once, though, without trying the keys after it.
    for (const std::string& path : settings.trustedKeys)
    {
        FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr)
        {
            return {kUPG_REFUSAL_KEY_UNREADABLE, {path}};
        }
        EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        if (key == nullptr || EVP_PKEY_id(key) != EVP_PKEY_ED25519)
        {
            // EVP_PKEY_free does nothing for null, so this serves both the file that did not parse
            // and the key of another type.
            EVP_PKEY_free(key);
            return {kUPG_REFUSAL_KEY_NOT_ED25519, {path}};
        }
        bool verified = false;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // An Ed25519 signature is 64 bytes long; any other size leaves verified false. The digest
        // argument is null because Ed25519 hashes internally, and for the same reason the whole
        // message goes in with one EVP_DigestVerify call.
        if (context != nullptr && signatureSize == 64 &&
            EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1)
        {
            verified = EVP_DigestVerify(context, static_cast<const unsigned char*>(signature), signatureSize,
                                        manifest ? manifest : &EMPTY, manifestSize) == 1;
        }
        EVP_MD_CTX_free(context);
        EVP_PKEY_free(key);
        if (verified)
        {
            return {};
        }
    }
    return {kUPG_REFUSAL_BAD_SIGNATURE, {}};
}

// ---- fit --------------------------------------------------------------------------------------



std::string Trimmed(const char* text)
{
    std::string value(text ? text : "");
    kSize first = value.find_first_not_of(" \t\r\n");
    kSize last = value.find_last_not_of(" \t\r\n");
    // Both searches find nothing in a text of white space only, so testing first is enough.
    // Otherwise both ends are kept: for " 1.2 " first is 1 and last is 3, giving three characters.
    return first == std::string::npos ? "" : value.substr(first, last - first + 1);
}

Refusal ReadAppInfo(kArchive package, const Package& pkg, AppInfo* info)
{
    if (pkg.appinfo < 0)
    {
        return {kUPG_REFUSAL_NO_APPINFO, {kUPG_APPINFO_SUFFIX}};
    }
    pugi::xml_document document;
    if (!document.load_buffer(kArchive_FileData(package, static_cast<kSize>(pkg.appinfo)),
                              kArchive_FileSize(package, static_cast<kSize>(pkg.appinfo))))
    {
        return {kUPG_REFUSAL_APPINFO_UNPARSED, {pkg.appinfoName}};
    }
    pugi::xml_node root = document.document_element();
    // pugixml answers a missing child with an empty node whose text is "", so an absent version
    // reaches the parse below as an empty string and needs no test of its own.
    info->version = Trimmed(root.child("ProductionVersion").text().get());
    // Parsed only to validate the text; info keeps the trimmed string.
    kVersion version = 0;
    if (!kSuccess(kVersion_Parse(&version, info->version.c_str())))
    {
        return {kUPG_REFUSAL_APPINFO_NO_VERSION, {pkg.appinfoName}};
    }
    // Looks at direct children only. Model, ModelNumber and Controller may be repeated and add up,
    // while of several CompatibleFirmwareTag elements the last one counts. Unknown elements are
    // ignored.
    for (pugi::xml_node item : root.children())
    {
        std::string name = item.name();
        std::string text = Trimmed(item.text().get());
        if (name == "Model")
        {
            info->models.push_back(text);
        }
        else if (name == "ModelNumber")
        {
            info->modelNumbers.push_back(text);
        }
        else if (name == "Controller")
        {
            info->controllers.push_back(text);
        }
        else if (name == "CompatibleFirmwareTag")
        {
            info->firmwareTag = text;
        }
    }
    return {};
}

// Builds the list for a refusal's sentence: the items A and B become "A", "B", each in its own
// quotes. An empty list gives an empty text.
static std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
    {
        text += (text.empty() ? "\"" : ", \"") + item + "\"";
    }
    return text;
}

static bool Contains(const std::vector<std::string>& items, const char* value)
{
    if (value == nullptr)
    {
        return false;
    }
    for (const std::string& item : items)
    {
        // Only the node's value is trimmed here, since ReadAppInfo has already trimmed the items.
        // The comparison is exact, including case.
        if (item == Trimmed(value))
        {
            return true;
        }
    }
    return false;
}

// A package names controllers by their Halvex code ("13") or by their text ("Krona VuziPlus"); the
// node's identity holds the text, a settings-built identity the code. Both sides compare as text.
static std::string ControllerText(const std::string& value)
{
    std::string trimmed = Trimmed(value.c_str());
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an older error
    // would otherwise be taken for one of this call.
    errno = 0;
    long code = std::strtol(trimmed.c_str(), &end, 10);
    kText64 text = "";
    // The whole text must be a number: "13" is formatted as a controller type, while "13b" stops
    // at the "b" and is compared as it stands. So is a number outside 32 bits, or a code
    // kControllerType_Format does not accept.
    if (!trimmed.empty() && end != nullptr && *end == '\0' && errno == 0 && code >= INT32_MIN && code <= INT32_MAX &&
        kSuccess(kControllerType_Format(static_cast<k32s>(code), text, sizeof(text))))
    {
        return text;
    }
    return trimmed;
}

static bool ContainsController(const std::vector<std::string>& items, const char* value)
{
    if (value == nullptr)
    {
        return false;
    }
    // Converted once, ahead of the loop; each item goes through the same conversion, so a code on
    // one side can match a text on the other.
    const std::string wanted = ControllerText(value);
    for (const std::string& item : items)
    {
        if (ControllerText(item) == wanted)
        {
            return true;
        }
    }
    return false;
}

// Model, controller and firmware tag are separate conditions, and each one the package names must
// hold. One it does not name is not checked, but a package that names none of them is refused
// rather than taken to fit every node.
Refusal CheckFit(const AppInfo& info, kPropertyList identity)
{
    const char* model = kPropertyList_Text(identity, "Model");
    const char* modelNumber = kPropertyList_Text(identity, "ModelNumber");
    const char* controller = kPropertyList_Text(identity, "Controller");
    const char* tag = kPropertyList_Text(identity, "CompatibleFirmwareTag");
    if (info.models.empty() && info.modelNumbers.empty() && info.controllers.empty() && info.firmwareTag.empty())
    {
        return {kUPG_REFUSAL_FITS_NOTHING, {}};
    }
    // Models and model numbers form one condition: a match in either list is enough. A package
    // with model "X" and number "7" fits a node of another model whose number is "7".
    if ((!info.models.empty() || !info.modelNumbers.empty()) && !Contains(info.models, model) &&
        !Contains(info.modelNumbers, modelNumber))
    {
        return {kUPG_REFUSAL_MODEL,
                {Joined(info.models) + (info.modelNumbers.empty() ? "" : " / model numbers ") + Joined(info.modelNumbers),
                 model ? model : "", modelNumber ? modelNumber : ""}};
    }
    // A node without a controller in its identity passes null, which matches nothing, so a package
    // that names controllers is refused there.
    if (!info.controllers.empty() && !ContainsController(info.controllers, controller))
    {
        return {kUPG_REFUSAL_CONTROLLER, {Joined(info.controllers), controller ? controller : ""}};
    }
    // Trimmed turns a missing tag into "", which differs from the non-empty tag required here, so
    // a node without one is refused.
    if (!info.firmwareTag.empty() && Trimmed(tag) != info.firmwareTag)
    {
        return {kUPG_REFUSAL_FIRMWARE_TAG, {info.firmwareTag, Trimmed(tag)}};
    }
    return {};
}

} // namespace xkUpg
