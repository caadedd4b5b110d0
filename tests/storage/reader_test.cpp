// One read contract, run against every kind of device.
#include "raid_fixture.h"
#include "storage/device.h"
#include "storage/file_source.h"
#include "storage/memory_source.h"
#include "temp_image.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace ks {
namespace {

using test::HandLayout;
using test::kParityP;

// The access mode the kernel records for an open descriptor.
int accessMode(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (in >> key) {
        if (key == "flags:") {
            std::string octal;
            in >> octal;
            return static_cast<int>(std::stoul(octal, nullptr, 8)) & O_ACCMODE;
        }
    }
    return -1;
}

// Every descriptor of this process open on a file inside folder, whoever
// opened it (our reader or a container library).
std::vector<int> openDescriptors(const std::filesystem::path &folder) {
    std::vector<int> fds;
    const std::string prefix = std::filesystem::canonical(folder).string() + "/";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        const std::string target = std::filesystem::read_symlink(entry.path(), link).string();
        if (!link && target.rfind(prefix, 0) == 0)
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

struct Source {
    std::unique_ptr<test::TempDir> dir = std::make_unique<test::TempDir>();
    DeviceList members; // devices a logical volume points at
    Device device;
    std::vector<std::uint8_t> expected; // the device's bytes from offset 0
    bool files = true;                  // read from files in dir
    bool sources = false;               // read through sources, open while held
};

using Maker = std::function<void(Source &)>;

const HandLayout kRaid5LeftSymmetric{3, {{0, 1, kParityP}, {1, kParityP, 0}, {kParityP, 0, 1}}};

std::vector<std::pair<std::string, Maker>> makers() {
    return {
        {"Image", [](Source &s) {
             s.expected = test::patternBytes(300000);
             s.device.kind = DeviceKind::ImageFile;
             s.device.path = test::writeReadOnly(*s.dir / "disk.img", s.expected);
         }},
        {"ImageSource", [](Source &s) {
             s.expected = test::patternBytes(300000, 5);
             s.device.source = FileSource::open(test::writeReadOnly(*s.dir / "source.img", s.expected));
             ASSERT_TRUE(s.device.source);
             s.sources = true;
         }},
        {"Memory", [](Source &s) {
             s.expected = test::patternBytes(300000, 13);
             s.device.source = std::make_shared<MemorySource>(s.expected);
             s.device.sizeBytes = static_cast<std::int64_t>(s.expected.size());
             s.files = false;
             s.sources = true;
         }},
        {"Raid0", [](Source &s) {
             s.expected = test::patternBytes(4096 * 2 * 9, 7);
             s.device = test::stripeToMembers(*s.dir, "r0", {2, {{0, 1}}}, 4096, 0, s.expected);
         }},
        {"Raid5", [](Source &s) {
             s.expected = test::patternBytes(512 * 2 * 30, 9);
             s.device = test::stripeToMembers(*s.dir, "r5", kRaid5LeftSymmetric, 512, 1024, s.expected);
         }},
        {"Raid5MissingMember", [](Source &s) {
             s.expected = test::patternBytes(1024 * 2 * 12, 11);
             s.device = test::stripeToMembers(*s.dir, "r5m", kRaid5LeftSymmetric, 1024, 0, s.expected);
             test::markMissing(s.device, (*s.dir / "r5m-member1").string());
         }},
        {"LogicalVolume", [](Source &s) {
             // One extent holding segment 0, its partition 4096 bytes into the member.
             s.expected = test::patternBytes(200000, 3);
             std::vector<std::uint8_t> member(4096 + lvmDataOffset);
             member.insert(member.end(), s.expected.begin(), s.expected.end());
             Device extent;
             extent.kind = DeviceKind::ImageFile;
             extent.path = test::writeReadOnly(*s.dir / "extent.img", member);
             s.members.push_back(extent);
             s.device.kind = DeviceKind::LogicalVolume;
             s.device.path = "Logic Volume0";
             s.device.segments.push_back({os::kNoHandle, &s.members.back(), 4096, 0, 0});
         }},
        {"LogicalVolumeOnSource", [](Source &s) {
             s.expected = test::patternBytes(200000, 17);
             std::vector<std::uint8_t> member(lvmDataOffset);
             member.insert(member.end(), s.expected.begin(), s.expected.end());
             Device extent;
             extent.kind = DeviceKind::ImageFile;
             extent.source = FileSource::open(test::writeReadOnly(*s.dir / "extent.img", member));
             ASSERT_TRUE(extent.source);
             s.members.push_back(std::move(extent));
             s.device.kind = DeviceKind::LogicalVolume;
             s.device.segments.push_back({os::kNoHandle, &s.members.back(), 0, 0, 0});
             s.sources = true;
         }},
    };
}

class ReadContract : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        makers()[GetParam()].second(source);
        handle.device = &source.device;
        ASSERT_EQ(openDevice(handle, 1, 1), 1);
    }
    void TearDown() override { closeDevice(handle); }
    std::vector<std::uint8_t> read(std::int64_t offset, std::uint32_t length, std::uint32_t *got) {
        std::vector<std::uint8_t> out(length, 0xEE);
        *got = readDevice(handle, out.data(), length, offset);
        out.resize(*got);
        return out;
    }
    std::vector<std::uint8_t> expect(std::int64_t offset, std::size_t length) {
        auto first = source.expected.begin() + offset;
        return {first, first + static_cast<std::ptrdiff_t>(length)};
    }
    Source source;
    DeviceHandle handle;
};

