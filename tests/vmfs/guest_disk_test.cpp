// Virtual disks inside a datastore: guest disks made by the real tools are
// placed into built VMFS volumes as flat, split, thin and snapshot-chained
// disks, then read back through the command line's nested sources and
// through the core, every guest file checked against what was put in.
#include "guest_datastore.h"
#include "guest_disk.h"
#include "jobs/guest_copy.h"
#include "tests/raid/stripe_image.h"
#include "jobs/sources.h"
#include "partitions/analyse.h"
#include "vmfs/volume_disk.h"
#include "vmfs_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ks {
namespace {

using test::fileBytes;
using test::GuestKind;

using test::bytesNode;
using test::textNode;
using test::vmdkDescriptor;
constexpr auto flatDisk = test::flatVirtualDisk;

// A COWD (vmfsSparse) link holding the grains where top differs from base.
std::vector<std::uint8_t> cowdDelta(const std::vector<std::uint8_t> &base, const std::vector<std::uint8_t> &top,
                                    std::uint32_t grainSectors) {
    const std::uint64_t sectors = top.size() / 512;
    const std::uint64_t grain = grainSectors * 512ull;
    const std::uint64_t grains = (top.size() + grain - 1) / grain;
    const std::uint32_t tables = static_cast<std::uint32_t>((grains + 4095) / 4096);
    const std::uint32_t gdSector = 4;
    const std::uint32_t gdSectors = (tables * 4 + 511) / 512;
    const std::uint32_t gtSector = gdSector + gdSectors;
    std::vector<std::uint8_t> out((gtSector + tables * 32) * 512ull);
    test::putText(out, 0, "COWD");
    test::putLe32(out, 4, 1);
    test::putLe32(out, 8, 3);
    test::putLe32(out, 12, static_cast<std::uint32_t>(sectors));
    test::putLe32(out, 16, grainSectors);
    test::putLe32(out, 20, gdSector);
    test::putLe32(out, 24, tables);
    for (std::uint32_t t = 0; t < tables; ++t)
        test::putLe32(out, gdSector * 512 + t * 4, gtSector + t * 32);
    for (std::uint64_t g = 0; g < grains; ++g) {
        const std::uint64_t at = g * grain, n = std::min<std::uint64_t>(grain, top.size() - at);
        if (std::equal(top.begin() + at, top.begin() + at + n, base.begin() + at))
            continue;
        const std::uint64_t sector = out.size() / 512;
        test::putLe32(out, gtSector * 512 + g * 4, static_cast<std::uint32_t>(sector));
        out.resize(out.size() + grain);
        std::memcpy(out.data() + sector * 512, top.data() + at, n);
    }
    return out;
}

// An SEsparse link holding the 4 KiB grains where top differs from base:
// grains that became all zeros are marked zero grains, the others are held,
// numbered from firstGrain on (numbers past 4095 use both halves of the
// entry's split grain number). hidden: a byte offset where base holds data
// that a zero grain hides (0 without such a grain).
std::vector<std::uint8_t> seSparseDelta(const std::vector<std::uint8_t> &base, const std::vector<std::uint8_t> &top,
                                        std::uint64_t firstGrain, std::uint64_t *hidden) {
    constexpr std::uint64_t kGrain = 4096, kTableEntries = 4096, kTableSectors = 64;
    const std::uint64_t grains = (top.size() + kGrain - 1) / kGrain;
    const std::uint64_t tables = (grains + kTableEntries - 1) / kTableEntries;
    const std::uint64_t dirSectors = (tables * 8 + 511) / 512;
    const std::uint64_t tablesSector = 2 + dirSectors;
    const std::uint64_t grainsSector = tablesSector + tables * kTableSectors;
    std::vector<std::uint8_t> out(grainsSector * 512);
    test::putLe64(out, 0, 0xCAFEBABE);
    test::putLe64(out, 8, 0x0000000200000001);
    test::putLe64(out, 16, top.size() / 512);
    test::putLe64(out, 24, kGrain / 512);
    test::putLe64(out, 32, kTableSectors);
    test::putLe64(out, 80, 1);  // volatile header
    test::putLe64(out, 88, 1);
    test::putLe64(out, 128, 2); // grain directory
    test::putLe64(out, 136, dirSectors);
    test::putLe64(out, 144, tablesSector);
    test::putLe64(out, 152, tables * kTableSectors);
    test::putLe64(out, 192, grainsSector);
    test::putLe64(out, 512, 0xCAFECAFE);
    std::uint64_t next = firstGrain;
    *hidden = 0;
    for (std::uint64_t g = 0; g < grains; ++g) {
        const std::uint64_t at = g * kGrain, n = std::min<std::uint64_t>(kGrain, top.size() - at);
        if (std::equal(top.begin() + at, top.begin() + at + n, base.begin() + at))
            continue;
        const std::uint64_t table = g / kTableEntries;
        test::putLe64(out, 1024 + table * 8, 0x1000000000000000 | table);
        std::uint64_t entry = 0x2000000000000000;
        if (std::any_of(top.begin() + at, top.begin() + at + n, [](std::uint8_t v) { return v != 0; })) {
            const std::uint64_t number = next++;
            entry = 0x3000000000000000 | ((number & 0xFFF) << 48) | (number >> 12);
            const std::uint64_t sector = grainsSector + number * (kGrain / 512);
            out.resize(std::max<std::size_t>(out.size(), (sector * 512) + kGrain));
            std::memcpy(out.data() + sector * 512, top.data() + at, n);
        } else if (*hidden == 0) {
            *hidden = static_cast<std::uint64_t>(
                std::find_if(base.begin() + at, base.begin() + at + n, [](std::uint8_t v) { return v != 0; }) -
                base.begin());
        }
        test::putLe64(out, (tablesSector + table * kTableSectors) * 512 + (g % kTableEntries) * 8, entry);
    }
    return out;
}

// A hosted sparse link made by qemu-img over a base disk, the ranges where
// top differs from base written into it by qemu-io: the link's own file (its
// descriptor inside names parentName).
bool hostedSparseDelta(const test::TempDir &dir, const std::vector<std::uint8_t> &base,
                       const std::vector<std::uint8_t> &top, const std::string &parentName,
                       std::vector<std::uint8_t> &link, std::string *log) {
    const std::filesystem::path folder = dir / "hosted";
    std::filesystem::create_directories(folder);
    {
        std::ofstream(folder / parentName) << vmdkDescriptor("RW " + std::to_string(base.size() / 512) + " VMFS \"base-flat.vmdk\"");
        std::ofstream(folder / "base-flat.vmdk", std::ios::binary)
            .write(reinterpret_cast<const char *>(base.data()), static_cast<std::streamsize>(base.size()));
    }
    std::string script = "set -e\ncd '" + folder.string() + "'\nqemu-img create -q -f vmdk -b '" + parentName +
                         "' -F vmdk link.vmdk\nqemu-io";
    constexpr std::size_t kChunk = 65536;
    int pieces = 0;
    for (std::size_t at = 0; at < top.size();) {
        auto differs = [&](std::size_t c) {
            const std::size_t n = std::min(kChunk, top.size() - c);
            return !std::equal(top.begin() + c, top.begin() + c + n, base.begin() + c);
        };
        if (!differs(at)) {
            at += kChunk;
            continue;
        }
        std::size_t end = at;
        while (end < top.size() && differs(end))
            end = std::min(end + kChunk, top.size());
        const std::string piece = "piece" + std::to_string(pieces++);
        std::ofstream(folder / piece, std::ios::binary)
            .write(reinterpret_cast<const char *>(top.data() + at), static_cast<std::streamsize>(end - at));
        script += " -c 'write -q -s " + piece + " " + std::to_string(at) + " " + std::to_string(end - at) + "'";
        at = end;
    }
    script += " link.vmdk\n";
    std::ofstream(folder / "make.sh") << script;
    if (test::runCommand("bash '" + (folder / "make.sh").string() + "' 2>&1", log) != 0)
        return false;
    link = fileBytes(folder / "link.vmdk");
    return !link.empty();
}

struct GuestDatastore {
    test::TempDir dir;
    std::string image;
    std::vector<test::GuestFile> files;

