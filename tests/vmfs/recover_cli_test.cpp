// keelstone scan-deleted and free-space, and found files through ls, cat and cp.
#include "cli_run.h"
#include "temp_image.h"
#include "vmfs_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>

namespace ks {
namespace {

using test::runCli;

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1 << 20;

std::string quoted(const std::string &text) { return "'" + text + "'"; }

build::DeletedItem item(int metafile, std::uint64_t index, std::uint32_t seed) {
    build::DeletedItem d;
    d.metafile = metafile;
    d.index = index;
    d.seed = seed;
    return d;
}

class RecoverCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        build::VolumeSpec spec;
        spec.container = build::Container::Mbr;
        spec.bitmaps = true;
        spec.root = {build::file("live.bin", 5000, 1)};
        spec.looseBlockSeeds = {71};
        build::DeletedItem pointers = item(2, 1, 0);
        pointers.looseWords = {{0, 0}};
        spec.deleted = {item(1, 3, 11), item(1, 4, 12), pointers};
        image_ = new test::BuiltImage(spec);
    }
    static void TearDownTestSuite() { delete image_; }
    static std::string source() { return quoted(image_->path + "@Partition0"); }
    static test::BuiltImage *image_;
};
test::BuiltImage *RecoverCli::image_ = nullptr;

TEST_F(RecoverCli, ScanDeletedListsTheFoundFiles) {
    std::string out;
    ASSERT_EQ(runCli("scan-deleted --json " + source(), &out), 0);
    auto found = nlohmann::json::parse(out);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["path"], "/Extra Found Files/ks1");
    EXPECT_EQ(found[0]["source"], 1);
    EXPECT_EQ(found[0]["runPosition"], image_->built.itemPosition(1, 3));
    EXPECT_EQ(found[0]["runLength"], 2 * build::kSubBlockSize);
    EXPECT_EQ(found[1]["name"], "ks2");
    EXPECT_EQ(found[1]["metafile"], ".pbc.sf");
    EXPECT_EQ(found[1]["size"], 1024 * MiB);
    ASSERT_EQ(runCli("scan-deleted " + source(), &out), 0);
    EXPECT_NE(out.find("ks2   .pbc.sf"), std::string::npos) << out;
}

TEST_F(RecoverCli, FoundFilesAreReachedOnlyWithScanDeleted) {
    std::string out;
    EXPECT_EQ(runCli("cat " + source() + " " + quoted("/Extra Found Files/ks1"), &out), 1);
    ASSERT_EQ(runCli("cat --scan-deleted " + source() + " " + quoted("/Extra Found Files/ks1"), &out), 0);
    ASSERT_EQ(out.size(), 2 * build::kSubBlockSize);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(static_cast<std::uint8_t>(out[i]),
                  build::patternByte(i % build::kSubBlockSize, i < build::kSubBlockSize ? 11 : 12))
            << i;
    ASSERT_EQ(runCli("ls --scan-deleted --json " + source() + " " + quoted("/Extra Found Files"), &out), 0);
    EXPECT_EQ(nlohmann::json::parse(out).size(), 2u);
    test::TempDir dest;
    ASSERT_EQ(runCli("cp --scan-deleted " + source() + " " + quoted("/Extra Found Files/ks1") + " " +
                  quoted(dest.path().string())),
              0);
    EXPECT_EQ(fs::file_size(dest.path() / "ks1"), 2 * build::kSubBlockSize);
}

TEST_F(RecoverCli, FreeSpaceWritesANewFileAndRefusesExistingOnes) {
    test::TempDir dest;
    const fs::path raw = dest / "free.vmdk", packed = dest / "free.bin";
    std::string out;
    ASSERT_EQ(runCli("free-space " + source() + " " + quoted(raw.string()), &out), 0);
    EXPECT_EQ(fs::file_size(raw), image_->built.volumeBlocks * MiB);
    ASSERT_EQ(runCli("free-space --packed " + source() + " " + quoted(packed.string()), &out), 0);
    EXPECT_EQ(fs::file_size(packed), (image_->built.volumeBlocks - image_->built.liveBlocks) * MiB);
    EXPECT_TRUE(fs::exists(packed.string() + ".map"));
    std::ifstream in(packed, std::ios::binary);
    std::vector<char> first(4096);
    in.read(first.data(), 4096);
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_EQ(static_cast<std::uint8_t>(first[i]), build::patternByte(i, 71)) << i;
    // Existing files, the source itself and devices are refused.
    for (const std::string &target : {raw.string(), image_->path, std::string("/dev/null")})
        EXPECT_EQ(runCli("free-space " + source() + " " + quoted(target)), 1) << target;
    EXPECT_EQ(fs::file_size(raw), image_->built.volumeBlocks * MiB);
}

} // namespace
} // namespace ks
