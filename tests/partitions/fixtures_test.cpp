// Hand-made images: file-system heads no tool here makes, and partition maps
// with the broken fields that matter.
#include "builders.h"
#include "partitions/analyse.h"
#include "records.h"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ks {
namespace {

using nlohmann::json;
using test::Disk;
using test::putBe16;
using test::putBe32;
using test::putBe64;
using test::putLe16;
using test::putLe32;
using test::putLe64;
using test::putText;

using Bytes = std::vector<std::uint8_t>;

// Region of 4096 sectors at sector 2048 of a 4 MiB disk with one MBR entry.
constexpr std::size_t kRegion = 2048 * 512;

void vmfsHeader(Bytes &b, std::size_t at, std::uint32_t count, std::uint32_t first, std::uint32_t last) {
    at += 1048576;
    putLe32(b, at, 0xC001D00D);
    putLe32(b, at + 4, 3);
    putLe64(b, at + 0x200, 5368709120);
    putText(b, at + 0x214, "5f1a-extent");
    putLe32(b, at + 0x274, count);
    putLe32(b, at + 0x278, first);
    putLe32(b, at + 0x280, last);
    putLe32(b, at + 0x290, 0x1234);
}

// A version 5 or 6 header: the volume descriptor at +0x200 or +0x1000, with
// 64-bit first and last extents.
void vmfsHeader56(Bytes &b, std::size_t at, std::uint32_t version, std::size_t descriptor, std::uint32_t count,
                  std::uint64_t first, std::uint64_t last) {
    at += 1048576;
    putLe32(b, at, 0xC001D00D);
    putLe32(b, at + 4, version);
    putLe64(b, at + 0x7A, 0x1100000);
    at += descriptor;
    putLe64(b, at, 1u << 30);
    putText(b, at + 0x14, "5f1a-5b2c");
    putLe32(b, at + 0x74, count);
    putLe64(b, at + 0x78, first);
    putLe64(b, at + 0x80, last);
    putLe32(b, at + 0x90, 2);
}

void hfsPlus(Bytes &b, std::size_t at, const char *signature, std::uint16_t version, std::uint32_t blockSize) {
    at += 1024;
    putText(b, at, signature);
    putBe16(b, at + 2, version);
    putBe32(b, at + 12, 7);
    putBe32(b, at + 40, blockSize);
    putBe32(b, at + 44, 50);
    putBe32(b, at + 48, 1);
}

// FAT32 head: 32 reserved sectors, two FATs of 8 sectors, one sector per
// cluster, root cluster 2, so the root directory is sector 48.
void fat32(Bytes &b, std::size_t at, std::uint8_t fats) {
    b[at] = 0xEB;
    b[at + 1] = 0x58;
    b[at + 2] = 0x90;
    putLe16(b, at + 11, 512);
    b[at + 13] = 1;
    putLe16(b, at + 14, 32);
    b[at + 16] = fats;
    putLe32(b, at + 32, 4096);
    putLe32(b, at + 36, 8);
    putLe32(b, at + 44, 2);
    putText(b, at + 82, "FAT32   ");
    b[at + 510] = 0x55;
    b[at + 511] = 0xAA;
}

void fatFiles(Disk &d, std::size_t at, int count) {
    for (int i = 0; i < count; ++i)
        d.dirEntry(at + 32 * static_cast<std::size_t>(i), "FILE" + std::to_string(100 + i) + " TXT", 0x20);
}

// ISO 9660 volume descriptors from 32 KiB into the region: each type of
// types, then the set's end.
void isoDescriptors(Bytes &b, std::size_t at, std::initializer_list<std::uint8_t> types, std::uint8_t version = 1) {
    at += 32768;
    for (std::uint8_t type : types) {
        b[at] = type;
        putText(b, at + 1, "CD001");
        b[at + 6] = version;
        if (type == 1)
            putText(b, at + 40, "GUEST DISC                      ");
        at += 2048;
    }
}

struct RegionCase {
    const char *name;
    std::function<void(Disk &)> write; // region starts at kRegion
    const char *record;
};

const RegionCase kRegions[] = {
    {"VmfsHeader", [](Disk &d) { vmfsHeader(d.bytes, kRegion, 3, 2, 4); },
     R"({"fsName":"VMFS","fsVersion":"","label":"5f1a-extent","sizeBytes":5368709120,"blockSize":0,"sectorSize":512,
         "fsValueA":4660,"fsValueB":4,"fsValueC":2,"fsOffsetA":0,"fsOffsetB":0,"fsOffsetC":0})"},
    {"VmfsSegmentsThatDoNotAddUp", [](Disk &d) { vmfsHeader(d.bytes, kRegion, 2, 2, 4); },
     R"({"fsName":"Unknown","label":"","sizeBytes":2097152})"},
    {"VmfsWithLastSegmentZero", [](Disk &d) { vmfsHeader(d.bytes, kRegion, 1, 0, 0); },
     R"({"fsName":"Unknown"})"},
    {"Vmfs5OneSegment", [](Disk &d) { vmfsHeader56(d.bytes, kRegion, 5, 0x200, 1, 0, 0); },
     R"({"fsName":"VMFS","fsVersion":"VMFS5","label":"5f1a-5b2c","sizeBytes":1073741824,"fsValueA":2,
         "fsValueB":0,"fsValueC":0})"},
    {"Vmfs5SecondExtent", [](Disk &d) { vmfsHeader56(d.bytes, kRegion, 5, 0x200, 3, 4, 6); },
     R"({"fsName":"VMFS","fsVersion":"VMFS5","fsValueB":6,"fsValueC":4})"},
    // Segments 0 and 2 on this device, 1 on another: the extent table places them.
    {"Vmfs5ExtentsNotConsecutive", [](Disk &d) { vmfsHeader56(d.bytes, kRegion, 5, 0x200, 2, 0, 2); },
     R"({"fsName":"VMFS","fsVersion":"VMFS5","fsValueB":2,"fsValueC":0})"},
    {"Vmfs5MoreExtentsThanItsRange", [](Disk &d) { vmfsHeader56(d.bytes, kRegion, 5, 0x200, 4, 0, 2); },
     R"({"fsName":"Unknown"})"},
    {"Vmfs6DescriptorFourKiBIn", [](Disk &d) { vmfsHeader56(d.bytes, kRegion, 6, 0x1000, 1, 0, 0); },
     R"({"fsName":"VMFS","fsVersion":"VMFS6","label":"5f1a-5b2c","sizeBytes":1073741824})"},
    // Version 6 with its descriptor where version 5 keeps it: the fields read are zeros.
    {"Vmfs6DescriptorAtVersion5Place", [](Disk &d) { vmfsHeader56(d.bytes, kRegion, 6, 0x200, 1, 0, 0); },
     R"({"fsName":"Unknown"})"},
    {"Vmfs5FirstExtentPastLast", [](Disk &d) { vmfsHeader56(d.bytes, kRegion, 5, 0x200, 0, 5, 4); },
     R"({"fsName":"Unknown"})"},
    {"VmfsVersion4", [](Disk &d) { vmfsHeader56(d.bytes, kRegion, 4, 0x200, 1, 0, 0); }, R"({"fsName":"Unknown"})"},
    {"FatBootSectorWinsOverVmfsHeader",
     [](Disk &d) {
         vmfsHeader(d.bytes, kRegion, 3, 2, 4);
         d.fat16(2048, 4096);
         d.dirEntry(kRegion + 3 * 512, "README  TXT", 0x20);
         d.dirEntry(kRegion + 3 * 512 + 32, "VOLUME ONE ", 0x28);
     },
     R"({"fsName":"FAT16","label":"VOLUME ONE ","sizeBytes":2097152,"blockSize":512,"sectorSize":512,
         "fsValueA":512,"fsValueB":2,"fsValueC":16384,"fsOffsetA":1065472,"fsOffsetB":1049088,"fsOffsetC":1049600})"},
    {"Fat32LabelInSixteenthEntry",
     [](Disk &d) {
         fat32(d.bytes, kRegion, 2);
         fatFiles(d, kRegion + 48 * 512, 15);
         d.dirEntry(kRegion + 48 * 512 + 15 * 32, "SIXTEENTH  ", 0x08);
     },
     R"({"fsName":"FAT32","label":"SIXTEENTH  ","sizeBytes":2097152,"blockSize":512,"fsValueA":4096,
         "fsValueB":2,"fsValueC":2,"fsOffsetB":1064960,"fsOffsetC":1069056,"fsOffsetA":1072128})"},
    {"Fat32LabelInSecondSectorIsNotRead",
     [](Disk &d) {
         fat32(d.bytes, kRegion, 2);
         fatFiles(d, kRegion + 48 * 512, 16);
         d.dirEntry(kRegion + 49 * 512, "TOO LATE   ", 0x08);
     },
     R"({"fsName":"FAT32","label":""})"},
    {"Fat32LabelAfterEndOfDirectory",
     [](Disk &d) {
         fat32(d.bytes, kRegion, 2);
         fatFiles(d, kRegion + 48 * 512, 2);
         d.dirEntry(kRegion + 48 * 512 + 3 * 32, "HIDDEN     ", 0x08);
     },
     R"({"fsName":"FAT32","label":""})"},
    {"Fat32WithOneFat", [](Disk &d) { fat32(d.bytes, kRegion, 1); }, R"({"fsName":"Unknown"})"},
    {"HfsPlus", [](Disk &d) { hfsPlus(d.bytes, kRegion, "H+", 4, 4096); },
     R"({"fsName":"HFS+","label":"","blockSize":4096,"sizeBytes":204800,"fsValueB":7,"fsOffsetA":0})"},
    {"Hfsx", [](Disk &d) { hfsPlus(d.bytes, kRegion, "HX", 5, 4096); },
     R"({"fsName":"HFSX","blockSize":4096,"sizeBytes":204800,"fsValueB":7})"},
    {"HfsPlusWithHfsxVersion", [](Disk &d) { hfsPlus(d.bytes, kRegion, "H+", 5, 4096); }, R"({"fsName":"Unknown"})"},
    {"HfsPlusWithBlocksOf64KiB", [](Disk &d) { hfsPlus(d.bytes, kRegion, "H+", 4, 65536); },
     R"({"fsName":"Unknown"})"},
    {"HfsWrapperAroundHfsPlus",
     [](Disk &d) {
         std::size_t at = kRegion + 1024;
         putText(d.bytes, at, "BD");
         putBe16(d.bytes, at + 18, 100);
         putBe32(d.bytes, at + 20, 4096);
         putBe16(d.bytes, at + 28, 16);
         d.bytes[at + 36] = 7;
         putText(d.bytes, at + 37, "Wrapped");
         putText(d.bytes, at + 124, "H+");
         putBe16(d.bytes, at + 126, 3);
     },
     R"({"fsName":"HFSD","label":"Wrapped","blockSize":4096,"sizeBytes":409600,"fsOffsetA":20480})"},
    {"Vxfs",
     [](Disk &d) {
         std::size_t at = kRegion + 1024;
         putLe32(d.bytes, at, 0xA501FCF5);
         putLe32(d.bytes, at + 4, 2);
         putLe32(d.bytes, at + 32, 1024);
         putLe32(d.bytes, at + 36, 2000);
         putLe32(d.bytes, at + 368, 5);
         putLe32(d.bytes, at + 376, 3);
         putLe32(d.bytes, at + 388, 77);
     },
     R"({"fsName":"VXFS","label":"","blockSize":1024,"sectorSize":512,"sizeBytes":2048000,"fsValueA":77,
         "fsValueB":3072,"fsOffsetC":1053696})"},
    {"Jfs2",
     [](Disk &d) {
         std::size_t at = kRegion + 32768;
         putText(d.bytes, at, "J2FS");
         putBe32(d.bytes, at + 4, 1);
         putText(d.bytes, at + 30, "jfs2vol");
         putBe64(d.bytes, at + 56, 8000);
         putBe32(d.bytes, at + 64, 4096);
         putBe32(d.bytes, at + 68, 12);
         putBe32(d.bytes, at + 72, 512);
         putBe32(d.bytes, at + 76, 9);
         putBe32(d.bytes, at + 84, 0x2000);
         putBe32(d.bytes, at + 96, 0x00010201); // length 0x000102, address high byte 1
         putBe32(d.bytes, at + 100, 0x10);
         putBe32(d.bytes, at + 104, 0x00000300);
         putBe32(d.bytes, at + 108, 0x40);
     },
     R"({"fsName":"JFS","label":"jfs2vol","blockSize":4096,"sectorSize":512,"sizeBytes":4096000,
         "fsValueB":258,"fsValueC":3,"fsOffsetA":8192,"fsOffsetB":4294967312,"fsOffsetC":64})"},
    // Named only beside "Unknown": the guest reader knows it, no test does.
    {"Iso9660AfterABootRecord", [](Disk &d) { isoDescriptors(d.bytes, kRegion, {0, 1, 2, 255}); },
     R"({"fsName":"Unknown","fsVersion":"ISO9660","label":"GUEST DISC","sizeBytes":2097152})"},
    {"Iso9660EndBeforeAPrimary", [](Disk &d) { isoDescriptors(d.bytes, kRegion, {0, 255, 1}); },
     R"({"fsName":"Unknown","fsVersion":"","label":""})"},
    {"Iso9660WithVersionTwo", [](Disk &d) { isoDescriptors(d.bytes, kRegion, {1, 255}, 2); },
     R"({"fsName":"Unknown","fsVersion":"","label":""})"},
    {"Ufs1", [](Disk &d) { putLe32(d.bytes, kRegion + 8192 + 1372, 0x00011954); },
     R"({"fsName":"Unknown","fsVersion":"UFS1","label":""})"},
    {"Ufs2BigEndian", [](Disk &d) { putBe32(d.bytes, kRegion + 65536 + 1372, 0x19540119); },
     R"({"fsName":"Unknown","fsVersion":"UFS2"})"},
    // UFS2's magic where UFS1 keeps its superblock: not where it is read.
    {"Ufs2MagicAtUfs1Place", [](Disk &d) { putLe32(d.bytes, kRegion + 8192 + 1372, 0x19540119); },
     R"({"fsName":"Unknown","fsVersion":""})"},
    {"Jfs2WithBlockSizeNotItsExponent",
     [](Disk &d) {
         std::size_t at = kRegion + 32768;
         putText(d.bytes, at, "J2FS");
         putBe64(d.bytes, at + 56, 8000);
         putBe32(d.bytes, at + 64, 4096);
         putBe32(d.bytes, at + 68, 11);
         putBe32(d.bytes, at + 72, 512);
         putBe32(d.bytes, at + 76, 9);
     },
     R"({"fsName":"Unknown"})"},
};

