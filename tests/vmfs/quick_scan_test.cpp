#include "jobs/job_flags.h"
#include "jobs/scan_info.h"
#include "jobs/sources.h"
#include "temp_image.h"
#include "vmfs/partition_search.h"

#include "base/strings.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

constexpr std::int64_t MiB = 1 << 20;

// Writes a logical-volume header at a device position, with the volume size
// one sector further on.
void putHeader(std::vector<std::uint8_t> &image, std::size_t at, std::uint64_t volumeSize) {
    test::putLe32(image, at, kVmfsHeaderMagic);
    test::putLe32(image, at + 4, 3);
    test::putLe32(image, at + 0x274, 3);
    test::putLe32(image, at + 0x278, 2);
    test::putLe32(image, at + 0x280, 4);
    test::putLe64(image, at + 512, volumeSize);
}

// A version 5 or 6 header: a one-extent volume, its size in the volume
// descriptor (header + 0x200 or + 0x1000).
void putHeader56(std::vector<std::uint8_t> &image, std::size_t at, std::uint32_t version, std::uint64_t volumeSize) {
    test::putLe32(image, at, kVmfsHeaderMagic);
    test::putLe32(image, at + 4, version);
    const std::size_t d = at + (version == 6 ? 0x1000 : 0x200);
    test::putLe64(image, d, volumeSize);
    test::putLe32(image, d + 0x74, 1);
}

struct ScanFixture : ::testing::Test {
    void SetUp() override { jobCancel = false; }
    void TearDown() override { jobCancel = false; }
    Device &open(const std::vector<std::uint8_t> &bytes) {
        EXPECT_EQ(addImage(test::writeReadOnly(dir / "scan.img", bytes), list), 1);
        return list.back();
    }
    test::TempDir dir;
    DeviceList list;
    LogBook log;
};

TEST_F(ScanFixture, FindsVersion5And6Headers) {
    std::vector<std::uint8_t> image(4 * MiB + 512, 0);
    // Version 6 in the last sector of piece 0: its volume descriptor lies 4 KiB on, in piece 1.
    putHeader56(image, 2 * MiB - 512, 6, 9 * MiB);
    putHeader56(image, 3 * MiB, 5, 5 * MiB);
    Device &device = open(image);
    device.partitions.clear();
    EXPECT_EQ(quickScan(device, nullptr, &log, {}), 2);
    ASSERT_EQ(device.partitions.size(), 2u);
    EXPECT_EQ(device.partitions[0].startOffset, MiB - 512);
    EXPECT_EQ(device.partitions[0].sizeBytes, 9 * MiB);
    EXPECT_EQ(device.partitions[0].fsName, "VMFS");
    EXPECT_EQ(device.partitions[0].fsVersion, "VMFS6");
    EXPECT_EQ(device.partitions[1].startOffset, 2 * MiB);
    EXPECT_EQ(device.partitions[1].sizeBytes, 5 * MiB);
    EXPECT_EQ(device.partitions[1].fsVersion, "VMFS5");

    // The scan-information file keeps no version: read back onto the same
    // image, each record takes it from its header again.
    const std::string saved = (dir / "found.ksscn").string();
    ASSERT_EQ(writeScanInfo(device, saved, &log, {}, OutputMode::New), 1);
    device.partitions.clear();
    EXPECT_EQ(readScanInfo(saved, device, &log), 2);
    ASSERT_EQ(device.partitions.size(), 2u);
    EXPECT_EQ(device.partitions[0].fsVersion, "VMFS6");
    EXPECT_EQ(device.partitions[1].fsVersion, "VMFS5");
    device.partitions.clear();
    std::vector<Partition> records = readScanInfoRecords(saved, &log);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fsVersion, ""); // no device to read yet
    EXPECT_EQ(addRecordsFoundOn(device, records), 2);
    EXPECT_EQ(device.partitions[0].fsVersion, "VMFS6");
    EXPECT_EQ(device.partitions[1].fsVersion, "VMFS5");
}

