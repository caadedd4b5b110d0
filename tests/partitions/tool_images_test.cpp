// Images made by the real partitioning and formatting tools, analysed as an
// image file is. Each case builds its image from scratch in a temporary
// folder; file systems are made in small sparse files and copied into place.
#include "records.h"
#include "jobs/sources.h"
#include "temp_image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ks {
namespace {

using nlohmann::json;

// One row of the table: the script builds the image, and the analysis of that image must give
// mapKind and the records. Rows do not depend on one another, as each is built in a folder of its
// own.
struct ToolImage {
    const char *name;
    // Checked before the script runs; a missing one skips the case instead of failing it. A
    // program that a script newly calls belongs in this list too.
    std::vector<std::string> tools;
    const char *script; // leaves disk.img in the current folder
    // The rows expect 2 for the GPT image, 1 for the Apple map, and 0 for MBR chains, the Sun
    // label and devices without a map.
    std::uint32_t mapKind;
    // A field left out of a record is not compared, but the number and order of records are, so
    // "[]" demands that no partition is found.
    const char *records; // JSON array of expected field values
};

// Placed before each script. With set -e the first failing command ends the build with an error.
// put copies a file to a sector of the image: sector 2048 is byte 1048576. Here notrunc keeps the
// rest of the image, and sparse skips blocks of zeros instead of writing them, so whatever the
// target already held there would remain. The scripts therefore copy into areas that are still
// empty.
const char *kPrologue = R"(set -e
export PATH=/usr/sbin:/sbin:$PATH
put() { dd if="$1" of="$2" bs=512 seek="$3" conv=notrunc,sparse status=none; }
)";

// Searches the same extended PATH as kPrologue, so a tool found here is also found by the build
// script.
bool haveTool(const std::string &tool) {
    return test::runCommand("PATH=/usr/sbin:/sbin:$PATH command -v " + tool + " >/dev/null 2>&1") == 0;
}

// Builds disk.img in dir with the case's script; the output of the tools is
// returned for the failure message.
bool buildImage(const test::TempDir &dir, const std::string &script, std::string *log) {
    // Kept in a file, the script's quotes and line breaks need no escaping on the command line.
    std::string file = (dir / "build.sh").string();
    FILE *f = std::fopen(file.c_str(), "w");
    // This failure leaves the log as it was, so the caller's message shows no tool output.
    if (!f)
        return false;
    std::fputs(kPrologue, f);
    std::fputs(script.c_str(), f);
    // Must come before bash starts, or the script could still sit partly in the buffer.
    std::fclose(f);
    // The scripts name their files without a path, so they have to run inside the folder. Error
    // output is merged in, as that is where tools explain a failure.
    return test::runCommand("cd '" + dir.path().string() + "' && bash build.sh 2>&1", log) == 0;
}

