// Guest file systems made by the real tools, read through the device reader.
#include "guest_disk.h"
#include "partitions/tsk_fs.h"
#include "jobs/sources.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ks {
namespace {

using test::GuestKind;

// Collects each posted message on a line of its own, so a test can end with one comparison against
// "". Even an empty message would leave a newline, which means empty text proves that nothing was
// logged.
class Lines : public LogSink {
public:
    void post(const LogRecord &r) override { text += r.message + "\n"; }
    std::string text;
};

// Reads a whole entry through calls of at most piece bytes, taking short reads as they come. A
// read that fails or stops early gives an empty vector, which the caller's comparison then
// reports; an entry of size 0 gives the same result without a single read.
std::vector<std::uint8_t> readAll(GuestFileSystem &fs, const GuestEntry &e, std::size_t piece) {
    std::vector<std::uint8_t> bytes(e.size);
    for (std::uint64_t at = 0; at < e.size;) {
        // The cap keeps the last call inside the buffer: 7000 bytes in pieces of 3000 are asked
        // for as 3000, 3000 and 1000.
        std::int64_t got = fs.read(e, at, bytes.data() + at, std::min<std::uint64_t>(piece, e.size - at));
        // Zero has to end the loop as well as an error, since the position would no longer
        // advance.
        if (got <= 0)
            return {};
        at += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

class GuestFs : public ::testing::TestWithParam<GuestKind> {};

TEST_P(GuestFs, EveryFileReadsBackAsWritten) {
    const GuestKind kind = GetParam();
    if (!test::haveGuestTools(kind))
        GTEST_SKIP() << "tools missing";
    test::TempDir dir;
    std::string log;
    const auto files = test::guestFiles(kind);
    ASSERT_TRUE(test::makeGuestDisk(dir, "disk.img", kind, files, &log)) << log;
    DeviceList devices;
    ASSERT_EQ(addImage((dir / "disk.img").string(), devices), 1);
    Device &device = devices.back();
    // Fatal, because the next line takes element 0.
    ASSERT_EQ(device.partitions.size(), 1u);
    const Partition &partition = device.partitions[0];
    EXPECT_EQ(partition.startOffset, static_cast<std::int64_t>(test::kGuestPartitionStart));
    Lines lines;
    std::string why;
    auto fs = GuestFileSystem::open(device, partition, &lines, why);
    ASSERT_TRUE(fs) << why;
    EXPECT_EQ(fs->typeName(), test::guestKindName(kind));
    for (const test::GuestFile &f : files) {
        // A named stream is addressed by the file's path, a colon and the stream's name.
        const std::string path = "/" + f.path + (f.stream.empty() ? "" : ":" + f.stream);
        auto e = fs->find(path);
        ASSERT_TRUE(e) << path;
        EXPECT_FALSE(e->folder);
        EXPECT_FALSE(e->deleted);
        EXPECT_EQ(e->stream, !f.stream.empty()) << path;
        // Must hold before the reads below, as readAll sizes its buffer from the entry and not
        // from the expected bytes.
        ASSERT_EQ(e->size, f.bytes.size()) << path;
        // Pieces that do not line up with clusters, and one whole read.
        EXPECT_EQ(readAll(*fs, *e, 3000), f.bytes) << path;
        EXPECT_EQ(readAll(*fs, *e, 1 << 21), f.bytes) << path;
        EXPECT_GT(e->modifyTime, 0) << path;
        std::uint8_t byte = 0;
        // Reading exactly at the end is no error: the result is 0, not a negative value.
        EXPECT_EQ(fs->read(*e, e->size, &byte, 1), 0) << path;
    }
    auto top = fs->list(fs->root());
    ASSERT_TRUE(top);
    EXPECT_FALSE(top->partial);
    EXPECT_TRUE(std::none_of(top->entries.begin(), top->entries.end(),
                             [](const GuestEntry &e) { return e.name == "." || e.name == ".."; }));
    // System files and the library's made-up entries ($OrphanFiles, $FAT1)
    // are not taken for names whose metadata was lost.
    for (const GuestEntry &e : top->entries)
        EXPECT_EQ(e.metaError, "") << e.name;
    // The count also shows that "." and ".." are left out in a subfolder, since they would raise
    // it above two.
    if (kind != GuestKind::Ntfs) {
        auto docs = fs->find("/docs");
        ASSERT_TRUE(docs);
        EXPECT_TRUE(docs->folder);
        auto inside = fs->list(*docs);
        ASSERT_TRUE(inside);
        EXPECT_EQ(inside->entries.size(), 2u);
    }
    EXPECT_FALSE(fs->find("/no/such/file"));
    EXPECT_FALSE(fs->find("/readme.txt/below"));
    // Checked last, so it covers the listings, the reads and also the failed lookups: a missing
    // path is reported by the empty result alone.
    EXPECT_EQ(lines.text, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuestFs, ::testing::Values(GuestKind::Ntfs, GuestKind::Ext4, GuestKind::Fat32),
                         [](const auto &info) { return std::string(test::guestKindName(info.param)); });

TEST(GuestFsOpen, RegionWithoutFileSystemOrOutsideTheDeviceIsRefused) {
    test::TempDir dir;
    const std::string path = test::writeReadOnly(dir / "zeros.img", std::vector<std::uint8_t>(1 << 20));
    DeviceList devices;
    ASSERT_EQ(addImage(path, devices), 1);
    Partition p;
    p.name = "Partition0";
    // As large as the image, so the first open is refused for its content and not for its bounds.
    p.sizeBytes = 1 << 20;
    std::string why;
    EXPECT_FALSE(GuestFileSystem::open(devices.back(), p, nullptr, why));
    EXPECT_NE(why.find("no file system"), std::string::npos) << why;
    // With the size unchanged, the region now ends 4096 bytes past the end of the 1 MiB image.
    p.startOffset = 4096;
    EXPECT_FALSE(GuestFileSystem::open(devices.back(), p, nullptr, why));
    EXPECT_NE(why.find("does not lie inside"), std::string::npos) << why;
}

// A file mapped by block pointers past the double-indirect reach (64 MiB
// with 1 KiB blocks), made sparse by mkfs.ext2 -d: data at the start, at
// each level's first block and at the end, holes between. Reading pieces
// that cross every boundary gives the bytes written and zeros elsewhere.
TEST(GuestFsExt2, FileMappedByEveryPointerLevelReadsBack) {
    if (test::runCommand("PATH=/usr/sbin:/sbin:$PATH command -v mkfs.ext2 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.ext2 missing";
    test::TempDir dir;
    const std::uint64_t size = 70u << 20;
    // A 1 KiB block holds 256 four-byte pointers. The 12 direct blocks end at 12288, the
    // single-indirect block reaches 274432 and the double-indirect one 67383296, where the
    // triple-indirect range starts.
    const std::uint64_t single = 12 * 1024, dbl = single + 256 * 1024, triple = dbl + 256 * 256 * 1024;
    struct Piece {
        std::uint64_t at;
        std::size_t length;
    };
    // The three middle pieces start just before a boundary and run over it, so each needs two
    // pointer levels: the second covers 12188 to 15188, across 12288.
    const Piece pieces[] = {{0, 5000}, {single - 100, 3000}, {dbl - 1000, 2048}, {triple - 7, 70000}, {size - 999, 999}};
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> written;
    {
        std::filesystem::create_directories(dir / "content");
        std::FILE *f = std::fopen((dir / "content" / "sparse.bin").c_str(), "wb");
        ASSERT_TRUE(f);
        for (const Piece &p : pieces) {
            written.emplace_back(p.at, test::patternBytes(p.length, static_cast<std::uint32_t>(p.at)));
            // Seeking past the end and writing there leaves a hole that reads as zeros.
            std::fseek(f, static_cast<long>(p.at), SEEK_SET);
            std::fwrite(written.back().second.data(), 1, p.length, f);
        }
        // Closing flushes the last piece, which must be on disk before mkfs.ext2 copies the
        // folder.
        std::fclose(f);
    }
    const std::string image = (dir / "ext2.img").string();
    std::string out;
    // The 70 MiB file fits into a 4 MiB image only because its holes take up no blocks.
    ASSERT_EQ(test::runCommand("PATH=/usr/sbin:/sbin:$PATH; truncate -s 4M " + image + " && mkfs.ext2 -q -F -b 1024 -d " +
                                   (dir / "content").string() + " " + image + " 2>&1",
                               &out),
              0)
        << out;
    DeviceList devices;
    ASSERT_EQ(addImage(image, devices), 1);
    Partition p;
    p.name = "Partition0";
    p.sectorSize = 512;
    p.sizeBytes = 4 << 20;
    Lines lines;
    std::string why;
    auto fs = GuestFileSystem::open(devices.back(), p, &lines, why);
    ASSERT_TRUE(fs) << why;
    auto e = fs->find("/sparse.bin");
    ASSERT_TRUE(e);
    ASSERT_EQ(e->size, size);
    // Starts from zeros, as holes read, and lays over them the part of each written piece that
    // falls into the window. With the window 3000 bytes before a piece, its first byte lands at
    // index 3000.
    auto expected = [&](std::uint64_t at, std::size_t n) {
        std::vector<std::uint8_t> bytes(n);
        for (const auto &[start, data] : written)
            for (std::size_t i = 0; i < data.size(); ++i)
                if (start + i >= at && start + i < at + n)
                    bytes[start + i - at] = data[i];
        return bytes;
    };
    for (const Piece &piece : pieces) {
        // The piece with a margin of holes on both sides.
        const std::uint64_t at = piece.at >= 3000 ? piece.at - 3000 : 0;
        // Cut at the end of the file: the last piece starts at size - 999, so its window starts at
        // size - 3999 and holds 3999 bytes instead of 6999.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.length + 6000, size - at));
        std::vector<std::uint8_t> got(n);
        // One call must deliver the full count here, even across several pointer levels and holes.
        ASSERT_EQ(fs->read(*e, at, got.data(), n), static_cast<std::int64_t>(n)) << at;
        EXPECT_EQ(got, expected(at, n)) << at;
    }
    EXPECT_EQ(lines.text, "");
}

} // namespace
} // namespace ks
