// vxpkg: building, signing and describing upgrade packages.
#include <VxPkg/VxPkg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <kApi/kUpgrader.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace VxPkg
{

namespace
{

// Turns a folder into the members of an upgrade package and writes them out as one archive; it
// also hashes data, signs it and makes Ed25519 keys. The data stays in memory as a list of Member:
// CollectFolder fills it from disk, PackageMembers adds the appinfo, the manifest and, given a
// key, the signature, and WriteArchive streams the list in the order it gets. The manifest is
// built from the finished appinfo and payload, and the signature from the finished manifest, so
// those steps cannot be swapped. Failures leave as exceptions.
std::string XmlEscaped(const std::string& text)
{
    // The result is built apart from the input, which is scanned once, so the ampersand of an
    // entity just written is not escaped a second time.
    std::string out;
    for (char c : text)
    {
        switch (c)
        {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Walks one folder depth first and appends to members; relative is the path below root, empty for
// root itself. An empty folder adds nothing, so it leaves no trace in the package.
void Collect(const std::string& root, const std::string& relative, std::vector<Member>* members)
{
    std::string path = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
    {
        throw std::runtime_error("cannot read folder " + path + ": " + std::strerror(errno));
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(dir);
    // readdir gives names in no fixed order; sorting makes the member order, and with it the
    // manifest, repeatable. The sort is per folder, not over whole paths: folder "a" comes before
    // file "a.b", so "a/x" precedes "a.b" although '.' sorts before '/'.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        std::string child = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + child;
        struct stat info;
        // lstat reports a link as itself, so a link ends in the final branch and throws. With
        // stat, a link to a parent folder could send the recursion round in circles.
        if (::lstat(full.c_str(), &info) != 0)
        {
            throw std::runtime_error("cannot read " + full + ": " + std::strerror(errno));
        }
        if (S_ISDIR(info.st_mode))
        {
            Collect(root, child, members);
        }
        else if (S_ISREG(info.st_mode))
        {
            std::ifstream in(full, std::ios::binary);
            std::ostringstream data;
            data << in.rdbuf();
            // A failed open leaves in in a failed state. An empty file sets the fail bit of data,
            // not of in, so it passes and becomes a member of zero bytes.
            if (!in)
            {
                throw std::runtime_error("cannot read " + full);
            }
            Member member;
            member.name = child;
            member.data = data.str();
            // Permissions shrink to two values, so the umask of the building machine does not leak
            // into the package: 0700 has an execute bit and becomes 0755, 0600 has none and
            // becomes 0644.
            member.mode = (info.st_mode & 0111) ? 0755 : 0644;
            members->push_back(std::move(member));
        }
        else
        {
            throw std::runtime_error(full + " is a link or a special file; a package carries regular files only");
        }
    }
}

} // namespace

// The match is exact and case matters, so "TAR" or "tgz" throws. The exception is an
// invalid_argument, which main reports with exit code 1 and without the usage text.
Format ParseFormat(const std::string& text)
{
    if (text == "tar")
        return Format::TAR;
    if (text == "tar.gz")
        return Format::TAR_GZ;
    if (text == "tar.xz")
        return Format::TAR_XZ;
    if (text == "tar.zst")
        return Format::TAR_ZST;
    if (text == "zip")
        return Format::ZIP;
    throw std::invalid_argument("unknown format \"" + text + "\" (tar, tar.gz, tar.xz, tar.zst or zip)");
}

// Opens the archive, then writes a header and the data for each member in turn. A throw frees the
// writer but leaves the partial file at path; removing it is up to the caller, as Create does with
// its temporary file.
void WriteArchive(const std::string& path, const std::vector<Member>& members, Format format, const Progress& progress)
{
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    if (!writer)
    {
        throw std::runtime_error("out of memory");
    }
    // One result is carried through the format and filter calls, and a filter is added only after
    // the format was accepted. Anything but ARCHIVE_OK, a libarchive warning included, stops
    // before the file is opened. Plain TAR adds no filter.
    int result = ARCHIVE_OK;
    if (format == Format::ZIP)
    {
        result = archive_write_set_format_zip(writer.get());
    }
    else
    {
        result = archive_write_set_format_pax_restricted(writer.get());
        if (result == ARCHIVE_OK && format == Format::TAR_GZ)
            result = archive_write_add_filter_gzip(writer.get());
        if (result == ARCHIVE_OK && format == Format::TAR_XZ)
            result = archive_write_add_filter_xz(writer.get());
        if (result == ARCHIVE_OK && format == Format::TAR_ZST)
            result = archive_write_add_filter_zstd(writer.get());
    }
    if (result != ARCHIVE_OK || archive_write_open_filename(writer.get(), path.c_str()) != ARCHIVE_OK)
    {
        throw std::runtime_error("cannot write " + path + ": " + archive_error_string(writer.get()));
    }
    // The sum is taken before writing starts, because the progress callback needs the final total
    // from its first call on.
    unsigned long long total = 0;
    unsigned long long done = 0;
    for (const Member& member : members)
    {
        total += member.data.size();
    }
    for (const Member& member : members)
    {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.name.c_str());
        archive_entry_set_perm(entry.get(), member.mode);
        // A fixed time of zero keeps the build time and the file times out of the entries.
        archive_entry_set_mtime(entry.get(), 0, 0);
        switch (member.kind)
        {
        case Kind::REGULAR:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
            break;
        case Kind::DIRECTORY: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
        case Kind::SYMLINK:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), member.linkTarget.c_str());
            break;
        case Kind::HARDLINK:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // A hard link is a regular entry that names its target; no size is set, and the write
            // loop below skips it, since the content belongs to the target.
            archive_entry_set_hardlink(entry.get(), member.linkTarget.c_str());
            break;
        case Kind::CHAR_DEVICE:
            archive_entry_set_filetype(entry.get(), AE_IFCHR);
            // Member has no field for a device number, so each CHAR_DEVICE gets this same one.
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
            break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
        {
            throw std::runtime_error("cannot write member " + member.name + ": " + archive_error_string(writer.get()));
        }
        // Data goes out in pieces of 4 MiB so that progress moves within a large member: 10 MiB is
        // written as 4, 4 and 2, with a callback after each. An empty member writes its header and
        // makes no callback.
        const size_t CHUNK = 4 << 20;
        for (size_t offset = 0; member.kind == Kind::REGULAR && offset < member.data.size(); offset += CHUNK)
        {
            size_t part = std::min(CHUNK, member.data.size() - offset);
            // libarchive returns the count written or a negative error, so comparing with part
            // catches both a failure and a short write.
            if (archive_write_data(writer.get(), member.data.data() + offset, part) != static_cast<la_ssize_t>(part))
            {
                throw std::runtime_error("cannot write member " + member.name + ": " +
                                         archive_error_string(writer.get()));
            }
            done += part;
            if (progress)
            {
                progress(done, total);
            }
        }
    }
    // Closing flushes the compressor and writes the end of the archive, so a full disk may show up
    // only here. It is called by hand because the deleter of writer drops the result of
    // archive_write_free.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
    {
        throw std::runtime_error("cannot finish " + path + ": " + archive_error_string(writer.get()));
    }
}

// The empty relative path makes member names start below folder, without its own name. The links
// check covers what lies inside: folder itself may be a link, since opendir follows it.
std::vector<Member> CollectFolder(const std::string& folder)
{
    std::vector<Member> members;
    Collect(folder, "", &members);
    return members;
}

// Lists become one element per value, in the order given, and an empty list leaves no element.
// Inspect looks for these same element names, so a rename has to be made in both places.
std::string AppInfoXml(const FitOptions& fit)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<AppInfo>\n";
    xml += "  <ProductionVersion>" + XmlEscaped(fit.version) + "</ProductionVersion>\n";
    for (const auto& model : fit.models)
        xml += "  <Model>" + XmlEscaped(model) + "</Model>\n";
    for (const auto& number : fit.modelNumbers)
        xml += "  <ModelNumber>" + XmlEscaped(number) + "</ModelNumber>\n";
    for (const auto& controller : fit.controllers)
        xml += "  <Controller>" + XmlEscaped(controller) + "</Controller>\n";
    // The tag is left out when empty, so the package does not state an empty one.
    if (!fit.firmwareTag.empty())
    {
        xml += "  <CompatibleFirmwareTag>" + XmlEscaped(fit.firmwareTag) + "</CompatibleFirmwareTag>\n";
    }
    return xml + "</AppInfo>\n";
}

std::string Sha256Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    {
        throw std::runtime_error("SHA-256 failed");
    }
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        // The high half of the byte comes first: 0x3c gives DIGITS[3] and DIGITS[12], "3c". The 32
        // bytes of SHA-256 thus become 64 characters.
        hex += DIGITS[digest[i] >> 4];
        hex += DIGITS[digest[i] & 15];
    }
    return hex;
}

