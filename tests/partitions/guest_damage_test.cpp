// Damaged guest volumes: a field the guest reader would trust into a huge
// allocation or an endless walk is refused with a log line, and the rest of
// the volume stays readable. Each fixture is a small volume made by the real
// tool with one field patched.
#include "partitions/tsk_fs.h"
#include "jobs/guest_copy.h"
#include "jobs/guest_tree.h"
#include "jobs/sources.h"
#include "storage/memory_source.h"
#include "temp_image.h"
#include "base/bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace ks {
namespace {

using test::putLe16;
using test::putLe32;
using test::putLe64;

class Lines : public LogSink {
public:
    void post(const LogRecord &r) override { text += r.message + "\n"; }
    std::string text;
};

std::vector<std::uint8_t> readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool have(const char *tool) {
    return test::runCommand(std::string("PATH=/usr/sbin:/sbin:$PATH command -v ") + tool + " >/dev/null 2>&1") == 0;
}

// A volume on its own (the partition is the whole file), opened from bytes.
class Volume {
public:
    std::unique_ptr<GuestFileSystem> open(const std::vector<std::uint8_t> &bytes, std::string &why) {
        const std::string path = test::writeReadOnly(dir_ / ("v" + std::to_string(devices_.size())), bytes);
        if (addImage(path, devices_) != 1)
            return nullptr;
        Partition p;
        p.name = "Partition0";
        p.sectorSize = 512;
        p.sizeBytes = static_cast<std::int64_t>(bytes.size());
        return GuestFileSystem::open(devices_.back(), p, &lines, why);
    }
    const test::TempDir &dir() const { return dir_; }
    Lines lines;

private:
    test::TempDir dir_;
    DeviceList devices_;
};

std::vector<std::uint8_t> readAll(GuestFileSystem &fs, const GuestEntry &e) {
    std::vector<std::uint8_t> bytes(e.size);
    return fs.read(e, 0, bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size())
               ? bytes
               : std::vector<std::uint8_t>{};
}

// An ext2 volume of size bytes with 1 KiB blocks and 256-byte inodes made by
// mkfs.ext2 from a folder (more options in extra); the command's exit code.
int makeExt2(const std::filesystem::path &image, const std::filesystem::path &content, const std::string &size,
             const std::string &extra, std::string *out) {
    return test::runCommand("PATH=/usr/sbin:/sbin:$PATH; truncate -s " + size + " '" + image.string() +
                                "' && mkfs.ext2 -q -F -b 1024 -I 256 " + extra + "-d '" + content.string() + "' '" +
                                image.string() + "' 2>&1",
                            out);
}

// A 2 MiB ext2 volume (1 KiB blocks, 256-byte inodes, 64 inodes) made by
// mkfs.ext2 from a folder: /a.txt, /big.bin, /docs/b.txt, /more/c.txt.
class ExtDamage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("mkfs.ext2"))
            GTEST_SKIP() << "mkfs.ext2 missing";
        const auto content = vol.dir() / "content";
        std::filesystem::create_directories(content / "docs");
        std::filesystem::create_directories(content / "more");
        test::writeReadOnly(content / "a.txt", std::vector<std::uint8_t>(100, 'a'));
        test::writeReadOnly(content / "big.bin", test::patternBytes(20000, 7));
        test::writeReadOnly(content / "docs" / "b.txt", std::vector<std::uint8_t>(300, 'b'));
        test::writeReadOnly(content / "more" / "c.txt", std::vector<std::uint8_t>(400, 'c'));
        const auto image = vol.dir() / "ext2.img";
        std::string out;
        ASSERT_EQ(makeExt2(image, content, "2M", "-N 64 ", &out), 0) << out;
        healthy = readFile(image);
        std::string why;
        auto fs = vol.open(healthy, why);
        ASSERT_TRUE(fs) << why;
        for (const char *path : {"/big.bin", "/docs", "/more"}) {
            auto e = fs->find(path);
            ASSERT_TRUE(e) << path;
            inode[path] = e->inode;
        }
        EXPECT_EQ(vol.lines.text, "");
    }

    // Where an inode lies: one group, its inode table named by the first
    // group descriptor (block 2).
    std::size_t inodeAt(std::uint64_t number) const {
        const std::uint32_t table = healthy[2048 + 8] | healthy[2048 + 9] << 8 | healthy[2048 + 10] << 16 |
                                    static_cast<std::uint32_t>(healthy[2048 + 11]) << 24;
        return table * 1024 + (number - 1) * 256;
    }

    // Checks the parts of the volume a damaged inode must not take along.
    void restStillReads(GuestFileSystem &fs) {
        auto a = fs.find("/a.txt");
        ASSERT_TRUE(a);
        EXPECT_EQ(readAll(fs, *a), std::vector<std::uint8_t>(100, 'a'));
        auto c = fs.find("/more/c.txt");
        ASSERT_TRUE(c);
        EXPECT_EQ(readAll(fs, *c), std::vector<std::uint8_t>(400, 'c'));
    }

    Volume vol;
    std::vector<std::uint8_t> healthy;
    std::map<std::string, std::uint64_t> inode;
};

