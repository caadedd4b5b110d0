// Reading at the edges of a file's addressing: reads that run past the end,
// direct tables that end, pointer spans, data kept in the descriptor, broken
// block sizes and addresses of the wrong type, each with its exact result and
// log lines.
#include "vmfs/addressing.h"
#include "vmfs/contents.h"
#include "vmfs_fixture.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

using test::BuiltImage;
using test::findEntry;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = 1ull << 30;

std::vector<std::string> messages(const test::LogLines &log) {
    std::vector<std::string> all;
    for (const LogRecord &r : log.lines) {
        EXPECT_EQ(r.source, "error") << r.message;
        EXPECT_EQ(r.level, kLogError) << r.message;
        all.push_back(r.message);
    }
    return all;
}

void put32(std::vector<std::uint8_t> &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One volume with 1 MiB blocks holding a file for every edge, some with a
// descriptor field broken after the build.
build::VolumeSpec edgeVolume() {
    using build::Placement;
    build::VolumeSpec spec;
    spec.blockSize = MiB;
    build::Node rdm = build::file("rdm.vmdk", 4 * GiB, 0);
    rdm.type = 6;
    // Blocks 0 and 1029 only: table entry 0 and pointer 0, table entry 1 and pointer 5.
    build::Node spanned = build::file("spanned.bin", GiB + 6 * MiB, 5, Placement::PointerBlocks);
    for (std::uint64_t b = 1; b < 1030; ++b)
        if (b != 1029)
            spanned.holes.insert(b);
    spec.root = {
        build::file("direct.bin", MiB + MiB / 2, 1, Placement::Direct),
        build::file("ten.txt", 10, 2, Placement::Direct),
        build::file("inside.txt", 300, 3),
        build::file("long-table.bin", 2 * MiB, 4, Placement::Direct),
        build::file("no-block-size.bin", 10, 6, Placement::Direct),
        build::file("inside-no-block-size.txt", 20, 7),
        build::file("odd-types.bin", 4 * MiB, 8, Placement::Direct),
        spanned,
        rdm,
    };
    return spec;
}

void breakFields(const std::string &path, const build::BuiltVolume &built) {
    auto patch = [&](const std::string &file, std::uint64_t field, std::vector<std::uint64_t> words, int width) {
        std::vector<std::uint8_t> bytes;
        for (std::uint64_t w : words) {
            put32(bytes, static_cast<std::uint32_t>(w));
            if (width == 64)
                put32(bytes, static_cast<std::uint32_t>(w >> 32));
        }
        build::patchImage(path, built.files.at(file).descriptorOffset + field, bytes);
    };
    // A direct file claiming 300 MiB: offsets from 256 MiB on lie past its table.
    patch("/long-table.bin", 0x214, {300 * MiB}, 64);
    patch("/no-block-size.bin", 0x21C, {0}, 64);
    patch("/inside-no-block-size.txt", 0x21C, {0}, 64);
    // Block 0 a descriptor address, block 1 a pointer block, block 2 a
    // descriptor address flagged to be zeroed, block 3 type 7.
    patch("/odd-types.bin", 0x400, {0x44, (5u << 6) | 3, 0x64, 0x47}, 32);
}

class AddressingEdges : public ::testing::Test {
protected:
    static void SetUpTestSuite() { image_ = new BuiltImage(edgeVolume(), breakFields); image_->mount(); }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(image_->log.errors(), 0);
        open_ = std::make_unique<OpenDevice>(*image_->volume.device);
        ASSERT_TRUE(open_->ok());
    }
    void TearDown() override { image_->log.lines.clear(); }

    VmfsVolume &volume() { return image_->volume; }
    const DeviceHandle &handle() { return open_->handle(); }
    test::LogLines &log() { return image_->log; }
    const VmfsFileEntry &entry(const std::string &name) {
        VmfsFileEntry *e = findEntry(volume(), "Root/" + name);
        EXPECT_NE(e, nullptr) << name;
        return *e;
    }
    std::vector<std::uint8_t> expected(const std::string &name, std::uint64_t offset, std::size_t n) {
        static const build::VolumeSpec spec = edgeVolume();
        std::vector<std::uint8_t> bytes(n);
        build::expectedBytes(*test::specNode(spec, name), spec.blockSize, offset, bytes.data(), n);
        return bytes;
    }

    static BuiltImage *image_;
    std::unique_ptr<OpenDevice> open_;
};
BuiltImage *AddressingEdges::image_ = nullptr;

