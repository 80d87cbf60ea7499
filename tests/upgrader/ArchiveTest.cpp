// kArchive: formats found by content, members and kinds, CRC-32 of the package bytes, data kept
// after the stream is gone, members in place in an upload's bytes, compressed members streamed,
// and the unreadable inputs that give -984.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include "UpgraderTestSupport.h"

namespace
{

// Turns a raw digest into lowercase hex, high half of the byte first (0x1f gives "1f"), so it can
// be compared with the text from VxPkg::Sha256Hex. The digest must hold kARCHIVE_SHA256_SIZE
// bytes; nothing here checks it.
std::string Hex(const k8u* digest)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < kARCHIVE_SHA256_SIZE; ++i)
    {
        text += DIGITS[digest[i] >> 4];
        text += DIGITS[digest[i] & 15];
    }
    return text;
}

// The members shared by several tests: a folder, a binary file, an empty file and a script. The
// tests rely on this exact set: four entries in total, of which two are regular files with
// content, so a change here shifts the counts they expect.
std::vector<VxPkg::Member> SampleMembers()
{
    std::vector<VxPkg::Member> members;
    VxPkg::Member folder;
    folder.name = "lib";
    folder.kind = VxPkg::Kind::DIRECTORY;
    folder.mode = 0755;
    members.push_back(folder);
    // The length is given because the data begins with a zero byte, where a plain C string would
    // end. It counts 3 control bytes, 6 letters and the 0xff, so 10.
    members.push_back({"lib/data.bin", std::string("\0\1\2binary\xff", 10), VxPkg::Kind::REGULAR, "", 0644});
    members.push_back({"empty", "", VxPkg::Kind::REGULAR, "", 0644});
    members.push_back({"run.sh", "#!/bin/sh\necho hi\n", VxPkg::Kind::REGULAR, "", 0755});
    return members;
}

class ArchiveFormats : public ::testing::TestWithParam<VxPkg::Format>
{
};

TEST_P(ArchiveFormats, ReadsMembersFromContentNotName)
{
    TempDir dir;
    // The name says nothing about the format: the reader must look at the bytes.
    std::string path = dir.Path() + "/package.bin";
    VxPkg::WriteArchive(path, SampleMembers(), GetParam());
    Owned archive = ReadArchive(path);
    ASSERT_TRUE(archive);
    ASSERT_EQ(4u, kArchive_Count(archive.get()));
    // Looks a member up by name, because its position depends on how the archive was written. A
    // trailing slash is accepted too, so "lib" also finds a folder stored as "lib/". A missing
    // name records a failure and gives index 0, since an ASSERT cannot be used in a lambda that
    // returns a value.
    auto find = [&](const char* name)
    {
        for (kSize i = 0; i < kArchive_Count(archive.get()); ++i)
        {
            std::string member = kArchive_FileName(archive.get(), i);
            if (member == name || member == std::string(name) + "/")
            {
                return i;
            }
        }
        ADD_FAILURE() << name << " missing";
        return kSize(0);
    };
    kSize data = find("lib/data.bin");
    EXPECT_EQ(kARCHIVE_KIND_REGULAR, kArchive_FileKind(archive.get(), data));
    // The size is asserted, not just expected: the memcmp below reads 10 bytes and would run past
    // a shorter member.
    ASSERT_EQ(10u, kArchive_FileSize(archive.get(), data));
    EXPECT_EQ(0, std::memcmp("\0\1\2binary\xff", kArchive_FileData(archive.get(), data), 10));
    EXPECT_EQ(0u, kArchive_FileSize(archive.get(), find("empty")));
    EXPECT_EQ(kARCHIVE_KIND_DIRECTORY, kArchive_FileKind(archive.get(), find("lib")));
    // The mask keeps only the permission bits, so file type bits in the stored mode would not
    // matter.
    EXPECT_EQ(0755u, kArchive_FileMode(archive.get(), find("run.sh")) & 0777);

    std::string bytes = ReadFile(path);
    // The expected checksum runs over the file as stored on disk, so for the compressed formats it
    // covers the compressed bytes, not the members.
    EXPECT_EQ(static_cast<k32u>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())),
              kArchive_Crc(archive.get()));
    EXPECT_EQ(bytes.size(), kArchive_PackageSize(archive.get()));
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ArchiveFormats,
                         ::testing::Values(VxPkg::Format::TAR, VxPkg::Format::TAR_GZ, VxPkg::Format::TAR_XZ,
                                           VxPkg::Format::TAR_ZST, VxPkg::Format::ZIP));

