/*
 * Checks that found partitions survive being written to a scan info file and read back. A file is
 * a header holding the body key, XORed with a fixed key, followed by a body of UTF-16 text XORed
 * with that body key. The tests go through encodeScanInfo for exact bytes and damaged input, and
 * through writeScanInfo and readScanInfo for files on disk. Reading adds to the partitions a
 * device already has and returns how many were new, so tests that need a full count start from a
 * fresh device. The last test matches records to a device by path.
 */
#include "jobs/scan_info.h"
#include "temp_image.h"

#include <filesystem>
#include <fstream>
#include "base/strings.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

// Start, size and fsValueA can hold values too large for a signed 32-bit number (the size is 5
// TiB), so a field narrowed on the way through the file would show. What is not set here keeps its
// default.
Partition found(const std::string &name, std::int64_t start, std::uint8_t origin = 8) {
    Partition p;
    p.devicePath = "/dev/sdb";
    p.name = name;
    p.fsName = "VMFS";
    p.origin = origin;
    p.sectorSize = 512;
    p.fsValueA = 4000000000u;
    p.startOffset = start;
    p.sizeBytes = 5LL << 40;
    return p;
}

// Compares the records as they would be written, so a difference in something the record leaves
// out does not count.
bool same(const Partition &a, const Partition &b) { return scanInfoRecord(a) == scanInfoRecord(b); }

// Writes each UTF-16 unit low byte first and XORs both bytes. With key 150 (0x96), 'T' (0x54)
// becomes C2 96: the zero high byte turns into the key itself.
std::string xorText(const std::u16string &text, std::uint8_t key) {
    std::string bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>((c & 0xFF) ^ key));
        bytes.push_back(static_cast<char>((c >> 8) ^ key));
    }
    return bytes;
}

