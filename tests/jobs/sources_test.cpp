#include "jobs/sources.h"
#include "temp_image.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(Sources, ImageIsAnalysedWhenAdded) {
    test::TempDir dir;
    // A FAT boot sector at byte 0: the whole image is one file system.
    std::vector<std::uint8_t> bytes(64 * 512, 0);
    bytes[0] = 0xEB, bytes[1] = 0x3C, bytes[2] = 0x90;
    test::putText(bytes, 0x36, "FAT16   ");
    bytes[510] = 0x55, bytes[511] = 0xAA;
    DeviceList list;
    ASSERT_EQ(addImage(test::writeReadOnly(dir / "fat.img", bytes), list), 1);
    ASSERT_EQ(list.back().partitions.size(), 1u);
    EXPECT_EQ(list.back().partitions[0].startOffset, 0);
}

TEST(Sources, OpeningSeveralReportsDuplicatesAndFailures) {
    test::TempDir dir;
    std::string a = test::writeReadOnly(dir / "a.img", test::patternBytes(4096));
    std::string b = test::writeReadOnly(dir / "b.dsk", test::patternBytes(4096, 1));
    // A descriptor text file opens as a small device.
    std::string c = test::writeReadOnly(dir / "c.vmdk", {'#', ' ', 'D', 'i', 's', 'k', '\n'});
    DeviceList list;
    LogBook log;
    EXPECT_EQ(addImages({a, (dir / "none.img").string(), b, a, c}, list, &log), 3);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.back().sizeBytes, 7);
    auto rows = log.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].source, "error");
    EXPECT_EQ(rows[0].level, kLogError);
    EXPECT_EQ(rows[0].message, "Open: " + (dir / "none.img").string() + " failed");
    EXPECT_EQ(rows[1].source, "warning");
    EXPECT_EQ(rows[1].level, kLogWarning);
    EXPECT_EQ(rows[1].message, "This file is already opened");
}

} // namespace
} // namespace ks
