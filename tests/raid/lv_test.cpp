// VMFS logical volumes built from extents found on images.
#include "extent_fixture.h"
#include "partitions/lv.h"
#include "jobs/sources.h"
#include "temp_image.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::ExtentSpec;
using test::extentImage;

// Checks VMFS logical volumes put together from extents on disk images. The fixture writes three
// images and opens them into one device list; vmfsPartition picks the VMFS partition found on
// each. Tests add these partitions to an ExtentList, hand its rows to buildLogicalVolume and read
// the markers back through the new device, which joins the same list. Refusals and log entries are
// checked along the way.
const Partition &vmfsPartition(const Device &device) {
    auto it = std::find_if(device.partitions.begin(), device.partitions.end(),
                           [](const Partition &p) { return p.fsName == "VMFS"; });
    // Static, so the reference returned for a device without a VMFS partition stays valid after
    // the call.
    static const Partition none;
    // Records a failure but does not stop the test, so the end iterator must still be handled
    // below.
    EXPECT_NE(it, device.partitions.end()) << device.displayName;
    return it == device.partitions.end() ? none : *it;
}

class LogicalVolume : public ::testing::Test {
protected:
    void SetUp() override {
        // Segments 0..9 on a, 10..19 on b; the two headers disagree on the size.
        const std::int64_t boundary = 10 * segmentSize;
        // The "A" marker fills the last 8 bytes of segment 9, right up to the boundary where b
        // takes over.
        a = open(extentImage(dir / "a.img", {uuid, 0, 9, 20 * segmentSize, 2048,
                                               {{0, "head"}, {boundary - 8, "AAAAAAAA"}}}));
        // The partition starts at sector 128 rather than 2048, so reads are right only if each
        // extent uses its own start.
        b = open(extentImage(dir / "b.img", {uuid, 10, 19, 21 * segmentSize, 128,
                                               {{boundary, "BBBBBBBB"}, {19 * segmentSize + 5, "tail"}}}));
        // A different uuid makes this an extent of another volume.
        other = open(extentImage(dir / "other.img", {"5a1b2c3d-00000000-0000-000000000000", 0, 1, segmentSize, 2048, {}}));
    }
    // The returned pointer is kept while more devices are appended, so DeviceList must not move
    // its elements.
    Device *open(const std::string &path) {
        EXPECT_EQ(addImage(path, devices), 1);
        return &devices.back();
    }
    std::string read(Device &volume, std::int64_t offset, std::uint32_t length) {
        DeviceHandle h{os::kNoHandle, &volume};
        EXPECT_EQ(openDevice(h, 1, 1), 1);
        std::string out(length, '\0');
        // Cuts the buffer to the number of bytes read, so a short read shows as a shorter string
        // and not as trailing zeros.
        out.resize(readDevice(h, out.data(), length, offset));
        closeDevice(h);
        return out;
    }
    // Shared by a and b, which makes them extents of one volume.
    const std::string uuid = "4f1c2a3b-8d9e0f10-1a2b-001b21abcdef";
    test::TempDir dir;
    // Declared after dir and so destroyed before it: the devices go before the temporary directory
    // does.
    DeviceList devices;
    Device *a = nullptr;
    Device *b = nullptr;
    Device *other = nullptr;
    LogBook log;
};

TEST_F(LogicalVolume, TwoExtentsReadAcrossTheirBoundary) {
    ExtentList list;
    ASSERT_EQ(list.add(devices, a->displayName, vmfsPartition(*a).name, &log), AddExtentResult::Added);
    ASSERT_EQ(list.add(devices, b->displayName, vmfsPartition(*b).name, &log), AddExtentResult::Added);
    Device *volume = buildLogicalVolume(list.rows(), devices, &log);
    ASSERT_NE(volume, nullptr);

    EXPECT_EQ(read(*volume, 0, 4), "head");
    EXPECT_EQ(read(*volume, 10 * segmentSize, 8), "BBBBBBBB");
    // One call that spans both members: 8 bytes come from the end of a and 8 from the start of b.
    EXPECT_EQ(read(*volume, 10 * segmentSize - 8, 16), "AAAAAAAABBBBBBBB");
    EXPECT_EQ(read(*volume, 19 * segmentSize + 5, 4), "tail");
    // Past the last segment of the last extent there is nothing.
    EXPECT_EQ(read(*volume, 20 * segmentSize - 2, 4).size(), 2u);
    // The extents cover 20 segments, so reads end there, although b's header claims 21.
    EXPECT_EQ(read(*volume, 20 * segmentSize, 4), "");
}

