// Guest file systems made by the real tools, read through the device reader.
#include "guest_disk.h"
#include "partitions/tsk_fs.h"
#include "jobs/sources.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ks {
namespace {

using test::GuestKind;

class Lines : public LogSink {
public:
    void post(const LogRecord &r) override { text += r.message + "\n"; }
    std::string text;
};

std::vector<std::uint8_t> readAll(GuestFileSystem &fs, const GuestEntry &e, std::size_t piece) {
    std::vector<std::uint8_t> bytes(e.size);
    for (std::uint64_t at = 0; at < e.size;) {
        std::int64_t got = fs.read(e, at, bytes.data() + at, std::min<std::uint64_t>(piece, e.size - at));
        if (got <= 0)
            return {};
        at += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

class GuestFs : public ::testing::TestWithParam<GuestKind> {};

TEST_P(GuestFs, EveryFileReadsBackAsWritten) {
    const GuestKind kind = GetParam();
    if (!test::haveGuestTools(kind))
        GTEST_SKIP() << "tools missing";
    test::TempDir dir;
    std::string log;
    const auto files = test::guestFiles(kind);
    ASSERT_TRUE(test::makeGuestDisk(dir, "disk.img", kind, files, &log)) << log;
    DeviceList devices;
    ASSERT_EQ(addImage((dir / "disk.img").string(), devices), 1);
    Device &device = devices.back();
    ASSERT_EQ(device.partitions.size(), 1u);
    const Partition &partition = device.partitions[0];
    EXPECT_EQ(partition.startOffset, static_cast<std::int64_t>(test::kGuestPartitionStart));
    Lines lines;
    std::string why;
    auto fs = GuestFileSystem::open(device, partition, &lines, why);
    ASSERT_TRUE(fs) << why;
    EXPECT_EQ(fs->typeName(), test::guestKindName(kind));
    for (const test::GuestFile &f : files) {
        const std::string path = "/" + f.path + (f.stream.empty() ? "" : ":" + f.stream);
        auto e = fs->find(path);
        ASSERT_TRUE(e) << path;
        EXPECT_FALSE(e->folder);
        EXPECT_FALSE(e->deleted);
        EXPECT_EQ(e->stream, !f.stream.empty()) << path;
        ASSERT_EQ(e->size, f.bytes.size()) << path;
        // Pieces that do not line up with clusters, and one whole read.
        EXPECT_EQ(readAll(*fs, *e, 3000), f.bytes) << path;
        EXPECT_EQ(readAll(*fs, *e, 1 << 21), f.bytes) << path;
        EXPECT_GT(e->modifyTime, 0) << path;
        std::uint8_t byte = 0;
        EXPECT_EQ(fs->read(*e, e->size, &byte, 1), 0) << path;
    }
    auto top = fs->list(fs->root());
    ASSERT_TRUE(top);
    EXPECT_TRUE(std::none_of(top->begin(), top->end(), [](const GuestEntry &e) { return e.name == "." || e.name == ".."; }));
    if (kind != GuestKind::Ntfs) {
        auto docs = fs->find("/docs");
        ASSERT_TRUE(docs);
        EXPECT_TRUE(docs->folder);
        auto inside = fs->list(*docs);
        ASSERT_TRUE(inside);
        EXPECT_EQ(inside->size(), 2u);
    }
    EXPECT_FALSE(fs->find("/no/such/file"));
    EXPECT_FALSE(fs->find("/readme.txt/below"));
    EXPECT_EQ(lines.text, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuestFs, ::testing::Values(GuestKind::Ntfs, GuestKind::Ext4, GuestKind::Fat32),
                         [](const auto &info) { return std::string(test::guestKindName(info.param)); });

TEST(GuestFsOpen, RegionWithoutFileSystemOrOutsideTheDeviceIsRefused) {
    test::TempDir dir;
    const std::string path = test::writeReadOnly(dir / "zeros.img", std::vector<std::uint8_t>(1 << 20));
    DeviceList devices;
    ASSERT_EQ(addImage(path, devices), 1);
    Partition p;
    p.name = "Partition0";
    p.sizeBytes = 1 << 20;
    std::string why;
    EXPECT_FALSE(GuestFileSystem::open(devices.back(), p, nullptr, why));
    EXPECT_NE(why.find("no file system"), std::string::npos) << why;
    p.startOffset = 4096;
    EXPECT_FALSE(GuestFileSystem::open(devices.back(), p, nullptr, why));
    EXPECT_NE(why.find("does not lie inside"), std::string::npos) << why;
}

} // namespace
} // namespace ks