// Offsets are bytes from the start of the device, not of the partition. In the first row FAT16
// starts at sector 2048, byte 1048576. Four reserved sectors put the first FAT at 1050624 and the
// second, 16384 bytes on, at 1067008. After it and a root folder of 512 entries of 32 bytes, data
// begins at 1099776. The expected fsOffsetA, 1095680, is two 2048-byte clusters lower, so that
// cluster n lies at fsOffsetA + n * 2048, numbering from 2. Ignored entries use up no number: HFS
// behind the swap entry is Partition1.
const ToolImage kImages[] = {
    {"MbrWithExtendedChainAndIgnoredTypes", {"sfdisk", "mkfs.vfat", "hformat", "mkfs.ext2", "mkntfs"},
     // Primaries: FAT16, swap (ignored), 0x85 holding HFS (a region, not a
     // chain), extended 0x05. Logicals: ext2, LVM (ignored), NTFS.
     R"(truncate -s 16M fat16.fs
mkfs.vfat -F 16 -n FATLBL16 -S 512 -s 4 -R 4 -f 2 -r 512 -h 2048 fat16.fs >/dev/null
truncate -s 2M hfs.fs
hformat -l HfsLabel hfs.fs >/dev/null
truncate -s 16M ext2.fs
mkfs.ext2 -q -F -b 1024 -I 128 -L ext2label ext2.fs
truncate -s 2M ntfs.fs
mkntfs -q -F -Q -s 512 -p 81920 -H 255 -S 63 -L NtfsLabel ntfs.fs
truncate -s 96M disk.img
printf 'label: dos\nstart=2048, size=32768, type=6\nstart=34816, size=2048, type=82\nstart=36864, size=4096, type=83\nstart=40960, size=155648, type=5\nstart=43008, size=32768, type=83\nstart=77824, size=2048, type=8e\nstart=81920, size=4096, type=7\n' | sfdisk -q disk.img
printf '\205' | dd of=disk.img bs=1 seek=482 conv=notrunc status=none
put fat16.fs disk.img 2048
put hfs.fs disk.img 36864
put ext2.fs disk.img 43008
put ntfs.fs disk.img 81920
)",
     0, R"([
 {"name":"Partition0","fsName":"FAT16","label":"FATLBL16   ","startOffset":1048576,"sizeBytes":16777216,
  "blockSize":2048,"sectorSize":512,"fsValueA":16384,"fsValueB":2,"fsValueC":16384,
  "fsOffsetA":1095680,"fsOffsetB":1050624,"fsOffsetC":1067008,"origin":0},
 {"name":"Partition1","fsName":"HFS","label":"HfsLabel","startOffset":18874368,"sizeBytes":2094080,
  "blockSize":512,"sectorSize":512,"fsOffsetA":2048,"fsOffsetB":-1,"fsOffsetC":-1},
 {"name":"Partition2","fsName":"Ext2","label":"ext2label","startOffset":22020096,"sizeBytes":16777216,
  "blockSize":1024,"sectorSize":512,"fsValueA":128,"fsValueB":0,"fsValueC":4096,
  "fsOffsetA":8388608,"fsOffsetB":22022144,"fsOffsetC":262144},
 {"name":"Partition3","fsName":"NTFS","label":"NtfsLabel","startOffset":41943040,"sizeBytes":2096640,
  "blockSize":4096,"sectorSize":512,"fsValueA":1024,"fsValueB":4096,"fsValueC":0,"fsOffsetA":0,
  "fsOffsetB":41959424,"fsOffsetC":42987520}])"},

    {"ExtendedChainOfType0F", {"sfdisk", "mkfs.exfat", "mkreiserfs"},
     R"(truncate -s 4M exfat.fs
mkfs.exfat -L ExLabel -c 4K exfat.fs >/dev/null
truncate -s 8M reiser.fs
mkreiserfs -q -f -s 513 -l ReiserLbl reiser.fs >/dev/null 2>&1
truncate -s 32M disk.img
printf 'label: dos\nstart=2048, size=63488, type=f\nstart=4096, size=8192, type=7\nstart=14336, size=16384, type=83\nstart=32768, size=4096, type=83\n' | sfdisk -q disk.img
put exfat.fs disk.img 4096
put reiser.fs disk.img 14336
)",
     0, R"([
 {"name":"Partition0","fsName":"EXFAT","label":"ExLabel","startOffset":2097152,"sizeBytes":4194304,
  "blockSize":4096,"sectorSize":512,"fsValueA":4096,"fsValueB":1,"fsValueC":5,
  "fsOffsetA":4186112,"fsOffsetB":3145728,"fsOffsetC":3149824},
 {"name":"Partition1","fsName":"ReiserFs","label":"ReiserLbl","startOffset":7340032,"sizeBytes":8388608,
  "blockSize":4096,"sectorSize":512,"fsValueA":0,"fsValueB":0,"fsValueC":0,
  "fsOffsetA":9515008,"fsOffsetB":7413760,"fsOffsetC":512},
 {"name":"Partition2","fsName":"Unknown","label":"","startOffset":16777216,"sizeBytes":2097152,
  "blockSize":0,"sectorSize":512,"fsOffsetA":0,"fsOffsetB":-1,"fsOffsetC":-1}])"},

    {"GptBehindProtectiveEntry", {"sgdisk", "mkfs.xfs", "mkfs.ext4"},
     // XFS refuses volumes under 300 MB unless told it is being tested.
     R"(truncate -s 32M xfs.fs
TEST_DIR=/tmp TEST_DEV=x QA_CHECK_FS=1 mkfs.xfs -q -K -L abcdefghijkl xfs.fs
truncate -s 16M ext4.fs
mkfs.ext4 -q -F -b 1024 -I 256 -J size=1 -L ext4label ext4.fs
truncate -s 64M disk.img
sgdisk -n 1:2048:4095 -n 2:4096:69631 -n 3:69632:102399 disk.img >/dev/null
put xfs.fs disk.img 4096
put ext4.fs disk.img 69632
)",
     2, R"([
 {"name":"Partition0","fsName":"Unknown","startOffset":1048576,"sizeBytes":1048576},
 {"name":"Partition1","fsName":"Xfs","label":"abcdefghijkl","startOffset":2097152,"sizeBytes":33554432,
  "blockSize":4096,"sectorSize":512,"fsValueA":512,"fsValueB":4096,"fsValueC":12,
  "fsOffsetA":128,"fsOffsetB":3,"fsOffsetC":4096},
 {"name":"Partition2","fsName":"Ext4","label":"ext4label","startOffset":35651584,"sizeBytes":16777216,
  "blockSize":1024,"fsValueA":256,"fsValueB":8,"fsValueC":4096,
  "fsOffsetA":8388608,"fsOffsetB":35653632,"fsOffsetC":524288}])"},

    {"AppleMapAnalysesOnlyHfsTypes", {"parted", "hformat"},
     // "one" and "three" are Apple_HFS, "two" is Apple_UNIX_SVR2.
     R"(truncate -s 2M hfs.fs
hformat -l HfsLabel hfs.fs >/dev/null
truncate -s 8M disk.img
parted -s disk.img mklabel mac mkpart one hfs 1MiB 3MiB mkpart two ext2 3MiB 5MiB mkpart three hfs 5MiB 7MiB >/dev/null 2>&1
put hfs.fs disk.img 2048
)",
     1, R"([
 {"name":"Partition0","fsName":"HFS","label":"HfsLabel","startOffset":1048576,"sizeBytes":2094080,
  "blockSize":512,"sectorSize":512,"fsOffsetA":2048},
 {"name":"Partition1","fsName":"Unknown","startOffset":5242880,"sizeBytes":2097152}])"},

    {"SunLabelStops", {"parted", "hformat"},
     R"(truncate -s 2M hfs.fs
hformat -l HfsLabel hfs.fs >/dev/null
truncate -s 8M disk.img
parted -s disk.img mklabel sun mkpart ext2 1MiB 5MiB >/dev/null 2>&1
put hfs.fs disk.img 2048
)",
     0, "[]"},

    {"Fat32WholeDevice", {"mkfs.vfat"},
     R"(truncate -s 40M disk.img
mkfs.vfat -F 32 -n FATLBL32 -S 512 -s 1 -R 32 -f 2 disk.img >/dev/null
)",
     0, R"([
 {"name":"Partition0","fsName":"FAT32","label":"FATLBL32   ","startOffset":0,"sizeBytes":41943040,
  "blockSize":512,"sectorSize":512,"fsValueA":322560,"fsValueB":2,"fsValueC":2,
  "fsOffsetA":660480,"fsOffsetB":16384,"fsOffsetC":338944}])"},

    {"NtfsWithoutHiddenSectorsIsNotNtfs", {"mkntfs"},
     R"(truncate -s 2M disk.img
mkntfs -q -F -Q -s 512 -p 0 -H 255 -S 63 -L Zero disk.img >/dev/null 2>&1
)",
     0, R"([{"name":"Partition0","fsName":"Unknown","label":"","startOffset":0,"sizeBytes":2097152}])"},

    {"Ext3WithJournal", {"mkfs.ext3"},
     R"(truncate -s 16M disk.img
mkfs.ext3 -q -F -b 1024 -I 256 -J size=1 -L ext3label disk.img
)",
     0, R"([{"fsName":"Ext3","label":"ext3label","sizeBytes":16777216,"blockSize":1024,"fsValueA":256,
  "fsValueB":8,"fsValueC":4096,"fsOffsetA":8388608,"fsOffsetB":2048,"fsOffsetC":524288}])"},

    {"Ext4WithoutJournalIsExt2", {"mkfs.ext4"},
     R"(truncate -s 16M disk.img
mkfs.ext4 -q -F -b 1024 -I 256 -O ^has_journal -L nojournal disk.img
)",
     0, R"([{"fsName":"Ext2","label":"nojournal","sizeBytes":16777216,"fsValueB":0}])"},

    {"LinuxJfsIsNotJfs2", {"jfs_mkfs"},
     // The Linux variant carries "JFS1" and little-endian fields.
     R"(truncate -s 16M disk.img
jfs_mkfs -q -L JfsLabel disk.img >/dev/null
)",
     0, R"([{"fsName":"Unknown","label":"","sizeBytes":16777216}])"},

    // Geometries the tests do not accept: the region stays "Unknown".
    {"Fat16WithOtherThan512RootEntries", {"mkfs.vfat"},
     R"(truncate -s 16M disk.img
mkfs.vfat -F 16 -r 256 -n SHORTROOT disk.img >/dev/null
)",
     0, R"([{"fsName":"Unknown","label":"","sizeBytes":16777216}])"},

    {"Fat32With4096ByteSectors", {"mkfs.vfat"},
     R"(truncate -s 300M disk.img
mkfs.vfat -F 32 -S 4096 -n BIGSECTORS disk.img >/dev/null
)",
     0, R"([{"fsName":"Unknown","label":"","sizeBytes":314572800}])"},

    {"XfsWith4096ByteSectors", {"mkfs.xfs"},
     R"(truncate -s 32M disk.img
TEST_DIR=/tmp TEST_DEV=x QA_CHECK_FS=1 mkfs.xfs -q -K -s size=4096 disk.img
)",
     0, R"([{"fsName":"Unknown","sizeBytes":33554432}])"},

    {"HfsWholeDevice", {"hformat"},
     R"(truncate -s 2M disk.img
hformat -l WholeHfs disk.img >/dev/null
)",
     0, R"([{"fsName":"HFS","label":"WholeHfs","sizeBytes":2094080,"blockSize":512,"fsOffsetA":2048}])"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ToolImage. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ToolImage &c, std::ostream *os) { *os << c.name; }