// Checks how the kinds are folded together: a symbolic and a hard link both come back as LINK, a
// character device as DEVICE. Indexes are used directly here because the tar keeps the order in
// which the members were written.
TEST(Archive, RecordsLinksAndDevicesAsTheirKinds)
{
    TempDir dir;
    std::vector<VxPkg::Member> members = {{"a", "x", VxPkg::Kind::REGULAR, "", 0644},
                                          {"soft", "", VxPkg::Kind::SYMLINK, "/etc/passwd", 0777},
                                          {"hard", "", VxPkg::Kind::HARDLINK, "a", 0644},
                                          {"null", "", VxPkg::Kind::CHAR_DEVICE, "", 0666}};
    std::string path = dir.Path() + "/kinds.tar";
    VxPkg::WriteArchive(path, members, VxPkg::Format::TAR);
    Owned archive = ReadArchive(path);
    ASSERT_EQ(4u, kArchive_Count(archive.get()));
    EXPECT_EQ(kARCHIVE_KIND_REGULAR, kArchive_FileKind(archive.get(), 0));
    EXPECT_EQ(kARCHIVE_KIND_LINK, kArchive_FileKind(archive.get(), 1));
    EXPECT_EQ(kARCHIVE_KIND_LINK, kArchive_FileKind(archive.get(), 2));
    EXPECT_EQ(kARCHIVE_KIND_DEVICE, kArchive_FileKind(archive.get(), 3));
    // Index 4 is one past the last member: the name is null and the kind 0, rather than an error
    // or a read beyond the table.
    EXPECT_EQ(nullptr, kArchive_FileName(archive.get(), 4));
    EXPECT_EQ(0, kArchive_FileKind(archive.get(), 4));
}

TEST(Archive, AttachedMemoryIsReadInPlaceAndMayGoAway)
{
    TempDir dir;
    std::string path = dir.Path() + "/p.tar.gz";
    VxPkg::WriteArchive(path, SampleMembers(), VxPkg::Format::TAR_GZ);
    // The bytes live in a vector of the test's own, filled in an inner scope so that the temporary
    // string is gone. Wiping this vector later therefore wipes the very memory the stream was
    // attached to.
    std::vector<char> bytes;
    {
        std::string text = ReadFile(path);
        bytes.assign(text.begin(), text.end());
    }
    kMemory memory = kNULL;
    ASSERT_EQ(kOK, kMemory_Construct(&memory, kNULL));
    ASSERT_EQ(kOK, kMemory_Attach(memory, bytes.data(), 0, bytes.size(), bytes.size()));
    kArchive archive = kNULL;
    ASSERT_EQ(kOK, kArchive_Read(&archive, memory, kNULL));
    Owned owned(archive);
    kObject_Destroy(memory);
    // The stream is already destroyed. Zeroing the bytes before giving them up means that an
    // archive still pointing into them would return zeros even if the memory itself stayed mapped,
    // so the comparison below would fail.
    std::fill(bytes.begin(), bytes.end(), 0);
    bytes.clear();
    bytes.shrink_to_fit();
    bool found = false;
    for (kSize i = 0; i < kArchive_Count(archive); ++i)
    {
        if (std::string(kArchive_FileName(archive, i)) == "run.sh")
        {
            found = true;
            EXPECT_EQ("#!/bin/sh\necho hi\n", std::string(static_cast<const char*>(kArchive_FileData(archive, i)),
                                                          kArchive_FileSize(archive, i)));
        }
    }
    // Without this check the loop would pass silently if no member carried the name.
    EXPECT_TRUE(found);
}

