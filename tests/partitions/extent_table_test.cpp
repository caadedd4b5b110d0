// Logical volumes of version 5 and 6 placed by their extent tables: two
// extents on sparse images whose segments interleave, each segment marked
// with its number, and the ways a table can be wrong.
#include "jobs/sources.h"
#include "partitions/lv.h"
#include "temp_image.h"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace ks {
namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::uint64_t kSeg = segmentSize;

struct TableEntry {
    std::uint8_t used = 1;
    std::uint32_t volume = 0;
    std::uint64_t physical = 0; // from the partition start
    std::uint64_t logical = 0;
    std::uint64_t length = kSeg;
};

// A bare extent image: the header 1 MiB in, data from 17 MiB, and 100 bytes
// into each data segment the text "seg<n>", n the segment it holds.
struct Extent56 {
    std::uint32_t version = 5;
    std::uint32_t count = 0;   // descriptor's segment count
    std::uint64_t first = 0, last = 0;
    std::uint32_t alignment = 4096;
    std::uint64_t extendedMetadata = 0;
    std::uint32_t tableEntries = 0; // 0: one per entry
    std::uint64_t slots = 0;        // data segments of the partition
    std::vector<TableEntry> entries;
    std::vector<std::uint64_t> marks; // segment whose mark each data segment carries
    std::int64_t cutAt = 0;         // image cut to this size when set
};

// Segments held in disk order; first, last and count from them.
Extent56 holding(std::uint32_t version, std::vector<std::uint64_t> segments) {
    Extent56 e;
    e.version = version;
    e.count = static_cast<std::uint32_t>(segments.size());
    e.first = *std::min_element(segments.begin(), segments.end());
    e.last = *std::max_element(segments.begin(), segments.end());
    e.slots = segments.size();
    e.marks = segments;
    for (std::size_t i = 0; i < segments.size(); ++i)
        e.entries.push_back({1, 0, lvmDataOffset + i * kSeg, segments[i] * kSeg});
    return e;
}

const std::string kUuid = "5f1a2b3c-4d5e6f70-8192-000c29abcdef";
constexpr std::uint64_t kVolumeSize = 4 * kSeg;

std::string writeExtent(const std::filesystem::path &path, const Extent56 &e) {
    const std::size_t descriptor = e.version == 5 ? 0x200 : 0x1000;
    const std::size_t table = e.version == 5 ? 0x80600 : 0x82000;
    std::vector<std::uint8_t> h(table + 128 * std::max<std::size_t>(e.entries.size(), 1));
    test::putLe32(h, 0x00, 0xC001D00D);
    test::putLe32(h, 0x04, e.version);
    test::putLe64(h, 0x5E, lvmDataOffset + e.slots * kSeg);
    test::putLe32(h, 0x6A, e.tableEntries ? e.tableEntries : static_cast<std::uint32_t>(e.entries.size()));
    test::putLe64(h, 0x7A, lvmDataOffset);
    test::putLe32(h, 0xBE, 1);
    test::putLe64(h, 0xC2, e.extendedMetadata);
    if (e.version == 6)
        test::putLe32(h, 0xCA, e.alignment);
    test::putLe64(h, descriptor + 0x00, kVolumeSize);
    test::putText(h, descriptor + 0x14, kUuid);
    test::putLe32(h, descriptor + 0x74, e.count);
    test::putLe64(h, descriptor + 0x78, e.first);
    test::putLe64(h, descriptor + 0x80, e.last);
    test::putLe32(h, descriptor + 0x90, 2);
    for (std::size_t i = 0; i < e.entries.size(); ++i) {
        const TableEntry &t = e.entries[i];
        const std::size_t at = table + 128 * i;
        h[at] = t.used;
        test::putLe32(h, at + 0x01, static_cast<std::uint32_t>(i));
        test::putLe32(h, at + 0x05, t.volume);
        test::putLe64(h, at + 0x09, t.physical);
        test::putLe64(h, at + 0x11, t.logical);
        test::putLe64(h, at + 0x19, t.length);
        test::putLe32(h, at + 0x21, 1);
    }
    {
        std::ofstream out(path, std::ios::binary);
        out.seekp(kMiB);
        out.write(reinterpret_cast<const char *>(h.data()), static_cast<std::streamsize>(h.size()));
        for (std::size_t i = 0; i < e.marks.size(); ++i) {
            const std::string mark = fmt::format("seg{}", e.marks[i]);
            out.seekp(static_cast<std::streamoff>(lvmDataOffset + i * kSeg + 100));
            out.write(mark.data(), static_cast<std::streamsize>(mark.size()));
        }
    }
    std::filesystem::resize_file(path, e.cutAt ? static_cast<std::uintmax_t>(e.cutAt) : lvmDataOffset + e.slots * kSeg);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read, std::filesystem::perm_options::replace);
    return path.string();
}

