// Verifying a device against the digests its container stores: the verdict,
// the read-error ranges and the lines the log shows.
#include "base/log.h"
#include "jobs/verify.h"
#include "storage/containers/container.h"
#include "storage/memory_source.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

constexpr std::int64_t kMiB = 1 << 20;
// Of 20 MiB of zeros (md5sum, sha1sum of head -c 20971520 /dev/zero).
constexpr const char *kZerosMd5 = "8f4e33f3dc3e414ff94e5fb6905cba8c";
constexpr const char *kZerosSha1 = "9674344c90c2f0646f0b78026e127c9b86e3ad77";

// Zeros with unreadable stretches; a read stops at the first bad byte.
class DamagedContainer : public ContainerSource {
public:
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    DamagedContainer(Ranges bad, std::vector<StoredHash> stored, Ranges checksumFailed = {})
        : zeros_(std::vector<std::uint8_t>(20 * kMiB)), bad_(std::move(bad)), stored_(std::move(stored)),
          checksumFailed_(std::move(checksumFailed)) {}
    Ranges damagedRanges() const override { return checksumFailed_; }
    std::int64_t size() const override { return zeros_.size(); }
    std::string describe() const override { return "damaged"; }
    std::string format() const override { return "TEST"; }
    std::vector<StoredHash> storedHashes() const override { return stored_; }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        std::int64_t end = offset + static_cast<std::int64_t>(out.size());
        for (const auto &[from, to] : bad_)
            if (from < end && to > offset)
                end = std::max(offset, from);
        ReadResult result = zeros_.readAt(out.first(static_cast<std::size_t>(end - offset)), offset);
        if (result.bytes < out.size()) {
            result.error = std::errc::io_error;
            result.why = "bad at " + std::to_string(end);
        }
        return result;
    }

private:
    MemorySource zeros_;
    Ranges bad_;
    std::vector<StoredHash> stored_;
    Ranges checksumFailed_;
};

