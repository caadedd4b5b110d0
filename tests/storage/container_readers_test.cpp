// Our own readers of hosted sparse VMDK and plain qcow2: which images they
// take at open (the others stay with the libraries, whole), byte-identical
// reads of images written by qemu-img (holes, parents and backing files,
// zero clusters), and damaged grain tables failing reads with the grain named.
#include "storage/containers/container.h"
#include "temp_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ks {
namespace {

constexpr std::size_t kSize = 1 << 20;
constexpr std::size_t kGrain = 64 << 10;

std::vector<std::uint8_t> readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string substitute(std::string text, const std::string &key, const std::string &value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

bool haveQemu() { return test::runCommand("command -v qemu-img >/dev/null && command -v qemu-io >/dev/null") == 0; }

// 1 MiB of pattern with two 64 KiB blocks of zeros, which qemu-img leaves
// unallocated, and two of repeated text, which compress.
std::vector<std::uint8_t> rawImage() {
    std::vector<std::uint8_t> raw = test::patternBytes(kSize, 21);
    for (std::size_t at = 9 * kGrain; at < 11 * kGrain; ++at)
        raw[at] = static_cast<std::uint8_t>("compressible text "[at % 18]);
    std::memset(raw.data() + 3 * kGrain, 0, kGrain);
    std::memset(raw.data() + 7 * kGrain, 0, kGrain);
    return raw;
}

std::vector<std::uint8_t> readWhole(const ByteSource &source, std::string &why) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.size()));
    const ReadResult r = readChecked(source, std::as_writable_bytes(std::span(bytes)), 0);
    why = r.why;
    bytes.resize(r.bytes);
    return bytes;
}

struct Case {
    const char *name;
    const char *make; // {dir} replaced; raw.img is there
    const char *opened;
    ContainerFormat format;
    bool ours;
    const char *container;
    // Changes the commands made to the raw bytes: (offset, length, byte).
    std::vector<std::tuple<std::size_t, std::size_t, std::uint8_t>> writes;
};

const Case kCases[] = {
    {"VmdkMonolithicSparse", "qemu-img convert -O vmdk -o subformat=monolithicSparse {dir}/raw.img {dir}/ms.vmdk",
     "ms.vmdk", ContainerFormat::Vmdk, true, "VMDK monolithicSparse", {}},
    {"VmdkSplitSparse", "qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse {dir}/raw.img {dir}/tg.vmdk",
     "tg.vmdk", ContainerFormat::Vmdk, true, "VMDK twoGbMaxExtentSparse", {}},
    {"VmdkChildOverParent",
     "qemu-img convert -O vmdk {dir}/raw.img {dir}/base.vmdk && "
     "qemu-img create -q -f vmdk -b base.vmdk -F vmdk {dir}/child.vmdk && "
     "qemu-io -f vmdk -c 'write -q -P 0x5a 128k 64k' -c 'write -q -P 0x66 448k 64k' {dir}/child.vmdk",
     "child.vmdk", ContainerFormat::Vmdk, true, "VMDK monolithicSparse",
     {{128 << 10, 64 << 10, 0x5a}, {448 << 10, 64 << 10, 0x66}}},
    {"VmdkStreamOptimized", "qemu-img convert -O vmdk -o subformat=streamOptimized {dir}/raw.img {dir}/so.vmdk",
     "so.vmdk", ContainerFormat::Vmdk, false, "VMDK streamOptimized", {}},
    {"Qcow2Version3", "qemu-img convert -O qcow2 {dir}/raw.img {dir}/v3.qcow2", "v3.qcow2", ContainerFormat::Qcow,
     true, "QCOW3", {}},
    {"Qcow2Version2", "qemu-img convert -O qcow2 -o compat=0.10 {dir}/raw.img {dir}/v2.qcow2", "v2.qcow2",
     ContainerFormat::Qcow, true, "QCOW2", {}},
    // Zero clusters of version 3 hide the backing file's bytes.
    {"Qcow2OverBackingFile",
     "qemu-img convert -O qcow2 {dir}/raw.img {dir}/base.qcow2 && "
     "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 {dir}/child.qcow2 && "
     "qemu-io -f qcow2 -c 'write -q -P 0x5a 128k 64k' -c 'write -q -z 320k 64k' {dir}/child.qcow2",
     "child.qcow2", ContainerFormat::Qcow, true, "QCOW3", {{128 << 10, 64 << 10, 0x5a}, {320 << 10, 64 << 10, 0}}},
    {"Qcow2Version2OverRawFile",
     "qemu-img create -q -f qcow2 -o compat=0.10 -b raw.img -F raw {dir}/over-raw.qcow2 && "
     "qemu-io -f qcow2 -c 'write -q -P 0x33 4k 4k' {dir}/over-raw.qcow2",
     "over-raw.qcow2", ContainerFormat::Qcow, true, "QCOW2", {{4 << 10, 4 << 10, 0x33}}},
    {"Qcow2Compressed", "qemu-img convert -c -O qcow2 {dir}/raw.img {dir}/packed.qcow2", "packed.qcow2",
     ContainerFormat::Qcow, false, "QCOW3", {}},
};

class ContainerReaders : public ::testing::TestWithParam<Case> {};

