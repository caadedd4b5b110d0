// Files of a guest file system opened as disks: a descriptor and its flat
// extent in one guest folder, a raw image, and the refusals.
#include "guest_disk.h"
#include "jobs/nested_disk.h"
#include "jobs/sources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ks {
namespace {

using test::fileBytes;
using test::GuestKind;

// A descriptor of one flat extent of sectors sectors.
std::vector<std::uint8_t> descriptor(std::uint64_t sectors, const std::string &extent) {
    // The extent is named without a folder, so the tests rely on it being looked up beside the
    // descriptor. The sector count is in units of 512 bytes: make() passes inner.size() / 512,
    // which covers the whole flat file.
    const std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"vmfs\"\n\n"
                             "# Extent description\nRW " + std::to_string(sectors) + " VMFS \"" + extent + "\"\n";
    return {text.begin(), text.end()};
}

// Reads the whole device front to back. A read that returns fewer bytes than asked yields an empty
// vector, so a comparison with the expected image fails instead of matching partial data.
std::vector<std::uint8_t> deviceBytes(Device &device) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(device.sizeBytes));
    OpenDevice open(device);
    for (std::size_t at = 0; at < out.size();) {
        // Each read asks for at most 1 MiB, and the last one only for what is left: 2.5 MiB would
        // be read as 1048576, 1048576 and 524288 bytes.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(out.size() - at, 1 << 20));
        if (readDevice(open.handle(), out.data() + at, n, static_cast<std::int64_t>(at)) != n)
            return {};
        at += n;
    }
    return out;
}

// An ext4 guest disk inside a FAT32 guest: images/inner.vmdk with its flat
// extent images/inner-flat.vmdk, and the same bytes as images/raw.img.
struct Nested {
    test::TempDir dir;
    DeviceList devices;
    // Shared, because an opened disk holds on to the file system too. Members are destroyed in
    // reverse order, so this reference goes before the devices, and the directory with the images
    // goes last.
    std::shared_ptr<GuestFileSystem> fs;
    std::vector<std::uint8_t> inner;

    // Builds the inner image first, since its bytes become files of the outer one, then adds the
    // outer image as a device and opens its first partition. Returns false as soon as a step
    // fails.
    bool make() {
        std::string out;
        if (!test::makeGuestDisk(dir, "inner.img", GuestKind::Ext4, test::guestFiles(GuestKind::Ext4), &out)) {
            ADD_FAILURE() << out;
            return false;
        }
        inner = fileBytes(dir / "inner.img");
        // lost.vmdk is a well-formed descriptor of 2048 sectors (1 MiB) whose extent is never put
        // into the guest, for the refusal test.
        std::vector<test::GuestFile> files = {
            {"images/inner.vmdk", descriptor(inner.size() / 512, "inner-flat.vmdk"), ""},
            {"images/inner-flat.vmdk", inner, ""},
            {"images/raw.img", inner, ""},
            {"images/lost.vmdk", descriptor(2048, "gone-flat.vmdk"), ""},
        };
        if (!test::makeGuestDisk(dir, "outer.img", GuestKind::Fat32, files, &out)) {
            ADD_FAILURE() << out;
            return false;
        }
        // The check for an empty partition list must come before partitions[0] is used below.
        if (addImage((dir / "outer.img").string(), devices) != 1 || devices.back().partitions.empty())
            return false;
        std::string why;
        fs = GuestFileSystem::open(devices.back(), devices.back().partitions[0], nullptr, why);
        EXPECT_TRUE(fs) << why;
        return fs != nullptr;
    }
};