TEST_F(ExtDamage, ImpossibleSuperblockNumbersAreRefusedAtOpen) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::size_t, std::uint32_t>> le32; // superblock offset, value
        std::uint16_t inodeSize;
        const char *message;
    };
    const Case cases[] = {
        {"inode size not a power of two", {}, 96, "inode size 96 is not a power of two"},
        {"inode size over the block size", {}, 2048, "inode size 2048"},
        {"inode count over the groups", {{0x00, 0xFFFFFF00}}, 256, "inode count 4294967040"},
        {"inodes per group over the bitmap", {{0x28, 9000}}, 256, "groups of 8192 blocks and 9000 inodes"},
        {"blocks over 64 KiB", {{0x18, 7}, {0x1C, 7}}, 256, "blocks over 64 KiB"},
        // 8192 inodes of 1 KiB: 8 MiB of tables in a 2 MiB volume.
        {"inode tables over the volume", {{0x00, 8192}, {0x28, 8192}}, 1024, "inode tables of 8388608 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = healthy;
        for (const auto &[at, value] : c.le32)
            putLe32(bytes, 1024 + at, value);
        putLe16(bytes, 1024 + 0x58, c.inodeSize);
        vol.lines.text.clear();
        std::string why;
        EXPECT_FALSE(vol.open(bytes, why));
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
        EXPECT_NE(why.find("damaged"), std::string::npos) << why;
        EXPECT_NE(vol.lines.text.find(c.message), std::string::npos) << vol.lines.text;
    }
}

// The inline-data flag makes the reader allocate the file's size at once;
// an inline file lives in its inode, so 4 GB of it is damage.
TEST_F(ExtDamage, InlineDataLongerThanItsInodeIsNotLoaded) {
    std::vector<std::uint8_t> bytes = healthy;
    const std::size_t at = inodeAt(inode["/big.bin"]);
    putLe32(bytes, at + 0x20, 0x10000000);
    putLe32(bytes, at + 0x04, 0xF0000000);
    std::string why;
    auto fs = vol.open(bytes, why);
    ASSERT_TRUE(fs) << why;
    auto top = fs->list(fs->root());
    ASSERT_TRUE(top);
    const std::vector<GuestEntry> &names = top->entries;
    auto big = std::find_if(names.begin(), names.end(), [](const GuestEntry &e) { return e.name == "big.bin"; });
    ASSERT_NE(big, names.end());
    EXPECT_EQ(big->size, 0u);
    const std::string expected = "inode " + std::to_string(inode["/big.bin"]) +
                                 " claims 4026531840 bytes of inline data, more than its inode of 256 bytes holds";
    EXPECT_NE(vol.lines.text.find(expected), std::string::npos) << vol.lines.text;
    GuestEntry claimed = *big;
    claimed.size = 0xF0000000;
    std::uint8_t byte = 0;
    EXPECT_EQ(fs->read(claimed, 0, &byte, 1), -1);
    restStillReads(*fs);
}