TEST(Verify, VerdictRangesAndLines) {
    struct Case {
        const char *name;
        DamagedContainer::Ranges bad; // [from, to)
        std::vector<StoredHash> stored;
        DamagedContainer::Ranges checksumFailed; // (offset, length)
        VerifyReport::Verdict verdict;
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> ranges;
        std::vector<std::pair<std::string, std::uint8_t>> lines;
    };
    const std::string md5 = kZerosMd5, sha1 = kZerosSha1;
    const std::string wrong(32, '0');
    const Case cases[] = {
        {"untouched", {}, {{"MD5", md5}, {"SHA1", sha1}}, {}, VerifyReport::Verdict::Verified, {},
         {{"MD5 stored " + md5 + ", computed " + md5 + ": match", kLogInfo},
          {"SHA1 stored " + sha1 + ", computed " + sha1 + ": match", kLogInfo},
          {"Verified", kLogSuccess}}},
        {"stored digest differs", {}, {{"MD5", wrong}}, {}, VerifyReport::Verdict::Mismatch, {},
         {{"MD5 stored " + wrong + ", computed " + md5 + ": MISMATCH", kLogError},
          {"Verification FAILED: the media does not match its stored digests", kLogError}}},
        // Across three 4 MiB pieces, ending inside the third: only the bad
        // bytes count, the rest of the third piece is read.
        {"one bad stretch", {{5 * kMiB + 100, 13 * kMiB}}, {{"MD5", md5}}, {}, VerifyReport::Verdict::Unreadable,
         {{5 * kMiB + 100, 8 * kMiB - 100, "bad at 5242980"}},
         {{"MD5 stored " + md5 + ", computed " + md5 + ": match", kLogInfo},
          {"read error at offset 5242980, 8388508 bytes: bad at 5242980", kLogError},
          {"Verification FAILED: part of the media could not be read", kLogError}}},
        {"two stretches, nothing stored", {{kMiB, kMiB + 1}, {9 * kMiB + 512, 9 * kMiB + 1536}}, {}, {},
         VerifyReport::Verdict::Unreadable,
         {{kMiB, 512, "bad at 1048576"}, {9 * kMiB + 512, 1024, "bad at 9437696"}},
         {{"MD5 computed " + md5 + " (none stored)", kLogInfo},
          {"SHA1 computed " + sha1 + " (none stored)", kLogInfo},
          {"read error at offset 1048576, 512 bytes: bad at 1048576", kLogError},
          {"read error at offset 9437696, 1024 bytes: bad at 9437696", kLogError},
          {"Verification FAILED: part of the media could not be read", kLogError}}},
        // Digests that match do not hide a chunk whose own checksum failed.
        {"chunk checksum failed", {}, {{"MD5", md5}}, {{32768, 32768}}, VerifyReport::Verdict::Damaged, {},
         {{"MD5 stored " + md5 + ", computed " + md5 + ": match", kLogInfo},
          {"checksum error at offset 32768, 32768 bytes", kLogError},
          {"Verification FAILED: stored checksums of some chunks do not match", kLogError}}},
        {"nothing stored", {}, {}, {}, VerifyReport::Verdict::NothingStored, {},
         {{"MD5 computed " + md5 + " (none stored)", kLogInfo},
          {"SHA1 computed " + sha1 + " (none stored)", kLogInfo},
          {"Nothing stored to compare with", kLogWarning}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.source = std::make_shared<DamagedContainer>(c.bad, c.stored, c.checksumFailed);
        device.sizeBytes = device.source->size();
        std::uint32_t range = 0, last = 0;
        JobProgress progress{[&](std::uint32_t n) { range = n; }, [&](std::uint32_t at) { last = at; }};
        std::atomic<bool> cancel{false};
        const VerifyReport report = verifyDevice(device, progress, cancel);
        EXPECT_EQ(report.verdict(), c.verdict);
        EXPECT_EQ(range, 20u);
        EXPECT_EQ(last, 20u);
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> ranges;
        for (const ByteRange &r : report.readErrors)
            ranges.emplace_back(r.offset, r.length, r.why);
        EXPECT_EQ(ranges, c.ranges);
        std::vector<std::pair<std::string, std::uint8_t>> lines;
        for (const VerifyLine &line : verifyLines(report))
            lines.emplace_back(line.text, line.level);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(Verify, CancelledRunHasNoDigestsAndNoLines) {
    Device device;
    device.source =
        std::make_shared<DamagedContainer>(DamagedContainer::Ranges{}, std::vector<StoredHash>{{"MD5", kZerosMd5}});
    device.sizeBytes = device.source->size();
    std::atomic<bool> cancel{false};
    std::uint32_t last = 0;
    // The stop comes while the second MiB is reported.
    JobProgress progress{{}, [&](std::uint32_t at) {
                             last = at;
                             cancel = true;
                         }};
    const VerifyReport report = verifyDevice(device, progress, cancel);
    EXPECT_EQ(report.verdict(), VerifyReport::Verdict::Cancelled);
    EXPECT_EQ(last, 4u);
    EXPECT_TRUE(report.hashes.at(0).computed.empty());
    EXPECT_TRUE(verifyLines(report).empty());
    EXPECT_EQ(verdictText(report), "");
}

TEST(Verify, DeviceThatCannotBeOpenedIsOneUnreadableRange) {
    Device device;
    device.path = "/nonexistent/keelstone-verify.img";
    device.kind = DeviceKind::ImageFile;
    device.sizeBytes = 3 * kMiB;
    std::atomic<bool> cancel{false};
    const VerifyReport report = verifyDevice(device, {}, cancel);
    EXPECT_EQ(report.verdict(), VerifyReport::Verdict::Unreadable);
    ASSERT_EQ(report.readErrors.size(), 1u);
    EXPECT_EQ(report.readErrors[0].offset, 0);
    EXPECT_EQ(report.readErrors[0].length, 3 * kMiB);
}

} // namespace
} // namespace ks