    bool build(GuestKind kind, const std::function<std::vector<build::Node>(const std::vector<std::uint8_t> &)> &vm) {
        files = test::guestFiles(kind);
        std::string log;
        if (!test::makeGuestDisk(dir, "guest.img", kind, files, &log)) {
            ADD_FAILURE() << log;
            return false;
        }
        build::VolumeSpec spec;
        spec.blockSize = 1 << 20;
        spec.container = build::Container::Mbr;
        spec.root = {build::directory("vm", vm(fileBytes(dir / "guest.img")))};
        image = (dir / "ds.img").string();
        build::writeVolume(image, spec);
        std::filesystem::permissions(image, std::filesystem::perms::owner_read, std::filesystem::perm_options::replace);
        return true;
    }

    std::string run(const std::string &args, int *status) {
        std::string out;
        *status = test::runCommand(std::string(KEELSTONE_CLI_PATH) + " " + args + " 2>&1", &out);
        return out;
    }

    // cp -r of the guest's root, then every file compared with what was put in.
    // options go before the command (assembled sources).
    void expectCopyMatches(const std::string &source, const std::vector<test::GuestFile> &expected,
                           const std::string &options = "") {
        const std::filesystem::path out = dir / "out";
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        int status = 0;
        std::string text = run(options + "cp -r '" + source + "' / '" + out.string() + "'", &status);
        EXPECT_EQ(status, 0) << text;
        for (const test::GuestFile &f : expected) {
            const std::string name = f.path + (f.stream.empty() ? "" : ":" + f.stream);
            EXPECT_EQ(fileBytes(out / name), f.bytes) << source << " " << name;
        }
    }
};

std::string q(const std::string &s) { return "'" + s + "'"; }


bool haveTool(const std::string &name) { return test::runCommand("command -v " + name + " >/dev/null") == 0; }

class GuestInDatastore : public ::testing::TestWithParam<GuestKind> {};

TEST_P(GuestInDatastore, FlatDiskListsAndCopiesEveryFileAtEveryDepth) {
    if (!test::haveGuestTools(GetParam()))
        GTEST_SKIP() << "tools missing";
    GuestDatastore ds;
    ASSERT_TRUE(ds.build(GetParam(), flatDisk));
    const std::string disk = ds.image + "!/Root/vm/vm.vmdk";
    int status = 0;
    std::string parts = ds.run("parts " + q(disk), &status);
    EXPECT_EQ(status, 0) << parts;
    EXPECT_NE(parts.find("Partition0"), std::string::npos) << parts;
    std::string listing = ds.run("ls -R " + q(disk + "@Partition0") + " /", &status);
    EXPECT_EQ(status, 0) << listing;
    for (const test::GuestFile &f : ds.files)
        EXPECT_NE(listing.find(std::filesystem::path(f.path).filename().string()), std::string::npos) << f.path;
    ds.expectCopyMatches(disk + "@Partition0", ds.files);
    std::string cat = ds.run("cat " + q(disk + "@Partition0") + " /readme.txt", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(cat, std::string(ds.files[0].bytes.begin(), ds.files[0].bytes.end()));
    std::string stat = ds.run("stat --json " + q(disk + "@Partition0") + " /large.bin", &status);
    EXPECT_EQ(status, 0) << stat;
    EXPECT_NE(stat.find("\"size\": 1300000"), std::string::npos) << stat;
    // The disk's first sector is its MBR.
    std::string hex = ds.run("hexdump --offset 496 --length 16 " + q(disk), &status);
    EXPECT_EQ(status, 0) << hex;
    EXPECT_NE(hex.find("55 aa"), std::string::npos) << hex;
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuestInDatastore, ::testing::Values(GuestKind::Ntfs, GuestKind::Ext4, GuestKind::Fat32),
                         [](const auto &info) { return std::string(test::guestKindName(info.param)); });

TEST(GuestDisk, SplitExtentsAndSnapshotChainReadNewestDataAndEachLinkAlone) {
    if (!test::haveGuestTools(GuestKind::Ext4))
        GTEST_SKIP() << "tools missing";
    test::TempDir tools;
    auto v2 = test::guestFiles(GuestKind::Ext4);
    v2[2].bytes = test::patternBytes(4097, 901);            // odd.bin rewritten
    v2.push_back({"new-in-snapshot.txt", test::patternBytes(3000, 902), ""});
    std::string log;
    ASSERT_TRUE(test::makeGuestDisk(tools, "v2.img", GuestKind::Ext4, v2, &log)) << log;
    auto top = std::make_shared<std::vector<std::uint8_t>>(fileBytes(tools / "v2.img"));
    GuestDatastore ds;
    ASSERT_TRUE(ds.build(GuestKind::Ext4, [&](const std::vector<std::uint8_t> &base) {
        EXPECT_EQ(base.size(), top->size());
        const std::uint64_t half = base.size() / 2;
        auto first = std::make_shared<std::vector<std::uint8_t>>(base.begin(), base.begin() + half);
        auto second = std::make_shared<std::vector<std::uint8_t>>(base.begin() + half, base.end());
        auto delta = std::make_shared<std::vector<std::uint8_t>>(cowdDelta(base, *top, 1));
        const std::string sectors = std::to_string(base.size() / 512);
        return std::vector<build::Node>{
            textNode("vm.vmdk", vmdkDescriptor("RW " + std::to_string(half / 512) + " FLAT \"vm-s001.vmdk\" 0\nRW " +
                                           std::to_string(half / 512) + " FLAT \"vm-s002.vmdk\" 0")),
            bytesNode("vm-s001.vmdk", first, 1 << 20, true),
            bytesNode("vm-s002.vmdk", second, 1 << 20, false),
            textNode("vm-000001.vmdk", vmdkDescriptor("RW " + sectors + " VMFSSPARSE \"vm-000001-delta.vmdk\"", "vm.vmdk")),
            bytesNode("vm-000001-delta.vmdk", delta, 1 << 20, true),
            textNode("orphan-000002.vmdk",
                     vmdkDescriptor("RW " + sectors + " VMFSSPARSE \"vm-000001-delta.vmdk\"", "gone.vmdk")),
        };
    }));
    ds.expectCopyMatches(ds.image + "!/Root/vm/vm-000001.vmdk@Partition0", v2);
    ds.expectCopyMatches(ds.image + "!/Root/vm/vm.vmdk@Partition0", ds.files);
    int status = 0;
    std::string text = ds.run("parts " + q(ds.image + "!/Root/vm/orphan-000002.vmdk"), &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("its parent gone.vmdk is missing"), std::string::npos) << text;
}

TEST(GuestDisk, CoreOpensAFileOfAVolumeAsADevice) {
    if (!test::haveGuestTools(GuestKind::Ntfs))
        GTEST_SKIP() << "tools missing";
    GuestDatastore ds;
    ASSERT_TRUE(ds.build(GuestKind::Ntfs, [](const std::vector<std::uint8_t> &disk) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(disk);
        return std::vector<build::Node>{bytesNode("raw-flat.vmdk", bytes, 1 << 20, true)};
    }));
    DeviceList devices;
    ASSERT_EQ(addImage(ds.image, devices), 1);
    auto volume = std::make_shared<VmfsVolume>();
    test::LogLines log;
    volume->log = &log;
    volume->device = &devices.back();
    volume->partition = &devices.back().partitions[0];
    mountVolume(*volume);
    std::string why;
    auto disk = openVolumeFile(volume, "/Root/vm/raw-flat.vmdk", "disk", why);
    ASSERT_TRUE(disk) << why;
    EXPECT_EQ(disk->sizeBytes, static_cast<std::int64_t>(fileBytes(ds.dir / "guest.img").size()));
    {
        OpenDevice open(*disk);
        analyseDevice(*disk, open.handle());
    }
    ASSERT_FALSE(disk->partitions.empty());
    EXPECT_EQ(disk->partitions[0].fsName, "NTFS");
    auto fs = GuestFileSystem::open(*disk, disk->partitions[0], &log, why);
    ASSERT_TRUE(fs) << why;
    auto large = fs->find("/large.bin");
    ASSERT_TRUE(large);
    std::vector<std::uint8_t> bytes(large->size);
    EXPECT_EQ(fs->read(*large, 0, bytes.data(), bytes.size()), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(bytes, ds.files[3].bytes);
    EXPECT_FALSE(openVolumeFile(volume, "/Root/vm", "x", why));
    EXPECT_FALSE(openVolumeFile(volume, "/Root/vm/none.vmdk", "x", why));
    EXPECT_NE(why.find("no such file"), std::string::npos) << why;
}

// The datastore image read through a container, and striped over a RAID
// with one member gone: the guest inside still comes out whole.
TEST(GuestDisk, DatastoreInAContainerOrOnARaidBringsOutEveryGuestFile) {
    if (!test::haveGuestTools(GuestKind::Ntfs))
        GTEST_SKIP() << "tools missing";
    GuestDatastore ds;
    ASSERT_TRUE(ds.build(GuestKind::Ntfs, flatDisk));
    std::string members;
    {
        test::Geometry g; // rotating parity, left-symmetric
        g.members = 4;
        const auto paths = test::stripeImageFile(ds.image, g, 64 * 1024, 0, ds.dir);
        for (int m = 0; m < g.members; ++m)
            members += " " + (m == 2 ? std::string("-") : paths[m]);
    }
    const std::string dir = ds.dir.path().string();
    const struct {
        const char *name;
        const char *tool;
        std::string make;    // makes the container from ds.img
        std::string outer;   // the source holding the datastore
        std::string options; // before the command
    } cases[] = {
        {"VMDK container", "qemu-img", "qemu-img convert -O vmdk " + q(ds.image) + " " + q(dir + "/ds.vmdk"),
         dir + "/ds.vmdk", ""},
        {"EWF container", "ewfacquire",
         "ewfacquire -u -q -c deflate:fast -t " + q(dir + "/evidence") + " " + q(ds.image) +
             " </dev/null",
         dir + "/evidence.E01", ""},
        {"RAID", "true", "true", "raid", "--raid 2,0,64K --member" + members + " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!haveTool(c.tool)) {
            std::printf("%s: %s missing, case left out\n", c.name, c.tool);
            continue;
        }
        std::string out;
        ASSERT_EQ(test::runCommand(c.make + " >/dev/null 2>&1", &out), 0) << out;
        const std::string guest = c.outer + "!/Root/vm/vm.vmdk@Partition0";
        int status = 0;
        std::string listing = ds.run(c.options + "ls -R " + q(guest) + " /", &status);
        EXPECT_EQ(status, 0) << listing;
        for (const test::GuestFile &f : ds.files)
            EXPECT_NE(listing.find(f.path), std::string::npos) << f.path << "\n" << listing;
        ds.expectCopyMatches(guest, ds.files, c.options);
    }
}

// A chain of three: the flat base, a hosted sparse link made by qemu-img and
// qemu-io, and an SEsparse link over it built from the layout. Each link
// gives the guest as of its own snapshot; the newest gives the newest.
TEST(GuestDisk, HostedSparseAndSEsparseLinksReadDownTheChain) {
    if (!test::haveGuestTools(GuestKind::Ext4) || !haveTool("qemu-io"))
        GTEST_SKIP() << "tools missing";
    test::TempDir tools;
    auto v2 = test::guestFiles(GuestKind::Ext4);
    v2[2].bytes = test::patternBytes(4097, 911);
    v2.push_back({"second.txt", test::patternBytes(70000, 912), ""});
    auto v3 = test::guestFiles(GuestKind::Ext4);
    v3[3].bytes = test::patternBytes(1300000, 913);
    v3.push_back({"docs/third.txt", test::patternBytes(3000, 914), ""});
    std::string log;
    ASSERT_TRUE(test::makeGuestDisk(tools, "v2.img", GuestKind::Ext4, v2, &log)) << log;
    ASSERT_TRUE(test::makeGuestDisk(tools, "v3.img", GuestKind::Ext4, v3, &log)) << log;
    const auto disk2 = fileBytes(tools / "v2.img");
    const auto disk3 = fileBytes(tools / "v3.img");
    std::uint64_t hidden = 0;
    GuestDatastore ds;
    ASSERT_TRUE(ds.build(GuestKind::Ext4, [&](const std::vector<std::uint8_t> &base) {
        std::vector<build::Node> nodes = flatDisk(base);
        auto hosted = std::make_shared<std::vector<std::uint8_t>>();
        EXPECT_TRUE(hostedSparseDelta(tools, base, disk2, "vm.vmdk", *hosted, &log)) << log;
        auto se = std::make_shared<std::vector<std::uint8_t>>(seSparseDelta(disk2, disk3, 5000, &hidden));
        nodes.push_back(bytesNode("vm-000001.vmdk", hosted, 1 << 20, true));
        nodes.push_back(textNode("vm-000002.vmdk",
                                 vmdkDescriptor("RW " + std::to_string(base.size() / 512) +
                                                " SESPARSE \"vm-000002-sesparse.vmdk\"",
                                            "vm-000001.vmdk", "seSparse")));
        nodes.push_back(bytesNode("vm-000002-sesparse.vmdk", se, 1 << 20, true));
        return nodes;
    }));
    // Data of v2 that v3 lacks is hidden by a zero grain, not read from below.
    ASSERT_GT(hidden, 0u);
    int status = 0;
    const std::string at = " --offset " + std::to_string(hidden) + " --length 16";
    std::string newest = ds.run("hexdump " + q(ds.image + "!/Root/vm/vm-000002.vmdk") + at, &status);
    EXPECT_EQ(status, 0) << newest;
    std::string below = ds.run("hexdump " + q(ds.image + "!/Root/vm/vm-000001.vmdk") + at, &status);
    EXPECT_NE(newest.find("00 00 00 00 00 00 00 00"), std::string::npos) << newest;
    EXPECT_NE(newest, below);
    ds.expectCopyMatches(ds.image + "!/Root/vm/vm-000002.vmdk@Partition0", v3);
    ds.expectCopyMatches(ds.image + "!/Root/vm/vm-000001.vmdk@Partition0", v2);
    ds.expectCopyMatches(ds.image + "!/Root/vm/vm.vmdk@Partition0", ds.files);
}

// A datastore inside a guest disk inside a datastore (an ESX host run as a
// virtual machine): two levels of nesting, the guest at the bottom whole.
TEST(GuestDisk, DatastoreInsideAVirtualDiskOfADatastore) {
    if (!test::haveGuestTools(GuestKind::Fat32))
        GTEST_SKIP() << "tools missing";
    GuestDatastore inner;
    ASSERT_TRUE(inner.build(GuestKind::Fat32, flatDisk));
    // The inner datastore image is large and mostly holes: read it on demand.
    const auto innerSize = std::filesystem::file_size(inner.image);
    auto in = std::make_shared<std::ifstream>(inner.image, std::ios::binary);
    build::Node flat = build::file("esx-flat.vmdk", innerSize, 0, build::Placement::PointerBlocks);
    flat.content = [in](std::uint64_t offset, std::uint8_t *out, std::size_t count) {
        in->clear();
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(reinterpret_cast<char *>(out), static_cast<std::streamsize>(count));
    };
    {
        std::vector<char> block(1 << 20);
        for (std::uint64_t b = 0; b * block.size() < innerSize; ++b) {
            in->clear();
            in->seekg(static_cast<std::streamoff>(b * block.size()));
            in->read(block.data(), static_cast<std::streamsize>(block.size()));
            const auto got = static_cast<std::size_t>(in->gcount());
            if (std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got), [](char v) { return v == 0; }))
                flat.holes.insert(b);
        }
    }
    test::TempDir dir;
    build::VolumeSpec spec;
    spec.blockSize = 1 << 20;
    spec.container = build::Container::Mbr;
    spec.root = {build::directory(
        "esx", {textNode("esx.vmdk", vmdkDescriptor("RW " + std::to_string(innerSize / 512) + " VMFS \"esx-flat.vmdk\"")),
                flat})};
    const std::string outer = (dir / "outer.img").string();
    build::writeVolume(outer, spec);
    const std::string guest = outer + "!/Root/esx/esx.vmdk!/Root/vm/vm.vmdk@Partition0";
    int status = 0;
    std::string parts = inner.run("parts " + q(outer + "!/Root/esx/esx.vmdk"), &status);
    EXPECT_EQ(status, 0) << parts;
    EXPECT_NE(parts.find("VMFS"), std::string::npos) << parts;
    std::string listing = inner.run("ls -R " + q(guest) + " /docs", &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find("leaf.bin"), std::string::npos) << listing;
    inner.expectCopyMatches(guest, inner.files);
    // A hashed copy proves itself: the sums list the guest files and check out.
    const std::filesystem::path hashed = dir / "hashed";
    std::filesystem::create_directory(hashed);
    std::string text = inner.run("cp -r --hash " + q(guest) + " /docs " + q(hashed.string()), &status);
    EXPECT_EQ(status, 0) << text;
    std::ifstream sums(hashed / "SHA256SUMS");
    const std::string list((std::istreambuf_iterator<char>(sums)), std::istreambuf_iterator<char>());
    EXPECT_NE(list.find("  docs/deep/er/leaf.bin"), std::string::npos) << list;
    text = inner.run("verify-copy " + q(hashed.string()), &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(test::runCommand("cd " + q(hashed.string()) + " && sha256sum --quiet -c SHA256SUMS 2>&1", &text), 0)
        << text;
}

// A disk image kept in a guest file system: an ext4 disk as images/inner.vmdk
// with its flat extent in the FAT32 guest of a datastore's virtual disk,
// opened by its guest path; what is no disk there is refused with the reason.
TEST(GuestDisk, DiskImageInsideAGuestOpensByItsGuestPath) {
    if (!test::haveGuestTools(GuestKind::Fat32) || !test::haveGuestTools(GuestKind::Ext4))
        GTEST_SKIP() << "tools missing";
    GuestDatastore ds;
    std::string log;
    ds.files = test::guestFiles(GuestKind::Ext4);
    ASSERT_TRUE(test::makeGuestDisk(ds.dir, "inner.img", GuestKind::Ext4, ds.files, &log)) << log;
    const std::vector<std::uint8_t> inner = fileBytes(ds.dir / "inner.img");
    auto bytesOf = [](const std::string &text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    const std::vector<test::GuestFile> outerFiles = {
        {"images/inner.vmdk",
         bytesOf(vmdkDescriptor("RW " + std::to_string(inner.size() / 512) + " VMFS \"inner-flat.vmdk\"")), ""},
        {"images/inner-flat.vmdk", inner, ""},
        {"images/lost.vmdk", bytesOf(vmdkDescriptor("RW 2048 VMFS \"gone-flat.vmdk\"")), ""},
    };
    ds.image = test::writeGuestDatastore(ds.dir, GuestKind::Fat32, outerFiles, &log);
    ASSERT_FALSE(ds.image.empty()) << log;
    const std::string guest = ds.image + "!/Root/vm/vm.vmdk@Partition0";
    const std::string disk = guest + "!/images/inner.vmdk";
    int status = 0;
    std::string parts = ds.run("parts " + q(disk), &status);
    EXPECT_EQ(status, 0) << parts;
    EXPECT_NE(parts.find("Partition0"), std::string::npos) << parts;
    std::string listing = ds.run("ls -R " + q(disk + "@Partition0") + " /docs", &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find("leaf.bin"), std::string::npos) << listing;
    ds.expectCopyMatches(disk + "@Partition0", ds.files);

    const struct {
        const char *path;
        const char *reason;
    } refused[] = {
        {"/images/none.vmdk", "/images/none.vmdk: no such file in the guest file system"},
        {"/images", "/images: is not a file"},
        {"/images/lost.vmdk", "gone-flat.vmdk"},
        {"/Root/vm/vm.vmdk", "no such file in the guest file system"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.path);
        const std::string source = guest + "!" + c.path;
        std::string text = ds.run("ls " + q(source + "@Partition0") + " /", &status);
        EXPECT_EQ(status, 1) << text;
        EXPECT_NE(text.find("Open: " + source + " failed: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

} // namespace
} // namespace ks