// Listing the orphan folder makes the reader load every inode, allocated or
// not: one damaged free inode is found by reading the tables first.
TEST_F(ExtDamage, OrphanSearchIsRefusedOverADamagedFreeInode) {
    std::string why;
    {
        auto fs = vol.open(healthy, why);
        ASSERT_TRUE(fs) << why;
        auto orphans = fs->find("/$OrphanFiles");
        ASSERT_TRUE(orphans);
        EXPECT_TRUE(fs->list(*orphans));
    }
    std::vector<std::uint8_t> bytes = healthy;
    const std::size_t at = inodeAt(60); // free: mkfs used the first twenty or so
    putLe16(bytes, at + 0x00, 0x81A4);
    putLe32(bytes, at + 0x04, 0xF0000000);
    putLe32(bytes, at + 0x0C, 1700000000); // a change time: the reader counts it as used
    putLe32(bytes, at + 0x20, 0x10000000);
    vol.lines.text.clear();
    auto fs = vol.open(bytes, why);
    ASSERT_TRUE(fs) << why;
    auto orphans = fs->find("/$OrphanFiles");
    ASSERT_TRUE(orphans);
    EXPECT_TRUE(orphans->folder);
    EXPECT_FALSE(fs->list(*orphans));
    EXPECT_NE(vol.lines.text.find("folder $OrphanFiles (inode 65) cannot be read: inode 60 claims 4026531840 bytes of "
                                  "inline data"),
              std::string::npos)
        << vol.lines.text;
    restStillReads(*fs);
}

// A folder of 4 GB on a 2 MiB partition: its blocks cannot all be there.
TEST_F(ExtDamage, FolderLargerThanThePartitionIsNotListed) {
    std::vector<std::uint8_t> bytes = healthy;
    putLe32(bytes, inodeAt(inode["/docs"]) + 0x04, 0xFFFFFC00);
    std::string why;
    auto fs = vol.open(bytes, why);
    ASSERT_TRUE(fs) << why;
    auto docs = fs->find("/docs");
    ASSERT_TRUE(docs);
    EXPECT_FALSE(fs->list(*docs));
    EXPECT_FALSE(fs->find("/docs/b.txt"));
    EXPECT_NE(vol.lines.text.find("folder docs (inode " + std::to_string(inode["/docs"]) +
                                  ") cannot be read: folder inode " + std::to_string(inode["/docs"]) +
                                  " claims 4294966272 bytes, more than the partition's 2097152: damaged"),
              std::string::npos)
        << vol.lines.text;
    restStillReads(*fs);
}

// An NTFS folder's index allocation is clusters of the volume; a fresh root
// folder has one. Its allocated size is patched to 70 PB.
TEST(NtfsDamage, FolderIndexLargerThanThePartitionIsNotListed) {
    if (!have("mkntfs"))
        GTEST_SKIP() << "mkntfs missing";
    Volume vol;
    const auto image = vol.dir() / "ntfs.img";
    std::string out;
    ASSERT_EQ(test::runCommand("PATH=/usr/sbin:/sbin:$PATH; truncate -s 8M '" + image.string() +
                                   "' && mkntfs -q -F -Q -s 512 '" + image.string() + "' 2>&1",
                               &out),
              0)
        << out;
    std::vector<std::uint8_t> bytes = readFile(image);
    std::string why;
    {
        auto fs = vol.open(bytes, why);
        ASSERT_TRUE(fs) << why;
        ASSERT_TRUE(fs->list(fs->root()));
    }
    // Boot sector: bytes per sector, sectors per cluster, the MFT's cluster;
    // record 5 is the root folder.
    const ByteView boot(bytes.data(), 512);
    const std::uint64_t cluster = boot.le16(0x0B) * boot.u8(0x0D);
    const std::size_t record = boot.le64(0x30) * cluster + 5 * 1024;
    const ByteView root(bytes.data() + record, 1024);
    std::size_t attr = root.le16(0x14);
    while (attr + 8 < 1024 && root.le32(attr) != 0xA0 && root.le32(attr) != 0xFFFFFFFF)
        attr += root.le32(attr + 4);
    ASSERT_EQ(root.le32(attr), 0xA0u) << "no index allocation in the root record";
    ASSERT_EQ(root.u8(attr + 8), 1) << "index allocation is resident";
    putLe64(bytes, record + attr + 0x28, 0xFA000000000000);
    putLe64(bytes, record + attr + 0x30, 0xFA000000000000);
    vol.lines.text.clear();
    auto fs = vol.open(bytes, why);
    ASSERT_TRUE(fs) << why;
    EXPECT_FALSE(fs->list(fs->root()));
    EXPECT_NE(vol.lines.text.find("folder index claims 70368744177664000 bytes, more than the partition's 8388608"),
              std::string::npos)
        << vol.lines.text;
}