TEST_P(ReadContract, EveryHandleIsReadOnly) {
    auto fds = openDescriptors(source.dir->path());
    ASSERT_EQ(fds.empty(), !source.files);
    for (int fd : fds)
        EXPECT_EQ(accessMode(fd), O_RDONLY) << fd;
}

TEST_P(ReadContract, ReadsMatchAtAnyOffsetAndLength) {
    const std::int64_t size = static_cast<std::int64_t>(source.expected.size());
    const std::int64_t offsets[] = {0, 1, 511, 512, 1000, 4095, 4097, 12345, size / 2 + 3};
    const std::uint32_t lengths[] = {1, 7, 512, 1536, 4096, 10000, 40000};
    for (std::int64_t offset : offsets)
        for (std::uint32_t length : lengths) {
            if (offset + length > size)
                continue;
            std::uint32_t got = 0;
            auto bytes = read(offset, length, &got);
            ASSERT_EQ(got, length) << "offset " << offset << " length " << length;
            ASSERT_EQ(bytes, expect(offset, length)) << "offset " << offset << " length " << length;
        }
    std::uint32_t got = 0;
    auto all = read(0, static_cast<std::uint32_t>(size), &got);
    EXPECT_EQ(all, source.expected);
}

TEST_P(ReadContract, RejectsBadRequestsAtTheDoor) {
    std::uint8_t buffer[64];
    EXPECT_EQ(readDevice(handle, buffer, 0, 0), 0u);
    EXPECT_EQ(readDevice(handle, nullptr, 64, 0), 0u);
    EXPECT_EQ(readDevice(handle, buffer, 64, -1), 0u);
    EXPECT_EQ(readDevice(handle, buffer, 64, std::numeric_limits<std::int64_t>::max() - 10), 0u);
    DeviceHandle none;
    EXPECT_EQ(readDevice(none, buffer, 64, 0), 0u);
}

TEST_P(ReadContract, ReadAcrossTheEndIsShortAndBeyondItFails) {
    const std::int64_t size = static_cast<std::int64_t>(source.expected.size());
    std::uint32_t got = 0;
    auto tail = read(size - 100, 4096, &got);
    EXPECT_GE(got, 100u);
    ASSERT_GE(tail.size(), 100u);
    EXPECT_EQ(std::vector<std::uint8_t>(tail.begin(), tail.begin() + 100), expect(size - 100, 100));
    read(size + (1 << 20), 512, &got);
    EXPECT_EQ(got, 0u);
}

