// VMFS6 recovery: the deleted-file scan finds descriptors no directory names
// and sub-blocks no file uses that still hold data; free-space extraction
// takes the small file blocks no file uses (the deleted file's among them,
// no live file's).
#include "cli_run.h"
#include "vmfs6_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace ks {
namespace {

using test::runCli;

namespace fs = std::filesystem;

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

build::Vmfs6Spec recoverySpec() {
    using namespace build;
    Vmfs6Spec s;
    s.root = {file("keep.txt", 5000, 1), file("keep.bin", 3 << 20, 2, Placement::Direct),
              directory("dir", {file("inner.bin", 100000, 9)})};
    s.deletedFiles = {file("gone.bin", 2 << 20, 3, Placement::Direct), file("gone-small.bin", 70000, 4)};
    s.looseSubBlockSeeds = {5, 6};
    return s;
}

std::string pattern(std::uint64_t size, std::uint32_t seed) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    build::expectedBytes(build::file("x", size, seed), 1 << 20, 0, reinterpret_cast<std::uint8_t *>(bytes.data()),
                         bytes.size());
    return bytes;
}

TEST(Vmfs6Recover, DeletedScanFindsFreeDescriptorsAndSubBlocks) {
    test::TempDir dir;
    std::string image = (dir / "v6.img").string();
    build::writeVolume6({image}, recoverySpec());
    std::string out;
    ASSERT_EQ(runCli("ls --scan-deleted '" + image + "' '/Extra Found Files'", &out), 0);
    // Two deleted files by their descriptors, one run of two loose sub-blocks.
    for (const char *name : {"ks1", "ks2", "ks3"})
        EXPECT_NE(out.find(name), std::string::npos) << out;
    EXPECT_EQ(out.find("ks4"), std::string::npos) << out;

    std::string got;
    ASSERT_EQ(runCli("cat --scan-deleted '" + image + "' '/Extra Found Files/ks1'", &got), 0);
    EXPECT_TRUE(got == pattern(2 << 20, 3));
    ASSERT_EQ(runCli("cat --scan-deleted '" + image + "' '/Extra Found Files/ks2'", &got), 0);
    EXPECT_TRUE(got == pattern(70000, 4));
    ASSERT_EQ(runCli("cat --scan-deleted '" + image + "' '/Extra Found Files/ks3'", &got), 0);
    std::string loose;
    for (std::uint32_t seed : {5u, 6u})
        for (std::uint64_t i = 0; i < 65536; ++i)
            loose.push_back(static_cast<char>(build::patternByte(i, seed)));
    EXPECT_TRUE(got == loose);
}

TEST(Vmfs6Recover, FreeSpaceHoldsDeletedBlocksNotLiveOnes) {
    test::TempDir dir;
    std::string image = (dir / "v6.img").string();
    build::writeVolume6({image}, recoverySpec());
    const fs::path packed = dir / "free.bin";
    ASSERT_EQ(runCli("free-space '" + image + "' '" + packed.string() + "' --packed"), 0);
    // Whole blocks one after another: each file's data starts at a MiB.
    const std::string gone = pattern(2 << 20, 3), live = pattern(4096, 2);
    std::ifstream in(packed, std::ios::binary);
    const std::uint64_t size = fs::file_size(packed);
    std::string head(4096, '\0');
    std::uint64_t found = 0, liveSeen = 0;
    for (std::uint64_t at = 0; at + 4096 <= size; at += 1 << 20) {
        in.seekg(static_cast<std::streamoff>(at));
        in.read(head.data(), 4096);
        liveSeen += head == live;
        if (head == gone.substr(0, 4096)) {
            std::string whole(gone.size(), '\0');
            in.seekg(static_cast<std::streamoff>(at));
            in.read(whole.data(), static_cast<std::streamsize>(whole.size()));
            found += whole == gone;
        }
    }
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(liveSeen, 0u);
    EXPECT_NE(slurp(packed.string() + ".map").find("\t"), std::string::npos);
}

} // namespace
} // namespace ks