TEST_F(ScanFixture, FindsHeadersInPiecesRemainderAndAcrossThePieceEnd) {
    std::vector<std::uint8_t> image(5 * MiB + 512, 0);
    putHeader(image, MiB, 100 * MiB);                // start 0
    putHeader(image, 2 * MiB - 512, 7 * MiB);        // last sector of piece 0: fields in the extra sector
    putHeader(image, 4 * MiB + 512 * 9, 3 * MiB);    // inside the remainder
    test::putLe32(image, 3 * MiB, kVmfsHeaderMagic); // magic alone is no header
    Device &device = open(image);
    device.partitions.clear();

    std::vector<std::uint32_t> ranges, positions;
    JobProgress progress{[&](std::uint32_t n) { ranges.push_back(n); },
                         [&](std::uint32_t k) { positions.push_back(k); }};
    EXPECT_EQ(quickScan(device, nullptr, &log, progress), 3);
    EXPECT_EQ(ranges, std::vector<std::uint32_t>{2});
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{0, 1}));

    ASSERT_EQ(device.partitions.size(), 3u);
    const struct {
        std::int64_t start, size;
        const char *name;
    } expected[] = {{0, 100 * MiB, "Partition0"}, {MiB - 512, 7 * MiB, "Partition1"}, {3 * MiB + 512 * 9, 3 * MiB, "Partition2"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Partition &p = device.partitions[i];
        EXPECT_EQ(p.startOffset, expected[i].start) << i;
        EXPECT_EQ(p.sizeBytes, expected[i].size) << i;
        EXPECT_EQ(p.name, expected[i].name);
        EXPECT_EQ(p.fsName, "VMFS");
        EXPECT_EQ(p.origin, 8);
        EXPECT_EQ(p.sectorSize, 512u);
        EXPECT_EQ(p.devicePath, device.path);
        EXPECT_EQ(p.fsOffsetB, -1);
        EXPECT_EQ(p.fsValueA, 0u);
    }
    auto rows = log.rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.front().message, "Quick scan: " + device.displayName + ",please wait...");
    EXPECT_EQ(rows[1].level, kLogSuccess);
    EXPECT_EQ(rows[1].message, resourceString(10076) + ": 0.0 KB 100.0 MB");
    EXPECT_EQ(rows.back().message, "Quick scan: " + device.displayName + " completed");

    // A second scan replaces the first one's results instead of adding to them.
    EXPECT_EQ(quickScan(device, nullptr, &log, {}), 3);
    EXPECT_EQ(device.partitions.size(), 3u);
}

TEST_F(ScanFixture, PartitionRangeDuplicatesAndCancel) {
    std::vector<std::uint8_t> image(8 * MiB, 0);
    putHeader(image, MiB, 4 * MiB);
    putHeader(image, 5 * MiB, 2 * MiB);
    Device &device = open(image);
    device.partitions.clear();
    Partition listed; // as the partition analysis would list the first volume
    listed.fsName = "VMFS";
    listed.startOffset = 0;
    listed.sizeBytes = 4 * MiB;
    listed.fsValueA = 0;
    device.partitions.push_back(listed);

    // Restricted to [4 MiB, 8 MiB): only the second header; positions stay device positions.
    Partition range;
    range.startOffset = 4 * MiB;
    range.sizeBytes = 4 * MiB;
    EXPECT_EQ(quickScan(device, &range, &log, {}), 1);
    EXPECT_EQ(device.partitions.back().startOffset, 4 * MiB);

    // The whole device: the listed volume (fsValueA 0) is not added again.
    EXPECT_EQ(quickScan(device, nullptr, &log, {}), 1);
    // With a nonzero fsValueA the listed one no longer matches the search's record.
    device.partitions.front().fsValueA = 7;
    EXPECT_EQ(quickScan(device, nullptr, &log, {}), 2);

    // Cancel during piece 0: that piece is finished, nothing after it is read.
    JobProgress stopAtFirst{nullptr, [](std::uint32_t) { jobCancel = true; }};
    EXPECT_EQ(quickScan(device, nullptr, &log, stopAtFirst), 1);
    EXPECT_EQ(log.rows().back().message, "Quick scan: " + device.displayName + " completed");
}

TEST_F(ScanFixture, UnreadablePiecesAreLoggedAndTheSearchGoesOn) {
    std::vector<std::uint8_t> image(3 * MiB, 0);
    putHeader(image, 2 * MiB, MiB);
    Device &device = open(image);
    device.partitions.clear();
    device.sizeBytes = 9 * MiB; // the file is shorter than the device claims
    EXPECT_EQ(quickScan(device, nullptr, &log, {}), 1);
    int readErrors = 0;
    for (const LogRow &row : log.rows())
        readErrors += row.source == "error" && row.level == kLogError;
    EXPECT_EQ(readErrors, 3); // pieces at 4 and 6 MiB and the remainder at 8 MiB

    Device gone = device;
    gone.path = (dir / "missing.img").string();
    EXPECT_EQ(searchVmfsPartitions(gone, 0, MiB, &log, {}), -1);
    EXPECT_EQ(log.rows().back().message, resourceString(10074) + ":" + gone.displayName);
}

} // namespace
} // namespace ks
