#include "storage/disks.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(DescriptorString, DecodesHexOrCopiesPrintableText) {
    const struct {
        const char *source;
        bool swap;
        const char *text;
    } cases[] = {
        {"  WD-WCC4N1234567", false, "WD-WCC4N1234567"},       // not hex: printable copy, trimmed
        {"ATA     ", false, "ATA"},
        {"2020202057442d5743433400", false, "WD-WCC4"},          // hex pairs, blanks trimmed, 00 ends it
        {"2020202057442d57434334", true, "DWW-CC"},              // decoded, pairs exchanged, odd last lost
        {"44572d5743", true, "WDW-"},
        {"4142 43", false, "4142 43"},                           // " 4" gives 0x04: back to the text
        {"ST1000DM003", false, "ST1000DM003"},
        {"3132", false, "12"},
        {"0a41", false, "0a41"},                                  // 0x0A is not printable: copied as text
        {"ab\x01" "cd", false, ""},                               // a control character empties it
        {"", true, ""},
        {"S1XYZ", true, "1SYX"},                                  // swap of copied text; odd last lost
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeDescriptorString(c.source, c.swap), c.text) << c.source;
}

TEST(Serial, IdentifyWordsAndDescriptorFallback) {
    std::array<std::uint16_t, 256> words{};
    const char serial[] = "S1ZNNEAD123456      "; // 20 characters
    for (int i = 0; i < 10; ++i)
        words[10 + i] = static_cast<std::uint16_t>((serial[2 * i] << 8) | serial[2 * i + 1]);
    EXPECT_EQ(identifySerial(words), "S1ZNNEAD123456");
    EXPECT_EQ(refineSerial(words, "ignored"), "S1ZNNEAD123456");

    // A drive that refuses IDENTIFY: the descriptor serial, pairs exchanged.
    EXPECT_EQ(swappedDescriptorSerial("1SNZEN" "DA"), "S1ZNNEAD");
    EXPECT_EQ(refineSerial(std::nullopt, "  " + swappedDescriptorSerial("1SNZ") + " "), "S1ZN");
    EXPECT_EQ(refineSerial(std::nullopt, ""), "");

    std::array<std::uint16_t, 256> blank{};
    for (int i = 10; i < 20; ++i)
        blank[i] = 0x2020;
    EXPECT_EQ(identifySerial(blank), " "); // the first character is never removed
}

TEST(Disks, DeviceFromKernelFacts) {
    os::DiskFacts facts;
    facts.node = "/dev/sdc";
    facts.vendor = "ATA     ";
    facts.product = "WDC WD10EZEX-08W";
    facts.revision = "1A01";
    facts.serial = "WD-WCC6Y1234567";
    Device d = diskDevice(facts, 2);
    EXPECT_EQ(d.kind, DeviceKind::PhysicalDisk);
    EXPECT_EQ(d.path, "/dev/sdc");
    EXPECT_EQ(d.vendorId, "ATA");
    EXPECT_EQ(d.productId, "WDC WD10EZEX-08W");
    EXPECT_EQ(d.productRevision, "1A01"); // 0x1A is not printable: kept as text
    EXPECT_EQ(d.displayName, "ATAWDC WD10EZEX-08WWD-WCC6Y12345671A012");
    EXPECT_EQ(d.serial, "WD-WCC6Y1234567");
    EXPECT_EQ(d.bytesPerSector, 512);
}

TEST(Disks, MountPointsNameTheMatchingPartitionOfTheRightDisk) {
    DeviceList list;
    for (const char *path : {"/dev/sdb", "/dev/sdbb", "/dev/sdbb"}) {
        Device d;
        d.path = path;
        Partition p1, p2;
        p1.name = "Partition0";
        p1.startOffset = 1048576;
        p2.name = "Partition1";
        p2.startOffset = 2097152;
        d.partitions = {p1, p2};
        list.push_back(d);
    }
    applyMountNames(list, {{"sdbb", 2097152, "/mnt/evidence"}, {"sdb", 4096, "/nowhere"}});
    auto it = list.begin();
    EXPECT_EQ(it->partitions[0].name, "Partition0");
    EXPECT_EQ(it->partitions[1].name, "Partition1"); // disk sdb is not sdbb
    ++it;
    EXPECT_EQ(it->partitions[1].name, "/mnt/evidence");
    EXPECT_EQ(it->partitions[0].name, "Partition0");
    ++it;
    EXPECT_EQ(it->partitions[1].name, "Partition1"); // only the first device of that disk
}

