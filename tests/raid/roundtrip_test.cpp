// Members striped from a source image must assemble back into that image.
#include "base/log.h"
#include "raid/layout.h"
#include "jobs/raid_assembly.h"
#include "raid/stripe_map.h"
#include "striper.h"
#include "temp_image.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>
#include <tuple>

namespace ks {
namespace {

using test::Geometry;

struct Assembly {
    test::TempDir dir;
    Device raid;
    LogBook log;
};

// Writes the members (leaving out the missing one) and builds the RAID from
// the generated table, as the RAID window would.
void assemble(Assembly &a, const Geometry &g, std::uint32_t stripeSize, std::size_t memberStart,
              const std::vector<std::uint8_t> &source, int missing) {
    auto images = test::stripe(g, stripeSize, memberStart, source);
    std::vector<RaidMemberInput> members;
    for (int m = 0; m < g.members; ++m) {
        if (m == missing) {
            members.push_back({"", 0, true});
            continue;
        }
        std::string path = test::writeReadOnly(a.dir / fmt::format("member{}", m), images[m]);
        members.push_back({path, static_cast<std::int64_t>(images[m].size()), false});
    }
    LayoutTable table;
    ASSERT_TRUE(generateLayout(table, g.members, g.level, g.layout, static_cast<std::uint32_t>(g.delay)));
    a.raid.kind = DeviceKind::VirtualRaid;
    a.raid.path = "Virtual Raid";
    a.raid.displayName = "Virtual Raid 0";
    ASSERT_EQ(assembleRaid(a.raid, members, table, stripeSize, static_cast<std::int64_t>(memberStart), &a.log), 1);
}

// Reads the device in pieces that straddle stripes and rows; the first
// mismatch is reported by offset.
void expectSameBytes(Device &raid, const std::vector<std::uint8_t> &source, std::uint32_t piece,
                     const std::string &what) {
    DeviceHandle h{os::kNoHandle, &raid};
    ASSERT_EQ(openDevice(h, 1, 1), 1) << what;
    std::vector<std::uint8_t> buffer(piece);
    for (std::size_t at = 0; at < source.size(); at += piece) {
        const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(piece, source.size() - at));
        const std::uint32_t got = readDevice(h, buffer.data(), want, static_cast<std::int64_t>(at));
        ASSERT_EQ(got, want) << what << " at " << at;
        auto mismatch = std::mismatch(buffer.begin(), buffer.begin() + want, source.begin() + at);
        ASSERT_EQ(mismatch.first, buffer.begin() + want)
            << what << ": first wrong byte at " << at + (mismatch.first - buffer.begin());
    }
    closeDevice(h);
}

struct Config {
    const char *name;
    RaidLevel level;
    ParityLayout layout;
};

const Config kConfigs[] = {
    {"Striped", RaidLevel::Striped, ParityLayout::LeftSymmetric},
    {"Dedicated", RaidLevel::DedicatedParity, ParityLayout::LeftSymmetric},
    {"RotatingLS", RaidLevel::RotatingParity, ParityLayout::LeftSymmetric},
    {"RotatingLA", RaidLevel::RotatingParity, ParityLayout::LeftAsymmetric},
    {"RotatingRS", RaidLevel::RotatingParity, ParityLayout::RightSymmetric},
    {"RotatingRA", RaidLevel::RotatingParity, ParityLayout::RightAsymmetric},
    {"DualLS", RaidLevel::DualParity, ParityLayout::LeftSymmetric},
    {"DualLA", RaidLevel::DualParity, ParityLayout::LeftAsymmetric},
    {"DualRS", RaidLevel::DualParity, ParityLayout::RightSymmetric},
    {"DualRA", RaidLevel::DualParity, ParityLayout::RightAsymmetric},
    {"DelayedLS", RaidLevel::DelayedParity, ParityLayout::LeftSymmetric},
    {"DelayedLA", RaidLevel::DelayedParity, ParityLayout::LeftAsymmetric},
    {"DelayedRS", RaidLevel::DelayedParity, ParityLayout::RightSymmetric},
    {"DelayedRA", RaidLevel::DelayedParity, ParityLayout::RightAsymmetric},
};
constexpr int kStripeIndexes[] = {0, 3, 7, 11}; // 512 B, 4 KiB, 64 KiB, 1 MiB

class RoundTrip : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
    Geometry geometry() const {
        const Config &c = kConfigs[std::get<0>(GetParam())];
        return {c.level, c.layout, 5, 3};
    }
    std::uint32_t stripeSize() const { return stripeSizeOfIndex(std::get<1>(GetParam())); }
    // Two turns of the layout plus part of a row, at most about 3 MiB.
    std::vector<std::uint8_t> source() const {
        const Geometry g = geometry();
        const std::size_t rowBytes = std::size_t(test::dataPerRow(g)) * stripeSize();
        const std::size_t turnRows = g.level == RaidLevel::DelayedParity ? 5 * 3 : 5;
        const std::size_t rows = std::max<std::size_t>(2, std::min(2 * turnRows, (3u << 20) / rowBytes));
        return test::mbrSourceImage(rows * rowBytes + rowBytes / 2 + 512, 40 + std::get<0>(GetParam()));
    }
    std::size_t memberStart() const { return std::get<1>(GetParam()) % 2 ? 1536 : 0; }
};

