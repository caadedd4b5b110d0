/*
 * Checks how typed text becomes a region of a device and what that region looks like once added.
 * The first test feeds start and size texts with their units to regionRange, which needs no
 * device, only its length. The second builds an image with a VMFS header 1 MiB into the region and
 * follows createRegion through a readable header, an unreadable one and a device that cannot be
 * opened. Regions are numbered by their place in the partition list, so the order of the calls
 * decides the expected names.
 */
#include "jobs/region.h"
#include "jobs/sources.h"
#include "temp_image.h"
#include "vmfs/partition_search.h"

#include "base/strings.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(Region, DialogRangeRules) {
    // 512000 bytes. A range must end before this, not at it: 999 sectors end at 511488 and pass,
    // while 1000 sectors are refused.
    const std::int64_t device = 1000 * 512;
    const struct {
        const char *start;
        int startUnit;
        const char *size;
        int sizeUnit;
        bool accepted;
        std::uint64_t startBytes, sizeBytes;
    } cases[] = {
        {"0", 0, "1000", 5, false, 0, 0},          // ends exactly at the device end
        {"0", 0, "999", 5, true, 0, 999 * 512},
        {"1", 1, "10abc", 1, true, 1024, 10240},   // digits followed by letters
        {"x", 0, "512", 0, true, 0, 512},          // no digits reads as 0
        {"0", 0, "0", 0, false, 0, 0},             // size 0
        {"-1", 0, "512", 0, false, 0, 0},
        {"0", 0, "18014398509481985", 5, false, 0, 0}, // 2^54+1 sectors: the product does not fit
        {"0", 0, "1", 4, false, 0, 0},             // 1 TB on a small device
    };
    // Unit 0 counts bytes, 1 KiB and 5 sectors, so start "1" with unit 1 gives 1024. 2^54+1
    // sectors would be 2^63+512 bytes, beyond a signed 64-bit value.
    for (const auto &c : cases) {
        auto range = regionRange(c.start, c.startUnit, c.size, c.sizeUnit, device, 512);
        EXPECT_EQ(range.has_value(), c.accepted) << c.start << " " << c.size;
        if (range && c.accepted) {
            EXPECT_EQ(range->start, c.startBytes);
            EXPECT_EQ(range->size, c.sizeBytes);
        }
    }
    // 512000 / 1048576 is 0.488, shown rounded to one decimal.
    EXPECT_EQ(regionInfoLine(device, 512), "size: 0.5 MB(1000 sectors)");
    EXPECT_EQ(parseLeadingNumber("  42MB"), 42);
}

TEST(Region, CreatedWithOrWithoutAVmfsHeader) {
    test::TempDir dir;
    std::vector<std::uint8_t> image(8 << 20, 0);
    const std::size_t header = (2 << 20) + (1 << 20); // region at 2 MiB
    test::putLe32(image, header, kVmfsHeaderMagic);
    test::putLe32(image, header + 4, 3);
    test::putLe32(image, header + 0x274, 2);
    test::putLe32(image, header + 0x278, 0);
    test::putLe32(image, header + 0x280, 1);
    // This size is far larger than the 8 MiB image, yet the region is expected to take it as it
    // stands.
    test::putLe64(image, header + 512, 123456789);
    DeviceList list;
    ASSERT_EQ(addImage(test::writeReadOnly(dir / "r.img", image), list), 1);
    Device &device = list.back();
    // Three entries exist already, so the new region is the fourth and gets the name Region4.
    device.partitions.resize(3);
    LogBook log;

    ASSERT_EQ(createRegion(device, 2 << 20, 4096, &log), 1);
    // Refers into the partition list, so it is used only until the next createRegion adds to that
    // list.
    const Partition &vmfs = device.partitions.back();
    EXPECT_EQ(vmfs.name, "Region4 On " + device.displayName);
    EXPECT_EQ(vmfs.label, "Region");
    EXPECT_EQ(vmfs.fsName, "VMFS");
    EXPECT_EQ(vmfs.sizeBytes, 123456789); // the header's size, not the typed one
    EXPECT_EQ(vmfs.startOffset, 2 << 20);
    EXPECT_EQ(vmfs.origin, 0);
    EXPECT_EQ(vmfs.fsOffsetB, 0);
    EXPECT_EQ(vmfs.fsOffsetC, -1);
    // Named in full or by its short name; only regions answer to a short name.
    device.partitions[0].name = "Partition0";
    device.partitions[1].name = "Spare On " + device.displayName;
    EXPECT_EQ(findPartition(device, "Region4"), &vmfs);
    EXPECT_EQ(findPartition(device, vmfs.name), &vmfs);
    EXPECT_EQ(findPartition(device, "Partition0"), &device.partitions[0]);
    for (const char *none : {"Region5", "Region", "Spare", ""})
        EXPECT_EQ(findPartition(device, none), nullptr) << none;

    // Past the file's end the header cannot be read: logged, region "Unknown".
    ASSERT_EQ(createRegion(device, 7 << 20, 1000, &log), 1);
    EXPECT_EQ(device.partitions.back().fsName, "Unknown");
    EXPECT_EQ(device.partitions.back().sizeBytes, 1000);
    EXPECT_EQ(device.partitions.back().name, "Region5 On " + device.displayName);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.rows()[0].message, resourceString(10075) + " " + device.displayName + "," +
                                         std::to_string((7 << 20) + (1 << 20)));

    // A copy, so the original's partition count still serves to show that a failed open adds
    // nothing.
    Device gone = device;
    gone.path = (dir / "gone.img").string();
    EXPECT_EQ(createRegion(gone, 0, 512, &log), 0);
    EXPECT_EQ(gone.partitions.size(), device.partitions.size());
}

} // namespace
} // namespace ks
