// A datastore spread over two extents mounts as a logical volume and reads
// the same as the volume it was split from, also across the extent boundary.
#include "cli_run.h"
#include "temp_image.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ks {
namespace {

using test::runCli;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t kSegment = 256 * MiB;
constexpr std::uint64_t kData = 17 * MiB; // where volume data starts in an extent

// Copies [from, from + n) of one file to at in another, skipping all-zero
// chunks so the copy stays sparse.
void sparseCopy(int in, std::uint64_t from, std::uint64_t n, int out, std::uint64_t at) {
    std::vector<std::uint8_t> chunk(MiB);
    for (std::uint64_t done = 0; done < n; done += MiB) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(MiB, n - done));
        ssize_t got = ::pread(in, chunk.data(), want, static_cast<off_t>(from + done));
        ASSERT_GE(got, 0);
        bool zero = std::all_of(chunk.begin(), chunk.begin() + got, [](std::uint8_t b) { return b == 0; });
        if (!zero) {
            ASSERT_EQ(::pwrite(out, chunk.data(), static_cast<std::size_t>(got), static_cast<off_t>(at + done)), got);
        }
    }
}

// An extent image: the volume header with this extent's segment range, and
// the volume data of those segments from 17 MiB on.
std::string makeExtent(const std::string &whole, const std::string &path, std::uint32_t first, std::uint32_t last) {
    int in = ::open(whole.c_str(), O_RDONLY);
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    std::vector<std::uint8_t> header(1024);
    EXPECT_EQ(::pread(in, header.data(), header.size(), MiB), 1024);
    test::putLe32(header, 0x274, last - first + 1);
    test::putLe32(header, 0x278, first);
    test::putLe32(header, 0x280, last);
    EXPECT_EQ(::pwrite(out, header.data(), header.size(), MiB), 1024);
    sparseCopy(in, kData + first * kSegment, (last - first + 1) * kSegment, out, kData);
    EXPECT_EQ(::ftruncate(out, static_cast<off_t>(kData + (last - first + 1) * kSegment)), 0);
    ::close(in);
    ::close(out);
    return path;
}

TEST(LogicalVolumeMount, TwoExtentsReadLikeTheWholeVolume) {
    test::TempDir dir;
    // 8 MiB blocks; the large file pushes later blocks past 512 MiB, into the
    // third segment, which only the second extent holds.
    build::VolumeSpec spec;
    spec.blockSize = 8 * MiB;
    build::Node big = build::file("big-flat.vmdk", 520 * MiB, 1, build::Placement::PointerBlocks);
    big.content = [](std::uint64_t offset, std::uint8_t *out, std::size_t n) {
        std::fill(out, out + n, 0);
        for (std::uint64_t at = (offset + 4095) / 4096 * 4096; at < offset + n; at += 4096)
            std::memcpy(out + (at - offset), &at, sizeof at);
    };
    spec.root = {build::directory("vm", {big, build::file("after.log", 20000, 7), build::file("tiny.txt", 300, 9)})};
    const std::string whole = (dir / "whole.img").string();
    build::BuiltVolume built = build::writeVolume(whole, spec);
    ASSERT_GE(built.partitionSize, kData + 3 * kSegment);
    const std::uint32_t segments = static_cast<std::uint32_t>((built.partitionSize - kData) / kSegment);

    std::string a = makeExtent(whole, (dir / "a.img").string(), 0, 1);
    std::string b = makeExtent(whole, (dir / "b.img").string(), 2, segments - 1);
    std::string lv = "--lv " + a + "@Partition0 --lv " + b + "@Partition0";

    std::string fromWhole, fromLv;
    ASSERT_EQ(runCli("ls -R " + whole + " /Root", &fromWhole), 0);
    ASSERT_EQ(runCli(lv + " ls -R lv /Root", &fromLv), 0);
    EXPECT_EQ(fromLv, fromWhole);
    EXPECT_NE(fromLv.find("after.log"), std::string::npos);

    for (const char *file : {"/Root/vm/after.log", "/Root/vm/tiny.txt", "/Root/vm/big-flat.vmdk"}) {
        ASSERT_EQ(runCli("cat " + whole + " " + file + " | sha256sum", &fromWhole), 0);
        ASSERT_EQ(runCli(lv + " cat lv " + file + " | sha256sum", &fromLv), 0);
        EXPECT_EQ(fromLv, fromWhole) << file;
    }
    // The partition of the assembled device is VMFS and sized by the header.
    ASSERT_EQ(runCli(lv + " parts --json lv", &fromLv), 0);
    EXPECT_NE(fromLv.find("\"fsName\": \"VMFS\""), std::string::npos);
    EXPECT_NE(fromLv.find("\"kind\": 4"), std::string::npos);
}

} // namespace
} // namespace ks
