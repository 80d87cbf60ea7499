// vxpkg: makes upgrade packages from a folder, makes signing keys, and inspects packages.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <kApi/kApi.h>

#include <VxPkg/VxPkg.h>

namespace
{

// Runs the command line of the package tool: main picks create, keygen or inspect from the first
// argument, and each returns the exit code. Create checks its options, has the VxPkg functions
// gather and write the package, and moves the finished file into place. Inspect goes the other
// way: it loads a package through kApi, prints its members and appinfo, and asks the upgrader for
// a verdict. Errors travel as exceptions to main, where a UsageError also brings up this text.
const char* USAGE =
    "usage:\n"
    "  vxpkg create FOLDER -o PACKAGE --version A.B.C.D [--name NAME] [--model M]... [--model-number N]...\n"
    "               [--controller C]... [--tag TAG] [--format tar|tar.gz|tar.xz|tar.zst|zip] [--sign KEY]\n"
    "  vxpkg keygen PRIVATE_KEY PUBLIC_KEY\n"
    "  vxpkg inspect PACKAGE [--node NODE_DIR]\n";

// A type of its own lets main tell a wrong command line, exit code 2 with the usage text, from a
// failure while working, exit code 1.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A bar on a terminal only, and only for packages big enough to take a moment.
class Bar
{
public:
    // The limit is 8 MiB, 8388608 bytes of member data before compression; a package one byte
    // smaller shows no bar.
    explicit Bar(unsigned long long total) : enabled_(::isatty(STDERR_FILENO) && total >= (8ull << 20)) {}
    ~Bar()
    {
        // shown_ stays at -1 until the first drawing, so no stray line break appears when nothing
        // was drawn. After an error the break is written while the stack unwinds, so the message
        // from main starts on a fresh line.
        if (enabled_ && shown_ >= 0)
        {
            std::fputc('\n', stderr);
        }
    }
    void operator()(unsigned long long done, unsigned long long total)
    {
        // A total of zero would divide by zero, so it counts as finished.
        int percent = total ? static_cast<int>(done * 100 / total) : 100;
        // Redrawing only when the whole percent changes keeps a large package from flooding the
        // terminal with equal lines.
        if (!enabled_ || percent == shown_)
        {
            return;
        }
        shown_ = percent;
        int filled = percent * 40 / 100;
        // The carriage return draws over the previous bar. The precision cuts the row of signs and
        // the width pads an empty string: at 4 of 10 MiB, percent is 40, filled is 16, and 24
        // blanks follow, so the line keeps its length.
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "========================================", 40 - filled, "",
                     percent);
        std::fflush(stderr);
    }

private:
    bool enabled_;
    int shown_ = -1;
};

// Returns the argument after the option at *i and moves *i onto it, so the caller's loop does not
// read the value as an option or a folder. The value is taken as it stands, even when it starts
// with a dash.
std::string Need(int argc, char** argv, int* i)
{
    if (*i + 1 >= argc)
    {
        throw UsageError(std::string(argv[*i]) + " needs a value");
    }
    return argv[++*i];
}