// Bytes of a buffer with one range that cannot be read.
class FailingRange : public MemorySource {
public:
    FailingRange(std::vector<std::uint8_t> bytes, std::int64_t from, std::int64_t to)
        : MemorySource(std::move(bytes), "failing"), from_(from), to_(to) {}
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        if (offset + static_cast<std::int64_t>(out.size()) <= from_ || offset >= to_)
            return MemorySource::readAt(out, offset);
        ReadResult r;
        if (offset < from_)
            r = MemorySource::readAt(out.first(static_cast<std::size_t>(from_ - offset)), offset);
        r.error = std::errc::io_error;
        r.why = "unreadable sector";
        return r;
    }

private:
    std::int64_t from_, to_;
};

// A 4 MiB ext2 volume (1 KiB blocks, 256-byte inodes) holding /top.txt and
// /many with 120 files, and the 4 KiB of its inode table that hold inode 64,
// one of the files in /many: a device read there fails.
class ExtReadFailure : public ::testing::Test {
protected:
    static constexpr int kFiles = 120;

    void SetUp() override {
        if (!have("mkfs.ext2"))
            GTEST_SKIP() << "mkfs.ext2 missing";
        const auto content = dir / "content";
        std::filesystem::create_directories(content / "many");
        for (int i = 1; i <= kFiles; ++i)
            test::writeReadOnly(content / "many" / ("a_rather_long_file_name_number_" + std::to_string(i) + ".txt"),
                                std::vector<std::uint8_t>(i, 'm'));
        test::writeReadOnly(content / "top.txt", top);
        const auto image = dir / "ext2.img";
        std::string out;
        ASSERT_EQ(makeExt2(image, content, "4M", "", &out), 0) << out;
        bytes = readFile(image);
        // The first group's descriptor (block 2) names its inode table.
        const std::uint64_t table = ByteView(bytes.data(), bytes.size()).le32(2048 + 8);
        failFrom = static_cast<std::int64_t>((table * 1024 + 63 * 256) / 4096 * 4096);
        firstLost = (static_cast<std::uint64_t>(failFrom) - table * 1024) / 256 + 1;
    }

    std::unique_ptr<GuestFileSystem> open(std::int64_t from, std::int64_t to) {
        std::string why;
        auto fs = tryOpen(from, to, why);
        EXPECT_TRUE(fs) << why;
        return fs;
    }

    std::unique_ptr<GuestFileSystem> tryOpen(std::int64_t from, std::int64_t to, std::string &why) {
        Device &device = devices.emplace_back();
        device.kind = DeviceKind::ImageFile;
        device.path = device.displayName = "ext2.img";
        device.bytesPerSector = 512;
        device.sizeBytes = static_cast<std::int64_t>(bytes.size());
        device.source = std::make_shared<FailingRange>(bytes, from, to);
        Partition p;
        p.name = "Partition0";
        p.sectorSize = 512;
        p.sizeBytes = device.sizeBytes;
        return GuestFileSystem::open(device, p, &lines, why);
    }

    test::TempDir dir;
    const std::vector<std::uint8_t> top = test::patternBytes(3000, 5);
    std::vector<std::uint8_t> bytes;
    std::int64_t failFrom = 0;
    std::uint64_t firstLost = 0; // the first of the 16 inodes in the failing bytes
    DeviceList devices;
    Lines lines;
};

// The names of /many are in its own blocks, the sizes and times of some in
// the lost inodes: the listing goes on and says it is not whole, while the
// root, whose inodes lie within the library's 64 KiB read-ahead of the lost
// ones, reads whole.
TEST_F(ExtReadFailure, FolderListedWhileADeviceReadFailsIsMarkedPartial) {
    {
        auto fs = open(0, 0);
        ASSERT_TRUE(fs);
        auto many = fs->find("/many");
        ASSERT_TRUE(many);
        auto listing = fs->list(*many);
        ASSERT_TRUE(listing);
        EXPECT_FALSE(listing->partial);
        EXPECT_EQ(listing->entries.size(), std::size_t{kFiles});
        EXPECT_EQ(lines.text, "");
    }
    // The look for other file systems reads there (ISO 9660 at 32 KiB): the
    // ext volume opens without a line.
    auto fs = open(failFrom, failFrom + 4096);
    ASSERT_TRUE(fs);
    EXPECT_EQ(lines.text, "");
    auto root = fs->list(fs->root());
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->partial) << lines.text;
    EXPECT_EQ(lines.text, "");
    auto many = fs->find("/many");
    ASSERT_TRUE(many);
    auto listing = fs->list(*many);
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->partial);
    EXPECT_GE(listing->entries.size(), std::size_t{kFiles - 16});
    EXPECT_NE(lines.text.find("folder many (inode " + std::to_string(many->inode) +
                              ") was read in part: the device could not be read"),
              std::string::npos)
        << lines.text;
    EXPECT_NE(lines.text.find("unreadable sector"), std::string::npos) << lines.text;
    auto file = fs->find("/top.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(readAll(*fs, *file), top);
}