// An upload's byte array attached with its owner: the archive keeps the array (frozen) and each
// member of an uncompressed tar is where its bytes lie in it, so reading copies nothing.
TEST(Archive, UploadBytesAreHeldInPlaceAndFrozen)
{
    TempDir dir;
    std::string path = dir.Path() + "/p.tar";
    std::vector<VxPkg::Member> members = SampleMembers();
    // A 1 MiB member makes the package large enough for the allocation check: a tenth of it is
    // about 100 KiB, which leaves room for the archive's own tables but not for a copy of the
    // data.
    members.push_back({"lib/big.bin", std::string(1 << 20, 'b'), VxPkg::Kind::REGULAR, "", 0644});
    VxPkg::WriteArchive(path, members, VxPkg::Format::TAR);
    std::string bytes = ReadFile(path);
    kArrayList array = kNULL;
    ASSERT_EQ(kOK, kArrayList_Construct(&array, kTypeOf(k8u), bytes.size(), kNULL));
    // The resize sets the array's size first, so that the memcpy writes within it.
    ASSERT_EQ(kOK, kArrayList_Resize(array, bytes.size()));
    std::memcpy(kArrayList_Data(array), bytes.data(), bytes.size());
    // The bounds of the array's bytes are noted now, while the array is still at hand. Further
    // down they decide whether a member's data pointer lies inside the upload.
    const kByte* begin = static_cast<const kByte*>(kArrayList_Data(array));
    const kByte* end = begin + bytes.size();

    kMemory memory = kNULL;
    ASSERT_EQ(kOK, kMemory_Construct(&memory, kNULL));
    ASSERT_EQ(kOK, kMemory_AttachShared(memory, array, begin, 0, bytes.size()));
    EXPECT_EQ(kERROR_STATE, kStream_Write(memory, "x", 1)) << "shared bytes are read only";
    // The baseline is taken after the array is filled and attached, so that only what the read
    // itself allocates is counted.
    kSize before = kAlloc_OutstandingBytes(kAlloc_App());
    kArchive archive = kNULL;
    ASSERT_EQ(kOK, kArchive_Read(&archive, memory, kNULL));
    Owned owned(archive);
    EXPECT_LT(kAlloc_OutstandingBytes(kAlloc_App()) - before, bytes.size() / 10) << "the package was copied";
    kObject_Destroy(memory);
    // The memory stream is gone by now, so it is the archive's share that still refuses the
    // change. The array must be tested before the test's own reference is dropped below.
    EXPECT_EQ(kERROR_STATE, kArrayList_Resize(array, 0)) << "the archive's bytes must not change";
    k8u byte = 1;
    EXPECT_EQ(kERROR_STATE, kArrayList_Add(array, &byte));
    kObject_Destroy(array); // the archive keeps its share

    kSize regular = 0;
    for (kSize i = 0; i < kArchive_Count(archive); ++i)
    {
        // Folders and empty files have no bytes whose place could be checked.
        if (kArchive_FileKind(archive, i) != kARCHIVE_KIND_REGULAR || kArchive_FileSize(archive, i) == 0)
        {
            continue;
        }
        ++regular;
        const kByte* data = static_cast<const kByte*>(kArchive_FileData(archive, i));
        EXPECT_TRUE(kArchive_FileInPlace(archive, i)) << kArchive_FileName(archive, i);
        // The end is compared with <=, because a member may reach exactly to the last byte of the
        // package.
        EXPECT_TRUE(data >= begin && data + kArchive_FileSize(archive, i) <= end) << kArchive_FileName(archive, i);
    }
    // The three are lib/data.bin, run.sh and lib/big.bin. The count shows that the loop really
    // checked something.
    EXPECT_EQ(3u, regular);
    kSize big = 0;
    ASSERT_EQ(kOK, kArchive_FindSuffix(archive, "big.bin", &big));
    k8u digest[kARCHIVE_SHA256_SIZE];
    ASSERT_EQ(kOK, kArchive_FileSha256(archive, big, digest));
    EXPECT_EQ(VxPkg::Sha256Hex(members.back().data), Hex(digest));
}

// What Gather collects for one member during a walk over the archive. The caller sets index, and
// also base when it wants heldAbove to mean growth; with base left at 0 heldAbove is simply the
// total outstanding, which the spool test does not look at.
struct Pieces
{
    kSize index;
    std::string bytes;
    kSize pieces = 0;
    kSize largest = 0;
    kSize heldAbove = 0; // most bytes allocated beyond the start of the walk, seen in a piece
    kSize base = 0;
};

// The receiver for kArchive_ReadData. Pieces of other members are passed over with kOK so that the
// walk goes on; those of the wanted member are appended in the order they come, which lets the
// caller compare the whole with the original.
kStatus Gather(void* receiver, kSize index, const void* data, kSize size)
{
    Pieces* pieces = static_cast<Pieces*>(receiver);
    if (index == pieces->index)
    {
        pieces->bytes.append(static_cast<const char*>(data), size);
        ++pieces->pieces;
        pieces->largest = std::max(pieces->largest, size);
        kSize now = kAlloc_OutstandingBytes(kAlloc_App());
        // The sizes are unsigned, so the comparison comes before the subtraction: with base 1000
        // and now 900 the growth counts as 0 instead of wrapping to a huge number.
        pieces->heldAbove = std::max(pieces->heldAbove, now > pieces->base ? now - pieces->base : 0);
    }
    return kOK;
}

