// Create VMDK: a device range copied into a file, and the targets the copy
// must never write to.
#include "jobs/vmdk_copy.h"
#include "storage/image.h"
#include "temp_image.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ks {
namespace {

namespace fs = std::filesystem;

struct Source {
    test::TempDir dir;
    // Not a multiple of the piece size, so the last piece is short.
    std::vector<std::uint8_t> bytes = test::patternBytes(3 * kVmdkCopyPiece + 4321, 7);
    std::string path = test::writeReadOnly(dir / "source.img", bytes);
    Device device = imageFileDevice(path, static_cast<std::int64_t>(fs::file_size(path)));
    LogBook log;

    VmdkCopyResult copy(const VmdkCopyRequest &request, const JobProgress &progress = {},
                        const std::atomic<bool> *cancel = nullptr) {
        return copyToVmdk(device, request, {path}, progress, &log, cancel);
    }
    std::vector<std::uint8_t> range(std::size_t from, std::size_t n) const {
        return {bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(from + n)};
    }
};

TEST(VmdkCopy, NewTargetHoldsTheRangeAtItsOffset) {
    Source s;
    const fs::path target = s.dir / "out.vmdk";
    { std::ofstream old(target, std::ios::binary); old << std::string(10 << 20, 'x'); } // replaced, not kept
    std::vector<std::uint32_t> positions;
    JobProgress progress;
    std::uint32_t range = 0;
    progress.setRange = [&](std::uint32_t n) { range = n; };
    progress.setPosition = [&](std::uint32_t at) { positions.push_back(at); };
    const std::int64_t start = 1000, size = 2 * kVmdkCopyPiece + 777;
    VmdkCopyResult r = s.copy({start, size, target.string(), 4096, true}, progress);
    ASSERT_EQ(r.status, VmdkCopyStatus::Copied);
    EXPECT_EQ(r.copied, size);
    std::vector<std::uint8_t> out = test::fileBytes(target);
    ASSERT_EQ(out.size(), std::size_t(4096 + size));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4096), std::vector<std::uint8_t>(4096, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 4096, out.end()), s.range(start, size));
    EXPECT_EQ(range, 3u);
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(vmdkCopyEndLine(r, "out.vmdk"), "Create VMDK: out.vmdk completed, " + std::to_string(size) + " bytes");
}

TEST(VmdkCopy, ExistingTargetKeepsItsBytesAroundTheRange) {
    Source s;
    const fs::path target = s.dir / "existing.vmdk";
    std::vector<std::uint8_t> before = test::patternBytes(2 * kVmdkCopyPiece, 99);
    { std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char *>(before.data()), std::streamsize(before.size())); }
    VmdkCopyResult r = s.copy({s.device.sizeBytes - 5000, 5000, target.string(), 300, false});
    ASSERT_EQ(r.status, VmdkCopyStatus::Copied);
    std::vector<std::uint8_t> expected = before;
    std::vector<std::uint8_t> tail = s.range(std::size_t(s.device.sizeBytes - 5000), 5000);
    std::copy(tail.begin(), tail.end(), expected.begin() + 300);
    EXPECT_EQ(test::fileBytes(target), expected);
}

TEST(VmdkCopy, RefusedTargetsAndRangesAreLeftUntouched) {
    Source s;
    const fs::path victim = s.dir / "victim.img";
    { std::ofstream(victim) << "keep me"; }
    fs::create_symlink(victim, s.dir / "link.vmdk");
    fs::create_hard_link(s.path, s.dir / "hardlink.vmdk");
    fs::create_directory(s.dir / "folder.vmdk");
    const fs::path shortFile = s.dir / "short.vmdk";
    { std::ofstream(shortFile) << "tiny"; }
    struct Case {
        const char *name;
        VmdkCopyRequest request;
    };
    const std::int64_t n = s.device.sizeBytes;
    const Case cases[] = {
        {"a link, even to a plain file", {0, 100, (s.dir / "link.vmdk").string(), 0, true}},
        {"the source image itself", {0, 100, s.path, 0, true}},
        {"another name of the source", {0, 100, (s.dir / "hardlink.vmdk").string(), 0, true}},
        {"a character device", {0, 100, "/dev/null", 0, true}},
        {"a directory", {0, 100, (s.dir / "folder.vmdk").string(), 0, true}},
        {"a range past the source's end", {n - 10, 11, (s.dir / "new1.vmdk").string(), 0, true}},
        {"a negative start", {-1, 10, (s.dir / "new2.vmdk").string(), 0, true}},
        {"an existing target too short", {0, 100, shortFile.string(), 0, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s.log.clear();
        VmdkCopyResult r = s.copy(c.request);
        EXPECT_EQ(r.status, VmdkCopyStatus::Refused);
        EXPECT_EQ(r.copied, 0);
        ASSERT_EQ(s.log.size(), 1u);
        EXPECT_EQ(s.log.rows()[0].level, kLogError);
        EXPECT_NE(s.log.rows()[0].message.find("is not written"), std::string::npos);
    }
    EXPECT_EQ(test::fileBytes(victim), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(test::fileBytes(s.path), s.bytes);
    EXPECT_EQ(test::fileBytes(shortFile).size(), 4u);
    EXPECT_FALSE(fs::exists(s.dir / "new1.vmdk"));
    // A block device is never a target, whatever else is true of it.
    for (const auto &entry : fs::directory_iterator("/dev")) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            EXPECT_EQ(vmdkTargetProblem(entry.path().string(), {}), "it is a block device") << entry.path();
            break;
        }
    }
}

TEST(VmdkCopy, CancelAndReadFailureAreNotReportedAsSuccess) {
    Source s;
    std::atomic<bool> cancel{false};
    JobProgress progress;
    progress.setPosition = [&](std::uint32_t at) { cancel = at == 2; };
    VmdkCopyResult r = s.copy({0, s.device.sizeBytes, (s.dir / "cut.vmdk").string(), 0, true}, progress, &cancel);
    EXPECT_EQ(r.status, VmdkCopyStatus::Cancelled);
    EXPECT_EQ(r.copied, 2 * std::int64_t(kVmdkCopyPiece));
    EXPECT_EQ(test::fileBytes(s.dir / "cut.vmdk"), s.range(0, 2 * kVmdkCopyPiece));
    EXPECT_NE(vmdkCopyEndLine(r, "cut.vmdk").find("is canceled after 2097152 bytes"), std::string::npos);

    // The device claims more than its file holds: the read past the end fails.
    s.device.sizeBytes += 2 * kVmdkCopyPiece;
    s.log.clear();
    r = s.copy({0, s.device.sizeBytes, (s.dir / "failed.vmdk").string(), 0, true});
    EXPECT_EQ(r.status, VmdkCopyStatus::Failed);
    EXPECT_EQ(r.copied, std::int64_t(s.bytes.size()) / kVmdkCopyPiece * kVmdkCopyPiece);
    ASSERT_GE(s.log.size(), 1u);
    EXPECT_EQ(s.log.rows().back().level, kLogError);
    EXPECT_NE(vmdkCopyEndLine(r, "failed.vmdk").find("failed after"), std::string::npos);
}

} // namespace
} // namespace ks