TEST(Disks, EnumerationReportsWhatItSawWithoutFailing) {
    DeviceList list;
    EnumerationReport report;
    LogBook log;
    EXPECT_EQ(enumerateDisks(list, &log, &report), 1);
    EXPECT_EQ(report.listed, report.added + report.unopenable);
    EXPECT_LE(report.listed, kMaxDisks);
    EXPECT_EQ(static_cast<int>(list.size()), report.added);
    for (const Device &d : list)
        EXPECT_EQ(d.path.rfind("/dev/", 0), 0u);
}

TEST(DiskOrder, RealDisksComeFirstAndVirtualOnesNeverPushThemOut) {
    std::vector<os::BlockEntry> entries;
    for (int i = 0; i < 18; ++i)
        entries.push_back({"loop" + std::to_string(i), 2048, false});
    entries.push_back({"loop18", 0, false}); // not attached
    entries.push_back({"nvme0n1", 1000215216, false});
    entries.push_back({"sdaa", 100, false});
    entries.push_back({"sdz", 100, false});
    entries.push_back({"sda", 100, true}); // a card reader with a card
    entries.push_back({"sr0", 0, true});   // an empty optical drive
    entries.push_back({"sdb", 0, true});   // an empty card reader
    entries.push_back({"dm-0", 500, false});
    entries.push_back({"md127", 500, false});
    entries.push_back({"nbd0", 0, false});
    entries.push_back({"zram0", 500, false});
    entries.push_back({"ram0", 500, false});
    std::vector<std::string> want = {"sda", "sdz", "sdaa", "nvme0n1"};
    for (int i = 0; i < 18; ++i)
        want.push_back("loop" + std::to_string(i));
    for (const char *name : {"dm-0", "md127", "sdb", "sr0"})
        want.push_back(name);
    const std::vector<std::string> got = orderDiskNames(entries);
    EXPECT_EQ(got, want);
    // Within the 16 counted, every real disk.
    const std::vector<std::string> counted(got.begin(), got.begin() + kMaxDisks);
    EXPECT_NE(std::find(counted.begin(), counted.end(), "nvme0n1"), counted.end());
}

TEST(MountInfo, LinesOfRealSystems) {
    const struct {
        const char *line;
        bool parsed;
        const char *majorMinor, *root, *mountPoint, *type;
    } cases[] = {
        {"29 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro", true, "8:2", "/", "/", "ext4"},
        // a file system on the whole disk, no partition map
        {"61 29 8:16 / /mnt/evidence ro,relatime shared:33 - ext4 /dev/sdb ro", true, "8:16", "/", "/mnt/evidence", "ext4"},
        // LVM: the device-mapper node carries the file system
        {"30 29 253:1 / /srv rw,relatime shared:2 - xfs /dev/mapper/vg0-srv rw,attr2", true, "253:1", "/", "/srv", "xfs"},
        // a bind mount of a folder, with a blank in its name
        {"75 29 8:2 /home/ana/cases /mnt/case\\040files rw,relatime shared:1 - ext4 /dev/sda2 rw", true, "8:2",
         "/home/ana/cases", "/mnt/case files", "ext4"},
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true, "98:0", "/mnt1",
         "/mnt2", "ext3"},
        // md RAID, a tab and a backslash escaped in the mount point
        {"80 29 9:127 / /data\\011x\\134y rw - ext4 /dev/md127 rw", true, "9:127", "/", "/data\tx\\y", "ext4"},
        // an escape cut short stays as it is
        {"81 29 8:3 / /odd\\04 rw - ext4 /dev/sda3 rw", true, "8:3", "/", "/odd\\04", "ext4"},
        {"22 27 0:21 / /proc rw,nosuid - proc proc rw", true, "0:21", "/", "/proc", "proc"},
        // a FUSE mount; a line cut before the type still names its mount point
        {"90 29 0:57 / /mnt/vol rw,nosuid,nodev,relatime shared:40 - fuse.keelstone keelstone ro", true, "0:57", "/",
         "/mnt/vol", "fuse.keelstone"},
        {"91 29 0:58 / /mnt/cut rw", true, "0:58", "/", "/mnt/cut", ""},
        {"garbage", false, "", "", "", ""},
        {"1 2 8-2 / /x rw - ext4 /dev/sda2 rw", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<os::MountInfoLine> got = os::parseMountInfoLine(c.line);
        ASSERT_EQ(got.has_value(), c.parsed);
        if (!got)
            continue;
        EXPECT_EQ(got->majorMinor, c.majorMinor);
        EXPECT_EQ(got->root, c.root);
        EXPECT_EQ(got->mountPoint, c.mountPoint);
        EXPECT_EQ(got->type, c.type);
    }
}

} // namespace
} // namespace ks