void PrintTo(const RegionCase &c, std::ostream *os) { *os << c.name; }

class RegionHeads : public testing::TestWithParam<RegionCase> {};

TEST_P(RegionHeads, AreNamedByTheFirstTestThatMatches) {
    const RegionCase &c = GetParam();
    Disk disk(4 << 20);
    disk.entry(0, 0, 0x83, 2048, 4096);
    c.write(disk);
    test::TempDir dir;
    DeviceList list;
    const Device &device = disk.open(dir, "region.img", list);
    json expected = json::parse(c.record);
    expected["name"] = "Partition0";
    expected["startOffset"] = kRegion;
    expected["origin"] = 0;
    test::expectRecords(device, json::array({expected}), c.name);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RegionHeads, testing::ValuesIn(kRegions),
                         [](const testing::TestParamInfo<RegionCase> &info) { return std::string(info.param.name); });

struct MapCase {
    const char *name;
    std::size_t size;
    std::function<void(Disk &)> write;
    std::uint32_t mapKind;
    std::int32_t bytesPerSector;
    const char *records;
};

// Protective MBR, GPT header in sector 1 and the entry array from sector 2.
void gpt(Disk &d, std::uint32_t count, std::uint32_t entrySize) {
    d.entry(0, 0, 0xEE, 1, 0xFFFFFFFF);
    putText(d.bytes, 512, "EFI PART");
    putLe64(d.bytes, 512 + 72, 2);
    putLe32(d.bytes, 512 + 80, count);
    putLe32(d.bytes, 512 + 84, entrySize);
    putLe64(d.bytes, 1024 + 32, 2048);
    putLe64(d.bytes, 1024 + 40, 4095);
    // An entry whose last sector is not above its first is skipped.
    putLe64(d.bytes, 1024 + entrySize + 32, 5000);
    putLe64(d.bytes, 1024 + entrySize + 40, 5000);
}