// Batches of pieces read what readDevice reads, one ring's worth and more,
// out of order; a piece that runs past the end or reads nothing fails the batch.
TEST_P(ReadContract, PiecesReadWhatReadDeviceReads) {
    const std::int64_t size = static_cast<std::int64_t>(source.expected.size());
    std::vector<std::pair<std::int64_t, std::size_t>> places;
    for (std::int64_t i = 0; i < 150; ++i)
        places.push_back({(size - 600) - i * 97 % (size - 600), static_cast<std::size_t>(1 + i * 7 % 512)});
    places.push_back({size - 1, 1});
    std::vector<std::vector<std::uint8_t>> buffers;
    buffers.reserve(places.size());
    std::vector<DevicePiece> pieces;
    for (const auto &[offset, length] : places) {
        buffers.emplace_back(length, 0xEE);
        pieces.push_back({offset, std::as_writable_bytes(std::span(buffers.back()))});
    }
    ASSERT_TRUE(readDevicePieces(handle, pieces));
    for (std::size_t i = 0; i < places.size(); ++i)
        ASSERT_EQ(buffers[i], expect(places[i].first, places[i].second)) << "piece " << i;

    std::vector<std::uint8_t> over(512);
    pieces.push_back({size - 100, std::as_writable_bytes(std::span(over))});
    EXPECT_FALSE(readDevicePieces(handle, pieces));
    pieces.back() = {0, {}};
    EXPECT_FALSE(readDevicePieces(handle, pieces));
}

TEST_P(ReadContract, ClosedDeviceReadsNothing) {
    if (source.sources)
        GTEST_SKIP() << "a source stays open while a device holds it";
    closeDevice(handle);
    std::uint8_t buffer[16];
    EXPECT_EQ(readDevice(handle, buffer, sizeof buffer, 0), 0u);
    EXPECT_TRUE(openDescriptors(source.dir->path()).empty());
}

TEST_P(ReadContract, SourceGoesAwayWithItsLastHolder) {
    if (!source.sources || !source.files)
        GTEST_SKIP() << "not read through file sources";
    closeDevice(handle);
    source.device.source.reset();
    source.device.segments.clear(); // they point into members
    source.members.clear();
    EXPECT_TRUE(openDescriptors(source.dir->path()).empty());
}

INSTANTIATE_TEST_SUITE_P(AllKinds, ReadContract, ::testing::Range<std::size_t>(0, makers().size()),
                         [](const auto &info) { return makers()[info.param].first; });

TEST(Reader, UnknownKindAndMissingFileReadNothing) {
    test::TempDir dir;
    Device device;
    device.kind = static_cast<DeviceKind>(3);
    device.path = test::writeReadOnly(dir / "x.img", test::patternBytes(1024));
    DeviceHandle h{os::kNoHandle, &device};
    EXPECT_EQ(openDevice(h, 1, 1), 0);
    std::uint8_t buffer[16];
    EXPECT_EQ(readDevice(h, buffer, 16, 0), 0u);
    device.kind = DeviceKind::ImageFile;
    device.path = (dir / "absent.img").string();
    EXPECT_EQ(openDevice(h, 1, 1), 0);
    EXPECT_EQ(h.handle, os::kNoHandle);
}

// A source whose reads fail from a given offset on, as a damaged container does.
class FailingSource : public MemorySource {
public:
    FailingSource(std::vector<std::uint8_t> bytes, std::int64_t failFrom)
        : MemorySource(std::move(bytes), "failing"), failFrom_(failFrom) {}
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        const std::int64_t good = std::clamp<std::int64_t>(failFrom_ - offset, 0, static_cast<std::int64_t>(out.size()));
        ReadResult result = good > 0 ? MemorySource::readAt(out.first(static_cast<std::size_t>(good)), offset) : ReadResult{};
        if (result.bytes < out.size()) {
            result.error = std::errc::io_error;
            result.why = "chunk at " + std::to_string(failFrom_) + " is damaged";
        }
        return result;
    }