// A superblock that cannot be read: nothing opens, and the failed reads the
// look met are logged, as they may be why.
TEST_F(ExtReadFailure, OpenThatFindsNothingLogsTheFailedReads) {
    std::string why;
    auto fs = tryOpen(1024, 2048, why);
    EXPECT_NE(why.find("no file system"), std::string::npos) << why;
    EXPECT_FALSE(fs);
    EXPECT_NE(lines.text.find("ext2.img,1024: unreadable sector"), std::string::npos) << lines.text;
}

// A name in /many whose inode lies in the lost bytes has no size, times or
// blocks: it is marked, cannot be read, and a copy of the folder fails for
// it without writing an empty file in its place, with or without going on
// past unreadable ranges. Its neighbours still come out whole.
TEST_F(ExtReadFailure, NameWhoseInodeCannotBeReadIsMarkedAndNotCopied) {
    {
        auto fs = open(0, 0);
        ASSERT_TRUE(fs);
        auto listing = fs->list(*fs->find("/many"));
        ASSERT_TRUE(listing);
        for (const GuestEntry &e : listing->entries)
            EXPECT_EQ(e.metaError, "") << e.name;
    }
    auto fs = open(failFrom, failFrom + 4096);
    ASSERT_TRUE(fs);
    auto many = fs->find("/many");
    ASSERT_TRUE(many);
    lines.text.clear();
    auto listing = fs->list(*many);
    ASSERT_TRUE(listing);
    std::vector<GuestEntry> lost, kept;
    for (const GuestEntry &e : listing->entries)
        (e.metaError.empty() ? kept : lost).push_back(e);
    ASSERT_FALSE(lost.empty()) << lines.text;
    for (const GuestEntry &e : lost) {
        SCOPED_TRACE(e.name);
        EXPECT_GE(e.inode, firstLost);
        EXPECT_LT(e.inode, firstLost + 16);
        EXPECT_FALSE(e.folder);
        EXPECT_EQ(e.metaError, "inode " + std::to_string(e.inode) + ": the device could not be read");
        EXPECT_NE(lines.text.find(e.name + " in folder many: " + e.metaError), std::string::npos) << lines.text;
        std::uint8_t byte = 0;
        EXPECT_EQ(fs->read(e, 0, &byte, 1), -1);
        // The file list shows no size for it (none is known), and the note.
        const FileRow shown = guestFileRow(e, "0");
        EXPECT_EQ(shown.texts[1], "");
        EXPECT_EQ(shown.texts[4], "unreadable");
    }
    for (const GuestEntry &e : kept) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(e.inode < firstLost || e.inode >= firstLost + 16);
        EXPECT_GT(e.size, 0u);
    }
    for (const bool goOn : {false, true}) {
        SCOPED_TRACE(goOn ? "continue on error" : "stop at an error");
        const std::filesystem::path out = dir / (goOn ? "out-on" : "out-stop");
        std::filesystem::create_directory(out);
        CopyOptions options;
        options.continueOnError = goOn;
        lines.text.clear();
        const CopyOutResult r = copyGuestOut(*fs, {{*many, "/many"}}, out, {}, &jobCancel, options);
        EXPECT_EQ(r.files, kept.size());
        EXPECT_EQ(r.errors, lost.size() + 1); // and the folder read in part
        for (const GuestEntry &e : lost) {
            EXPECT_FALSE(std::filesystem::exists(out / "many" / e.name)) << e.name;
            EXPECT_FALSE(std::filesystem::exists(out / "many" / (e.name + ".partial"))) << e.name;
            EXPECT_NE(lines.text.find("Copy: /many/" + e.name + " not copied: " + e.metaError), std::string::npos)
                << lines.text;
        }
        for (const GuestEntry &e : kept)
            EXPECT_EQ(readFile(out / "many" / e.name), std::vector<std::uint8_t>(e.size, 'm')) << e.name;
        EXPECT_NE(lines.text.find(fmt::format("Finished: {} files", kept.size())), std::string::npos) << lines.text;
    }
}