// UnixWare disk information and slice table in sector 29 of the partition.
void unixware(Disk &d, std::uint64_t partition) {
    std::size_t t = d.sector(partition + 29);
    putLe32(d.bytes, t + 4, 0xCA5E600D);
    putLe32(d.bytes, t + 36, 512);
    putLe32(d.bytes, t + 40, static_cast<std::uint32_t>(partition));
    putLe32(d.bytes, t + 156, 0x600DDEEE);
    auto slice = [&](int i, std::uint16_t tag, std::uint32_t first, std::uint32_t count) {
        std::size_t at = t + 216 + 12 * static_cast<std::size_t>(i);
        putLe16(d.bytes, at, tag);
        putLe32(d.bytes, at + 4, first);
        putLe32(d.bytes, at + 8, count);
    };
    slice(0, 2, 64, 1024);  // root, holding VxFS
    slice(2, 3, 1088, 512); // swap
    slice(3, 16, 1600, 8);  // tag without a name
    std::size_t vxfs = d.sector(partition + 64) + 1024;
    putLe32(d.bytes, vxfs, 0xA501FCF5);
    putLe32(d.bytes, vxfs + 4, 4);
    putLe32(d.bytes, vxfs + 32, 1024);
    putLe32(d.bytes, vxfs + 36, 500);
}

