// Free-space extraction: which blocks count as free, the raw image and the
// packed form, cancel, and destinations that must be refused.
#include "vmfs/free_space.h"
#include "vmfs_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

namespace ks {
namespace {

namespace fs = std::filesystem;
using test::BuiltImage;
constexpr std::uint64_t MiB = 1 << 20;

build::VolumeSpec withFreeBlocks() {
    build::VolumeSpec spec;
    spec.bitmaps = true;
    spec.root = {build::file("live.bin", 3 * MiB, 5, build::Placement::Direct)};
    spec.looseBlockSeeds = {71, 72};
    return spec;
}

// Whether the block at a byte offset of a file holds the seed's pattern (0: zeros).
bool blockIs(const fs::path &path, std::uint64_t at, std::uint32_t seed) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::vector<char> bytes(MiB);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        return false;
    for (std::uint64_t i = 0; i < MiB; ++i)
        if (static_cast<std::uint8_t>(bytes[i]) != (seed ? build::patternByte(i, seed) : 0))
            return false;
    return true;
}

TEST(FreeSpace, RawImageHoldsFreeBlocksAtTheirOffsets) {
    BuiltImage image(withFreeBlocks());
    image.mount();
    test::TempDir out;
    const fs::path dest = out / "free.vmdk";
    FreeSpaceResult r = freeSpaceJob(image.volume, dest.string(), kFreeSpaceImage, {image.path}, OutputMode::New);
    const auto &b = image.built;
    ASSERT_TRUE(r.extracted);
    EXPECT_FALSE(r.canceled);
    EXPECT_EQ(r.freeBlocks, b.volumeBlocks - b.liveBlocks);
    ASSERT_EQ(fs::file_size(dest), b.volumeBlocks * MiB);
    // Used blocks (metafiles, live.bin) are zeros; the loose blocks keep their bytes.
    for (std::uint64_t k = 0; k < b.liveBlocks; ++k)
        ASSERT_TRUE(blockIs(dest, k * MiB, 0)) << k;
    EXPECT_TRUE(blockIs(dest, b.looseBlocks[0] * MiB, 71));
    EXPECT_TRUE(blockIs(dest, b.looseBlocks[1] * MiB, 72));
    EXPECT_TRUE(blockIs(dest, (b.volumeBlocks - 1) * MiB, 0));
    // Only the two loose blocks took space.
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 4 * MiB);
    EXPECT_EQ(image.log.count("Extract: " + image.volume.device->displayName + ": Partition1 free space ,please wait..."), 1);
    EXPECT_EQ(image.log.count("Extract: " + image.volume.device->displayName + ": Partition1 free space completed"), 1);
    EXPECT_EQ(image.log.lines.front().source, "free space");
}

TEST(FreeSpace, PackedFormWritesFreeBlocksInARowWithAMap) {
    BuiltImage image(withFreeBlocks());
    image.mount();
    test::TempDir out;
    const fs::path dest = out / "free.bin";
    FreeSpaceResult r = extractFreeSpace(image.volume, dest.string(), kFreeSpacePacked, {image.path}, OutputMode::New);
    const auto &b = image.built;
    ASSERT_TRUE(r.extracted);
    const std::uint64_t free = b.volumeBlocks - b.liveBlocks;
    ASSERT_EQ(fs::file_size(dest), free * MiB);
    EXPECT_TRUE(blockIs(dest, 0, 71));
    EXPECT_TRUE(blockIs(dest, MiB, 72));
    EXPECT_TRUE(blockIs(dest, 2 * MiB, 0));
    std::ifstream map(dest.string() + ".map");
    std::string line, last;
    int runs = 0;
    while (std::getline(map, line))
        if (!line.empty() && line[0] != '#') {
            ++runs;
            last = line;
        }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(last, std::to_string(b.liveBlocks * MiB) + "\t" + std::to_string(free * MiB) + "\t0");
}

TEST(FreeSpace, UnusableBitmapsExtractNothing) {
    struct Case {
        const char *name;
        bool bitmaps;
        std::set<std::pair<int, std::uint64_t>> bad;
        const char *line;
    };
    const Case cases[] = {
        {"no bitmap in .fbb.sf", false, {}, "Extract: .fbb.sf holds no block bitmap; nothing is extracted"},
        {"bad magic on the only entry", true, {{4, 0}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        build::VolumeSpec spec = withFreeBlocks();
        spec.bitmaps = c.bitmaps;
        spec.badBitmapEntries = c.bad;
        BuiltImage image(spec);
        image.mount();
        test::TempDir out;
        const fs::path dest = out / "free.bin";
        FreeSpaceResult r = freeSpaceJob(image.volume, dest.string(), kFreeSpacePacked, {image.path}, OutputMode::New);
        EXPECT_EQ(r.freeBlocks, 0u);
        EXPECT_EQ(r.bytes, 0u);
        if (c.line) {
            EXPECT_FALSE(r.extracted);
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_EQ(image.log.count(c.line), 1);
        }
        EXPECT_TRUE(image.log.contains("free space completed"));
    }
}

TEST(FreeSpace, CancelStopsWithinOnePiece) {
    BuiltImage image(withFreeBlocks());
    image.mount();
    test::TempDir out;
    std::atomic<bool> cancel{false};
    JobProgress progress;
    int positions = 0;
    progress.setPosition = [&](std::uint32_t) {
        ++positions;
        cancel = true;
    };
    FreeSpaceResult r = freeSpaceJob(image.volume, (out / "free.bin").string(), kFreeSpacePacked, {image.path}, OutputMode::New,
                                     progress, &cancel);
    EXPECT_TRUE(r.canceled);
    EXPECT_EQ(positions, 1);
    EXPECT_EQ(r.bytes, MiB); // one block of 1 MiB is one piece
    EXPECT_FALSE(fs::exists(out / "free.bin"));
    EXPECT_FALSE(fs::exists(out / "free.bin.map"));
    EXPECT_EQ(fs::file_size(out / "free.bin.partial"), MiB);
    EXPECT_TRUE(image.log.contains("free space is canceled"));
    EXPECT_FALSE(image.log.contains("free space completed"));
}

TEST(FreeSpace, RefusesDevicesAndSources) {
    BuiltImage image(withFreeBlocks());
    image.mount();
    test::TempDir out;
    // A writable file open as a second source, and a link to it.
    const fs::path copy = out / "member.img";
    { std::ofstream(copy) << "member bytes"; }
    fs::create_symlink(copy, out / "link.img");
    const std::vector<std::uint8_t> before = test::fileBytes(copy);
    for (const std::string &dest : {std::string("/dev/null"), copy.string(), (out / "link.img").string(), image.path}) {
        SCOPED_TRACE(dest);
        FreeSpaceResult r = extractFreeSpace(image.volume, dest, kFreeSpaceImage, {image.path, copy.string()}, OutputMode::Replace);
        EXPECT_FALSE(r.extracted);
        EXPECT_TRUE(image.log.contains("Extract: cannot write " + dest));
    }
    EXPECT_TRUE(test::fileBytes(copy) == before);
}

} // namespace
} // namespace ks