class ToolImages : public testing::TestWithParam<ToolImage> {};

TEST_P(ToolImages, AnalysisGivesTheExpectedRecords) {
    const ToolImage &c = GetParam();
    // Skips only this row, and does so before a folder is made or a script is run.
    for (const std::string &tool : c.tools)
        if (!haveTool(tool))
            GTEST_SKIP() << c.name << " needs " << tool << ", which is not installed";
    test::TempDir dir;
    std::string log;
    // Fatal, since without a finished disk.img the later checks would only hide the tools' own
    // message.
    ASSERT_TRUE(buildImage(dir, c.script, &log)) << c.name << ":\n" << log;
    DeviceList list;
    ASSERT_EQ(addImage((dir / "disk.img").string(), list), 1);
    const Device &device = list.back();
    EXPECT_EQ(device.mapKind, c.mapKind) << c.name;
    // Holds for each row, including the two whose file systems are made with 4096-byte sectors:
    // the value belongs to the device, not to the file system on it.
    EXPECT_EQ(device.bytesPerSector, 512) << c.name;
    // Compared here because the temporary path changes with each run and cannot stand in the
    // table.
    for (const Partition &p : device.partitions)
        EXPECT_EQ(p.devicePath, device.path);
    // The record count is checked first, then the named fields one by one, each failure giving the
    // record's index and the field.
    test::expectRecords(device, json::parse(c.records), c.name);
}