// The same damage reached through the command line: a qcow2 image of the
// volume whose cluster holding those inodes points past the file's end. The
// listing goes on past the folder read in part, says so, and fails.
TEST_F(ExtReadFailure, CommandLineListingOfAFolderReadInPartFails) {
    if (!have("qemu-img"))
        GTEST_SKIP() << "qemu-img missing";
    const std::string raw = test::writeReadOnly(dir / "vol.img", bytes);
    const std::string qcow = (dir / "vol.qcow2").string();
    std::string out;
    ASSERT_EQ(test::runCommand("qemu-img convert -f raw -O qcow2 -o cluster_size=4096 '" + raw + "' '" + qcow +
                                   "' 2>&1",
                               &out),
              0)
        << out;
    std::vector<std::uint8_t> image = readFile(qcow);
    const ByteView v(image.data(), image.size());
    const std::uint64_t cluster = std::uint64_t{1} << v.be32(20);
    const std::uint64_t index = static_cast<std::uint64_t>(failFrom) / cluster, perTable = cluster / 8;
    constexpr std::uint64_t kOffset = 0x00FFFFFFFFFFFE00; // host offset bits of L1 and L2 entries
    const std::uint64_t table = v.be64(v.be64(40) + 8 * (index / perTable)) & kOffset;
    const std::size_t entry = table + 8 * (index % perTable);
    ASSERT_NE(v.be64(entry) & kOffset, 0u);
    test::putBe64(image, entry, (v.be64(entry) & ~kOffset) | (image.size() / cluster + 16) * cluster);
    const std::string damaged = test::writeReadOnly(dir / "damaged.qcow2", image);
    const std::string source = "'" + damaged + "@Partition0' ";
    const std::string cli = std::string(KEELSTONE_CLI_PATH) + " ";

    EXPECT_EQ(test::runCommand(cli + "ls " + source + "/ 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("top.txt"), std::string::npos) << out;
    EXPECT_EQ(test::runCommand(cli + "ls -R " + source + "/ 2>&1", &out), 1) << out;
    for (const char *part : {"top.txt", "/many:", "a_rather_long_file_name_number_1.txt",
                             "folder many (inode 12) was read in part", "lies outside its file",
                             "unreadable file"})
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    // Such a row has no size or time: the kind, then blanks, then the name.
    std::istringstream rows(out);
    int blankRows = 0;
    for (std::string line; std::getline(rows, line);)
        if (line.rfind("unreadable file ", 0) == 0) {
            const std::size_t rest = line.find_first_not_of(' ', std::string("unreadable file").size());
            EXPECT_EQ(line.compare(rest, 9, "a_rather_"), 0) << line;
            ++blankRows;
        }
    EXPECT_EQ(blankRows, 16) << out;

    // The names whose inodes were lost are marked in the JSON listing; a
    // copy of the folder fails and writes no file for them.
    EXPECT_EQ(test::runCommand(cli + "ls -R --json " + source + "/many 2>/dev/null", &out), 1);
    std::vector<std::string> lost;
    for (const auto &entry : nlohmann::json::parse(out))
        if (entry["unreadable"].get<bool>())
            lost.push_back(entry["name"]);
    EXPECT_EQ(lost.size(), 16u) << out;
    const auto copies = dir / "copies";
    std::filesystem::create_directory(copies);
    EXPECT_EQ(test::runCommand(cli + "cp -r " + source + "/many '" + copies.string() + "' 2>&1", &out), 1) << out;
    for (const std::string &name : lost) {
        EXPECT_FALSE(std::filesystem::exists(copies / "many" / name)) << name;
        EXPECT_NE(out.find("Copy: /many/" + name + " not copied: inode "), std::string::npos) << name << "\n" << out;
    }
    EXPECT_TRUE(std::filesystem::exists(copies / "many" / "a_rather_long_file_name_number_1.txt"));
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(test::runCommand(cli + "cat " + source + "/many/" + lost[0] + " 2>&1", &out), 1) << out;
    EXPECT_NE(out.find(lost[0] + ": cannot be read: inode "), std::string::npos) << out;
    EXPECT_EQ(test::runCommand(cli + "parts '" + damaged + "@Partition0!/many/" + lost[0] + "' 2>&1", &out), 1) << out;
    EXPECT_NE(out.find(lost[0] + " cannot be read: inode "), std::string::npos) << out;
}

} // namespace
} // namespace ks
