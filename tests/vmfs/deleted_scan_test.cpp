// The deleted-file scan: which free items become runs and found files, and
// how found files read back.
#include "vmfs/contents.h"
#include "vmfs/deleted_scan.h"
#include "vmfs_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <iterator>

namespace ks {
namespace {

using build::DeletedItem;
using test::BuiltImage;
constexpr std::uint64_t S = build::kSubBlockSize;
constexpr std::uint64_t MiB = 1 << 20;

DeletedItem item(int metafile, std::uint64_t index, std::uint32_t seed, bool marked = true) {
    DeletedItem d;
    d.metafile = metafile;
    d.index = index;
    d.seed = seed;
    d.marked = marked;
    return d;
}

// Live files use sub-block 0 and pointer block 0; everything else is left-over
// data. Sub-blocks: 4 and 5 (one run), 6 marked but empty, 7, 9 not marked,
// 20 under a bitmap entry with a bad magic, 33 in the second area.
build::VolumeSpec leftOvers() {
    build::VolumeSpec spec;
    spec.bitmaps = true;
    spec.root = {build::file("sub.bin", 5000, 1), build::file("pointer.bin", 2 * MiB, 2, build::Placement::PointerBlocks)};
    spec.looseBlockSeeds = {71, 72};
    DeletedItem pointers = item(2, 3, 0);
    pointers.looseWords = {{0, 0}, {2, 1}};
    DeletedItem subPointer = item(2, 5, 0);
    subPointer.words = {0x10000042}; // a sub-block address
    spec.deleted = {item(1, 4, 11), item(1, 5, 12), item(1, 6, 0), item(1, 7, 13), item(1, 9, 14, false),
                    item(1, 20, 15), item(1, 33, 16), pointers, subPointer, item(3, 2, 17)};
    spec.badBitmapEntries = {{1, 1}};
    return spec;
}

std::vector<std::uint8_t> itemBytes(std::uint32_t seed, std::uint64_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = build::patternByte(i, seed);
    return bytes;
}

const VmfsFileEntry *foundFile(VmfsVolume &v, const std::string &name) {
    for (VmfsFileEntry *c : topContainers(v, kFoundFilesKey))
        for (const VmfsFileEntry *f : c->children)
            if (f->name == name)
                return f;
    return nullptr;
}

TEST(DeletedScan, FindsExactlyTheRunsOfMarkedNonEmptyItems) {
    BuiltImage image(leftOvers());
    image.mount();
    scanDeletedJob(image.volume);
    VmfsVolume &v = image.volume;
    auto containers = topContainers(v, kFoundFilesKey);
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_EQ(containers[0]->name, "Extra Found Files");

    const std::uint64_t block = v.blockSize();
    struct Expected {
        std::uint8_t source;
        std::uint64_t position, length, size;
    };
    const auto &b = image.built;
    const std::vector<Expected> expected = {
        {1, b.itemPosition(1, 4), 2 * S, 2 * S},
        {1, b.itemPosition(1, 7), S, S},
        {1, b.itemPosition(1, 33), S, S},
        {2, b.itemPosition(2, 3), 4096, 1024 * block},
        {2, b.itemPosition(2, 5), 4096, 1024 * block},
        {3, b.itemPosition(3, 2), 4096, 1024ull * 1024 * block},
    };
    ASSERT_EQ(containers[0]->children.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const VmfsFileEntry &f = *containers[0]->children[i];
        EXPECT_EQ(f.name, "ks" + std::to_string(i + 1));
        EXPECT_EQ(f.kind, kKindFound);
        EXPECT_EQ(f.source, expected[i].source);
        EXPECT_EQ(f.parentAddress, i);
        EXPECT_EQ(f.runPosition, expected[i].position);
        EXPECT_EQ(f.runLength, expected[i].length);
        EXPECT_EQ(f.size, expected[i].size);
        // Keyed by serial number minus one, among the other entries.
        bool keyed = false;
        auto [lo, hi] = v.entries.equal_range(i);
        for (auto it = lo; it != hi; ++it)
            keyed |= &it->second == &f;
        EXPECT_TRUE(keyed);
    }
    // ks1 shares key 0 with "Metafiles", which is still the only container there.
    ASSERT_EQ(topContainers(v, kMetafilesKey).size(), 1u);
    EXPECT_EQ(topContainers(v, kMetafilesKey)[0]->name, "Metafiles");
    EXPECT_TRUE(v.scanItems.empty());
    EXPECT_TRUE(v.scanRuns.empty());
    EXPECT_EQ(image.log.count("Scan delete file: Partition1,please wait..."), 1);
    EXPECT_EQ(image.log.count("Scan delete file: Partition1 completed"), 1);
    EXPECT_EQ(image.log.lines.front().source, "Scan");
}

TEST(DeletedScan, SecondScanAddsASecondContainerNumberedAgain) {
    BuiltImage image(leftOvers());
    image.mount();
    scanDeletedFiles(image.volume);
    scanDeletedFiles(image.volume);
    auto containers = topContainers(image.volume, kFoundFilesKey);
    ASSERT_EQ(containers.size(), 2u);
    for (VmfsFileEntry *c : containers) {
        ASSERT_EQ(c->children.size(), 6u);
        EXPECT_EQ(c->children.front()->name, "ks1");
        EXPECT_EQ(c->children.back()->name, "ks6");
    }
    EXPECT_NE(containers[0]->children[0], containers[1]->children[0]);
}

TEST(DeletedScan, DamagedOrEmptyHeadersAddAnEmptyContainer) {
    struct Case {
        const char *name;
        std::function<void(VmfsVolume &)> damage;
        bool logged;
    };
    const Case cases[] = {
        {"never mounted", [](VmfsVolume &v) { v.sbcHeader = v.pbcHeader = v.pb2Header = {}; }, false},
        {"no bitmap entries", [](VmfsVolume &v) { v.sbcHeader.bitmapEntriesPerArea = v.pbcHeader.bitmapEntriesPerArea = v.pb2Header.bitmapEntriesPerArea = 0; }, false},
        {"areas overlap", [](VmfsVolume &v) { v.sbcHeader.areaSize = v.pbcHeader.areaSize = v.pb2Header.areaSize = 1024; }, true},
        {"items too many for an area", [](VmfsVolume &v) { v.sbcHeader.itemsPerBitmapEntry = v.pbcHeader.itemsPerBitmapEntry = v.pb2Header.itemsPerBitmapEntry = 0xFFFFFFFF; }, true},
        {"item size zero", [](VmfsVolume &v) { v.sbcHeader.itemSize = v.pbcHeader.itemSize = v.pb2Header.itemSize = 0; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BuiltImage image(leftOvers());
        image.mount();
        c.damage(image.volume);
        scanDeletedFiles(image.volume);
        auto containers = topContainers(image.volume, kFoundFilesKey);
        ASSERT_EQ(containers.size(), 1u);
        EXPECT_TRUE(containers[0]->children.empty());
        EXPECT_EQ(image.log.contains("resource header damaged"), c.logged);
    }
}

TEST(DeletedScan, WithoutBitmapsNothingIsFound) {
    build::VolumeSpec spec = test::richVolume(MiB, build::Container::Mbr);
    BuiltImage image(spec);
    image.mount();
    scanDeletedFiles(image.volume);
    auto containers = topContainers(image.volume, kFoundFilesKey);
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_TRUE(containers[0]->children.empty());
}

TEST(FoundFiles, HeadsFollowTheirSource) {
    BuiltImage image(leftOvers());
    image.mount();
    scanDeletedFiles(image.volume);
    VmfsVolume &v = image.volume;

    // Source 1: 2 MiB of .sbc.sf from the run on, past the run, up to the metafile's end.
    const VmfsFileEntry *ks1 = foundFile(v, "ks1");
    auto head = readEntryHead(v, *ks1, kEntryHeadSize);
    ASSERT_TRUE(head);
    auto first = itemBytes(11, S), second = itemBytes(12, S), seventh = itemBytes(13, S);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), head.get()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), head.get() + S));
    EXPECT_TRUE(std::equal(seventh.begin(), seventh.end(), head.get() + 3 * S));
    const std::uint64_t left = v.sbcFile.size - ks1->runPosition;
    ASSERT_LT(left, kEntryHeadSize);
    EXPECT_TRUE(std::all_of(head.get() + left, head.get() + kEntryHeadSize, [](std::uint8_t x) { return x == 0; }));

