// Copy-out of guest file systems made by the real tools.
#include "guest_disk.h"
#include "jobs/guest_copy.h"
#include "jobs/sources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ks {
namespace {

using test::GuestKind;

class Lines : public LogSink {
public:
    void post(const LogRecord &r) override { messages.push_back(r.message); }
    bool contains(const std::string &part) const {
        for (const std::string &m : messages)
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> messages;
};

std::vector<std::uint8_t> fileBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Guest {
    test::TempDir dir;
    DeviceList devices;
    Lines log;
    std::unique_ptr<GuestFileSystem> fs;
    std::vector<test::GuestFile> files;

    bool make(GuestKind kind, std::vector<test::GuestFile> extra = {}) {
        files = test::guestFiles(kind);
        files.insert(files.end(), extra.begin(), extra.end());
        std::string out;
        if (!test::makeGuestDisk(dir, "disk.img", kind, files, &out)) {
            ADD_FAILURE() << out;
            return false;
        }
        if (addImage((dir / "disk.img").string(), devices) != 1 || devices.back().partitions.empty())
            return false;
        std::string why;
        fs = GuestFileSystem::open(devices.back(), devices.back().partitions[0], &log, why);
        EXPECT_TRUE(fs) << why;
        return fs != nullptr;
    }
};

class GuestCopy : public ::testing::TestWithParam<GuestKind> {};

TEST_P(GuestCopy, WholeVolumeComesOutByteIdenticalAndASecondCopyTakesNewNames) {
    if (!test::haveGuestTools(GetParam()))
        GTEST_SKIP() << "tools missing";
    Guest g;
    ASSERT_TRUE(g.make(GetParam()));
    const std::filesystem::path out = g.dir / "out";
    std::filesystem::create_directory(out);
    std::uint64_t lastDone = 0, lastTotal = 0;
    CopyOutResult r = copyGuestOut(*g.fs, {g.fs->root()}, out, [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_GE(done, lastDone);
        lastDone = done;
        lastTotal = total;
    });
    EXPECT_EQ(r.errors, 0u);
    EXPECT_FALSE(r.canceled);
    EXPECT_EQ(lastDone, lastTotal);
    for (const test::GuestFile &f : g.files) {
        const std::string name = f.path + (f.stream.empty() ? "" : ":" + f.stream);
        const std::filesystem::path copied = out / "_" / name;
        EXPECT_TRUE(std::filesystem::is_regular_file(copied)) << copied;
        EXPECT_EQ(fileBytes(copied), f.bytes) << name;
    }
    EXPECT_TRUE(g.log.contains("Finished: "));
    // The folder exists now: nothing is overwritten, the copy gets a new name.
    auto readme = g.fs->find("/readme.txt");
    ASSERT_TRUE(readme);
    r = copyGuestOut(*g.fs, {*readme, *readme}, out / "_");
    EXPECT_EQ(r.files, 2u);
    EXPECT_EQ(fileBytes(out / "_" / "readme (1).txt"), g.files[0].bytes);
    EXPECT_EQ(fileBytes(out / "_" / "readme (2).txt"), g.files[0].bytes);
    EXPECT_EQ(fileBytes(out / "_" / "readme.txt"), g.files[0].bytes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuestCopy, ::testing::Values(GuestKind::Ntfs, GuestKind::Ext4, GuestKind::Fat32),
                         [](const auto &info) { return std::string(test::guestKindName(info.param)); });

TEST(GuestCopyFat, DeletedFileIsListedAsDeletedAndItsContentComesBack) {
    if (!test::haveGuestTools(GuestKind::Fat32))
        GTEST_SKIP() << "tools missing";
    Guest g;
    const auto gone = test::patternBytes(9000, 77);
    ASSERT_TRUE(g.make(GuestKind::Fat32, {{"gone.bin", gone, "", true}}));
    auto top = g.fs->list(g.fs->root());
    ASSERT_TRUE(top);
    const GuestEntry *deleted = nullptr;
    for (const GuestEntry &e : *top)
        if (e.deleted && e.size == gone.size())
            deleted = &e;
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(g.fs->find("/gone.bin") && !g.fs->find("/gone.bin")->deleted);
    const std::filesystem::path out = g.dir / "out";
    std::filesystem::create_directory(out);
    CopyOutResult r = copyGuestOut(*g.fs, {*deleted}, out);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(fileBytes(out / deleted->name), gone);
}

TEST(GuestCopyCancel, CanceledCopyLeavesNoFile) {
    if (!test::haveGuestTools(GuestKind::Ext4))
        GTEST_SKIP() << "tools missing";
    Guest g;
    ASSERT_TRUE(g.make(GuestKind::Ext4));
    auto large = g.fs->find("/large.bin");
    ASSERT_TRUE(large);
    const std::filesystem::path out = g.dir / "out";
    std::filesystem::create_directory(out);
    std::atomic<bool> cancel{true};
    CopyOutResult r = copyGuestOut(*g.fs, {*large}, out, {}, &cancel);
    EXPECT_TRUE(r.canceled);
    EXPECT_EQ(r.files, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(out));
    EXPECT_TRUE(g.log.contains("Canceled: "));
}

} // namespace
} // namespace ks