private:
    std::int64_t failFrom_;
};

TEST(SourceReader, FailedInnerReadGivesTheBytesBeforeItAndTheReason) {
    auto bytes = test::patternBytes(8192, 21);
    auto failing = std::make_shared<FailingSource>(bytes, 5000);
    Device device;
    device.source = failing;
    DeviceHandle h{os::kNoHandle, &device};
    ASSERT_EQ(openDevice(h, 1, 1), 1);
    std::vector<std::uint8_t> out(4096);
    EXPECT_EQ(readDevice(h, out.data(), 4096, 0), 4096u);
    EXPECT_EQ(readDevice(h, out.data(), 4096, 4000), 1000u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000, bytes.begin() + 4000));
    EXPECT_EQ(readDevice(h, out.data(), 512, 6000), 0u);
    ReadResult result = readChecked(*failing, std::as_writable_bytes(std::span(out)).first(2000), 4000);
    EXPECT_EQ(result.bytes, 1000u);
    EXPECT_EQ(result.error, std::errc::io_error);
    EXPECT_EQ(result.why, "chunk at 5000 is damaged");
}

TEST(SourceReader, DoorRefusesAndClipsBeforeTheSourceSeesTheRequest) {
    MemorySource memory(test::patternBytes(1000));
    std::vector<std::byte> out(100);
    EXPECT_EQ(readChecked(memory, out, -1).error, std::errc::invalid_argument);
    EXPECT_EQ(readChecked(memory, std::span<std::byte>(), 0).error, std::errc::invalid_argument);
    EXPECT_EQ(readChecked(memory, out, std::numeric_limits<std::int64_t>::max() - 10).error,
              std::errc::invalid_argument);
    ReadResult tail = readChecked(memory, out, 950);
    EXPECT_TRUE(tail.ok());
    EXPECT_EQ(tail.bytes, 50u);
    ReadResult past = readChecked(memory, out, 1000);
    EXPECT_TRUE(past.ok());
    EXPECT_EQ(past.bytes, 0u);
}

TEST(RaidReader, MissingDataMemberWithoutRebuildEndsTheRead) {
    test::TempDir dir;
    auto logical = test::patternBytes(512 * 2 * 6);
    Device raid = test::stripeToMembers(dir, "m", kRaid5LeftSymmetric, 512, 0, logical);
    test::markMissing(raid, (dir / "m-member0").string());
    RaidRows rows; // same layout, but no row may rebuild
    for (const auto &[key, row] : raid.raidRows)
        rows.emplace(RaidRowKey{key.row, 0}, row);
    {
    }
    raid.raidRows = rows;
    DeviceHandle h{os::kNoHandle, &raid};
    ASSERT_EQ(openDevice(h, 1, 1), 1);
    std::vector<std::uint8_t> out(4096);
    // Row 0 holds D0 on member 0: nothing can be copied.
    EXPECT_EQ(readDevice(h, out.data(), 1024, 0), 0u);
    // From inside D1 of row 0 the read ends where row 1's D0 (member 2) ...
    // ... is present, so it goes on until row 1's D1 on member 0.
    std::uint32_t got = readDevice(h, out.data(), 4096, 512 + 100);
    EXPECT_EQ(got, 412u + 512u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, logical.begin() + 612));
    closeDevice(h);
}

TEST(RaidReader, LayoutWithoutDataRowsEndsInsteadOfLooping) {
    test::TempDir dir;
    Device raid = test::stripeToMembers(dir, "z", {2, {{0, kParityP}, {0, kParityP}}}, 512, 0,
                                        test::patternBytes(512 * 4));
    // Hand-edit row 1 so it holds parity only.
    auto row1 = raid.raidRows.find(RaidRowKey{1, 0});
    RaidRow parityOnly;
    parityOnly.emplace(1, row1->second.at(1));
    row1->second = parityOnly;
    DeviceHandle h{os::kNoHandle, &raid};
    ASSERT_EQ(openDevice(h, 1, 1), 1);
    std::vector<std::uint8_t> out(512 * 8);
    // Row 0 gives one stripe, row 1 none, row 0 again (next cycle) one more ...
    // until the members end: the read stops, it does not spin.
    std::uint32_t got = readDevice(h, out.data(), static_cast<std::uint32_t>(out.size()), 0);
    EXPECT_LT(got, out.size());
    // A layout with no data anywhere reads nothing.
    raid.raidRows.begin()->second = parityOnly;
    EXPECT_EQ(readDevice(h, out.data(), 512, 0), 0u);
    closeDevice(h);
}