    // Source 2: the first pointer's block; a sub-block address gives zeros.
    auto blockHead = readEntryHead(v, *foundFile(v, "ks4"), 4096);
    EXPECT_TRUE(blockHead && std::equal(blockHead.get(), blockHead.get() + 4096, itemBytes(71, 4096).begin()));
    auto zeros = readEntryHead(v, *foundFile(v, "ks5"), 4096);
    ASSERT_TRUE(zeros);
    EXPECT_TRUE(std::all_of(zeros.get(), zeros.get() + 4096, [](std::uint8_t x) { return x == 0; }));

    // Source 3: nothing is read.
    auto second3 = readEntryHead(v, *foundFile(v, "ks6"), kEntryHeadSize);
    ASSERT_TRUE(second3);
    EXPECT_TRUE(std::all_of(second3.get(), second3.get() + kEntryHeadSize, [](std::uint8_t x) { return x == 0; }));
}

TEST(FoundFiles, PiecesOfAPointerRunFollowEachWord) {
    BuiltImage image(leftOvers());
    image.mount();
    scanDeletedFiles(image.volume);
    VmfsVolume &v = image.volume;
    const VmfsFileEntry *ks4 = foundFile(v, "ks4");
    const std::uint64_t block = v.blockSize();
    OpenDevice open(*v.device);
    std::vector<std::uint8_t> piece(4096);
    // Word 0 names loose block 0, word 1 is empty, word 2 names loose block 1.
    struct Case {
        std::uint64_t offset;
        std::uint32_t seed; // 0: zeros
        std::uint64_t within;
    };
    for (const Case &c : {Case{0, 71, 0}, Case{block + 100, 0, 0}, Case{2 * block + 8192, 72, 8192}}) {
        SCOPED_TRACE(c.offset);
        ASSERT_TRUE(readEntryPiece(v, open.handle(), *ks4, c.offset, piece.data(), 4096));
        for (std::size_t i = 0; i < 4096; ++i)
            ASSERT_EQ(piece[i], c.seed ? build::patternByte(c.within + i, c.seed) : 0) << i;
    }
    // A piece across a block boundary: the end of the empty word's block, then loose block 1.
    std::vector<std::uint8_t> across(8192);
    ASSERT_TRUE(readEntryPiece(v, open.handle(), *ks4, 2 * block - 4096, across.data(), 8192));
    for (std::size_t i = 0; i < 8192; ++i)
        ASSERT_EQ(across[i], i < 4096 ? 0 : build::patternByte(i - 4096, 72)) << i;
    // Past the run's last word there is nothing to read.
    EXPECT_FALSE(readEntryPiece(v, open.handle(), *ks4, 1024 * block, piece.data(), 4096));
    // Source 3 pieces are zeros.
    std::fill(piece.begin(), piece.end(), 0xAA);
    ASSERT_TRUE(readEntryPiece(v, open.handle(), *foundFile(v, "ks6"), 12345, piece.data(), 4096));
    EXPECT_TRUE(std::all_of(piece.begin(), piece.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST(FoundFiles, CopyOutWritesTheRunBytes) {
    BuiltImage image(leftOvers());
    image.mount();
    scanDeletedFiles(image.volume);
    test::TempDir out;
    CopyOutResult r = copyOut(image.volume, {foundFile(image.volume, "ks1"), foundFile(image.volume, "ks3")}, out.path());
    EXPECT_EQ(r.files, 2u);
    EXPECT_EQ(r.errors, 0u);
    auto slurp = [](const std::filesystem::path &p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto expected = itemBytes(11, S);
    auto second = itemBytes(12, S);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(slurp(out.path() / "ks1") == expected);
    EXPECT_TRUE(slurp(out.path() / "ks3") == itemBytes(16, S));
}

TEST(FoundFiles, CopyOutSkipsWordsThatAddressNothing) {
    BuiltImage image(leftOvers());
    image.mount();
    scanDeletedFiles(image.volume);
    VmfsVolume &v = image.volume;
    const VmfsFileEntry *ks4 = foundFile(v, "ks4");
    const VmfsFileEntry *ks6 = foundFile(v, "ks6");
    ASSERT_TRUE(ks4 && ks6);
    test::TempDir out;
    CopyOutResult r = copyOut(v, {ks4, ks6}, out.path());
    EXPECT_EQ(r.files, 2u);
    EXPECT_EQ(r.errors, 0u);
    const std::uint64_t block = v.blockSize();
    struct stat st {};
    // ks4: two loose blocks hold data, the other 1022 words address nothing.
    ASSERT_EQ(::stat((out.path() / "ks4").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), ks4->size);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 3 * block);
    std::ifstream in(out.path() / "ks4", std::ios::binary);
    std::vector<char> piece(4096);
    for (auto [offset, seed] : {std::pair<std::uint64_t, std::uint32_t>{0, 71}, {block, 0}, {2 * block, 72}, {700 * block, 0}}) {
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(piece.data(), 4096);
        for (std::size_t i = 0; i < 4096; ++i)
            ASSERT_EQ(static_cast<std::uint8_t>(piece[i]), seed ? build::patternByte(i, seed) : 0) << offset + i;
    }
    // ks6 (a second-level run): its whole size as a hole.
    ASSERT_EQ(::stat((out.path() / "ks6").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), ks6->size);
    EXPECT_LE(st.st_blocks, 8);
}

} // namespace
} // namespace ks
