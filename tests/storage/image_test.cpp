#include "storage/image.h"
#include "temp_image.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(Image, OpensReadOnlyFileAsKindTwo) {
    test::TempDir dir;
    auto bytes = test::patternBytes(3 * 512 + 17);
    std::string path = test::writeReadOnly(dir / "extent-flat.vmdk", bytes);
    DeviceList list;
    ASSERT_EQ(openImage(path, list), 1);
    const Device &d = list.back();
    EXPECT_EQ(d.kind, DeviceKind::ImageFile);
    EXPECT_EQ(d.path, path);
    EXPECT_EQ(d.displayName, path);
    EXPECT_EQ(d.serial, "vmdk");
    EXPECT_EQ(d.bytesPerSector, 512);
    EXPECT_EQ(d.sizeBytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(d.productId.empty());

    Device copy = d;
    OpenDevice open(copy);
    ASSERT_TRUE(open.ok());
    std::uint8_t tail[64];
    EXPECT_EQ(readDevice(open.handle(), tail, 64, 3 * 512), 17u);
    EXPECT_EQ(tail[16], bytes[3 * 512 + 16]);
}

TEST(Image, OpeningSeveralReportsDuplicatesAndFailures) {
    test::TempDir dir;
    std::string a = test::writeReadOnly(dir / "a.img", test::patternBytes(4096));
    std::string b = test::writeReadOnly(dir / "b.dsk", test::patternBytes(4096, 1));
    // A descriptor text file opens as a small device.
    std::string c = test::writeReadOnly(dir / "c.vmdk", {'#', ' ', 'D', 'i', 's', 'k', '\n'});
    DeviceList list;
    LogBook log;
    EXPECT_EQ(openImages({a, (dir / "none.img").string(), b, a, c}, list, &log), 3);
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