// Apple map with 2048-byte blocks: the first entry lies past the 2048
// bytes read at first.
void apple2048(Disk &d, std::uint32_t declaredEntries) {
    putText(d.bytes, 0, "ER");
    putBe16(d.bytes, 2, 2048);
    putBe32(d.bytes, 4, 200);
    auto entry = [&](std::uint32_t block, std::uint32_t first, std::uint32_t count, const char *type) {
        std::size_t at = block * 2048;
        putText(d.bytes, at, "PM");
        putBe32(d.bytes, at + 4, declaredEntries);
        putBe32(d.bytes, at + 8, first);
        putBe32(d.bytes, at + 12, count);
        putText(d.bytes, at + 48, type);
    };
    entry(1, 1, 3, "Apple_partition_map");
    entry(2, 10, 100, "Apple_HFS+");
    entry(3, 150, 20, "Apple_Free");
    hfsPlus(d.bytes, 10 * 2048, "H+", 4, 4096);
}

const MapCase kMaps[] = {
    {"LvmPhysicalVolumeStops", 1 << 20,
     [](Disk &d) { putText(d.bytes, 512, "LABELONE"); }, 0, 512, "[]"},
    {"GptOf128Entries", 4 << 20, [](Disk &d) { gpt(d, 128, 128); }, 2, 512,
     R"([{"name":"Partition0","fsName":"Unknown","startOffset":1048576,"sizeBytes":1048576}])"},
    {"GptDeclaring129EntriesYieldsNothing", 4 << 20, [](Disk &d) { gpt(d, 129, 128); }, 2, 512, "[]"},
    {"GptEntriesTooSmallForTheirSectors", 4 << 20, [](Disk &d) { gpt(d, 4, 16); }, 2, 512, "[]"},
    {"ExtendedChainThatLoopsEndsAtTheRepeat", 1 << 20,
     [](Disk &d) {
         d.entry(0, 0, 0x83, 64, 64);
         d.entry(0, 1, 0x05, 200, 1000);
         d.entry(0, 2, 0x05, 200, 1000); // the same chain again: no duplicates
         d.entry(200, 0, 0x83, 10, 20);
         d.entry(200, 1, 0x05, 100, 20);
         d.entry(300, 0, 0x07, 5, 20);
         d.entry(300, 1, 0x0F, 0, 20); // back to the first EBR
         d.entry(300, 2, 0x05, 100, 20); // itself
     },
     0, 512,
     R"([{"name":"Partition0","startOffset":32768,"sizeBytes":32768},
         {"name":"Partition1","startOffset":107520,"sizeBytes":10240},
         {"name":"Partition2","startOffset":156160,"sizeBytes":10240}])"},
    {"ExtendedChainIsDepthFirstAndIgnoresSomeTypes", 1 << 20,
     [](Disk &d) {
         d.entry(0, 0, 0x05, 100, 1000);
         d.entry(0, 1, 0x0C, 1500, 10);
         d.entry(100, 0, 0x05, 200, 100); // followed before the entry after it
         d.entry(100, 1, 0x83, 50, 10);
         d.entry(300, 0, 0x8E, 10, 10);
         d.entry(300, 1, 0x82, 20, 10);
         d.entry(300, 2, 0xA5, 30, 10);
         d.entry(300, 3, 0x06, 40, 10);
     },
     0, 512,
     R"([{"name":"Partition0","startOffset":174080},{"name":"Partition1","startOffset":76800},
         {"name":"Partition2","startOffset":768000}])"},
    {"MbrWithBootLoaderJumpIsWalked", 1 << 20,
     [](Disk &d) {
         d.bytes[0] = 0xEB;
         d.bytes[1] = 0x63;
         d.bytes[2] = 0x90;
         d.entry(0, 0, 0x83, 64, 8);
     },
     0, 512, R"([{"name":"Partition0","startOffset":32768,"sizeBytes":4096}])"},
    {"AppleMapWith2048ByteBlocks", 400 << 10, [](Disk &d) { apple2048(d, 3); }, 1, 2048,
     R"([{"name":"Partition0","fsName":"HFS+","startOffset":20480,"sectorSize":2048,"sizeBytes":204800}])"},
    {"AppleMapWithGarbageEntryCountStopsAtTheLastEntry", 400 << 10, [](Disk &d) { apple2048(d, 0xFFFFFFFF); }, 1,
     2048, R"([{"name":"Partition0","fsName":"HFS+","startOffset":20480}])"},
    {"UnixWareSlices", 4 << 20,
     [](Disk &d) {
         d.entry(0, 0, 0x63, 2048, 4096);
         unixware(d, 2048);
         d.entry(0, 1, 0x63, 6144, 1024); // no valid table there
     },
     0, 512,
     R"([{"name":"Partition0","fsName":"VXFS","label":"root","startOffset":1081344,"sizeBytes":512000,
          "blockSize":1024,"sectorSize":512},
         {"name":"Partition1","fsName":"unix","label":"swap","startOffset":1605632,"sizeBytes":262144,
          "sectorSize":512,"blockSize":0,"fsOffsetB":-1},
         {"name":"Partition2","fsName":"unix","label":"","startOffset":1867776,"sizeBytes":4096},
         {"name":"Partition3","fsName":"unix","label":"","startOffset":3145728,"sizeBytes":524288}])"},
};