TEST_P(RoundTrip, AssemblesTheSourceByteForByte) {
    const auto image = source();
    Assembly a;
    assemble(a, geometry(), stripeSize(), memberStart(), image, -1);
    if (HasFatalFailure())
        return;
    expectSameBytes(a.raid, image, 3 * stripeSize() + 123, "all members");
}

// Every level with parity; striped sets are checked on their own below.
class RoundTripMissing : public RoundTrip {};

TEST_P(RoundTripMissing, RebuildsAMissingMember) {
    const Geometry g = geometry();
    const auto image = source();
    const int missing = (std::get<0>(GetParam()) + std::get<1>(GetParam())) % g.members;
    Assembly a;
    assemble(a, g, stripeSize(), memberStart(), image, missing);
    if (HasFatalFailure())
        return;
    expectSameBytes(a.raid, image, 2 * stripeSize() + 77, fmt::format("member {} missing", missing));
}

INSTANTIATE_TEST_SUITE_P(AllLevels, RoundTrip,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kConfigs))),
                                            ::testing::ValuesIn(kStripeIndexes)),
                         [](const auto &info) {
                             return std::string(kConfigs[std::get<0>(info.param)].name) + "_" +
                                    std::to_string(stripeSizeOfIndex(std::get<1>(info.param)));
                         });
INSTANTIATE_TEST_SUITE_P(ParityLevels, RoundTripMissing,
                         ::testing::Combine(::testing::Range(1, static_cast<int>(std::size(kConfigs))),
                                            ::testing::ValuesIn(kStripeIndexes)),
                         [](const auto &info) {
                             return std::string(kConfigs[std::get<0>(info.param)].name) + "_" +
                                    std::to_string(stripeSizeOfIndex(std::get<1>(info.param)));
                         });

TEST(RaidRebuild, EveryMemberMissingInTurn) {
    for (const Config &c : kConfigs) {
        if (c.level == RaidLevel::Striped)
            continue;
        for (int members : {3, 4, 6}) {
            const Geometry g{c.level, c.layout, members, 2};
            const auto image = test::mbrSourceImage(512 * 4 * 60 + 100, members);
            for (int missing = 0; missing < members; ++missing) {
                Assembly a;
                assemble(a, g, 512, 512, image, missing);
                if (HasFatalFailure())
                    return;
                expectSameBytes(a.raid, image, 1000,
                                fmt::format("{} n={} member {} missing", c.name, members, missing));
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST(RaidRebuild, StripedSetWithAMissingMemberStopsAtTheGap) {
    const Geometry g{RaidLevel::Striped, ParityLayout::LeftSymmetric, 3, 0};
    const auto image = test::mbrSourceImage(512 * 3 * 8, 5);
    Assembly a;
    assemble(a, g, 512, 0, image, 1);
    ASSERT_FALSE(HasFatalFailure());
    DeviceHandle h{os::kNoHandle, &a.raid};
    ASSERT_EQ(openDevice(h, 1, 1), 1);
    std::vector<std::uint8_t> out(4096);
    // Stripe 0 is on member 0; stripe 1 on the missing member is not invented.
    EXPECT_EQ(readDevice(h, out.data(), 4096, 0), 512u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512, image.begin()));
    EXPECT_EQ(readDevice(h, out.data(), 100, 600), 0u);
    EXPECT_EQ(readDevice(h, out.data(), 512, 1024), 512u);
    closeDevice(h);
}

TEST(RaidRebuild, TwoMissingDataMembersEndTheRead) {
    // Level 3 with members 0 and 1 gone: rows 0 to 2 cannot be rebuilt.
    const Geometry g{RaidLevel::DualParity, ParityLayout::LeftSymmetric, 5, 0};
    const auto image = test::mbrSourceImage(512 * 3 * 10, 6);
    auto images = test::stripe(g, 512, 0, image);
    test::TempDir dir;
    std::vector<RaidMemberInput> members;
    for (int m = 0; m < 5; ++m)
        members.push_back({m < 2 ? "" : test::writeReadOnly(dir / fmt::format("m{}", m), images[m]),
                           static_cast<std::int64_t>(images[m].size()), m < 2});
    LayoutTable table;
    generateLayout(table, 5, g.level, g.layout, 0);
    Device raid;
    raid.kind = DeviceKind::VirtualRaid;
    ASSERT_EQ(buildRaid(raid, members, table, 512, 0), 1);
    DeviceHandle h{os::kNoHandle, &raid};
    ASSERT_EQ(openDevice(h, 1, 1), 1);
    std::vector<std::uint8_t> out(512 * 3 * 5);
    // Row 0 reads data 2 (member 2) only after data 0 and 1 on the missing members.
    EXPECT_EQ(readDevice(h, out.data(), 512, 0), 0u);
    EXPECT_EQ(readDevice(h, out.data(), 512, 1024), 512u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512, image.begin() + 1024));
    // Row 4 (mask 9: Q and one data member) rebuilds from P.
    const std::int64_t row4 = 4 * 3 * 512;
    EXPECT_EQ(readDevice(h, out.data(), 3 * 512, row4), 3u * 512);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 3 * 512, image.begin() + row4));
    closeDevice(h);
}

