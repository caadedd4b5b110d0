// Copy-out: trees, names, existing files, cancel and failures part-way.
#include "vmfs/contents.h"
#include "vmfs/copy_tree.h"
#include "vmfs/output_files.h"
#include "base/hash.h"
#include "vmfs_fixture.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

namespace ks {
namespace {

namespace fs = std::filesystem;
using test::BuiltImage;
using test::findEntry;

TEST(CopyOut, ReproducesTheTreeWithBytesAndTimes) {
    build::VolumeSpec spec = test::richVolume(1 << 20, build::Container::Gpt);
    BuiltImage image(spec);
    image.mount();
    test::TempDir out;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    CopyOutResult r = copyOut(image.volume, {findEntry(image.volume, "Root")}, out.path(),
                              [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
    // Every readable file, the raw device mapping fails.
    EXPECT_EQ(r.files, test::richFiles().size());
    EXPECT_EQ(r.errors, 1u);
    EXPECT_FALSE(r.canceled);
    for (const std::string &path : test::richFiles()) {
        SCOPED_TRACE(path);
        fs::path copied = out.path() / "Root" / path;
        EXPECT_TRUE(test::fileBytes(copied) == test::expectedFile(spec, path));
        EXPECT_EQ(test::mtimeOf(copied), test::specNode(spec, path)->modifyTime);
    }
    EXPECT_EQ(test::mtimeOf(out.path() / "Root" / "vm1"), 1700000000);
    EXPECT_TRUE(image.log.contains("Rdm type"));
    EXPECT_TRUE(image.log.contains("Copied " + (out.path() / "Root" / "vm1" / "vm1.vmx").string() + " ("));
    EXPECT_TRUE(image.log.contains("Finished: 14 files"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, progress.back().second);
    EXPECT_EQ(progress.back().second, copyTotal({findEntry(image.volume, "Root")}));
    // The partial copy of the mapping is marked, never left under its own name.
    EXPECT_FALSE(fs::exists(out.path() / "Root" / "disk-rdm.vmdk"));
    EXPECT_TRUE(fs::exists(out.path() / "Root" / "disk-rdm.vmdk.partial"));
}

TEST(CopyOut, NeverOverwritesAndKeepsNamesInsideTheFolder) {
    build::VolumeSpec spec;
    spec.root = {build::file("a.txt", 10, 1), build::file("../../escape", 10, 2), build::file("bell\x07.txt", 10, 3),
                 build::file("..", 10, 4)};
    BuiltImage image(spec);
    image.mount();
    test::TempDir out;
    { std::ofstream(out.path() / "a.txt") << "mine"; }
    std::vector<const VmfsFileEntry *> files(findEntry(image.volume, "Root")->children.begin(),
                                             findEntry(image.volume, "Root")->children.end());
    CopyOutResult r = copyOut(image.volume, files, out.path());
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(test::fileBytes(out.path() / "a.txt"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(test::fileBytes(out.path() / "a (1).txt").size(), 10u);
    EXPECT_TRUE(fs::exists(out.path() / ".._.._escape"));
    EXPECT_TRUE(fs::exists(out.path() / "bell_.txt"));
    EXPECT_TRUE(image.log.contains("a.txt exists already; saved as"));
    EXPECT_TRUE(image.log.contains("Name ../../escape from the volume saved as .._.._escape"));
    // Nothing was written outside the folder.
    EXPECT_FALSE(fs::exists(out.path().parent_path().parent_path() / "escape"));
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 4);
}

TEST(CopyOut, CancelRemovesTheUnfinishedFile) {
    build::VolumeSpec spec;
    spec.root = {build::file("big.bin", 8 << 20, 1, build::Placement::Direct), build::file("next.bin", 10, 2)};
    BuiltImage image(spec);
    image.mount();
    test::TempDir out;
    std::atomic<bool> cancel{false};
    CopyOutResult r = copyOut(
        image.volume, {findEntry(image.volume, "Root")}, out.path(),
        [&](std::uint64_t done, std::uint64_t) { cancel = done >= (4u << 20); }, &cancel);
    EXPECT_TRUE(r.canceled);
    EXPECT_EQ(r.files, 0u);
    EXPECT_FALSE(fs::exists(out.path() / "Root" / "big.bin"));
    EXPECT_FALSE(fs::exists(out.path() / "Root" / "next.bin"));
    EXPECT_TRUE(image.log.contains("canceled; the unfinished file was removed"));
    EXPECT_TRUE(image.log.contains("Canceled: 0 files"));
}

TEST(CopyOut, FileFailingPartWayIsReportedAsFailed) {
    build::VolumeSpec spec;
    spec.root = {build::file("cut.bin", 6 << 20, 1, build::Placement::Direct)};
    // Metafiles take blocks 4..9, the root directory block 10 and the file
    // blocks 11..16: the image ends inside the file's fourth block.
    BuiltImage image(spec, [](const std::string &path, const build::BuiltVolume &built) {
        fs::resize_file(path, built.logicalBase() + 14 * (1ull << 20) + 4096);
    });
    image.mount();
    ASSERT_NE(findEntry(image.volume, "Root/cut.bin"), nullptr);
    test::TempDir out;
    CopyOutResult r = copyOut(image.volume, {findEntry(image.volume, "Root/cut.bin")}, out.path());
    EXPECT_EQ(r.files, 0u);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_TRUE(image.log.contains("Copy: cut.bin failed at offset"));
    EXPECT_FALSE(fs::exists(out.path() / "cut.bin"));
    EXPECT_TRUE(fs::exists(out.path() / "cut.bin.partial"));
}

std::uint64_t allocatedBytes(const fs::path &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(CopyOut, HolesAndZeroBlocksStayUnwrittenUnlessDenseIsAsked) {
    const std::uint64_t b = 1 << 20;
    build::VolumeSpec spec;
    spec.blockSize = b;
    build::Node thin = build::file("thin.bin", 16 * b, 7, build::Placement::PointerBlocks);
    for (std::uint64_t k = 1; k < 16; ++k)
        if (k != 10)
            thin.holes.insert(k);
    build::Node zeroed = build::file("zeroed.bin", 4 * b, 6, build::Placement::Direct);
    zeroed.toBeZeroed = {0, 1, 2};
    spec.root = {thin, zeroed};
    BuiltImage image(spec);
    image.mount();
    for (bool dense : {false, true}) {
        SCOPED_TRACE(dense);
        test::TempDir out;
        CopyOptions options;
        options.dense = dense;
        CopyOutResult r = copyOut(image.volume, {findEntry(image.volume, "Root")}, out.path(), {}, &jobCancel, options);
        EXPECT_EQ(r.files, 2u);
        EXPECT_EQ(r.errors, 0u);
        for (const char *name : {"thin.bin", "zeroed.bin"})
            EXPECT_EQ(test::fileBytes(out.path() / "Root" / name), test::expectedFile(spec, name)) << name;
        // Two data blocks of the thin file, one of the zeroed one; the file
        // system may round up a little.
        const std::uint64_t thinUsed = allocatedBytes(out.path() / "Root" / "thin.bin");
        const std::uint64_t zeroedUsed = allocatedBytes(out.path() / "Root" / "zeroed.bin");
        if (dense) {
            EXPECT_GE(thinUsed, 16 * b);
            EXPECT_GE(zeroedUsed, 4 * b);
        } else {
            EXPECT_LE(thinUsed, 3 * b);
            EXPECT_LE(zeroedUsed, 2 * b);
        }
    }
}

TEST(CopyOut, HashesEveryFileAsItIsWritten) {
    build::VolumeSpec spec = test::richVolume(1 << 20, build::Container::Mbr);
    BuiltImage image(spec);
    image.mount();
    test::TempDir out;
    CopyOptions options;
    options.hash = true;
    CopyOutResult r = copyOut(image.volume, {findEntry(image.volume, "Root")}, out.path(), {}, &jobCancel, options);
    ASSERT_EQ(r.copied.size(), test::richFiles().size());
    for (const CopiedFile &f : r.copied) {
        SCOPED_TRACE(f.volumePath);
        std::string error;
        auto digests = hashFile(f.path, error);
        ASSERT_TRUE(digests) << error;
        EXPECT_EQ(f.digests.sha256, digests->sha256);
        EXPECT_EQ(f.digests.md5, digests->md5);
        EXPECT_EQ(f.size, fs::file_size(f.path));
        EXPECT_EQ(f.volumePath.rfind("/Root/", 0), 0u);
        EXPECT_TRUE(f.damaged.empty());
    }
    // A known value: the empty file.
    auto empty = std::find_if(r.copied.begin(), r.copied.end(), [](const CopiedFile &f) { return f.size == 0; });
    ASSERT_NE(empty, r.copied.end());
    EXPECT_EQ(empty->digests.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty->digests.md5, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CopyOut, ContinueOnErrorFillsUnreadableRangesAndMapsThem) {
    build::VolumeSpec spec;
    spec.root = {build::file("cut.bin", 6 << 20, 1, build::Placement::Direct)};
    // As above: the image ends 4096 bytes into the file's fourth block.
    BuiltImage image(spec, [](const std::string &path, const build::BuiltVolume &built) {
        fs::resize_file(path, built.logicalBase() + 14 * (1ull << 20) + 4096);
    });
    image.mount();
    test::TempDir out;
    CopyOptions options;
    options.continueOnError = true;
    CopyOutResult r = copyOut(image.volume, {findEntry(image.volume, "Root/cut.bin")}, out.path(), {}, &jobCancel,
                              options);
    EXPECT_EQ(r.files, 1u);
    EXPECT_EQ(r.errors, 1u);
    ASSERT_EQ(r.copied.size(), 1u);
    const std::uint64_t cut = 3 * (1ull << 20) + 4096;
    using Range = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(r.copied[0].damaged, (std::vector<Range>{{cut, 6ull << 20}}));
    std::vector<std::uint8_t> want = test::expectedFile(spec, "cut.bin");
    std::fill(want.begin() + static_cast<std::ptrdiff_t>(cut), want.end(), 0);
    EXPECT_EQ(test::fileBytes(out.path() / "cut.bin"), want);
    EXPECT_TRUE(image.log.contains("unreadable ranges written as zeros: 3149824-6291456"));
}

TEST(CopyOut, RemainingTimeText) {
    EXPECT_EQ(formatRemaining(1, 2, 3723000), "0001:02:03  remaining");
    EXPECT_EQ(formatRemaining(50, 100, 10000), "0000:00:10  remaining");
    EXPECT_EQ(formatRemaining(100, 100, 10000), "0000:00:00  remaining");
    EXPECT_EQ(formatRemaining(0, 100, 10000), "----:--:--  remaining");
}

// A folder whose reader could list it only in part: what was listed is
// copied, and the folder counts as an error so the copy is no success.
TEST(CopyOut, FolderListedInPartCountsAsAnError) {
    class Source : public CopySource {
    public:
        std::optional<CopyChildren> children(const CopyNode &folder) override {
            CopyChildren kids;
            kids.partial = folder.name == "part";
            for (const char *name : {"a.txt", "b.txt"}) {
                CopyNode n;
                n.name = name;
                n.size = 3;
                kids.nodes.push_back(n);
            }
            return kids;
        }
        bool read(const CopyNode &, std::uint64_t, std::uint8_t *out, std::uint32_t n) override {
            std::fill(out, out + n, 'x');
            return true;
        }
    } source;
    for (const char *folder : {"whole", "part"}) {
        SCOPED_TRACE(folder);
        test::TempDir out;
        CopyNode node;
        node.name = folder;
        node.folder = true;
        node.identity = 1;
        CopyOutResult r = copyTree(source, {node}, out.path(), nullptr);
        EXPECT_EQ(r.files, 2u);
        EXPECT_EQ(r.errors, std::string(folder) == "part" ? 1u : 0u);
        EXPECT_EQ(test::fileBytes(out / folder / "b.txt"), std::vector<std::uint8_t>(3, 'x'));
    }
}

} // namespace
} // namespace ks
