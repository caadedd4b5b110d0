// Copy-out of guest file systems made by the real tools.
#include "guest_disk.h"
#include "jobs/guest_copy.h"
#include "jobs/sources.h"
#include "storage/file_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace ks {
namespace {

using test::fileBytes;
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
    for (const GuestEntry &e : top->entries)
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

std::uint64_t allocatedBytes(const std::filesystem::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// The guest reader cannot say where a file is empty: runs of zeros it reads
// are left out of a sparse copy, written by a dense one, and hashed in both.
TEST(GuestCopySparse, ZeroRunsBecomeHolesUnlessDenseAndEveryFileIsHashed) {
    if (!test::haveGuestTools(GuestKind::Ext4))
        GTEST_SKIP() << "tools missing";
    std::vector<std::uint8_t> holes = test::patternBytes(8192, 41);
    holes.resize(holes.size() + (3 << 20));
    const auto tail = test::patternBytes(5000, 42);
    holes.insert(holes.end(), tail.begin(), tail.end());
    Guest g;
    ASSERT_TRUE(g.make(GuestKind::Ext4, {{"docs/holes.bin", holes, ""}}));
    const std::filesystem::path expected = g.dir / "expected.bin";
    {
        std::ofstream(expected, std::ios::binary).write(reinterpret_cast<const char *>(holes.data()),
                                                        static_cast<std::streamsize>(holes.size()));
    }
    std::string error;
    const auto want = hashFile(expected, error);
    ASSERT_TRUE(want) << error;
    auto docs = g.fs->find("/docs");
    ASSERT_TRUE(docs);
    for (const bool dense : {false, true}) {
        const std::filesystem::path out = g.dir / (dense ? "dense" : "sparse");
        std::filesystem::create_directory(out);
        CopyOptions options;
        options.dense = dense;
        options.hash = true;
        CopyOutResult r = copyGuestOut(*g.fs, {GuestCopyItem{*docs, "/docs"}}, out, {}, &jobCancel, options);
        EXPECT_EQ(r.errors, 0u);
        const std::filesystem::path copied = out / "docs" / "holes.bin";
        EXPECT_EQ(fileBytes(copied), holes);
        if (dense)
            EXPECT_GE(allocatedBytes(copied), holes.size());
        else
            EXPECT_LT(allocatedBytes(copied), std::uint64_t{1} << 20);
        const CopiedFile *record = nullptr;
        for (const CopiedFile &f : r.copied)
            if (f.volumePath == "/docs/holes.bin")
                record = &f;
        ASSERT_TRUE(record) << "no report entry with the guest path";
        EXPECT_EQ(record->path, copied);
        EXPECT_EQ(record->digests.sha256, want->sha256);
        EXPECT_EQ(record->digests.md5, want->md5);
        EXPECT_EQ(r.copied.size(), r.files);
    }
}

// Bytes of another source, with one range that cannot be read.
class DamagedSource : public ByteSource {
public:
    DamagedSource(std::shared_ptr<const ByteSource> inner, std::int64_t from, std::int64_t to)
        : inner_(std::move(inner)), from_(from), to_(to) {}
    std::int64_t size() const override { return inner_->size(); }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        const auto end = offset + static_cast<std::int64_t>(out.size());
        if (end <= from_ || offset >= to_)
            return inner_->readAt(out, offset);
        ReadResult r;
        if (offset < from_)
            r = inner_->readAt(out.first(static_cast<std::size_t>(from_ - offset)), offset);
        r.error = std::errc::io_error;
        r.why = "damaged";
        return r;
    }
    std::string describe() const override { return "damaged " + inner_->describe(); }

private:
    std::shared_ptr<const ByteSource> inner_;
    std::int64_t from_, to_;
};

// A guest disk with an unreadable stretch inside a file: with
// continueOnError the copy goes on, writes the stretch as zeros and lists it.
TEST(GuestCopyDamage, UnreadableRangesBecomeZerosAndAreListed) {
    if (!test::haveGuestTools(GuestKind::Ext4))
        GTEST_SKIP() << "tools missing";
    Guest g;
    ASSERT_TRUE(g.make(GuestKind::Ext4));
    const std::vector<std::uint8_t> &large = g.files[3].bytes;
    // Where large.bin's first bytes lie on the disk; 8 KiB from 256 KiB on are lost.
    const auto disk = fileBytes(g.dir / "disk.img");
    const auto at = std::search(disk.begin(), disk.end(), large.begin(), large.begin() + 4096);
    ASSERT_NE(at, disk.end());
    const std::int64_t lost = (at - disk.begin()) + (256 << 10);
    Device &device = g.devices.back();
    g.fs.reset();
    std::shared_ptr<const ByteSource> whole = device.source;
    if (!whole)
        whole = FileSource::open((g.dir / "disk.img").string());
    ASSERT_TRUE(whole);
    device.source = std::make_shared<DamagedSource>(whole, lost, lost + 8192);
    std::string why;
    g.fs = GuestFileSystem::open(device, device.partitions[0], &g.log, why);
    ASSERT_TRUE(g.fs) << why;
    auto entry = g.fs->find("/large.bin");
    ASSERT_TRUE(entry);
    const std::filesystem::path out = g.dir / "out";
    std::filesystem::create_directory(out);
    CopyOptions options;
    options.continueOnError = true;
    CopyOutResult r = copyGuestOut(*g.fs, {GuestCopyItem{*entry, "/large.bin"}}, out, {}, &jobCancel, options);
    EXPECT_EQ(r.files, 1u);
    EXPECT_EQ(r.errors, 1u);
    ASSERT_EQ(r.copied.size(), 1u);
    const auto &damaged = r.copied[0].damaged;
    ASSERT_FALSE(damaged.empty());
    EXPECT_LE(damaged.front().first, std::uint64_t{256} << 10);
    EXPECT_GE(damaged.back().second, (std::uint64_t{256} << 10) + 8192);
    const std::vector<std::uint8_t> copied = fileBytes(out / "large.bin");
    ASSERT_EQ(copied.size(), large.size());
    // Outside the listed ranges the file is whole; inside them it is zeros.
    std::uint64_t from = 0;
    for (const auto &[start, end] : damaged) {
        EXPECT_TRUE(std::equal(large.begin() + static_cast<std::ptrdiff_t>(from),
                               large.begin() + static_cast<std::ptrdiff_t>(start),
                               copied.begin() + static_cast<std::ptrdiff_t>(from)));
        EXPECT_TRUE(std::all_of(copied.begin() + static_cast<std::ptrdiff_t>(start),
                                copied.begin() + static_cast<std::ptrdiff_t>(end),
                                [](std::uint8_t v) { return v == 0; }));
        from = end;
    }
    EXPECT_TRUE(std::equal(large.begin() + static_cast<std::ptrdiff_t>(from), large.end(),
                           copied.begin() + static_cast<std::ptrdiff_t>(from)));
    EXPECT_TRUE(g.log.contains("unreadable ranges written as zeros"));
}

} // namespace
} // namespace ks