// A batch reads what each of its reads would read alone: on several files,
// short at an end, failing on no file, past the ring's size and with more
// pieces than one system call takes.
TEST(Platform, BatchReadsMatchScatteredReads) {
    test::TempDir dir;
    const std::vector<std::uint8_t> bytesA = test::patternBytes(10000, 1), bytesB = test::patternBytes(3000, 2);
    os::Handle a = os::openRead(test::writeReadOnly(dir / "a", bytesA));
    os::Handle b = os::openRead(test::writeReadOnly(dir / "b", bytesB));
    ASSERT_NE(a, os::kNoHandle);
    ASSERT_NE(b, os::kNoHandle);
    struct Case {
        os::Handle handle;
        std::vector<std::size_t> pieces;
        std::int64_t offset;
    };
    std::vector<Case> cases = {
        {a, {100, 200, 50}, 0}, {b, {1000, 5000}, 500}, {a, {64}, 20000}, {os::kNoHandle, {10}, 0},
        {b, std::vector<std::size_t>(1100, 1), 7},
    };
    for (int i = 0; i < 70; ++i)
        cases.push_back({i % 2 ? a : b, {7, 13}, i * 31});
    std::vector<std::vector<std::uint8_t>> batched, alone;
    std::vector<std::vector<std::span<std::byte>>> spans(cases.size() * 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::size_t total = 0;
        for (std::size_t n : cases[i].pieces)
            total += n;
        batched.emplace_back(total, 0xEE);
        alone.emplace_back(total, 0xEE);
        for (auto *buffer : {&batched.back(), &alone.back()}) {
            auto &list = spans[2 * i + (buffer == &alone.back())];
            std::size_t at = 0;
            for (std::size_t n : cases[i].pieces) {
                list.push_back(std::span(reinterpret_cast<std::byte *>(buffer->data() + at), n));
                at += n;
            }
        }
    }
    std::vector<os::BatchRead> batch;
    for (std::size_t i = 0; i < cases.size(); ++i)
        batch.push_back({cases[i].handle, spans[2 * i], cases[i].offset, -2});
    os::readBatch(batch);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::int64_t got = os::readScattered(cases[i].handle, spans[2 * i + 1], cases[i].offset);
        EXPECT_EQ(batch[i].got, got) << "read " << i;
        EXPECT_EQ(batched[i], alone[i]) << "read " << i;
    }
    EXPECT_EQ(batch[0].got, 350);
    EXPECT_EQ(batch[1].got, 2500);
    EXPECT_EQ(batch[2].got, 0);
    EXPECT_EQ(batch[3].got, -1);
    EXPECT_EQ(batch[4].got, 1100);
    os::close(a);
    os::close(b);
}

TEST(RaidReader, OpenFailsWholeAndClosesWhatItOpened) {
    test::TempDir dir;
    Device raid = test::stripeToMembers(dir, "f", kRaid5LeftSymmetric, 512, 0, test::patternBytes(4096));
    raid.raidRows.begin()->second.at(2).path = (dir / "gone").string();
    DeviceHandle h{os::kNoHandle, &raid};
    EXPECT_EQ(openDevice(h, 1, 1), 0);
    for (const auto &[key, row] : raid.raidRows)
        for (const auto &[column, member] : row)
            EXPECT_FALSE(member.source);
    Device empty;
    empty.kind = DeviceKind::VirtualRaid;
    DeviceHandle e{os::kNoHandle, &empty};
    EXPECT_EQ(openDevice(e, 1, 1), 0);
}