void PrintTo(const MapCase &c, std::ostream *os) { *os << c.name; }

class Maps : public testing::TestWithParam<MapCase> {};

TEST_P(Maps, GiveTheRecordsOfTheirRules) {
    const MapCase &c = GetParam();
    Disk disk(c.size);
    c.write(disk);
    test::TempDir dir;
    DeviceList list;
    const Device &device = disk.open(dir, "map.img", list);
    EXPECT_EQ(device.mapKind, c.mapKind) << c.name;
    EXPECT_EQ(device.bytesPerSector, c.bytesPerSector) << c.name;
    test::expectRecords(device, json::parse(c.records), c.name);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Maps, testing::ValuesIn(kMaps),
                         [](const testing::TestParamInfo<MapCase> &info) { return std::string(info.param.name); });

TEST(AnalyseRegion, CountsOnlyWhatItAppends) {
    Disk disk(64 << 10);
    disk.fat16(16, 0);
    test::TempDir dir;
    Device device;
    device.kind = DeviceKind::ImageFile;
    device.path = test::writeReadOnly(dir / "r.img", disk.bytes);
    OpenDevice open(device);
    ASSERT_TRUE(open.ok());
    int counter = 5;
    // Nothing recognised and no size: no record, no count.
    EXPECT_EQ(analyseRegion(open.handle(), device, 0, 0, counter), 1);
    EXPECT_TRUE(device.partitions.empty());
    EXPECT_EQ(counter, 5);
    // Past the end of the device the read fails.
    EXPECT_EQ(analyseRegion(open.handle(), device, 1000, 10, counter), 0);
    // A sector number whose byte offset does not fit 64 bits is refused.
    EXPECT_EQ(analyseRegion(open.handle(), device, UINT64_MAX / 256, 10, counter), 0);
    EXPECT_EQ(counter, 5);
    // A recognised file system is kept even when the map gave no size.
    EXPECT_EQ(analyseRegion(open.handle(), device, 16, 0, counter), 1);
    ASSERT_EQ(device.partitions.size(), 1u);
    EXPECT_EQ(device.partitions[0].name, "Partition5");
    EXPECT_EQ(device.partitions[0].fsName, "FAT16");
    EXPECT_EQ(counter, 6);
}