// Each line ends with the name, and the two fields before it hold no spaces, so a name with spaces
// can still be told apart. A line break in a name would start a false line; PackageMembers turns
// such payload names away before calling this. Members of other kinds are not listed.
std::string ManifestText(const std::vector<Member>& members)
{
    std::string text;
    for (const Member& member : members)
    {
        if (member.kind == Kind::REGULAR)
        {
            text += Sha256Hex(member.data) + " " + std::to_string(member.data.size()) + " " + member.name + "\n";
        }
    }
    return text;
}

std::string Sign(const std::string& data, const std::string& keyPath)
{
    FILE* file = std::fopen(keyPath.c_str(), "r");
    if (file == nullptr)
    {
        throw std::runtime_error("cannot read key " + keyPath + ": " + std::strerror(errno));
    }
    // With no callback and no passphrase given, OpenSSL falls back to its own prompt when the key
    // is encrypted.
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr || EVP_PKEY_id(key) != EVP_PKEY_ED25519)
    {
        // EVP_PKEY_free accepts null, so one branch serves both an unreadable key and a key of
        // another type.
        EVP_PKEY_free(key);
        throw std::runtime_error(keyPath + " is not an Ed25519 private key in PEM form");
    }
    unsigned char signature[64];
    size_t length = sizeof(signature);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 hashes inside the signature scheme, so no digest is named and the data goes through
    // in a single call rather than in updates. length goes in as the buffer size and comes back as
    // the signature size, 64.
    bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
    // Both are released before ok is looked at, so the failing path leaks neither.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    if (!ok)
    {
        throw std::runtime_error("signing failed");
    }
    // The signature is raw binary and may hold zero bytes, hence the constructor with a length.
    return std::string(reinterpret_cast<const char*>(signature), length);
}