struct ScanInfo : ::testing::Test {
    std::string write(const std::string &name, const std::string &bytes) {
        std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Counts only rows from the source "error", so other rows in the log do not disturb the
    // checks.
    int errors() const {
        int n = 0;
        for (const LogRow &row : log.rows())
            n += row.source == "error";
        return n;
    }
    test::TempDir dir;
    LogBook log;
    Device target;
};

TEST_F(ScanInfo, FileBytesAndRoundTrip) {
    Device source;
    source.partitions = {found("Partition0", 0, 0), found("Partition1", 1 << 20), found("Region;x", 7, 16)};
    source.partitions[1].label = "lv-\xC3\xA9"; // non-ASCII text survives
    std::string bytes = encodeScanInfo(source, 150);
    // The header is its own key's XOR of the UTF-16 text; the body starts right after it.
    EXPECT_EQ(bytes.substr(0, 22), xorText(u"ENY;150;DNE", kScanInfoHeaderKey));
    EXPECT_EQ(bytes.substr(22, 8), xorText(u"TAP;", 150));
    EXPECT_EQ(bytes.substr(bytes.size() - 6), xorText(u"DNE", 150));

    ASSERT_EQ(writeScanInfo(source, (dir / "a.ksscn").string(), &log, {}, OutputMode::New), 1);
    target.partitions = {found("Partition0", 0, 0)}; // a partition-table entry stays
    // Partition0 is on the target already, so two records are new and land behind it at indexes 1
    // and 2.
    EXPECT_EQ(readScanInfo((dir / "a.ksscn").string(), target, &log), 2);
    ASSERT_EQ(target.partitions.size(), 3u);
    EXPECT_TRUE(same(target.partitions[1], source.partitions[1]));
    EXPECT_EQ(target.partitions[1].fsOffsetB, -1);
    // A ';' in a text is written as ',' so the fields after it stay in place.
    EXPECT_EQ(target.partitions[2].name, "Region,x");
    EXPECT_EQ(target.partitions[2].origin, 16);
    EXPECT_EQ(errors(), 0);
    // Read again onto the same device: exact duplicates are dropped.
    EXPECT_EQ(readScanInfo((dir / "a.ksscn").string(), target, &log), 0);
    EXPECT_EQ(target.partitions.size(), 3u);
}

TEST_F(ScanInfo, EveryBodyKeyAndAnEmptyFile) {
    Device source;
    source.partitions = {found("Partition3", 99)};
    // The reader must take whatever key the header names, including ones outside the 128 to 186
    // that chooseBodyKey gives. Key 0 leaves the body as plain UTF-16.
    for (int key : {0, 9, 128, 186, 255}) {
        // A fresh device for each key: on a shared one the same record would be a duplicate and
        // the result 0.
        Device into;
        EXPECT_EQ(readScanInfo(write("k.ksscn", encodeScanInfo(source, static_cast<std::uint8_t>(key))), into, &log), 1)
            << key;
    }
    Device empty;
    std::string path = write("empty.ksscn", encodeScanInfo(empty, 140));
    EXPECT_EQ(readScanInfo(path, target, &log), 0);
    EXPECT_EQ(errors(), 0);
    for (int i = 0; i < 50; ++i) {
        int key = chooseBodyKey();
        EXPECT_GE(key, 128);
        EXPECT_LE(key, 186);
    }
}

TEST_F(ScanInfo, DamagedFiles) {
    Device source;
    source.partitions = {found("Partition1", 512), found("Partition2", 1024)};
    std::string good = encodeScanInfo(source, 133);
    // Cutting at 22 works because key 133 has three digits. The two halves are then recombined
    // with damaged ones.
    const std::string header = good.substr(0, 22);
    const std::string body = good.substr(22);
    // A bad header adds nothing and logs nothing, while damage in the body logs one error. Cutting
    // 40 bytes removes 20 characters, the closing DNE and the tail of the second record, so only
    // the first is kept. Repeating the body leaves the count at 2.
    const struct {
        const char *name;
        std::string bytes;
        std::size_t added;
        int errors;
    } cases[] = {
        {"wrong header key", xorText(u"ENY;133;DNE", 0x11) + body, 0, 0},
        {"no DNE after the key", xorText(u"ENY;133;XXX", kScanInfoHeaderKey) + body, 0, 0},
        {"empty file", "", 0, 0},
        {"no TAP block", header + xorText(u"PAT;DNE", 133), 0, 1},
        {"records cut short", good.substr(0, good.size() - 40), 1, 1},
        {"two blocks", good + body.substr(0, body.size()), 2, 0},
    };
    for (const auto &c : cases) {
        Device into;
        // A log of its own for each case, so its size is the number of rows that this file alone
        // caused.
        LogBook caseLog;
        readScanInfo(write("bad.ksscn", c.bytes), into, &caseLog);
        EXPECT_EQ(into.partitions.size(), c.added) << c.name;
        EXPECT_EQ(static_cast<int>(caseLog.size()), c.errors) << c.name;
    }
    Device into;
    EXPECT_EQ(readScanInfo((dir / "absent.ksscn").string(), into, &log), 0);
    EXPECT_EQ(log.rows().back().message, resourceString(10074) + ":" + (dir / "absent.ksscn").string());
    EXPECT_EQ(writeScanInfo(source, (dir / "no" / "such" / "dir.ksscn").string(), &log, {}, OutputMode::New), 0);
}

TEST_F(ScanInfo, LargeFilesAreReadChunkByChunk) {
    Device source;
    // The cast comes before the shift because an int would overflow from i = 2048 on. Distinct
    // names and starts keep the records from being dropped as duplicates.
    for (int i = 0; i < 9000; ++i) // about 1.5 MiB of records: some cut by the 1 MiB chunk
        source.partitions.push_back(found("Partition" + std::to_string(i), std::int64_t(i) << 20));
    // Makes sure the data really exceed one chunk; otherwise the test would pass without reaching
    // a chunk boundary.
    ASSERT_GT(encodeScanInfo(source, 140).size(), 1u << 20);
    ASSERT_EQ(writeScanInfo(source, (dir / "big.ksscn").string(), &log, {}, OutputMode::New), 1);
    EXPECT_EQ(readScanInfo((dir / "big.ksscn").string(), target, &log), 9000);
    EXPECT_EQ(errors(), 0);
    // The last record sits behind the chunk boundary, so a slip there would show here.
    EXPECT_TRUE(same(target.partitions[8999], source.partitions[8999]));
}

TEST_F(ScanInfo, RecordsGoOnlyToTheDeviceTheyWereFoundOn) {
    const std::string image = test::writeReadOnly(dir / "disk.img", std::vector<std::uint8_t>(4096, 0));
    const std::string link = (dir / "link.img").string();
    // The record names the image itself while the device is opened by the link, so the two paths
    // differ as text and match only as the same file.
    std::filesystem::create_symlink(image, link);
    std::vector<Partition> records = {found("Partition1", 1 << 20), found("Partition2", 2 << 20)};
    records[0].devicePath = image;
    records[1].devicePath = "/dev/elsewhere";

    Device viaLink;
    viaLink.path = link;
    EXPECT_EQ(addRecordsFoundOn(viaLink, records), 1);
    ASSERT_EQ(viaLink.partitions.size(), 1u);
    EXPECT_EQ(viaLink.partitions[0].name, "Partition1");
    // Found there, all known already: 0, not "found elsewhere".
    EXPECT_EQ(addRecordsFoundOn(viaLink, records), 0);

    Device other;
    other.path = (dir / "other.img").string();
    // -1 means that no record belongs to this device, which a caller can tell from the 0 for
    // records that are all known.
    EXPECT_EQ(addRecordsFoundOn(other, records), -1);
    EXPECT_TRUE(other.partitions.empty());
    Partition unnamed = found("Partition1", 0);
    unnamed.devicePath.clear();
    Device blank; // no path: an empty device path names nothing
    // Both paths are empty and so equal as text, yet this must not count as a match.
    EXPECT_EQ(addRecordsFoundOn(blank, {unnamed}), -1);
}

} // namespace
} // namespace ks