// Checks all options before touching the disk, then builds the package in memory and writes it. A
// repeated --model, --model-number or --controller adds a value; for the other options the last
// one wins.
int Create(int argc, char** argv)
{
    VxPkg::FitOptions fit;
    std::string folder;
    std::string output;
    std::string signKey;
    VxPkg::Format format = VxPkg::Format::TAR_GZ;
    // Arguments 0 and 1 are the program and the command.
    for (int i = 2; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "-o" || arg == "--output")
            output = Need(argc, argv, &i);
        else if (arg == "--version")
            fit.version = Need(argc, argv, &i);
        else if (arg == "--name")
            fit.name = Need(argc, argv, &i);
        else if (arg == "--model")
            fit.models.push_back(Need(argc, argv, &i));
        else if (arg == "--model-number")
            fit.modelNumbers.push_back(Need(argc, argv, &i));
        else if (arg == "--controller")
            fit.controllers.push_back(Need(argc, argv, &i));
        else if (arg == "--tag")
            fit.firmwareTag = Need(argc, argv, &i);
        else if (arg == "--format")
            format = VxPkg::ParseFormat(Need(argc, argv, &i));
        else if (arg == "--sign")
            signKey = Need(argc, argv, &i);
        else if (!arg.empty() && arg[0] == '-')
            throw UsageError("unknown option " + arg);
        else if (folder.empty())
            folder = arg;
        else
            throw UsageError("one folder only");
    }
    if (folder.empty() || output.empty())
    {
        throw UsageError("create needs a FOLDER and -o PACKAGE");
    }
    // The parsed number serves as a check only; the appinfo carries the text as it was typed.
    kVersion version = 0;
    if (!kSuccess(kVersion_Parse(&version, fit.version.c_str())))
    {
        throw UsageError("--version must be four numbers 0..255 separated by dots, e.g. 1.2.0.0");
    }
    // The name becomes the front of the appinfo member's name, so a slash would put that member
    // into a subfolder. It is empty only when --name was given an empty value, since it starts as
    // "firmware".
    if (fit.name.empty() || fit.name.find('/') != std::string::npos)
    {
        throw UsageError("--name must be a plain file name");
    }
    // One criterion of the four is enough; without any, the appinfo would say nothing about what
    // the package fits.
    if (fit.models.empty() && fit.modelNumbers.empty() && fit.controllers.empty() && fit.firmwareTag.empty())
    {
        throw UsageError("say what the package fits: --model, --model-number, --controller or --tag");
    }
    // Reading the folder, hashing and signing all finish here, before an output file exists, so a
    // bad folder or key leaves nothing behind.
    std::vector<VxPkg::Member> members = VxPkg::PackageMembers(VxPkg::CollectFolder(folder), fit, signKey);
    unsigned long long total = 0;
    for (const auto& member : members)
    {
        total += member.data.size();
    }
    // The temporary file lies beside the output, so the rename stays within one folder and
    // replaces an older package in one step. Until then the older package is untouched.
    std::string temp = output + ".part";
    {
        // The inner block ends the bar's line before the summary is printed.
        Bar bar(total);
        try
        {
            // The bar is captured by reference because std::function copies what it holds: a
            // copied Bar would keep its own percent and end the line once more.
            VxPkg::WriteArchive(temp, members, format,
                                [&bar](unsigned long long d, unsigned long long t) { bar(d, t); });
        }
        catch (...)
        {
            ::unlink(temp.c_str());
            // The partial file is gone by now; the original exception goes on to main with its
            // message intact.
            throw;
        }
    }
    if (std::rename(temp.c_str(), output.c_str()) != 0)
    {
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot move the package to " + output + ": " + std::strerror(errno));
    }
    // The appinfo and the manifest, and with a key the signature, are not payload: 5 files signed
    // make 8 members, and 8 - 3 gives 5 again. The byte count is member data before compression,
    // not the size of the file.
    std::printf("%s: version %s, %zu payload files, %llu bytes%s\n", output.c_str(), fit.version.c_str(),
                members.size() - (signKey.empty() ? 2 : 3), total, signKey.empty() ? ", unsigned" : ", signed");
    return 0;
}

int KeyGen(int argc, char** argv)
{
    // The count includes the program and the command, so 4 means exactly two paths.
    if (argc != 4)
    {
        throw UsageError("keygen needs PRIVATE_KEY and PUBLIC_KEY paths");
    }
    VxPkg::KeyGen(argv[2], argv[3]);
    std::printf("private key %s (mode 0600, keep it off the node), public key %s\n", argv[2], argv[3]);
    return 0;
}

// Owns one kApi handle and destroys it at the end of the scope, also when an exception passes. A
// copy would destroy the same handle twice, so keep it where it is declared and pass the bare
// handle on.
struct Object
{
    void* handle = nullptr;
    ~Object() { kObject_Destroy(handle); }
};

// receiver has to be the vector handed to kEvent_Add, as the cast is not checked. The text is
// copied into a string, so the entry does not depend on the message buffer afterwards.
kStatus OnLog(void* receiver, void*, void* args)
{
    static_cast<std::vector<std::string>*>(receiver)->push_back(static_cast<kUpgLogMsg*>(args)->buffer);
    return kOK;
}

// The node's identity as the upgrader matches it: "Id.xml" and the controller type of its settings.
void NodeIdentity(const std::string& nodeDir, kPropertyList list)
{
    Object id;
    std::string idPath = nodeDir + "/Id.xml";
    // An Id.xml that cannot be loaded is no error: Model and ModelNumber then stay out of the
    // list, and the tag gets its default below.
    if (kSuccess(kXml_Load(&id.handle, idPath.c_str(), kNULL)))
    {
        kXmlItem root = kXml_Root(id.handle);
        const char* names[] = {"Model", "ModelNumber", "CompatibleFirmwareTag"};
        for (const char* name : names)
        {
            kText256 text = "";
            // Only a child that could be read is set, so a missing element leaves its property
            // absent rather than empty.
            if (kSuccess(kXml_ChildText(id.handle, root, name, text, sizeof(text))))
            {
                kPropertyList_SetText(list, name, text);
            }
        }
    }
    // This has to follow the reading of Id.xml, so that the default fills a gap and does not
    // replace the node's own tag.
    if (!kPropertyList_Exists(list, "CompatibleFirmwareTag"))
    {
        kPropertyList_SetText(list, "CompatibleFirmwareTag", "1");
    }
    Object settings;
    std::string settingsPath = nodeDir + "/NodeSettings.xml";
    // The starting value stands when the settings file cannot be loaded, so Controller is set in
    // either case, unlike Model and ModelNumber.
    k32s controller = 12;
    if (kSuccess(kXml_Load(&settings.handle, settingsPath.c_str(), kNULL)))
    {
        kXml_Child32s(settings.handle, kXml_Root(settings.handle), "ControllerType", &controller);
    }
    kText64 controllerText = "";
    kControllerType_Format(controller, controllerText, sizeof(controllerText));
    kPropertyList_SetText(list, "Controller", controllerText);
}

