// Damaged guest volumes: a field the guest reader would trust into a huge
// allocation or an endless walk is refused with a log line, and the rest of
// the volume stays readable. Each fixture is a small volume made by the real
// tool with one field patched.
#include "partitions/tsk_fs.h"
#include "jobs/sources.h"
#include "temp_image.h"
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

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
        ASSERT_EQ(test::runCommand("PATH=/usr/sbin:/sbin:$PATH; truncate -s 2M '" + image.string() +
                                       "' && mkfs.ext2 -q -F -b 1024 -I 256 -N 64 -d '" + content.string() + "' '" +
                                       image.string() + "' 2>&1",
                                   &out),
                  0)
            << out;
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
    auto big = std::find_if(top->begin(), top->end(), [](const GuestEntry &e) { return e.name == "big.bin"; });
    ASSERT_NE(big, top->end());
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

} // namespace
} // namespace ks