TEST(AnalyseDevice, FailsOnlyWhenTheFirstReadFails) {
    test::TempDir dir;
    Device device;
    device.kind = DeviceKind::ImageFile;
    device.path = test::writeReadOnly(dir / "empty.img", {});
    OpenDevice open(device);
    ASSERT_TRUE(open.ok());
    EXPECT_EQ(analyseDevice(device, open.handle()), 0);
    EXPECT_TRUE(device.partitions.empty());
}

TEST(RemovalOperations, SelectByOrigin) {
    Device device;
    for (std::uint8_t origin : {0, 8, 16, 4, 0}) {
        Partition p;
        p.origin = origin;
        p.name = "p" + std::to_string(device.partitions.size());
        device.partitions.push_back(p);
    }
    auto names = [&] {
        std::string out;
        for (const Partition &p : device.partitions)
            out += p.name + " ";
        return out;
    };
    clearScanPartitions(device);
    EXPECT_EQ(names(), "p0 p3 p4 ");
    clearFoundPartitions(device);
    EXPECT_EQ(names(), "p0 p4 ");

    device.raidRows[RaidRowKey{0, 0}][0] = RaidMember{};
    device.raidCycleBytes = device.raidRowBytes = device.stripeSize = 512;
    device.memberStart = 7;
    device.sizeBytes = 1 << 20;
    resetDevice(device);
    EXPECT_TRUE(device.partitions.empty());
    EXPECT_TRUE(device.raidRows.empty());
    EXPECT_EQ(device.raidCycleBytes + device.raidRowBytes + device.stripeSize, 0u);
    EXPECT_EQ(device.memberStart, 0);
    EXPECT_EQ(device.sizeBytes, 0);
}

} // namespace
} // namespace ks