TEST_P(ContainerReaders, TakeWhatTheyReadAndReadItByteForByte) {
    const Case &c = GetParam();
    if (!haveQemu())
        GTEST_SKIP() << "no qemu-img or qemu-io";
    test::TempDir dir;
    std::vector<std::uint8_t> want = rawImage();
    {
        std::ofstream out(dir / "raw.img", std::ios::binary);
        out.write(reinterpret_cast<const char *>(want.data()), static_cast<std::streamsize>(want.size()));
    }
    const std::string make = substitute(c.make, "{dir}", dir.path().string());
    ASSERT_EQ(test::runCommand("cd " + dir.path().string() + " && " + make + " >/dev/null 2>&1"), 0) << make;
    for (const auto &[at, length, value] : c.writes)
        std::memset(want.data() + at, value, length);
    const std::string path = (dir / c.opened).string();

    std::string why;
    auto ours = c.format == ContainerFormat::Vmdk ? containers::openVmdkSparse(path, &why)
                                                  : containers::openQcow2Plain(path, &why);
    EXPECT_EQ(ours != nullptr, c.ours) << why;
    if (!c.ours) {
        EXPECT_EQ(why, "") << "an image left to the library is no error";
    }
    if (!c.ours && !containerSupported(c.format))
        return;
    auto source = openContainer(path, c.format, &why);
    ASSERT_TRUE(source) << why;
    EXPECT_EQ(source->format(), c.container);
    ASSERT_EQ(source->size(), static_cast<std::int64_t>(kSize));
    std::vector<std::uint8_t> got = readWhole(*source, why);
    ASSERT_EQ(got.size(), kSize) << why;
    for (std::size_t at = 0; at < kSize; at += kGrain)
        ASSERT_EQ(std::memcmp(got.data() + at, want.data() + at, kGrain), 0) << "the 64 KiB at " << at << " differ";
    // Reads starting and ending inside units, and across the end.
    std::vector<std::byte> piece(3 * kGrain + 1000);
    const ReadResult r = readChecked(*source, piece, static_cast<std::int64_t>(kGrain + 300));
    ASSERT_TRUE(r.ok()) << r.why;
    EXPECT_EQ(std::memcmp(piece.data(), want.data() + kGrain + 300, piece.size()), 0);
    EXPECT_EQ(readChecked(*source, piece, static_cast<std::int64_t>(kSize - 100)).bytes, 100u);
}

INSTANTIATE_TEST_SUITE_P(Images, ContainerReaders, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A monolithicSparse VMDK of the raw image with one table entry changed:
// the open succeeds, the grain it names fails with a reason naming it, and
// grains elsewhere still read.
TEST(VmdkSparseDamage, DamagedTablesFailTheGrainsTheyName) {
    if (!haveQemu())
        GTEST_SKIP() << "no qemu-img";
    test::TempDir dir;
    const std::vector<std::uint8_t> raw = rawImage();
    test::writeReadOnly(dir / "raw.img", raw);
    ASSERT_EQ(test::runCommand("qemu-img convert -O vmdk " + (dir / "raw.img").string() + " " +
                               (dir / "whole.vmdk").string()),
              0);
    const std::vector<std::uint8_t> image = readFile(dir / "whole.vmdk");
    auto le = [&](std::size_t at, int bytes) {
        std::uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | image[at + static_cast<std::size_t>(i)];
        return v;
    };
    const std::size_t directory = le(56, 8) * 512, table = le(directory, 4) * 512;
    const std::uint32_t past = static_cast<std::uint32_t>(image.size() / 512 + 64);
    struct Damage {
        const char *name;
        std::size_t at;      // 0: cut the file there instead
        std::uint32_t value;
        std::size_t cut;
        std::size_t grain;   // the grain whose read fails
        std::string reason;
    };
    const Damage cases[] = {
        {"grain past the end", table + 2 * 4, past, 0, 2,
         "grain 2 at sector " + std::to_string(past) + " lies past the end of the file"},
        {"grain over its table", table + 5 * 4, static_cast<std::uint32_t>(table / 512), 0, 5,
         "grain 5 at sector " + std::to_string(table / 512) + " overlaps"},
        {"table over the directory", directory, static_cast<std::uint32_t>(directory / 512), 0, 1,
         "grain table 0 at sector " + std::to_string(directory / 512) + " overlaps the header"},
        {"table past the end", directory, past, 0, 1, "grain table 0 at sector " + std::to_string(past)},
        {"cut inside the last grain", 0, 0, image.size() - 1000, 15, "grain 15 at sector"},
        // Entry 1 is a zero grain only when the header's flag says so.
        {"entry 1 without the zero-grain flag", table + 4 * 4, 1, 0, 4, "grain 4 at sector 1 overlaps"},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        std::vector<std::uint8_t> bytes = image;
        if (d.cut)
            bytes.resize(d.cut);
        else
            test::putLe32(bytes, d.at, d.value);
        const std::string path = test::writeReadOnly(dir / (std::string(d.name) + ".vmdk"), bytes);
        std::string why;
        auto source = openContainer(path, ContainerFormat::Vmdk, &why);
        ASSERT_TRUE(source) << why;
        std::vector<std::byte> out(kGrain);
        const ReadResult bad = readChecked(*source, out, static_cast<std::int64_t>(d.grain * kGrain));
        EXPECT_FALSE(bad.ok());
        EXPECT_NE(bad.why.find(d.reason), std::string::npos) << bad.why;
        // A read across it keeps the bytes before it.
        std::vector<std::byte> across(2 * kGrain);
        const ReadResult part = readChecked(*source, across, static_cast<std::int64_t>((d.grain - 1) * kGrain));
        EXPECT_FALSE(part.ok());
        if (d.at != directory) {
            EXPECT_GE(part.bytes, kGrain);
            EXPECT_EQ(std::memcmp(across.data(), raw.data() + (d.grain - 1) * kGrain, kGrain), 0);
        }
    }
}

} // namespace
} // namespace ks