struct TableCase {
    const char *name;
    std::uint32_t version;
    std::function<void(Extent56 &a, Extent56 &b)> change;
    // What 5 bytes at 100 into segments 0..3 read as; "" when the read fails.
    std::vector<std::string> reads;
    const char *warning; // part of the one warning expected, or "" for none
};

// By first and last segment, the interleaved extents (0..2 and 1..3) give
// segment 0 right, segment 1 from the place of segment 2, and nothing past.
const std::vector<std::string> kByFirstAndLast = {"seg0", "seg2", "", ""};
const std::vector<std::string> kByTables = {"seg0", "seg1", "seg2", "seg3"};

const TableCase kCases[] = {
    {"Version5Interleaved", 5, [](Extent56 &, Extent56 &) {}, kByTables, ""},
    {"Version6Interleaved", 6, [](Extent56 &, Extent56 &) {}, kByTables, ""},
    {"AnotherVolumesEntryIsSkipped", 5,
     [](Extent56 &a, Extent56 &) { a.entries.push_back({1, 7, lvmDataOffset, 3 * kSeg, 5}); }, kByTables, ""},
    {"UnusedEntryIsSkipped", 5, [](Extent56 &a, Extent56 &) { a.entries.push_back({0, 0, 0, 0, 0}); }, kByTables,
     ""},
    {"SegmentOnNoExtent", 5,
     [](Extent56 &, Extent56 &b) {
         b.entries[1].used = 0;
         b.count = 1;
     },
     {"seg0", "seg1", "seg2", ""}, "1 of the volume's 4 segments are on no chosen extent (the first is segment 3"},
    {"UsedFlagNeitherZeroNorOne", 5, [](Extent56 &a, Extent56 &) { a.entries[1].used = 2; }, kByFirstAndLast,
     "entry 1: used flag 2"},
    {"LengthNotTheSegmentSize", 5, [](Extent56 &, Extent56 &b) { b.entries[0].length = kSeg / 2; },
     kByFirstAndLast, "entry 0: length 134217728"},
    {"LogicalOffsetBetweenSegments", 6, [](Extent56 &a, Extent56 &) { a.entries[1].logical += 512; },
     kByFirstAndLast, "is not a multiple of the extent size"},
    {"LogicalOffsetPastTheVolume", 5, [](Extent56 &, Extent56 &b) { b.entries[1].logical = 4 * kSeg; },
     kByFirstAndLast, "is past the volume's"},
    {"PhysicalOffsetInsideTheHeader", 5, [](Extent56 &a, Extent56 &) { a.entries[0].physical = kMiB; },
     kByFirstAndLast, "is inside the header"},
    {"PhysicalOffsetPastThePartition", 6, [](Extent56 &a, Extent56 &) { a.entries[1].physical += kSeg; },
     kByFirstAndLast, "runs past the partition's"},
    {"TwoEntriesOnOnePlace", 5, [](Extent56 &a, Extent56 &) { a.entries[1].physical = a.entries[0].physical; },
     kByFirstAndLast, "two entries at physical offset"},
    {"SegmentOnTwoExtents", 5, [](Extent56 &, Extent56 &b) { b.entries[1].logical = 2 * kSeg; },
     kByFirstAndLast, "Segment 2 is on two extents"},
    {"FewerEntriesThanTheDescriptorCounts", 5, [](Extent56 &a, Extent56 &) { a.entries[1].used = 0; },
     kByFirstAndLast, "1 used entries, the volume descriptor counts 2"},
    {"MoreEntriesThanOneTableHolds", 5, [](Extent56 &a, Extent56 &) { a.tableEntries = 8193; }, kByFirstAndLast,
     "8193 table entries in 1 table(s)"},
    {"ExtendedMetadata", 5, [](Extent56 &a, Extent56 &) { a.extendedMetadata = 0x2000000; }, kByFirstAndLast,
     "extended metadata at 0x2000000 is not read"},
    {"Version6OtherAlignment", 6, [](Extent56 &, Extent56 &b) { b.alignment = 8192; }, kByFirstAndLast,
     "metadata alignment 8192"},
    // The header is there, the table is not: the image ends inside it.
    {"TableCutOff", 5, [](Extent56 &a, Extent56 &) { a.cutAt = kMiB + 0x80000; }, {"", "", "", ""},
     "its table (526080 bytes from the header) cannot be read"},
};

class ExtentTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(ExtentTables, SegmentsGoWhereTheTablesSayOrByFirstAndLast) {
    const TableCase &c = GetParam();
    test::TempDir dir;
    // Segments 0 and 2 on a, 1 and 3 on b.
    Extent56 a = holding(c.version, {0, 2}), b = holding(c.version, {1, 3});
    c.change(a, b);
    DeviceList devices;
    ExtentList list;
    LogBook log;
    for (const auto &[name, extent] : {std::pair{"a.img", &a}, std::pair{"b.img", &b}}) {
        ASSERT_EQ(addImage(writeExtent(dir / name, *extent), devices), 1);
        const Device &device = devices.back();
        auto vmfs = std::find_if(device.partitions.begin(), device.partitions.end(),
                                 [](const Partition &p) { return p.fsName == "VMFS"; });
        ASSERT_NE(vmfs, device.partitions.end()) << name;
        EXPECT_EQ(vmfs->fsVersion, fmt::format("VMFS{}", c.version));
        ASSERT_EQ(list.add(devices, device.displayName, vmfs->name, &log), AddExtentResult::Added);
    }
    Device *volume = buildLogicalVolume(list.rows(), devices, &log);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->sizeBytes, static_cast<std::int64_t>(kVolumeSize));

    std::vector<std::string> warnings;
    for (const LogRow &row : log.rows())
        if (row.level == kLogWarning)
            warnings.push_back(row.message);
    if (*c.warning == '\0') {
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }

    OpenDevice open(*volume);
    ASSERT_TRUE(open.ok());
    for (std::uint64_t s = 0; s < 4; ++s) {
        std::string got(4, '\0');
        got.resize(readDevice(open.handle(), got.data(), 4, static_cast<std::int64_t>(s * kSeg + 100)));
        EXPECT_EQ(got, c.reads[s]) << "segment " << s;
    }
    // A read across a segment end continues where the next segment lies.
    if (c.reads == kByTables) {
        std::string got(200, '\0');
        got.resize(readDevice(open.handle(), got.data(), 200, static_cast<std::int64_t>(2 * kSeg - 50)));
        ASSERT_EQ(got.size(), 200u);
        EXPECT_EQ(got.substr(150, 4), "seg2");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtentTables, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TableCase> &info) { return std::string(info.param.name); });

// The older layout keeps placing segments by first and last segment.
TEST(ExtentTablesVersion3, NotRead) {
    ExtentRow row{"x", 0, 0, 1, kUuid, static_cast<std::int64_t>(2 * kSeg), ""};
    DeviceList devices;
    LogBook log;
    Device *volume = buildLogicalVolume({row}, devices, &log);
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(volume->lvRuns.empty());
    EXPECT_EQ(log.size(), 0u);
}

} // namespace
} // namespace ks