TEST_F(LogicalVolume, BuiltDeviceAndItsPartition) {
    ExtentList list;
    // Adds b before a on purpose, so that order of adding and order of segments differ.
    list.add(devices, b->displayName, vmfsPartition(*b).name, &log);
    list.add(devices, a->displayName, vmfsPartition(*a).name, &log);
    const std::size_t before = devices.size();
    Device *volume = buildLogicalVolume(list.rows(), devices, &log);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(devices.size(), before + 1);
    EXPECT_EQ(&devices.back(), volume);
    // The number is the count of devices before the build: the three images give 3.
    EXPECT_EQ(volume->path, "Logic Volume3");
    EXPECT_EQ(volume->displayName, "Logic Volume3");
    EXPECT_EQ(volume->serial, "3");
    EXPECT_EQ(volume->kind, DeviceKind::LogicalVolume);
    EXPECT_EQ(volume->bytesPerSector, 512);
    EXPECT_EQ(volume->sizeBytes, 21 * segmentSize); // the volume's own size
    // Segments keep the order the extents were added in.
    ASSERT_EQ(volume->segments.size(), 2u);
    EXPECT_EQ(volume->segments[0].member, b);
    EXPECT_EQ(volume->segments[0].start, 128 * 512);
    EXPECT_EQ(volume->segments[0].firstSegment, 10u);
    EXPECT_EQ(volume->segments[0].lastSegment, 19u);
    EXPECT_EQ(volume->segments[1].member, a);
    EXPECT_EQ(volume->segments[1].start, 2048 * 512);
    ASSERT_EQ(volume->partitions.size(), 1u);
    const Partition &p = volume->partitions[0];
    EXPECT_EQ(p.devicePath, "Logic Volume3");
    EXPECT_EQ(p.name, "Partition0");
    EXPECT_EQ(p.fsName, "VMFS");
    EXPECT_EQ(p.label, "");
    EXPECT_EQ(p.sectorSize, 512u);
    EXPECT_EQ(p.startOffset, 0);
    EXPECT_EQ(p.sizeBytes, 21 * segmentSize); // the largest header size
    EXPECT_EQ(p.fsOffsetB, 0);
    EXPECT_EQ(p.fsOffsetC, -1);
    EXPECT_EQ(p.origin, 0);

    // The next volume counts the first one.
    EXPECT_EQ(buildLogicalVolume(list.rows(), devices, &log)->displayName, "Logic Volume4");
}

TEST_F(LogicalVolume, ExtentChecks) {
    ExtentList list;
    const std::string aName = vmfsPartition(*a).name;
    ASSERT_EQ(list.add(devices, a->displayName, aName, &log), AddExtentResult::Added);
    EXPECT_EQ(list.add(devices, a->displayName, aName, &log), AddExtentResult::Duplicate);
    EXPECT_EQ(list.add(devices, other->displayName, vmfsPartition(*other).name, &log),
              AddExtentResult::OtherVolume);
    EXPECT_EQ(list.add(devices, "no such device", aName, &log), AddExtentResult::NotFound);
    EXPECT_EQ(list.add(devices, a->displayName, "Partition99", &log), AddExtentResult::NotFound);
    EXPECT_TRUE((log.size() == 0)) << "refusals are silent";
    // Unlike the other refusals, an empty partition name leaves a warning in the log.
    EXPECT_EQ(list.add(devices, a->displayName, "", &log), AddExtentResult::NoPartition);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.rows()[0].source, "Logic Volume");
    EXPECT_EQ(log.rows()[0].message, "Paramer error");
    EXPECT_EQ(log.rows()[0].level, kLogWarning);
    // None of the refused extents may have entered the list.
    ASSERT_EQ(list.rows().size(), 1u);
    // The start is kept in bytes, 2048 * 512, and the size is the one from a's own header, not the
    // larger one on b.
    EXPECT_EQ(list.rows()[0], (ExtentRow{a->displayName, 2048 * 512, 0, 9, uuid, 20 * segmentSize}));

    // Not VMFS, and an extent found by the quick scan (origin 8) is as good.
    Device &scanned = devices.emplace_back();
    scanned.displayName = "scanned";
    Partition found = vmfsPartition(*b);
    found.name = "Found1";
    found.origin = 8;
    // Differs from the accepted partition only in name and file system, so the refusal must come
    // from fsName.
    Partition ntfs = found;
    ntfs.name = "Found2";
    ntfs.fsName = "NTFS";
    scanned.partitions = {found, ntfs};
    EXPECT_EQ(list.add(devices, "scanned", "Found2", &log), AddExtentResult::NotVmfs);
    EXPECT_EQ(list.add(devices, "scanned", "Found1", &log), AddExtentResult::Added);
}

TEST_F(LogicalVolume, EmptyListBuildsNothing) {
    const std::size_t before = devices.size();
    // With no rows the result is null, no device is added, and one log entry tells why.
    EXPECT_EQ(buildLogicalVolume({}, devices, &log), nullptr);
    EXPECT_EQ(devices.size(), before);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.rows()[0].message, "No paramer");
    EXPECT_EQ(log.rows()[0].source, "Logic Volume");
}

TEST_F(LogicalVolume, RowOfAVanishedDeviceReadsNothing) {
    // Names a device that is not in the list but claims segments 0 to 9.
    ExtentRow ghost{"gone", 0, 0, 9, uuid, 0};
    ExtentRow second{b->displayName, 128 * 512, 10, 19, uuid, 0};
    Device *volume = buildLogicalVolume({ghost, second}, devices, &log);
    ASSERT_NE(volume, nullptr);
    // The segment stays in place without a member, so the second extent keeps its position in the
    // volume.
    EXPECT_EQ(volume->segments[0].member, nullptr);
    // Reading there gives no bytes instead of following the null member.
    EXPECT_EQ(read(*volume, 0, 4), "");
    EXPECT_EQ(read(*volume, 10 * segmentSize, 8), "BBBBBBBB");
}

} // namespace
} // namespace ks