// A long read with a member missing is read and rebuilt a few rows at a
// time; it must give what reads of one stripe each give, where a member ends
// early (zeros to the end of its stripe, then the end of the read) and at the
// end of the set.
TEST(RaidRebuild, LongReadsGiveWhatShortReadsGive) {
    struct Case {
        Geometry g;
        std::uint32_t stripe;
        int missing;
        int cut;             // member cut short, or -1
        std::size_t cutAt;   // its length then
        std::int64_t start;  // of the long read
    };
    std::vector<Case> cases = {
        {{RaidLevel::RotatingParity, ParityLayout::RightAsymmetric, 5, 0}, 65536, 0, -1, 0, 65536 * 3 + 1000},
        {{RaidLevel::RotatingParity, ParityLayout::LeftAsymmetric, 4, 0}, 4096, 3, 1, 500000, 777},
        {{RaidLevel::DualParity, ParityLayout::LeftSymmetric, 6, 0}, 16384, 4, 0, 300000 + 5, 0},
        {{RaidLevel::DelayedParity, ParityLayout::RightSymmetric, 5, 3}, 65536, 1, 3, 400000, 12345},
    };
    // Each member in turn ends inside a stripe, so its next stripe fails
    // before, after or as the P of a stripe rebuilt in the same row.
    for (int cut = -1; cut < 5; ++cut)
        if (cut != 2)
            cases.push_back({{RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 5, 0}, 65536, 2, cut,
                             std::size_t(65536) * (4 + cut) + 1000, 0});
    for (const Case &c : cases) {
        const std::string what = fmt::format("{} members, stripe {}, member {} missing, member {} cut",
                                             c.g.members, c.stripe, c.missing, c.cut);
        const std::size_t rowBytes = std::size_t(test::dataPerRow(c.g)) * c.stripe;
        const auto image = test::mbrSourceImage((3u << 20) / rowBytes * rowBytes, c.stripe + c.missing);
        auto images = test::stripe(c.g, c.stripe, 0, image);
        if (c.cut >= 0)
            images[c.cut].resize(c.cutAt);
        test::TempDir dir;
        std::vector<RaidMemberInput> members;
        for (int m = 0; m < c.g.members; ++m)
            members.push_back({m == c.missing ? "" : test::writeReadOnly(dir / fmt::format("m{}", m), images[m]),
                               static_cast<std::int64_t>(image.size()), m == c.missing});
        LayoutTable table;
        ASSERT_TRUE(generateLayout(table, c.g.members, c.g.level, c.g.layout, static_cast<std::uint32_t>(c.g.delay)));
        Device raid;
        raid.kind = DeviceKind::VirtualRaid;
        ASSERT_EQ(buildRaid(raid, members, table, c.stripe, 0), 1) << what;
        DeviceHandle h{os::kNoHandle, &raid};
        ASSERT_EQ(openDevice(h, 1, 1), 1) << what;
        std::vector<std::uint8_t> expected, piece(c.stripe);
        for (std::int64_t at = c.start;;) {
            const std::uint32_t n = readDevice(h, piece.data(), c.stripe, at);
            expected.insert(expected.end(), piece.begin(), piece.begin() + n);
            at += n;
            if (n < c.stripe)
                break;
        }
        if (c.cut < 0) // a whole set reads to its end, and its bytes are the image's
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + c.start, image.end())) << what;
        else
            EXPECT_LT(expected.size() + static_cast<std::size_t>(c.start), image.size()) << what;
        std::vector<std::uint8_t> got(image.size() + c.stripe);
        got.resize(readDevice(h, got.data(), static_cast<std::uint32_t>(got.size()), c.start));
        EXPECT_EQ(got.size(), expected.size()) << what;
        EXPECT_TRUE(got == expected) << what;
        closeDevice(h);
    }
}

