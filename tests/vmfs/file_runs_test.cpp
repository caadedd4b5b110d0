// Where a mounted file's bytes lie: ranges of the image file, zeros, or
// bytes only the engine can give, checked against the builder's bytes.
#include "vmfs/file_tree.h"
#include "vmfs_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ks {
namespace {

constexpr std::uint64_t kBlock = 1 << 20;

build::VolumeSpec mixedVolume() {
    build::VolumeSpec spec;
    spec.blockSize = kBlock;
    spec.container = build::Container::Mbr;
    build::Node mixed = build::file("mixed.bin", 9 * kBlock + 1234, 21, build::Placement::PointerBlocks);
    mixed.holes = {1, 4, 5};
    mixed.toBeZeroed = {2, 7};
    spec.root = {mixed, build::file("subs.bin", 20000, 22, build::Placement::SubBlocks)};
    return spec;
}

// The bytes the runs stand for, taken from the image file, zeros and the engine.
std::vector<std::uint8_t> bytesOfRuns(VolumeFiles &files, const VmfsFileEntry &e,
                                      const std::vector<VolumeFiles::Run> &runs, std::uint64_t offset) {
    std::vector<std::uint8_t> out;
    for (const VolumeFiles::Run &run : runs) {
        std::vector<std::uint8_t> part(run.length, 0);
        if (run.kind == ExtentKind::Volume) {
            EXPECT_EQ(::pread(files.plainFile(), part.data(), run.length, run.filePosition), run.length);
        } else if (run.kind == ExtentKind::Other) {
            EXPECT_EQ(files.read(e, offset, part.data(), run.length), run.length);
        }
        out.insert(out.end(), part.begin(), part.end());
        offset += run.length;
    }
    return out;
}

Device &mounted(test::BuiltImage &image) {
    image.mount();
    return *image.volume.device;
}

// A built mixedVolume mounted and opened, its two files found.
struct OpenVolume {
    explicit OpenVolume(test::BuiltImage &image)
        : open(mounted(image)), files(image.volume, open.handle()),
          mixed(test::findEntry(image.volume, "Root/mixed.bin")), subs(test::findEntry(image.volume, "Root/subs.bin")) {}
    OpenDevice open;
    VolumeFiles files;
    const VmfsFileEntry *mixed;
    const VmfsFileEntry *subs;
    // The runs of mixed.bin's last block, which holds data.
    std::vector<VolumeFiles::Run> lastBlockRuns() {
        return files.runs(*mixed, 8 * kBlock, static_cast<std::uint32_t>(kBlock));
    }
};

TEST(VolumeFileRuns, GiveTheFilesBytesAsImageRangesZerosAndEngineReads) {
    const build::VolumeSpec spec = mixedVolume();
    test::BuiltImage image(spec);
    OpenVolume volume(image);
    ASSERT_TRUE(volume.open.ok());
    VolumeFiles &files = volume.files;
    ASSERT_NE(files.plainFile(), os::kNoHandle);
    const VmfsFileEntry *mixed = volume.mixed;
    const VmfsFileEntry *subs = volume.subs;
    ASSERT_TRUE(mixed && subs);

    // Whole, and in requests that start and end inside blocks.
    const std::vector<std::uint8_t> expected = test::expectedFile(spec, "mixed.bin");
    struct Case {
        std::uint64_t offset;
        std::uint32_t n;
    };
    for (const Case &c : std::vector<Case>{{0, static_cast<std::uint32_t>(mixed->size)},
                                          {kBlock / 2, static_cast<std::uint32_t>(3 * kBlock)},
                                          {6 * kBlock - 4096, static_cast<std::uint32_t>(4 * kBlock)},
                                          {9 * kBlock + 1000, 1 << 20}}) {
        const auto runs = files.runs(*mixed, c.offset, c.n);
        const std::uint64_t end = std::min<std::uint64_t>(c.offset + c.n, mixed->size);
        const std::vector<std::uint8_t> want(expected.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                             expected.begin() + static_cast<std::ptrdiff_t>(end));
        EXPECT_EQ(bytesOfRuns(files, *mixed, runs, c.offset), want) << c.offset;
    }
    // Blocks 0, 3, 6 and 8 hold data (apart from each other), 1, 2, 4, 5 and 7
    // read as zeros: neighbours of one kind form one run.
    std::vector<ExtentKind> kinds;
    for (const auto &run : files.runs(*mixed, 0, static_cast<std::uint32_t>(mixed->size)))
        kinds.push_back(run.kind);
    using K = ExtentKind;
    const std::vector<K> wanted = {K::Volume, K::Zeros, K::Volume, K::Zeros, K::Volume, K::Zeros, K::Volume};
    EXPECT_EQ(kinds, wanted);

    // Sub-blocks go through the engine; past the end there is nothing.
    const auto subRuns = files.runs(*subs, 0, 1 << 20);
    ASSERT_EQ(subRuns.size(), 1u);
    EXPECT_EQ(subRuns[0].kind, ExtentKind::Other);
    EXPECT_EQ(subRuns[0].length, 20000u);
    EXPECT_TRUE(files.runs(*mixed, mixed->size, 4096).empty());
}

// An image cut short: blocks past its end are not handed out as file
// ranges (a short range would read as the end of the file); the engine
// read reports the failure.
TEST(VolumeFileRuns, BlocksPastTheEndOfACutImageFail) {
    const build::VolumeSpec spec = mixedVolume();
    std::uint64_t lastBlock = 0;
    {
        test::BuiltImage whole(spec);
        OpenVolume volume(whole);
        ASSERT_TRUE(volume.mixed);
        const auto runs = volume.lastBlockRuns();
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_EQ(runs[0].kind, ExtentKind::Volume);
        lastBlock = static_cast<std::uint64_t>(runs[0].filePosition);
    }
    test::BuiltImage cut(spec, [lastBlock](const std::string &path, const build::BuiltVolume &) {
        std::filesystem::resize_file(path, lastBlock + 512);
    });
    OpenVolume volume(cut);
    ASSERT_TRUE(volume.mixed);
    const auto runs = volume.lastBlockRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].kind, ExtentKind::Other);
    std::vector<std::uint8_t> bytes(runs[0].length);
    EXPECT_EQ(volume.files.read(*volume.mixed, 8 * kBlock, bytes.data(), runs[0].length), -1);
    // Blocks before the cut still come from the image.
    EXPECT_EQ(volume.files.runs(*volume.mixed, 0, 4096).at(0).kind, ExtentKind::Volume);
}

} // namespace
} // namespace ks