// Sparse extent files: only the marker bytes are written.
std::string sparseWithMarkers(const std::filesystem::path &path, std::int64_t size,
                              const std::vector<std::pair<std::int64_t, std::string>> &markers) {
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto &[at, text] : markers) {
            out.seekp(at);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
    }
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
    std::filesystem::permissions(path, std::filesystem::perms::owner_read, std::filesystem::perm_options::replace);
    return path.string();
}

TEST(LogicalVolumeReader, SegmentsMapToTheirExtents) {
    test::TempDir dir;
    const std::int64_t mib = 1 << 20;
    // Extent A: segments 0..3, partition at 1 MiB. Extent B: segments 4..9 at 0.
    DeviceList members;
    Device a, b;
    a.kind = b.kind = DeviceKind::ImageFile;
    a.path = sparseWithMarkers(dir / "a.img", 20 * mib, {{mib + lvmDataOffset + 100, "seg0"}});
    const std::int64_t inSegment5 = 5 * segmentSize + 777;
    b.path = sparseWithMarkers(dir / "b.img", lvmDataOffset + 2 * segmentSize,
                               {{lvmDataOffset + (inSegment5 - 4 * segmentSize), "seg5"}});
    members.push_back(a);
    members.push_back(b);
    Device lv;
    lv.kind = DeviceKind::LogicalVolume;
    lv.segments.push_back({os::kNoHandle, &members.front(), mib, 0, 3});
    lv.segments.push_back({os::kNoHandle, &members.back(), 0, 4, 9});
    // An overlapping later extent never wins.
    lv.segments.push_back({os::kNoHandle, &members.front(), 0, 5, 5});
    DeviceHandle h{os::kNoHandle, &lv};
    ASSERT_EQ(openDevice(h, 1, 1), 1);
    char text[5] = {};
    EXPECT_EQ(readDevice(h, text, 4, 100), 4u);
    EXPECT_STREQ(text, "seg0");
    EXPECT_EQ(readDevice(h, text, 4, inSegment5), 4u);
    EXPECT_STREQ(text, "seg5");
    EXPECT_EQ(readDevice(h, text, 4, 10 * segmentSize), 0u); // outside every segment
    closeDevice(h);
    for (const LvSegment &s : lv.segments)
        EXPECT_EQ(s.handle, os::kNoHandle);
}

TEST(LogicalVolumeReader, FailedOpenClosesEarlierSegments) {
    test::TempDir dir;
    DeviceList members;
    Device a, missing;
    a.kind = missing.kind = DeviceKind::ImageFile;
    a.path = test::writeReadOnly(dir / "a.img", test::patternBytes(1024));
    missing.path = (dir / "missing.img").string();
    members.push_back(a);
    members.push_back(missing);
    Device lv;
    lv.kind = DeviceKind::LogicalVolume;
    lv.segments.push_back({os::kNoHandle, &members.front(), 0, 0, 0});
    lv.segments.push_back({os::kNoHandle, &members.back(), 0, 1, 1});
    DeviceHandle h{os::kNoHandle, &lv};
    EXPECT_EQ(openDevice(h, 1, 1), 0);
    EXPECT_EQ(lv.segments[0].handle, os::kNoHandle);
    EXPECT_EQ(lv.segments[1].handle, os::kNoHandle);
}

TEST(LogicalVolumeReader, VolumeThatNamesItselfDoesNotRecurseForever) {
    Device lv;
    lv.kind = DeviceKind::LogicalVolume;
    lv.segments.push_back({os::kNoHandle, &lv, 0, 0, 0});
    DeviceHandle h{os::kNoHandle, &lv};
    openDevice(h, 1, 1);
    std::uint8_t buffer[8];
    EXPECT_EQ(readDevice(h, buffer, 8, 0), 0u);
    closeDevice(h);
}

} // namespace
} // namespace ks