// Long rebuilding reads are shared with a helper thread per reader; readers
// on several threads at once must each get the set's bytes.
TEST(RaidRebuild, ReadersOnSeveralThreadsGetTheSameBytes) {
    const Geometry g{RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 5, 0};
    const std::uint32_t stripe = 65536;
    const auto image = test::mbrSourceImage(std::size_t(4) * stripe * 40, 9);
    Assembly a;
    assemble(a, g, stripe, 0, image, 2);
    ASSERT_FALSE(HasFatalFailure());
    DeviceHandle h{os::kNoHandle, &a.raid};
    ASSERT_EQ(openDevice(h, 1, 1), 1);
    std::vector<std::size_t> wrong(4, 0);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < wrong.size(); ++t)
        readers.emplace_back([&, t] {
            const std::uint32_t piece = (1u << 20) + 4096 * static_cast<std::uint32_t>(t) + 333;
            std::vector<std::uint8_t> buffer(piece);
            for (int pass = 0; pass < 3; ++pass)
                for (std::size_t at = t * 70000; at < image.size(); at += piece) {
                    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(piece, image.size() - at));
                    if (readDevice(h, buffer.data(), want, static_cast<std::int64_t>(at)) != want ||
                        !std::equal(buffer.begin(), buffer.begin() + want, image.begin() + static_cast<std::ptrdiff_t>(at)))
                        ++wrong[t];
                }
        });
    for (std::thread &reader : readers)
        reader.join();
    closeDevice(h);
    EXPECT_EQ(wrong, std::vector<std::size_t>(4, 0));
}

} // namespace
} // namespace ks

namespace ks {
namespace {

TEST(RaidRead, ShortMemberGivesZerosToItsEndThenEndsTheRead) {
    // Three members, 512-byte stripes; member 1 ends 100 bytes into row 2,
    // where it holds the first data stripe, and holds data again in row 3.
    const Geometry g{RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 3, 0};
    const auto image = test::patternBytes(512 * 2 * 8, 21);
    auto images = test::stripe(g, 512, 0, image);
    images[1].resize(2 * 512 + 100);
    test::TempDir dir;
    std::vector<RaidMemberInput> members;
    for (int m = 0; m < 3; ++m)
        members.push_back({test::writeReadOnly(dir / fmt::format("m{}", m), images[m]), 4096, false});
    LayoutTable table;
    generateLayout(table, 3, g.level, g.layout, 0);
    Device raid;
    raid.kind = DeviceKind::VirtualRaid;
    ASSERT_EQ(buildRaid(raid, members, table, 512, 0), 1);
    DeviceHandle h{os::kNoHandle, &raid};
    ASSERT_EQ(openDevice(h, 1, 1), 1);
    std::vector<std::uint8_t> out(image.size());
    std::vector<std::uint8_t> expected(image.begin(), image.begin() + 3 * 1024 + 512);
    std::fill(expected.begin() + 2048 + 100, expected.begin() + 2048 + 512, 0);
    for (std::uint32_t piece : {static_cast<std::uint32_t>(out.size()), 700u}) {
        std::vector<std::uint8_t> got;
        for (std::int64_t at = 0;;) {
            std::uint32_t n = readDevice(h, out.data(), piece, at);
            got.insert(got.end(), out.begin(), out.begin() + n);
            at += n;
            if (n < piece)
                break;
        }
        EXPECT_EQ(got, expected) << "pieces of " << piece;
    }
    closeDevice(h);
}

} // namespace
} // namespace ks
