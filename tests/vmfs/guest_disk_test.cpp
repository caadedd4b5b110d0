// Virtual disks inside a datastore: guest disks made by the real tools are
// placed into built VMFS volumes as flat, split, thin and snapshot-chained
// disks, then read back through the command line's nested sources and
// through the core, every guest file checked against what was put in.
#include "guest_disk.h"
#include "jobs/guest_copy.h"
#include "jobs/sources.h"
#include "partitions/analyse.h"
#include "vmfs/volume_disk.h"
#include "vmfs_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ks {
namespace {

using test::GuestKind;

std::vector<std::uint8_t> fileBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A node whose content is bytes; blocks of zeros are left as thin holes.
build::Node bytesNode(const std::string &name, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                      std::uint64_t blockSize, bool thin) {
    build::Node n = build::file(name, bytes->size(), 0, build::Placement::PointerBlocks);
    n.content = [bytes](std::uint64_t offset, std::uint8_t *out, std::size_t count) {
        std::memcpy(out, bytes->data() + offset, count);
    };
    if (thin)
        for (std::uint64_t b = 0; b * blockSize < bytes->size(); ++b) {
            const auto first = bytes->begin() + static_cast<std::ptrdiff_t>(b * blockSize);
            const auto last = bytes->begin() + static_cast<std::ptrdiff_t>(std::min(bytes->size(), (b + 1) * blockSize));
            if (std::all_of(first, last, [](std::uint8_t v) { return v == 0; }))
                n.holes.insert(b);
        }
    return n;
}

build::Node textNode(const std::string &name, const std::string &text) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
    return bytesNode(name, bytes, 1 << 20, false);
}

std::string descriptor(const std::string &extents, const std::string &parent = "") {
    std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n";
    text += parent.empty() ? "createType=\"vmfs\"\n" : "createType=\"vmfsSparse\"\nparentFileNameHint=\"" + parent + "\"\n";
    return text + "\n# Extent description\n" + extents + "\n# The Disk Data Base\nddb.virtualHWVersion = \"13\"\n";
}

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
    void expectCopyMatches(const std::string &source, const std::vector<test::GuestFile> &expected) {
        const std::filesystem::path out = dir / "out";
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        int status = 0;
        std::string text = run("cp -r '" + source + "' / '" + out.string() + "'", &status);
        EXPECT_EQ(status, 0) << text;
        for (const test::GuestFile &f : expected) {
            const std::string name = f.path + (f.stream.empty() ? "" : ":" + f.stream);
            EXPECT_EQ(fileBytes(out / name), f.bytes) << source << " " << name;
        }
    }
};

std::string q(const std::string &s) { return "'" + s + "'"; }

class GuestInDatastore : public ::testing::TestWithParam<GuestKind> {};

TEST_P(GuestInDatastore, FlatDiskListsAndCopiesEveryFileAtEveryDepth) {
    if (!test::haveGuestTools(GetParam()))
        GTEST_SKIP() << "tools missing";
    GuestDatastore ds;
    ASSERT_TRUE(ds.build(GetParam(), [](const std::vector<std::uint8_t> &disk) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(disk);
        return std::vector<build::Node>{
            textNode("vm.vmdk", descriptor("RW " + std::to_string(disk.size() / 512) + " VMFS \"vm-flat.vmdk\"")),
            bytesNode("vm-flat.vmdk", bytes, 1 << 20, true)};
    }));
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
            textNode("vm.vmdk", descriptor("RW " + std::to_string(half / 512) + " FLAT \"vm-s001.vmdk\" 0\nRW " +
                                           std::to_string(half / 512) + " FLAT \"vm-s002.vmdk\" 0")),
            bytesNode("vm-s001.vmdk", first, 1 << 20, true),
            bytesNode("vm-s002.vmdk", second, 1 << 20, false),
            textNode("vm-000001.vmdk", descriptor("RW " + sectors + " VMFSSPARSE \"vm-000001-delta.vmdk\"", "vm.vmdk")),
            bytesNode("vm-000001-delta.vmdk", delta, 1 << 20, true),
            textNode("orphan-000002.vmdk",
                     descriptor("RW " + sectors + " VMFSSPARSE \"vm-000001-delta.vmdk\"", "gone.vmdk")),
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

} // namespace
} // namespace ks