TEST_F(AddressingEdges, ReadsThatReachTheEndOfTheFile) {
    const VmfsFileEntry &direct = entry("direct.bin");
    const std::uint64_t size = direct.size;
    ASSERT_EQ(size, MiB + MiB / 2);
    ASSERT_EQ(direct.zeroLevelType, 1u);
    const struct {
        const char *name;
        std::uint64_t offset;
        std::uint32_t length;
        std::int32_t result;      // the count of the last step, 0 or -1
        std::uint64_t delivered;  // bytes written to the destination
        std::vector<std::string> lines;
    } cases[] = {
        // 1 MiB from block 0, 0.5 MiB from block 1, then the end.
        {"2 MiB from 0", 0, 2 * MiB, static_cast<std::int32_t>(MiB / 2), size, {"Beyond the file size"}},
        {"at the size", size, 10, 0, 0, {"Beyond the file size"}},
        {"past the size", size + 4096, 10, 0, 0, {"Beyond the file size"}},
        {"last 10 bytes", size - 10, 10, 10, 10, {}},
        {"across the block boundary", MiB - 100, 200, 100, 200, {}},
        {"nothing asked", 0, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log().lines.clear();
        std::vector<std::uint8_t> out(std::max<std::uint32_t>(c.length, 1) + 64, 0xA5);
        EXPECT_EQ(readFile(volume(), handle(), c.offset, direct, out.data(), c.length), c.result);
        EXPECT_EQ(messages(log()), c.lines);
        std::vector<std::uint8_t> want = expected("direct.bin", c.offset, c.delivered);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
        // Nothing is written past what the file has.
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(c.delivered), out.end(),
                                [](std::uint8_t b) { return b == 0xA5; }));
    }
}

TEST_F(AddressingEdges, DirectTableEndsAfter256Blocks) {
    const VmfsFileEntry &e = entry("long-table.bin");
    ASSERT_EQ(e.size, 300 * MiB);
    ASSERT_NE(e.blockCount, 0u);
    std::vector<std::uint8_t> out(4096);
    EXPECT_EQ(readFile(volume(), handle(), 256 * MiB, e, out.data(), 4096), -1);
    EXPECT_EQ(messages(log()), std::vector<std::string>{"Beyond the inode indexs"});
    log().lines.clear();
    EXPECT_EQ(resolveBlock(volume(), handle(), 256 * MiB + 1, e), 0u);
    EXPECT_EQ(messages(log()), std::vector<std::string>{"Beyond the inode indexs"});
    // The last offset the table covers still resolves, and its data are the file's.
    log().lines.clear();
    EXPECT_EQ(readFile(volume(), handle(), MiB, e, out.data(), 4096), 4096);
    EXPECT_EQ(out, expected("long-table.bin", MiB, 4096));
    EXPECT_TRUE(log().lines.empty());
}

TEST_F(AddressingEdges, OnePointerLevelSpansAGibibytePerTableEntry) {
    const VmfsFileEntry &e = entry("spanned.bin");
    ASSERT_EQ(e.zeroLevelType, 3u);
    ASSERT_EQ(volume().pbcHeader.itemSize, 4096u);
    const std::vector<std::uint64_t> table = addressTable(volume(), handle(), e);
    EXPECT_EQ(addressType(table[0]), kAddrPointerBlock);
    EXPECT_EQ(addressType(table[1]), kAddrPointerBlock);
    // 1 GiB + 5 MiB is pointer 5 of table entry 1, the only block after
    // block 0; 5 MiB (pointer 5 of entry 0) and 1 GiB + 4 MiB are holes.
    std::uint32_t a = resolveBlock(volume(), handle(), GiB + 5 * MiB + 77, e);
    EXPECT_EQ(addressType(a), kAddrFileBlock);
    EXPECT_EQ(resolveBlock(volume(), handle(), GiB + 4 * MiB, e), 0u);
    EXPECT_EQ(resolveBlock(volume(), handle(), 5 * MiB, e), 0u);
    EXPECT_NE(resolveBlock(volume(), handle(), 0, e), a);

    // A read from the hole into the block: zeros, then the block's bytes.
    std::vector<std::uint8_t> out(8192, 0xA5);
    const std::uint64_t at = GiB + 5 * MiB - 4096;
    EXPECT_GT(readFile(volume(), handle(), at, e, out.data(), 8192), 0);
    EXPECT_EQ(out, expected("spanned.bin", at, 8192));
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 4096, [](std::uint8_t b) { return b == 0; }));
    EXPECT_FALSE(std::all_of(out.begin() + 4096, out.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(log().lines.empty());
}

TEST_F(AddressingEdges, DataKeptInTheDescriptor) {
    const VmfsFileEntry &e = entry("inside.txt");
    ASSERT_EQ(e.size, 300u);
    ASSERT_EQ(e.blockCount, 0u);
    ASSERT_EQ(e.zeroLevelType, 4u);
    std::vector<std::uint8_t> out(2 * MiB, 0);
    EXPECT_GT(readFile(volume(), handle(), 100, e, out.data(), 200), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 200, expected("inside.txt", 100, 200).begin()));
    EXPECT_TRUE(log().lines.empty());
    // 100 + 1000 bytes do not fit in the 1024 bytes after the table offset.
    EXPECT_EQ(readFile(volume(), handle(), 100, e, out.data(), 1000), -1);
    EXPECT_EQ(messages(log()), std::vector<std::string>{"Indata error"});
    log().lines.clear();
    EXPECT_EQ(readFile(volume(), handle(), 0, e, out.data(), 2 * MiB), -1);
    EXPECT_EQ(messages(log()), std::vector<std::string>{"Indata error"});
}