// Prints what the package holds, then what the upgrader says about it. A negative verdict returns
// 1 with the reason on standard output; an unreadable package or node folder throws instead.
int Inspect(int argc, char** argv)
{
    std::string packagePath;
    std::string nodeDir;
    for (int i = 2; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--node")
            nodeDir = Need(argc, argv, &i);
        else if (!arg.empty() && arg[0] == '-')
            throw UsageError("unknown option " + arg);
        else if (packagePath.empty())
            packagePath = arg;
        else
            throw UsageError("one package only");
    }
    if (packagePath.empty())
    {
        throw UsageError("inspect needs a PACKAGE");
    }
    void* data = nullptr;
    kSize size = 0;
    kStatus status = kFile_Load(packagePath.c_str(), &data, &size, kNULL);
    if (!kSuccess(status))
    {
        throw std::runtime_error("cannot read " + packagePath + ": " + kStatus_Text(status));
    }
    Object archive;
    status = kArchive_ReadBytes(&archive.handle, data, size, kNULL);
    // Freed ahead of the status check, so a failed read releases the buffer too. size is still
    // needed for the checksum line.
    kAlloc_Free(kAlloc_App(), data);
    if (!kSuccess(status))
    {
        throw std::runtime_error(packagePath + " is not a readable package (an archive of tar, tar.gz, tar.xz, " +
                                 "tar.zst or zip form): " + kStatus_Text(status));
    }
    std::printf("package   %s\nchecksum  0x%08x (CRC-32 of %zu bytes)\n", packagePath.c_str(),
                kArchive_Crc(archive.handle), size);
    // Signed, so that -1 can mean no appinfo found yet; the first member with the suffix is used
    // and later ones are only listed.
    kSSize appinfo = -1;
    bool signature = false;
    std::vector<std::pair<std::string, std::string>> fitsItself;
    std::printf("members\n");
    for (kSize i = 0; i < kArchive_Count(archive.handle); ++i)
    {
        std::string name = kArchive_FileName(archive.handle, i);
        const char* kinds[] = {"?", "file", "folder", "LINK", "DEVICE", "SPECIAL"};
        k32s kind = kArchive_FileKind(archive.handle, i);
        // A kind outside 0 to 5 falls back to entry 0, "?", instead of reading past the array.
        std::printf("  %12zu  %-7s %s\n", kArchive_FileSize(archive.handle, i),
                    kinds[kind >= 0 && kind <= 5 ? kind : 0], name.c_str());
        // The length test comes first because size() - 12 would wrap round for a shorter name and
        // make compare throw. 12 is the length of the suffix and has to change along with it.
        if (appinfo < 0 && name.size() >= 12 && name.compare(name.size() - 12, 12, kUPG_APPINFO_SUFFIX) == 0)
        {
            appinfo = static_cast<kSSize>(i);
        }
        // This records that a member of that name exists; it checks nothing about the signature
        // itself.
        signature = signature || name == kUPG_SIGNATURE_NAME;
    }
    if (appinfo >= 0)
    {
        Object xml;
        if (kSuccess(kXml_LoadBytes(&xml.handle, kArchive_FileData(archive.handle, appinfo),
                                    kArchive_FileSize(archive.handle, appinfo), kNULL)))
        {
            kXmlItem root = kXml_Root(xml.handle);
            for (kXmlItem item = kXml_FirstChild(xml.handle, root); item; item = kXml_NextSibling(xml.handle, item))
            {
                kText256 text = "";
                kXml_ItemText(xml.handle, item, text, sizeof(text));
                std::string name = kXml_ItemName(xml.handle, item);
                std::printf("%-22s %s\n", name.c_str(), text);
                // These four describe a node and are kept for the scratch identity below. Other
                // elements, such as ProductionVersion, are printed but not kept.
                if (name == "Model" || name == "ModelNumber" || name == "Controller" || name == "CompatibleFirmwareTag")
                {
                    fitsItself.emplace_back(name, text);
                }
            }
        }
        else
        {
            std::printf("appinfo   %s does not parse\n", kArchive_FileName(archive.handle, appinfo));
        }
    }
    else
    {
        std::printf("appinfo   none (no member ends in %s)\n", kUPG_APPINFO_SUFFIX);
    }

    // The manifest is checked by the runtime upgrader itself, so the answer is the one a node
    // would give; without a node, against a scratch node whose identity is what the package fits.
    std::vector<std::string> lines;
    // Declared after lines, so it is destroyed before the vector that its log handler writes to.
    Object upgrader;
    Object node;
    Object identity;
    int result = 0;
    kCheck(kUpgrader_Construct(&upgrader.handle, kNULL));
    kCheck(kEvent_Add(kUpgrader_LogEvent(upgrader.handle), &OnLog, &lines));
    kCheck(kPropertyList_Construct(&identity.handle, kNULL));
    std::string scratch;
    if (nodeDir.empty())
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vxpkg-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
        {
            throw std::runtime_error("cannot make a scratch folder");
        }
        scratch = pattern;
    }
    status = kNode_Construct(&node.handle, nodeDir.empty() ? scratch.c_str() : nodeDir.c_str(), kNULL);
    if (!kSuccess(status))
    {
        // The scratch folder has no owner object, so this early exit has to remove it by hand.
        // rmdir takes away an empty folder only.
        if (!scratch.empty())
            ::rmdir(scratch.c_str());
        throw std::runtime_error("cannot open node folder " + nodeDir + ": " + kStatus_Text(status));
    }
    if (!nodeDir.empty())
    {
        NodeIdentity(nodeDir, identity.handle);
    }
    else
    {
        for (const auto& fit : fitsItself)
        {
            // A property holds one value, so the first of each name is kept: a package for models
            // A and B is tried against a node of model A.
            if (!kPropertyList_Exists(identity.handle, fit.first.c_str()))
            {
                kPropertyList_SetText(identity.handle, fit.first.c_str(), fit.second.c_str());
            }
        }
    }
    kCheck(kUpgrader_AddNode(upgrader.handle, node.handle, identity.handle));
    status = kUpgrader_Validate(upgrader.handle, archive.handle);
    // Copied into a string at once, so the text printed below does not depend on the upgrader's
    // own buffer.
    std::string reason = kUpgrader_Reason(upgrader.handle);
    if (!scratch.empty())
        ::rmdir(scratch.c_str());
    std::printf("signature %s\n", signature ? "present" : "none");
    if (nodeDir.empty())
    {
        // The joined text is a temporary that lives until printf returns, which is long enough for
        // its c_str().
        std::printf("manifest  %s\n", kSuccess(status) ? "holds (every member listed, sizes and SHA-256 match)"
                                                       : ("does not hold: " + reason).c_str());
        result = kSuccess(status) ? 0 : 1;
    }
    else
    {
        kBool trusted = kFALSE;
        kUpgrader_HasTrustedKeys(node.handle, &trusted);
        std::printf("node      %s (%s)\n", nodeDir.c_str(),
                    trusted ? "accepts signed packages only" : "no trusted keys");
        // The identity is shown as it was matched, defaults included, so a mismatch can be
        // compared with the appinfo printed above.
        for (kSize i = 0; i < kPropertyList_Count(identity.handle); ++i)
        {
            std::printf("  %-22s %s\n", kPropertyList_NameAt(identity.handle, i),
                        kPropertyList_TextAt(identity.handle, i));
        }
        if (kSuccess(status))
        {
            std::printf("fits      yes\n");
        }
        else
        {
            // The upgrader's reason is used for a failed validation; other errors are shown by
            // their status text.
            std::printf("fits      no: %s\n", status == kERROR_VALIDATION ? reason.c_str() : kStatus_Text(status));
            result = 1;
        }
    }
    return result;
}

} // namespace

// Returns 0 for success, 2 for a wrong command line, and 1 for other exceptions as well as for a
// package that inspect finds wanting.
int main(int argc, char** argv)
{
    try
    {
        // Without arguments the command is empty, which falls through to the "no command" error.
        std::string command = argc > 1 ? argv[1] : "";
        if (command == "create")
            return Create(argc, argv);
        if (command == "keygen")
            return KeyGen(argc, argv);
        if (command == "inspect")
            return Inspect(argc, argv);
        if (command == "-h" || command == "--help")
        {
            // Help that was asked for goes to standard output with code 0; after a mistake the
            // same text goes to standard error.
            std::fputs(USAGE, stdout);
            return 0;
        }
        throw UsageError(command.empty() ? "no command" : "unknown command " + command);
    }
    catch (const UsageError& e)
    {
        std::fprintf(stderr, "vxpkg: %s\n%s", e.what(), USAGE);
        return 2;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "vxpkg: %s\n", e.what());
        return 1;
    }
}
