#include "storage/image.h"
#include "temp_image.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(Image, OpensReadOnlyFileAsKindTwo) {
    test::TempDir dir;
    auto bytes = test::patternBytes(3 * 512 + 17);
    std::string path = test::writeReadOnly(dir / "extent-flat.vmdk", bytes);
    std::optional<Device> opened = openImage(path);
    ASSERT_TRUE(opened);
    const Device &d = *opened;
    EXPECT_EQ(d.kind, DeviceKind::ImageFile);
    EXPECT_EQ(d.path, path);
    EXPECT_EQ(d.displayName, path);
    EXPECT_EQ(d.serial, "vmdk");
    EXPECT_EQ(d.bytesPerSector, 512);
    EXPECT_EQ(d.sizeBytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(d.productId.empty());
    EXPECT_TRUE(d.container.empty());
    EXPECT_TRUE(d.partitions.empty()); // opening does not analyse

    Device copy = d;
    OpenDevice open(copy);
    ASSERT_TRUE(open.ok());
    std::uint8_t tail[64];
    EXPECT_EQ(readDevice(open.handle(), tail, 64, 3 * 512), 17u);
    EXPECT_EQ(tail[16], bytes[3 * 512 + 16]);
}

TEST(Image, MissingFileLeavesTheSystemReason) {
    test::TempDir dir;
    std::string why;
    errno = 0;
    EXPECT_FALSE(openImage((dir / "absent.img").string(), &why));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(why.empty());
}

} // namespace
} // namespace ks