// One pair of disks for the suite: the tools take a few seconds.
class GuestDisk : public ::testing::Test {
protected:
    // Leaves nested null both when tools are missing and when make() fails; SetUp tells the two
    // apart.
    static void SetUpTestSuite() {
        if (!test::haveGuestTools(GuestKind::Fat32) || !test::haveGuestTools(GuestKind::Ext4))
            return;
        nested = new Nested;
        if (!nested->make()) {
            delete nested;
            nested = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete nested;
        nested = nullptr;
    }
    // The tool check has to come first: without the tools nested is null as well, and the
    // assertion would report a failure where a skip is meant.
    void SetUp() override {
        if (!test::haveGuestTools(GuestKind::Fat32) || !test::haveGuestTools(GuestKind::Ext4))
            GTEST_SKIP() << "tools missing";
        ASSERT_TRUE(nested);
    }
    static Nested *nested;
};

Nested *GuestDisk::nested = nullptr;

TEST_F(GuestDisk, FilesOfAGuestOpenAsDisksWithTheirPartitions) {
    Nested &n = *nested;
    for (const char *path : {"/images/inner.vmdk", "/images/raw.img"}) {
        SCOPED_TRACE(path);
        std::string why;
        const std::string name = nestedDiskName(n.devices.back(), n.devices.back().partitions[0], path);
        std::optional<Device> disk = openGuestDisk(n.fs, n.devices.back(), path, name, why);
        ASSERT_TRUE(disk) << why;
        EXPECT_EQ(disk->displayName, n.devices.back().displayName + "@Partition0!" + path);
        // Compares addresses: the disk must refer to the very device in the list, not to a copy of
        // it.
        EXPECT_EQ(disk->readsThrough, &n.devices.back());
        EXPECT_EQ(disk->sizeBytes, static_cast<std::int64_t>(n.inner.size()));
        EXPECT_TRUE(deviceBytes(*disk) == n.inner);
        // The inner disk's own partition, and its files through it.
        ASSERT_EQ(disk->partitions.size(), 1u);
        EXPECT_EQ(disk->partitions[0].startOffset, static_cast<std::int64_t>(test::kGuestPartitionStart));
        std::unique_ptr<GuestFileSystem> guest = GuestFileSystem::open(*disk, disk->partitions[0], nullptr, why);
        ASSERT_TRUE(guest) << why;
        std::optional<GuestEntry> leaf = guest->find("/docs/deep/er/leaf.bin");
        ASSERT_TRUE(leaf);
        EXPECT_EQ(leaf->size, 65536u + 5);
    }
    // The disk keeps the file system it reads through.
    std::string why;
    // The disks opened in the loop are gone by now, so this one is the only disk left that can
    // hold the file system.
    std::optional<Device> disk = openGuestDisk(n.fs, n.devices.back(), "/images/raw.img", "raw", why);
    ASSERT_TRUE(disk);
    std::weak_ptr<GuestFileSystem> kept = n.fs;
    // Takes the suite's own reference and drops it. The weak pointer then shows whether the disk
    // alone keeps the file system alive, and reading the disk shows that it still works.
    std::shared_ptr<GuestFileSystem> fs = std::move(n.fs);
    fs.reset();
    EXPECT_FALSE(kept.expired());
    EXPECT_TRUE(deviceBytes(*disk) == n.inner);
    // Gives the reference back while the disk still lives, because the other tests share nested.
    // After the disk is destroyed, lock() could return only null.
    n.fs = kept.lock();
}

TEST_F(GuestDisk, WhatIsNoDiskIsRefusedWithTheReason) {
    Nested &n = *nested;
    const struct {
        const char *path;
        const char *reason;
    } cases[] = {
        {"/images/none.vmdk", "/images/none.vmdk: no such file in the guest file system"},
        {"/images", "/images: is not a file"},
        {"/", "/: is not a file"},
        {"/images/lost.vmdk", "gone-flat.vmdk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        // The guest's file system and device are good in each case, so the refusal comes from the
        // path alone.
        EXPECT_FALSE(openGuestDisk(n.fs, n.devices.back(), c.path, "x", why));
        // A substring is enough: for lost.vmdk the reason only has to name the missing extent.
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

} // namespace
} // namespace ks