// Resident kilobytes of the mapping that begins at begin (the "Rss:" of its /proc/self/smaps entry),
// -1 when no mapping begins there.
long MappedRssKib(const void* begin)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const unsigned long start = reinterpret_cast<unsigned long>(begin);
    while (std::getline(smaps, line))
    {
        unsigned long from = 0;
        unsigned long to = 0;
        // Tells the first line of an entry from its attribute lines. An entry starts with an
        // address range such as "7f00-7f10", where the dash comes before the first colon; in a
        // line like "Rss: 12 kB" the colon comes first and the range does not parse.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find('-'))
        {
            // Set anew at the start of each entry, so an "Rss:" line counts only for the mapping
            // whose first address equals begin. An address in the middle of a mapping does not
            // match.
            inside = from == start;
        }
        else if (inside && line.compare(0, 4, "Rss:") == 0)
        {
            // stol skips the blanks after the colon and stops at the unit, so "Rss:      12 kB"
            // gives 12.
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

// An upload spooled to a file: the pieces go to a temporary beside the path, the first request for
// the bytes maps it and takes its name away, the archive reads it in place with the checksum taken
// as the bytes arrived, and each pass over a member leaves none of its pages in the process.
TEST(Archive, SpooledUploadIsReadFromItsFileAndLeavesNoPagesBehind)
{
    TempDir dir;
    std::vector<VxPkg::Member> members = SampleMembers();
    // At 24 MiB the member is several times the 4 MiB allowed to stay resident below, so a pass
    // that kept its pages would show clearly.
    std::string big(24u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
    {
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    members.push_back({"lib/big.bin", big, VxPkg::Kind::REGULAR, "", 0644});
    const std::string path = dir.Path() + "/p.tar";
    VxPkg::WriteArchive(path, members, VxPkg::Format::TAR);
    const std::string bytes = ReadFile(path);

    // Lists the spool's files in the directory by the start of their name, so that p.tar next to
    // them is not counted. It is called afresh before and after the mapping, because the file is
    // expected to be there first and gone later.
    const auto spools = [&]
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        {
            if (entry.path().filename().string().rfind("Upload.spool", 0) == 0)
            {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    };
    kArrayList array = kNULL;
    ASSERT_EQ(kOK, kArrayList_ConstructSpool(&array, (dir.Path() + "/Upload.spool").c_str(), kNULL));
    // In pieces as a body arrives, the first one short.
    for (size_t done = 0, piece = 100; done < bytes.size(); done += piece, piece = 1u << 20)
    {
        // The step adds the old piece before changing it, so the offsets are 0, 100, 1048676 and
        // so on, and the pieces after the first do not start on page boundaries. The min shortens
        // the last one to what is left.
        ASSERT_EQ(kOK, kArrayList_AddItems(array, bytes.data() + done, std::min(piece, bytes.size() - done)));
    }
    EXPECT_EQ(bytes.size(), kArrayList_Count(array));
    ASSERT_EQ(1u, spools().size());
    EXPECT_NE(std::string::npos, spools()[0].find(".tmp")) << "named so that a later start sweeps it";
    EXPECT_EQ(kERROR_STATE, kArrayList_Resize(array, 0));
    // This first request for the bytes ends the spooling phase: before it the file must have a
    // name, after it the name must be gone and adding must fail. The checks around it depend on
    // that order.
    const kByte* data = static_cast<const kByte*>(kArrayList_Data(array));
    ASSERT_NE(nullptr, data);
    // Besides comparing, this reads the mapping from end to end, which brings its pages in. The
    // residency check that follows needs that.
    EXPECT_EQ(0, std::memcmp(data, bytes.data(), bytes.size()));
    const long pieceKib = 4 * 1024;
    // A result of -1 would fail here too, so this also shows that data is the start of a mapping,
    // on which the later measurements rest.
    EXPECT_GT(MappedRssKib(data), pieceKib) << "read whole, the mapping is resident (the measure sees it)";
    EXPECT_TRUE(spools().empty()) << "mapped, the file has no name left";
    k8u byte = 1;
    EXPECT_EQ(kERROR_STATE, kArrayList_Add(array, &byte)) << "mapped bytes do not change";

    kMemory memory = kNULL;
    ASSERT_EQ(kOK, kMemory_Construct(&memory, kNULL));
    ASSERT_EQ(kOK, kMemory_AttachShared(memory, array, data, 0, bytes.size()));
    kArchive archive = kNULL;
    ASSERT_EQ(kOK, kArchive_Read(&archive, memory, kNULL));
    Owned owned(archive);
    kObject_Destroy(memory);
    kObject_Destroy(array); // the archive keeps its share, and so the mapping
    // The upload arrived in pieces of uneven size, yet the checksum must equal one taken over the
    // whole package in a single run.
    EXPECT_EQ(static_cast<k32u>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())),
              kArchive_Crc(archive));

    kSize index = 0;
    ASSERT_EQ(kOK, kArchive_FindSuffix(archive, "big.bin", &index));
    EXPECT_TRUE(kArchive_FileInPlace(archive, index));
    // Measured straight after the read and before the hash, as each pass has to be judged on its
    // own. The comparison above had made the pages resident, so the read must also have let go of
    // those.
    EXPECT_LE(MappedRssKib(data), pieceKib) << "the read left the package's pages in the process";
    k8u digest[kARCHIVE_SHA256_SIZE];
    ASSERT_EQ(kOK, kArchive_FileSha256(archive, index, digest));
    EXPECT_EQ(VxPkg::Sha256Hex(big), Hex(digest));
    EXPECT_LE(MappedRssKib(data), pieceKib) << "hashing left the member's pages in the process";
    Pieces pieces{index, {}};
    ASSERT_EQ(kOK, kArchive_ReadData(archive, &Gather, &pieces));
    EXPECT_TRUE(pieces.bytes == big) << "the walk's pieces are the member";
    // One single piece would mean that the member was handed over whole.
    EXPECT_GT(pieces.pieces, 1u);
    EXPECT_LE(MappedRssKib(data), pieceKib) << "the walk left the member's pages in the process";
}

// A compressed package spooled: the read and the walk drop the compressed bytes behind them.
TEST(Archive, SpooledCompressedPackageIsDroppedBehindItsReader)
{
    // A fixed seed gives the same bytes on each run. Random bytes hardly compress, so the packages
    // stay near 24 MiB, far above the bound; data that compressed well could fit under it even if
    // nothing was dropped.
    std::mt19937 random(7);
    std::string noise(24u << 20, '\0');
    for (char& c : noise)
    {
        c = static_cast<char>(random());
    }
    for (VxPkg::Format format : {VxPkg::Format::TAR_GZ, VxPkg::Format::TAR_ZST})
    {
        SCOPED_TRACE(static_cast<int>(format));
        TempDir dir;
        const std::string path = dir.Path() + "/p";
        VxPkg::WriteArchive(path, {{"lib/noise.bin", noise, VxPkg::Kind::REGULAR, "", 0644}}, format);
        const std::string bytes = ReadFile(path);
        kArrayList array = kNULL;
        ASSERT_EQ(kOK, kArrayList_ConstructSpool(&array, (dir.Path() + "/Upload.spool").c_str(), kNULL));
        ASSERT_EQ(kOK, kArrayList_AddItems(array, bytes.data(), bytes.size()));
        const kByte* data = static_cast<const kByte*>(kArrayList_Data(array));
        kMemory memory = kNULL;
        ASSERT_EQ(kOK, kMemory_Construct(&memory, kNULL));
        ASSERT_EQ(kOK, kMemory_AttachShared(memory, array, data, 0, bytes.size()));
        kArchive archive = kNULL;
        ASSERT_EQ(kOK, kArchive_Read(&archive, memory, kNULL));
        Owned owned(archive);
        kObject_Destroy(memory);
        kObject_Destroy(array);
        const long bound = 5 * 1024; // a piece of 4 MiB and the edges of the pieces
        EXPECT_LE(MappedRssKib(data), bound);
        // The most of the mapping resident at any piece of the walk, every 16th piece looked at.
        struct Watch
        {
            // The start of the mapping, which is what MappedRssKib needs to find its entry.
            const kByte* data;
            kSize pieces = 0;
            long most = 0;
            std::string bytes;
        } watch{data, 0, 0, {}};
        // The lambda captures nothing, so it converts to the plain function pointer that the walk
        // takes, and its state travels through receiver. The archive has one member, so the index
        // is ignored.
        const kArchiveDataFx look = [](void* receiver, kSize, const void* piece, kSize size) -> kStatus
        {
            Watch* w = static_cast<Watch*>(receiver);
            w->bytes.append(static_cast<const char*>(piece), size);
            // The count is tested before it is raised, so pieces 0, 16, 32 and so on are measured,
            // the first one included.
            if (w->pieces++ % 16 == 0)
            {
                w->most = std::max(w->most, MappedRssKib(w->data));
            }
            return kOK;
        };
        ASSERT_EQ(kOK, kArchive_ReadData(archive, look, &watch));
        EXPECT_TRUE(watch.bytes == noise);
        // More than 16 pieces means that piece 16 was reached, so most rests on at least two
        // measurements, one of them well into the walk.
        EXPECT_GT(watch.pieces, 16u);
        // Must be read before the drop by hand below, which would otherwise hide pages that the
        // walk left behind.
        const long after = MappedRssKib(data);
        // qemu-user answers MADV_DONTNEED with success without passing it on in some cases (its
        // own comment says so): where a drop by hand leaves the pages too, there is nothing to see.
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        // madvise wants a page-aligned address, so the start is rounded down: with pages of 4096
        // bytes, 0x5234 becomes 0x5000. The length is cut to whole pages in the same way, 10000 to
        // 8192.
        const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
        ::madvise(reinterpret_cast<void*>(begin), (bytes.size() / page) * page, MADV_DONTNEED);
        // Skips only if pages were left by the walk and the drop by hand did not remove them
        // either. If the drop by hand works, an excess is the walk's own and the checks below
        // report it. The skip leaves the whole test, including formats not yet tried.
        if (after > bound && MappedRssKib(data) > bound)
        {
            GTEST_SKIP() << "this machine keeps pages that MADV_DONTNEED was told to drop (emulated)";
        }
        EXPECT_LE(watch.most, bound) << "the walk held the compressed package";
        EXPECT_LE(after, bound);
    }
}

// An upload spooled but never read leaves no file when it is dropped (a refused or cut upload).
TEST(Archive, SpoolDroppedUnreadLeavesNoFile)
{
    TempDir dir;
    kArrayList array = kNULL;
    ASSERT_EQ(kOK, kArrayList_ConstructSpool(&array, (dir.Path() + "/Upload.spool").c_str(), kNULL));
    ASSERT_EQ(kOK, kArrayList_AddItems(array, "abc", 3));
    // Shows that the three bytes did create a file, so that the empty directory at the end proves
    // a removal.
    EXPECT_FALSE(std::filesystem::is_empty(dir.Path()));
    kObject_Destroy(array);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A compressed member is never held whole: reading hashes it as it passes, and the install's walk
// gets it piece by piece; a small member is decompressed on request.
TEST(Archive, CompressedMemberStreams)
{
    for (VxPkg::Format format : {VxPkg::Format::TAR_GZ, VxPkg::Format::TAR_ZST, VxPkg::Format::ZIP})
    {
        TempDir dir;
        std::string big(8 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i)
        {
            big[i] = static_cast<char>((i * 2654435761u) >> 21);
        }
        std::vector<VxPkg::Member> members = {{"small.txt", "small member", VxPkg::Kind::REGULAR, "", 0644},
                                              {"big.bin", big, VxPkg::Kind::REGULAR, "", 0644}};
        std::string path = dir.Path() + "/p";
        VxPkg::WriteArchive(path, members, format);
        kSize before = kAlloc_OutstandingBytes(kAlloc_App());
        Owned archive = ReadArchive(path);
        ASSERT_TRUE(archive);
        kSize package = ReadFile(path).size();
        // Allows the package itself plus 2 MiB, a quarter of the big member. Holding the package
        // and the 8 MiB member together would exceed that.
        EXPECT_LT(kAlloc_OutstandingBytes(kAlloc_App()) - before, package + big.size() / 4)
            << "a member was kept whole";
        kSize index = 0;
        ASSERT_EQ(kOK, kArchive_FindSuffix(archive.get(), "big.bin", &index));
        EXPECT_FALSE(kArchive_FileInPlace(archive.get(), index));
        k8u digest[kARCHIVE_SHA256_SIZE];
        ASSERT_EQ(kOK, kArchive_FileSha256(archive.get(), index, digest));
        EXPECT_EQ(VxPkg::Sha256Hex(big), Hex(digest));

        Pieces pieces;
        pieces.index = index;
        // Taken after the hash and right before the walk, so that heldAbove counts only what the
        // walk allocates on top.
        pieces.base = kAlloc_OutstandingBytes(kAlloc_App());
        ASSERT_EQ(kOK, kArchive_ReadData(archive.get(), &Gather, &pieces));
        EXPECT_TRUE(pieces.bytes == big);
        EXPECT_GT(pieces.pieces, 1u);
        // Both limits are 2 MiB: no piece may be that large, and no more than that may be
        // allocated at the time a piece is delivered.
        EXPECT_LT(pieces.largest, big.size() / 4);
        EXPECT_LT(pieces.heldAbove, big.size() / 4);

        kSize small = 0;
        ASSERT_EQ(kOK, kArchive_FindSuffix(archive.get(), ".txt", &small));
        EXPECT_EQ("small member", std::string(static_cast<const char*>(kArchive_FileData(archive.get(), small)),
                                              kArchive_FileSize(archive.get(), small)));
    }
}

// A ustar header for one regular member of the given size, with a valid checksum.
std::string TarHeader(const std::string& name, unsigned long long size)
{
    // The zero fill ends the text fields and leaves the unused ones empty. The name field is the
    // first 100 bytes and is not checked here; a longer name would run into the mode that is
    // written next.
    std::string header(512, '\0');
    std::memcpy(&header[0], name.data(), name.size());
    std::snprintf(&header[100], 8, "%07o", 0644);
    std::snprintf(&header[108], 8, "%07o", 0);
    std::snprintf(&header[116], 8, "%07o", 0);
    // Sizes are octal text, 11 digits and a closing zero byte. The 3 GiB used below just fits the
    // width, as 30000000000.
    std::snprintf(&header[124], 12, "%011llo", size);
    std::snprintf(&header[136], 12, "%011o", 0);
    header[156] = '0';
    std::memcpy(&header[257], "ustar", 6);
    std::memcpy(&header[263], "00", 2);
    // The format defines the checksum as the sum of the header's bytes with its own field read as
    // spaces, so the spaces must be in place before the loop. The other fields have to be final by
    // then as well.
    std::memset(&header[148], ' ', 8);
    unsigned sum = 0;
    // Read as unsigned, so that bytes above 127 add to the sum instead of lowering it.
    for (unsigned char c : header)
    {
        sum += c;
    }
    // Writes six digits and a zero byte over the first seven spaces; the eighth stays a space, as
    // is usual for this field.
    std::snprintf(&header[148], 8, "%06o", sum);
    return header;
}

// One row of the table: a label for the failure message and a function that builds the input when
// the test runs, using the test's own directory for any file it has to write.
struct BadInput
{
    const char* what;
    std::function<std::string(const std::string& dir)> bytes;
};

class ArchiveRefuses : public ::testing::TestWithParam<BadInput>
{
};

TEST_P(ArchiveRefuses, WithStreamErrorAndNoLeak)
{
    TempDir dir;
    std::string bytes = GetParam().bytes(dir.Path());
    // Counted after the input is built, so that the difference is the failed read alone. It counts
    // allocations rather than bytes, so even a tiny one left behind shows.
    kSize before = kAlloc_Outstanding(kAlloc_App());
    kArchive archive = kNULL;
    EXPECT_EQ(kERROR_STREAM, kArchive_ReadBytes(&archive, bytes.data(), bytes.size(), kNULL)) << GetParam().what;
    // A failed read must leave the handle null, as the test has nothing to destroy afterwards.
    EXPECT_EQ(kNULL, archive);
    EXPECT_EQ(before, kAlloc_Outstanding(kAlloc_App()));
}

// Writes the archive to a file and returns its bytes, because the writer works on a path while
// these tests read from memory. The file stays until the caller's directory is removed.
std::string Written(const std::string& dir, VxPkg::Format format, const std::vector<VxPkg::Member>& members)
{
    std::string path = dir + "/w";
    VxPkg::WriteArchive(path, members, format);
    return ReadFile(path);
}

std::vector<VxPkg::Member> BigMember()
{
    // Large enough for the cuts in the table below: a tar cut at 100000 bytes ends well inside
    // these 300000 bytes of data.
    std::string data(300000, 'x');
    for (size_t i = 0; i < data.size(); ++i)
    {
        data[i] = static_cast<char>((i * 7919) >> 3);
    }
    return {{"big", data, VxPkg::Kind::REGULAR, "", 0644}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveRefuses,
    ::testing::Values(BadInput{"empty input", [](const std::string&) { return std::string(); }},
                      BadInput{"plain text",
                               [](const std::string&) { return std::string("this is not an archive at all\n"); }},
                      BadInput{"random bytes",
                               [](const std::string&)
                               {
                                   std::string bytes(4096, '\0');
                                   for (size_t i = 0; i < bytes.size(); ++i)
                                       bytes[i] = static_cast<char>(i * 2654435761u >> 13);
                                   return bytes;
                               }},
                      BadInput{"tar cut inside member data", [](const std::string& dir)
                               { return Written(dir, VxPkg::Format::TAR, BigMember()).substr(0, 100000); }},
                      BadInput{"tar.gz cut in half",
                               [](const std::string& dir)
                               {
                                   std::string bytes = Written(dir, VxPkg::Format::TAR_GZ, BigMember());
                                   return bytes.substr(0, bytes.size() / 2);
                               }},
                      BadInput{"tar.xz cut in half",
                               [](const std::string& dir)
                               {
                                   std::string bytes = Written(dir, VxPkg::Format::TAR_XZ, BigMember());
                                   return bytes.substr(0, bytes.size() / 2);
                               }},
                      BadInput{"zip cut in half",
                               [](const std::string& dir)
                               {
                                   // A zip keeps its central directory at the end, so the first
                                   // half lacks it altogether, unlike the cut streams above, which
                                   // start out valid and then stop.
                                   std::string bytes = Written(dir, VxPkg::Format::ZIP, BigMember());
                                   return bytes.substr(0, bytes.size() / 2);
                               }},
                      BadInput{"member larger than the byte limit", [](const std::string&)
                               { return TarHeader("huge", 3ull << 30) + std::string(4096, 'z'); }},
                      BadInput{"more members than the limit",
                               [](const std::string&)
                               {
                                   std::string bytes;
                                   // The <= makes one member more than the limit. They are empty,
                                   // so the count is exceeded without reaching a size limit.
                                   for (int i = 0; i <= kARCHIVE_MAX_MEMBERS; ++i)
                                       bytes += TarHeader("m" + std::to_string(i), 0);
                                   // Two zero blocks of 512 bytes end a tar properly, which leaves
                                   // the number of members as the reason for the refusal.
                                   return bytes + std::string(1024, '\0');
                               }}),
    [](const ::testing::TestParamInfo<BadInput>& param) { return "Case" + std::to_string(param.index); });

// Lets the read fail at its first fault point, then at the second, and so on, until a run gets
// through without meeting the fault. Each failed run must return the injected status and give back
// what it had allocated up to then.
TEST(Archive, InjectedFaultIsReportedWithoutLeak)
{
    TempDir dir;
    std::string bytes = Written(dir.Path(), VxPkg::Format::TAR_GZ, BigMember());
    kSize before = kAlloc_Outstanding(kAlloc_App());
    for (k64u n = 1;; ++n)
    {
        // Bounds the loop, which has no other end if the fault fires on each run.
        ASSERT_LT(n, 1000u);
        kFault_Set("*", n, kERROR_HEAP);
        kArchive archive = kNULL;
        kStatus status = kArchive_ReadBytes(&archive, bytes.data(), bytes.size(), kNULL);
        // Whether the fault fired is read before it is cleared, and it is cleared before the
        // checks and the destroy, so that it cannot strike outside the read under test.
        bool fired = kFault_Fired();
        kFault_Clear();
        if (!fired)
        {
            // No fault was met, so n has passed the last fault point and the read must have
            // succeeded. The archive is destroyed here so that the final count can match the
            // baseline.
            EXPECT_EQ(kOK, status);
            kObject_Destroy(archive);
            break;
        }
        EXPECT_EQ(kERROR_HEAP, status) << n;
        EXPECT_EQ(before, kAlloc_Outstanding(kAlloc_App())) << n;
    }
    EXPECT_EQ(before, kAlloc_Outstanding(kAlloc_App()));
}

} // namespace