void KeyGen(const std::string& privateKeyPath, const std::string& publicKeyPath)
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    bool ok = context && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok)
    {
        throw std::runtime_error("key generation failed");
    }
    // From here on several branches throw; owned frees the key on each of them while key stays in
    // use as a plain pointer.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> owned(key, EVP_PKEY_free);
    // O_EXCL: an existing key is never overwritten; 0600 before a byte of the key is written.
    int fd = ::open(privateKeyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        throw std::runtime_error("cannot create " + privateKeyPath + ": " + std::strerror(errno));
    }
    FILE* file = ::fdopen(fd, "w");
    ok = file && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first in the condition so that it runs even after a failed write, and its
    // result counts because buffered bytes may reach the disk only then. If fdopen failed, the
    // descriptor has no owner and is closed directly; the comma expression then yields false.
    ok = (file ? std::fclose(file) == 0 : (::close(fd), false)) && ok;
    if (!ok)
    {
        ::unlink(privateKeyPath.c_str());
        throw std::runtime_error("cannot write " + privateKeyPath);
    }
    // The private key is complete on disk by now. The public half may be read by others, hence
    // 0644, but O_EXCL again refuses an existing file.
    fd = ::open(publicKeyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    ok = file && PEM_write_PUBKEY(file, key) == 1;
    if (file)
    {
        ok = std::fclose(file) == 0 && ok;
    }
    else if (fd >= 0)
    {
        ::close(fd);
    }
    if (!ok)
    {
        throw std::runtime_error("cannot write " + publicKeyPath +
                                 (fd < 0 ? std::string(": ") + std::strerror(errno) : ""));
    }
}

// Returns the members in the order manifest, signature if any, appinfo, payload, so a reader of
// the archive meets the manifest first. Only an empty version is refused here; Create checks its
// form.
std::vector<Member> PackageMembers(const std::vector<Member>& payload, const FitOptions& fit,
                                   const std::string& signKey)
{
    if (fit.version.empty())
    {
        throw std::invalid_argument("a package needs a version (--version a.b.c.d)");
    }
    std::vector<Member> members;
    Member appinfo;
    appinfo.name = fit.name + kUPG_APPINFO_SUFFIX;
    appinfo.data = AppInfoXml(fit);
    members.push_back(appinfo);
    for (const Member& member : payload)
    {
        // A payload file with one of these names would collide with a member added here or with
        // the slot's record. Whole relative names are compared, so the same file name inside a
        // subfolder passes.
        if (member.name == appinfo.name || member.name == kUPG_MANIFEST_NAME || member.name == kUPG_SIGNATURE_NAME ||
            member.name == kUPG_SLOT_FILE)
        {
            throw std::invalid_argument("the payload holds \"" + member.name + "\", a name the package reserves" +
                                        (member.name == kUPG_SLOT_FILE ? " for the firmware slot's own record"
                                                                       : ""));
        }
        if (member.name.find('\n') != std::string::npos)
        {
            throw std::invalid_argument("a payload name holds a line break");
        }
        members.push_back(member);
    }
    Member manifest;
    manifest.name = kUPG_MANIFEST_NAME;
    // Taken while members holds just the appinfo and the payload, so the manifest lists neither
    // itself nor the signature.
    manifest.data = ManifestText(members);
    if (!signKey.empty())
    {
        Member signature;
        signature.name = kUPG_SIGNATURE_NAME;
        // Only the manifest text is signed. It carries the SHA-256 and size of each regular
        // member, so changing one of them breaks the manifest, and changing the manifest breaks
        // the signature.
        signature.data = Sign(manifest.data, signKey);
        members.insert(members.begin(), signature);
    }
    members.insert(members.begin(), manifest);
    return members;
}

} // namespace VxPkg