// The row's name becomes the last part of the test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tools, ToolImages, testing::ValuesIn(kImages),
                         [](const testing::TestParamInfo<ToolImage> &info) { return std::string(info.param.name); });

// The command line prints the same records for a tool-made image.
TEST(PartsCommand, JsonListsTheRecordsOfAToolMadeImage) {
    // Chosen by position: this is ExtendedChainOfType0F, with exFAT, ReiserFS and an unknown
    // region. The texts looked for in the table below come from this row, so a row inserted before
    // it breaks them.
    const ToolImage &c = kImages[1];
    for (const std::string &tool : c.tools)
        if (!haveTool(tool))
            GTEST_SKIP() << "needs " << tool << ", which is not installed";
    test::TempDir dir;
    std::string log;
    ASSERT_TRUE(buildImage(dir, c.script, &log)) << log;
    std::string image = (dir / "disk.img").string();
    std::string out;
    // Error output is dropped, so that a warning cannot mix with the JSON parsed next.
    ASSERT_EQ(test::runCommand(std::string(KEELSTONE_CLI_PATH) + " parts --json '" + image + "' 2>/dev/null", &out), 0);
    json devices = json::parse(out);
    // Fatal, because the checks below index the first device.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["mapKind"], 0);
    EXPECT_EQ(devices[0]["bytesPerSector"], 512);
    json expected = json::parse(c.records);
    // The table cannot know the temporary path, so it is added here; the command must print the
    // path just as it was given.
    for (auto &record : expected)
        record["devicePath"] = image;
    // Copied into a vector to fit the overload of expectRecords that takes JSON records, which
    // applies the same comparison as for a Device.
    std::vector<json> actual(devices[0]["partitions"].begin(), devices[0]["partitions"].end());
    test::expectRecords(actual, expected, "keelstone parts --json");

    // The table form names the same file systems.
    ASSERT_EQ(test::runCommand(std::string(KEELSTONE_CLI_PATH) + " parts '" + image + "' 2>/dev/null", &out), 0);
    // Looks only for the texts, in any order or column, so the layout of the table may change
    // without breaking the test.
    for (const char *text : {"EXFAT", "ExLabel", "ReiserFs", "ReiserLbl", "Unknown", "Partition2"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}

} // namespace
} // namespace ks