TEST_F(AddressingEdges, ViewerHeadsOfSmallFiles) {
    const struct {
        const char *name;
        std::vector<std::string> lines;
    } cases[] = {
        // A file in a block: its bytes, then the end of the file.
        {"ten.txt", {"Beyond the file size"}},
        // A file in its descriptor: asked for no more than it holds.
        {"inside.txt", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log().lines.clear();
        const VmfsFileEntry &e = entry(c.name);
        auto head = readEntryHead(volume(), e, kEntryHeadSize);
        ASSERT_NE(head, nullptr);
        std::vector<std::uint8_t> want = expected(c.name, 0, e.size);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), head.get()));
        EXPECT_TRUE(std::all_of(head.get() + e.size, head.get() + kEntryHeadSize, [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(messages(log()), c.lines);
    }
}

TEST_F(AddressingEdges, BrokenBlockSizesAndAddressTypes) {
    const struct {
        const char *file;
        std::uint64_t offset;
        std::int32_t result;
        std::vector<std::string> lines;
        bool zeros; // the bytes read are zeros
    } cases[] = {
        {"no-block-size.bin", 0, -1, {"Inode block size is zero"}, false},
        // No table to consult, so the descriptor still gives the bytes.
        {"inside-no-block-size.txt", 0, 1, {"Inode block size is zero"}, false},
        {"odd-types.bin", 0, -1, {"Valid block type"}, false},
        // A pointer block where data are expected fails without a line.
        {"odd-types.bin", MiB, -1, {}, false},
        // The zero flag wins over the type.
        {"odd-types.bin", 2 * MiB, 1, {}, true},
        {"odd-types.bin", 3 * MiB, -1, {"Valid block type"}, false},
        {"rdm.vmdk", 0, -1, {"Rdm type"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.offset));
        log().lines.clear();
        const VmfsFileEntry &e = entry(c.file);
        std::vector<std::uint8_t> out(16, 0xA5);
        std::int32_t got = readFile(volume(), handle(), c.offset, e, out.data(), 10);
        EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.result);
        EXPECT_EQ(messages(log()), c.lines);
        if (c.result > 0) {
            std::vector<std::uint8_t> want =
                c.zeros ? std::vector<std::uint8_t>(10, 0) : expected(c.file, c.offset, 10);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
        }
    }
}

TEST(VmfsAddressing, ItemPositionsAcrossAreas) {
    // 32 items per bitmap entry, 8 bitmap entries per area: 256 items of
    // 2048 bytes after 8 KiB of bitmap, areas from 64 KiB on.
    ResourceHeader h;
    h.itemsPerBitmapEntry = 32;
    h.bitmapEntriesPerArea = 8;
    h.headerSize = 0x10000;
    h.itemSize = 2048;
    h.areaSize = 8 * 1024 + 256 * 2048;
    EXPECT_EQ(ItemPosition(h, 0, 0), 0x10000u + 8192);
    EXPECT_EQ(ItemPosition(h, 7, 31), 0x10000u + 8192 + 255 * 2048);
    EXPECT_EQ(ItemPosition(h, 8, 1), 0x10000u + 532480 + 8192 + 2048);
    // Descriptor address fields: entry in bits 6..20, item in bits 22..31.
    VmfsVolume v;
    v.fdcHeader = h;
    EXPECT_EQ(descriptorPosition(v, (8u << 6) | (1u << 22) | 4), 0x10000u + 532480 + 8192 + 2048);
    h.bitmapEntriesPerArea = 0;
    EXPECT_EQ(ItemPosition(h, 8, 1), 0u);
}

TEST(VmfsAddressing, DeviceRequestsAreSectorAligned) {
    Device image;
    image.kind = DeviceKind::ImageFile;
    Device logical;
    logical.kind = DeviceKind::LogicalVolume;
    Partition p;
    p.sectorSize = 512;
    p.startOffset = 1 << 20;
    const struct {
        const char *name;
        Device *device;
        std::uint64_t offset;
        std::uint32_t length;
        DeviceRequest want;
    } cases[] = {
        {"inside one sector", &image, 14000, 100, {(18 << 20) + 13824, 512, 176}},
        {"across a sector end", &image, 14000, 400, {(18 << 20) + 13824, 1024, 176}},
        {"aligned", &image, 14336, 512, {(18 << 20) + 14336, 512, 0}},
        {"information record", &image, 0x200000, 512, {20 << 20, 512, 0}},
        {"logical volume: no partition offsets", &logical, 14000, 100, {13824, 512, 176}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VmfsVolume v;
        v.device = c.device;
        v.partition = &p;
        auto r = toDeviceRequest(v, c.offset, c.length);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->deviceOffset, c.want.deviceOffset);
        EXPECT_EQ(r->paddedLength, c.want.paddedLength);
        EXPECT_EQ(r->skip, c.want.skip);
    }
}

} // namespace
} // namespace ks
