// The dynamic VHD reader on a disk built byte by byte: present and absent
// sectors of a block, a block never written, and a block the table places
// past the end of the file.
#include "storage/containers/container.h"
#include "storage/file_source.h"
#include "temp_image.h"

#include <cstring>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::putBe32;
using test::putBe64;

constexpr std::size_t kBlock = 4096; // 8 sectors

// Footer copy at 0, dynamic header at 512, table at 1536, block 0 at 2048
// (bitmap sector, then 4096 bytes), footer at 6656. Block 1 is never
// written; block 2 is placed at sector 100, past the end.
std::vector<std::uint8_t> dynamicVhd(std::uint8_t bitmap) {
    std::vector<std::uint8_t> b(6656 + 512, 0);
    auto footer = [&b](std::size_t at) {
        std::memcpy(&b[at], "conectix", 8);
        putBe64(b, at + 16, 512);        // the dynamic header
        putBe64(b, at + 48, 3 * kBlock); // current size
        putBe32(b, at + 60, 3);          // dynamic
    };
    footer(0);
    footer(6656);
    std::memcpy(&b[512], "cxsparse", 8);
    putBe64(b, 512 + 8, ~0ull);
    putBe64(b, 512 + 16, 1536);
    putBe32(b, 512 + 28, 3);
    putBe32(b, 512 + 32, kBlock);
    putBe32(b, 1536, 2048 / 512);
    putBe32(b, 1540, 0xFFFFFFFF);
    putBe32(b, 1544, 100);
    b[2048] = bitmap;
    for (std::size_t i = 0; i < kBlock; ++i)
        b[2560 + i] = test::patternByte(i, 7);
    return b;
}

TEST(VhdDynamic, SectorsBlocksAndDamage) {
    test::TempDir dir;
    const std::string path = test::writeReadOnly(dir / "disk.vhd", dynamicVhd(0xB0)); // sectors 0, 2, 3
    auto file = FileSource::open(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(sniffContainer(*file), ContainerFormat::Vhd);
    std::string why;
    auto disk = openContainer(path, ContainerFormat::Vhd, &why);
    ASSERT_TRUE(disk) << why;
    EXPECT_EQ(disk->format(), "VHD dynamic");
    EXPECT_EQ(disk->size(), 3 * static_cast<std::int64_t>(kBlock));

    std::vector<std::uint8_t> out(3 * kBlock, 0xEE);
    const ReadResult got = readChecked(*disk, std::as_writable_bytes(std::span(out)), 0);
    // Blocks 0 and 1 whole, then the bitmap of block 2 is past the end.
    ASSERT_EQ(got.bytes, 2 * kBlock);
    EXPECT_EQ(got.error, std::errc::io_error);
    EXPECT_NE(got.why.find("the sector bitmap of block 2 at 51200 cannot be read"), std::string::npos) << got.why;
    for (std::size_t i = 0; i < 2 * kBlock; ++i) {
        const std::size_t sector = i / 512;
        const bool present = i < kBlock && (sector == 0 || sector == 2 || sector == 3);
        ASSERT_EQ(out[i], present ? test::patternByte(i, 7) : 0) << "byte " << i;
    }
    // A read inside one run of present sectors, not at a sector start.
    std::vector<std::uint8_t> part(700);
    ASSERT_EQ(readChecked(*disk, std::as_writable_bytes(std::span(part)), 1100).bytes, part.size());
    for (std::size_t i = 0; i < part.size(); ++i)
        ASSERT_EQ(part[i], test::patternByte(1100 + i, 7));
}

TEST(VhdDynamic, DamagedHeadersAreRefusedWithTheField) {
    struct Case {
        const char *name;
        std::size_t at;
        std::uint32_t value;
        const char *message;
    };
    const Case cases[] = {
        {"header offset past the end", 16 + 4, 0x7FFFFFFF, "dynamic header offset"},
        {"block size not whole sectors", 512 + 32, 1000, "block size 1000"},
        {"table too small for the size", 512 + 28, 2, "2 table entries"},
        {"table past the end", 512 + 20, 7160, "block table at 7160"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = dynamicVhd(0xFF);
        // The footer at the end is the one read.
        putBe32(bytes, c.at < 512 ? 6656 + c.at : c.at, c.value);
        test::TempDir dir;
        const std::string path = test::writeReadOnly(dir / "bad.vhd", bytes);
        std::string why;
        EXPECT_FALSE(openContainer(path, ContainerFormat::Vhd, &why));
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

} // namespace
} // namespace ks
