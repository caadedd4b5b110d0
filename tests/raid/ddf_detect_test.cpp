// DDF metadata deciding RAID detection: sets striped at test time by the
// DDF level definitions (rows laid out from the parity equations, not from
// the RAID window's tables), DDF records written after the data, members
// shuffled; detection must report the written parameters from the metadata
// and the assembled set must read every file. Damaged or contradicting
// records send detection to the contents with a log line.
#include "ddf_writer.h"
#include "jobs/raid_detection.h"
#include "raid/ddf_metadata.h"
#include "raid/detect.h"
#include "raid_sources.h"
#include "stripe_image.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>

namespace ks {
namespace {

using test::DdfSetSpec;
using test::DdfStructures;
using test::DdfVdSpec;
using test::KiB;
using test::MiB;
using test::RowPlan;

// Data left to right, skipping the parity members.
void fillLeftToRight(RowPlan &plan, int n) {
    for (int m = 0; m < n; ++m)
        if (m != plan.p && m != plan.q)
            plan.data.push_back(m);
}

// Row r of a DDF level over n disks, by role.
RowPlan ddfRow(std::uint8_t level, std::uint8_t qualifier, int n, std::uint64_t r) {
    RowPlan plan;
    const int k = static_cast<int>(r % static_cast<std::uint64_t>(n));
    switch (level) {
    case ddf::kRaid0:
        fillLeftToRight(plan, n);
        break;
    case ddf::kRaid4:
        plan.p = qualifier == ddf::kParityFirst ? 0 : n - 1;
        fillLeftToRight(plan, n);
        break;
    case ddf::kRaid5:
        plan.p = qualifier == ddf::kRaid5ZeroRestart ? k : n - 1 - k;
        if (qualifier == ddf::kNContinue)
            for (int i = 0; i < n - 1; ++i)
                plan.data.push_back((plan.p + 1 + i) % n);
        else
            fillLeftToRight(plan, n);
        break;
    case ddf::kRaid6:
        if (qualifier == ddf::kNContinue) {
            // Q just before P; data starts after P.
            plan.p = n - 1 - k;
            plan.q = (plan.p + n - 1) % n;
            for (int i = 0; i < n - 2; ++i)
                plan.data.push_back((plan.p + 1 + i) % n);
            break;
        }
        // 0 with data restart starts P on disk 0, N with data restart on
        // disk n-2; Q follows P, wrapping to disk 0 when P is last.
        plan.p = qualifier == ddf::kRaid6ZeroRestart ? k : n - 1 - static_cast<int>((r + 1) % static_cast<std::uint64_t>(n));
        plan.q = plan.p == n - 1 ? 0 : plan.p + 1;
        fillLeftToRight(plan, n);
        break;
    }
    return plan;
}

constexpr std::uint32_t refOfRole(int role) { return 0x5A000000u + 0x111u * static_cast<std::uint32_t>(role + 1); }

struct DdfSet {
    test::TempDir dir;
    std::vector<std::string> roles; // member file of each role
    std::vector<std::uint64_t> dataBytes;
    DdfSetSpec spec;
};

// Stripes the sparse source volume by the level's rows, or copies it onto
// every disk of a mirror, each member's data from startLba on.
std::unique_ptr<DdfSet> stripeDdfSet(std::uint8_t level, std::uint8_t qualifier, int n, std::uint8_t stripShift,
                                     std::uint64_t startLba) {
    auto set = std::make_unique<DdfSet>();
    const std::uint32_t stripe = 512u << stripShift;
    const std::string &image = test::sparseSource().image;
    if (level == ddf::kRaid1) {
        const auto one = test::stripeImageFileBy(
            image, 1, [](std::uint64_t) { return RowPlan{-1, -1, {0}}; }, stripe, startLba * 512, set->dir, "copy");
        for (int m = 0; m < n; ++m) {
            set->roles.push_back((set->dir / fmt::format("member{}.img", m)).string());
            EXPECT_EQ(test::runCommand("cp --sparse=always " + one[0] + " " + set->roles.back()), 0);
        }
    } else {
        set->roles = test::stripeImageFileBy(
            image, n, [&](std::uint64_t r) { return ddfRow(level, qualifier, n, r); }, stripe, startLba * 512, set->dir);
    }
    DdfVdSpec vd;
    vd.name = "datastore";
    vd.level = level;
    vd.qualifier = qualifier;
    vd.stripShift = stripShift;
    vd.startLba = startLba;
    for (int role = 0; role < n; ++role) {
        set->dataBytes.push_back(static_cast<std::uint64_t>(test::fileSize(set->roles[static_cast<std::size_t>(role)])));
        vd.refs.push_back(refOfRole(role));
        set->spec.disks.push_back({refOfRole(role), 1});
    }
    vd.memberBlocks = set->dataBytes[0] / 512 - startLba;
    set->spec.vds.push_back(vd);
    return set;
}

// Writes every member's DDF structures; change edits them before the CRCs
// are sealed, damage after.
template <typename Change, typename Damage>
void writeDdf(DdfSet &set, Change change, Damage damage) {
    for (std::size_t role = 0; role < set.roles.size(); ++role) {
        DdfStructures s = test::ddfStructures(set.spec, refOfRole(static_cast<int>(role)));
        change(role, s);
        test::sealDdf(s);
        damage(role, s);
        test::appendDdf(set.roles[role], set.dataBytes[role], std::move(s));
    }
}

void writeDdf(DdfSet &set) {
    writeDdf(set, [](std::size_t, DdfStructures &) {}, [](std::size_t, DdfStructures &) {});
}

// The members as given: role r at position given[r]; the absent role "-".
std::vector<RaidMemberInput> givenMembers(const DdfSet &set, const std::vector<int> &given, int absent) {
    std::vector<RaidMemberInput> inputs(set.roles.size());
    for (std::size_t role = 0; role < set.roles.size(); ++role) {
        RaidMemberInput &in = inputs[static_cast<std::size_t>(given[role])];
        in.missing = static_cast<int>(role) == absent;
        if (!in.missing) {
            in.path = set.roles[role];
            in.size = test::fileSize(in.path);
        }
    }
    return inputs;
}

std::string describe(const RaidDetection &found) {
    std::string all;
    for (const RaidCandidate &c : found.candidates) {
        all += fmt::format("\n  {} [{}]", describeCandidate(c), raidCertaintyName(c.certainty));
        for (const std::string &e : c.evidence)
            all += "\n     " + e;
    }
    for (const std::string &n : found.notes)
        all += "\n  note: " + n;
    return all;
}

// Detection over the members, run to its end.
RaidDetection detect(const std::vector<RaidMemberInput> &inputs, LogSink *log = nullptr) {
    std::atomic<bool> cancel{false};
    return runRaidDetection(inputs, {}, log, cancel);
}

void expectReadsEveryFile(const RaidCandidate &best, const std::vector<RaidMemberInput> &inputs, const std::string &what) {
    LogBook log;
    Device raid;
    raid.kind = DeviceKind::VirtualRaid;
    raid.path = "Virtual Raid";
    raid.displayName = "Virtual Raid 0";
    ASSERT_EQ(assembleRaid(raid, candidateMembers(best, inputs), best.form.table,
                           stripeSizeOfIndex(best.form.stripeIndex), std::stoll(best.form.memberStart), &log,
                           best.sizeBytes),
              1);
    if (best.sizeBytes > 0) {
        EXPECT_EQ(raid.sizeBytes, best.sizeBytes) << what;
    }
    test::expectEveryFile(raid, test::sparseSource().spec, what);
}

bool mentions(const std::vector<std::string> &lines, const std::string &text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

struct Case {
    const char *name;
    std::uint8_t level, qualifier;
    int members;
    std::uint8_t stripShift;
    std::uint64_t startLba;
    int absent; // role given as "-", -1 none
    // The generated table the layout must equal; none for mirrors and the
    // layouts that need a table of their own.
    std::optional<std::pair<RaidLevel, ParityLayout>> table;
};

const Case kCases[] = {
    {"Raid0", ddf::kRaid0, 0, 3, 7, 2048, -1, {{RaidLevel::Striped, ParityLayout::LeftSymmetric}}},
    {"Raid1Absent", ddf::kRaid1, 0, 2, 7, 64, 0, std::nullopt},
    {"Raid4ParityFirst", ddf::kRaid4, ddf::kParityFirst, 4, 6, 0, -1, std::nullopt},
    {"Raid5ZeroRestart", ddf::kRaid5, ddf::kRaid5ZeroRestart, 3, 8, 128,
     -1, {{RaidLevel::RotatingParity, ParityLayout::RightAsymmetric}}},
    {"Raid5NRestartAbsent", ddf::kRaid5, ddf::kNRestart, 5, 6, 0, 2,
     {{RaidLevel::RotatingParity, ParityLayout::LeftAsymmetric}}},
    {"Raid5NContinue", ddf::kRaid5, ddf::kNContinue, 4, 7, 2048, -1,
     {{RaidLevel::RotatingParity, ParityLayout::LeftSymmetric}}},
    {"Raid6ZeroRestart", ddf::kRaid6, ddf::kRaid6ZeroRestart, 5, 7, 0, -1,
     {{RaidLevel::DualParity, ParityLayout::RightAsymmetric}}},
    {"Raid6NRestartAbsent", ddf::kRaid6, ddf::kNRestart, 5, 5, 2048, 4,
     {{RaidLevel::DualParity, ParityLayout::LeftAsymmetric}}},
    {"Raid6NContinueAbsent", ddf::kRaid6, ddf::kNContinue, 6, 7, 256, 1, std::nullopt},
};

class DdfDetect : public ::testing::TestWithParam<Case> {};

TEST_P(DdfDetect, MetadataDecidesAndTheSetReadsEveryFile) {
    const Case &c = GetParam();
    auto set = stripeDdfSet(c.level, c.qualifier, c.members, c.stripShift, c.startLba);
    writeDdf(*set);
    // Role r given at (r * 2 + 1) mod n, or reversed where that is no
    // permutation.
    std::vector<int> given(static_cast<std::size_t>(c.members));
    for (int r = 0; r < c.members; ++r)
        given[static_cast<std::size_t>(r)] = c.members % 2 ? (r * 2 + 1) % c.members : c.members - 1 - r;
    const auto inputs = givenMembers(*set, given, c.absent);
    LogBook log;
    const RaidDetection found = detect(inputs, &log);
    SCOPED_TRACE("candidates:" + describe(found));
    ASSERT_FALSE(found.candidates.empty());
    const RaidCandidate &best = found.candidates.front();
    EXPECT_TRUE(best.fromMetadata);
    EXPECT_EQ(best.certainty, RaidCertainty::Certain);
    EXPECT_TRUE(best.validated);
    EXPECT_EQ(stripeSizeOfIndex(best.form.stripeIndex), 512u << c.stripShift);
    EXPECT_EQ(best.form.memberStart, std::to_string(c.startLba * 512));
    if (c.table) {
        LayoutTable truth;
        ASSERT_TRUE(generateLayout(truth, static_cast<std::size_t>(c.members), c.table->first, c.table->second, 0));
        EXPECT_EQ(best.form.table, truth);
        // Columns are roles there.
        for (int role = 0; role < c.members; ++role)
            EXPECT_EQ(best.order[static_cast<std::size_t>(role)], role == c.absent ? -1 : given[static_cast<std::size_t>(role)])
                << "role " << role;
    }
    expectReadsEveryFile(best, inputs, c.name);
}

INSTANTIATE_TEST_SUITE_P(Sets, DdfDetect, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A RAID-10 as controllers and mdadm write it: RAID-1 basic VDs, one record
// each, under a spanned secondary level; data striped over the mirrors.
std::unique_ptr<DdfSet> raid10Set() {
    auto set = std::make_unique<DdfSet>();
    const auto halves = test::stripeImageFileBy(
        test::sparseSource().image, 2, [](std::uint64_t r) { return ddfRow(ddf::kRaid0, 0, 2, r); }, 64 * KiB, 0,
        set->dir, "half");
    for (int role = 0; role < 4; ++role) {
        set->roles.push_back((set->dir / fmt::format("member{}.img", role)).string());
        EXPECT_EQ(test::runCommand("cp --sparse=always " + halves[static_cast<std::size_t>(role / 2)] + " " +
                                   set->roles.back()),
                  0);
        set->dataBytes.push_back(static_cast<std::uint64_t>(test::fileSize(set->roles.back())));
        set->spec.disks.push_back({refOfRole(role), 1});
    }
    for (std::uint8_t j = 0; j < 2; ++j) {
        DdfVdSpec vd;
        vd.name = "mirrors";
        vd.level = ddf::kRaid1;
        vd.qualifier = 0;
        vd.refs = {refOfRole(2 * j), refOfRole(2 * j + 1)};
        vd.memberBlocks = set->dataBytes[0] / 512;
        vd.secondaryCount = 2;
        vd.secondarySequence = j;
        vd.secondaryLevel = 0x03;
        set->spec.vds.push_back(vd);
    }
    return set;
}

TEST(DdfDetect, Raid10ReadsOneCopyOfEachMirror) {
    auto owned = raid10Set();
    DdfSet &set = *owned;
    writeDdf(set);
    // Given as 3, -, 0, 1 (role 2, the first copy of the second mirror, absent).
    const auto inputs = givenMembers(set, {2, 3, 1, 0}, 2);
    const RaidDetection found = detect(inputs);
    SCOPED_TRACE("candidates:" + describe(found));
    ASSERT_EQ(found.candidates.size(), 1u);
    const RaidCandidate &best = found.candidates.front();
    EXPECT_TRUE(best.fromMetadata);
    EXPECT_EQ(best.certainty, RaidCertainty::Certain);
    LayoutTable truth;
    ASSERT_TRUE(generateLayout(truth, 2, RaidLevel::Striped, ParityLayout::LeftSymmetric, 0));
    EXPECT_EQ(best.form.table, truth);
    EXPECT_EQ(best.order, (std::vector<int>{2, 0}));
    expectReadsEveryFile(best, inputs, "RAID-10");
}

// One RAID-5 set, its records written again for each fault: detection falls
// back to the contents and says why in the log, or, where the records allow,
// still decides from them.
TEST(DdfDetectDamage, FaultsFallBackWithALogLineOrAreWorkedAround) {
    auto set = stripeDdfSet(ddf::kRaid5, ddf::kNContinue, 4, 7, 0);
    const std::vector<int> given = {2, 0, 3, 1};
    using Edit = std::function<void(std::size_t, DdfStructures &)>;
    using HeaderEdit = std::function<void(std::size_t, std::uint8_t, std::vector<std::uint8_t> &)>;
    const Edit none = [](std::size_t, DdfStructures &) {};
    struct Fault {
        const char *name;
        Edit change, damage;
        bool fromMetadata;
        const char *logged; // in a warning line
        HeaderEdit header = [](std::size_t, std::uint8_t, std::vector<std::uint8_t> &) {};
    };
    const std::size_t rec = test::ddfRecordAt(0);
    const std::uint64_t blocks = set->spec.vds[0].memberBlocks;
    const Fault faults[] = {
        {"size above what the data disks hold",
         [&](std::size_t, DdfStructures &s) { test::putBe64(s.configs, rec + 0x50, 3 * blocks + 1); }, none, false,
         "more than its 3 data disks"},
        {"disks and size beyond the members given",
         [&](std::size_t, DdfStructures &s) {
             test::putBe64(s.configs, rec + 0x48, 64 * blocks);
             test::putBe64(s.configs, rec + 0x50, 3 * 64 * blocks);
         },
         none, false, "more than the members given hold"},
        {"a block size no disk has", [&](std::size_t, DdfStructures &s) { test::putBe16(s.configs, rec + 0x58, 520); },
         none, false, "a block size of 520 bytes"},
        {"config record CRC broken on every member", none,
         [&](std::size_t, DdfStructures &s) { s.configs[rec + 0x100] ^= 1; }, false, "config record 0: the CRC does not match"},
        {"element count above the slots", [&](std::size_t, DdfStructures &s) { test::putBe16(s.configs, rec + 0x40, 40); },
         none, false, "40 elements, at most 16"},
        {"members start at different LBAs",
         [&](std::size_t, DdfStructures &s) { test::putBe64(s.configs, rec + 0x200 + 4 * 16 + 8 * 2, 8); }, none, false,
         "different LBAs"},
        {"two members claim one reference",
         [&](std::size_t role, DdfStructures &s) {
             if (role == 3)
                 test::putBe32(s.pdData, 0x20, refOfRole(1));
         },
         none, false, "claim the same disk reference"},
        {"equal sequence, different records",
         [&](std::size_t role, DdfStructures &s) {
             if (role == 2)
                 s.configs[rec + 0x42] = 8;
         },
         none, false, "different config records of sequence 1"},
        {"RAID-5 with a qualifier not defined",
         [&](std::size_t, DdfStructures &s) { s.configs[rec + 0x44] = 9; }, none, false, "RAID-5 qualifier 9"},
        // Worked around: the primary header of one member is damaged, its
        // secondary copy is read; a newer record on three members wins over
        // the stale one on the fourth.
        {"primary header damaged on one member", none, none, true, "the primary header's CRC does not match",
         [](std::size_t role, std::uint8_t type, std::vector<std::uint8_t> &h) {
             if (role == 1 && type == 1)
                 h[0x29] ^= 1;
         }},
        {"one member's record is older",
         [&](std::size_t role, DdfStructures &s) {
             test::putBe32(s.configs, rec + 0x24, role == 0 ? 1 : 2);
             if (role == 0)
                 s.configs[rec + 0x42] = 9;
         },
         none, true, nullptr},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        for (std::size_t role = 0; role < set->roles.size(); ++role) {
            DdfStructures s = test::ddfStructures(set->spec, refOfRole(static_cast<int>(role)));
            f.change(role, s);
            test::sealDdf(s);
            f.damage(role, s);
            test::appendDdf(set->roles[role], set->dataBytes[role], std::move(s),
                            [&](std::uint8_t type, std::vector<std::uint8_t> &h) { f.header(role, type, h); });
        }
        LogBook log;
        const RaidDetection found = detect(givenMembers(*set, given, -1), &log);
        SCOPED_TRACE("candidates:" + describe(found));
        if (f.logged) {
            bool seen = false;
            for (const LogRow &row : log.rows())
                seen = seen || (row.level == kLogWarning && row.message.find(f.logged) != std::string::npos);
            EXPECT_TRUE(seen) << "no warning with: " << f.logged;
        }
        ASSERT_FALSE(found.candidates.empty());
        EXPECT_EQ(found.candidates.front().fromMetadata, f.fromMetadata);
        if (f.fromMetadata) {
            EXPECT_EQ(stripeSizeOfIndex(found.candidates.front().form.stripeIndex), 64 * KiB);
            expectReadsEveryFile(found.candidates.front(), givenMembers(*set, given, -1), f.name);
        }
    }
}

// A member the records mark failed holds older data: it is left out and
// its stripes rebuilt from the others.
TEST(DdfDetectDamage, MemberMarkedFailedIsLeftOut) {
    auto set = stripeDdfSet(ddf::kRaid5, ddf::kNRestart, 4, 7, 2048);
    set->spec.disks[2].state = 0x02;
    writeDdf(*set);
    // Its stale copy: every stripe of it overwritten.
    {
        std::vector<std::uint8_t> junk = test::patternBytes(set->dataBytes[2] - 2048 * 512, 77);
        build::patchImage(set->roles[2], 2048 * 512, junk);
    }
    const std::vector<int> given = {1, 2, 3, 0};
    const auto inputs = givenMembers(*set, given, -1);
    const RaidDetection found = detect(inputs);
    SCOPED_TRACE("candidates:" + describe(found));
    ASSERT_FALSE(found.candidates.empty());
    const RaidCandidate &best = found.candidates.front();
    EXPECT_TRUE(best.fromMetadata);
    EXPECT_EQ(best.absentColumn, 2);
    expectReadsEveryFile(best, inputs, "failed member left out");
}

// Two virtual disks over the same members: one candidate each, the one the
// members' first records describe first.
TEST(DdfDetectDamage, EachVirtualDiskIsACandidate) {
    auto set = stripeDdfSet(ddf::kRaid5, ddf::kNContinue, 3, 7, 0);
    DdfVdSpec second = set->spec.vds[0];
    second.name = "scratch";
    second.guidSeed = 9;
    second.level = ddf::kRaid0;
    second.qualifier = 0;
    second.startLba = set->dataBytes[0] / 512;
    second.memberBlocks = 8;
    set->spec.vds.push_back(second);
    writeDdf(*set);
    const RaidDetection found = detect(givenMembers(*set, {0, 1, 2}, -1));
    SCOPED_TRACE("candidates:" + describe(found));
    ASSERT_EQ(found.candidates.size(), 2u);
    EXPECT_NE(found.candidates[0].evidence.front().find("\"datastore\""), std::string::npos);
    EXPECT_TRUE(found.candidates[0].validated);
    EXPECT_NE(found.candidates[1].evidence.front().find("\"scratch\""), std::string::npos);
    EXPECT_EQ(found.candidates[1].form.level, static_cast<int>(RaidLevel::Striped));
    EXPECT_EQ(found.candidates[1].form.memberStart, std::to_string(set->dataBytes[0]));
}

// The set is the virtual disk the record sizes: members that hold more
// than the VD (unused space at their ends) assemble to exactly the VD, and
// nothing past its end reads as part of it.
TEST(DdfDetect, TheSetEndsWhereTheVirtualDiskDoes) {
    auto set = stripeDdfSet(ddf::kRaid5, ddf::kNContinue, 3, 7, 2048);
    const auto vdBytes = test::fileSize(test::sparseSource().image);
    ASSERT_EQ(vdBytes % 512, 0);
    DdfVdSpec &vd = set->spec.vds[0];
    vd.vdBlocks = static_cast<std::uint64_t>(vdBytes) / 512;
    vd.memberBlocks += 4096; // 2 MiB each past the VD's data
    for (std::uint64_t &bytes : set->dataBytes)
        bytes += 4096 * 512;
    ASSERT_LT(vd.vdBlocks, 2 * vd.memberBlocks);
    writeDdf(*set);
    const auto inputs = givenMembers(*set, {1, 2, 0}, -1);
    const RaidDetection found = detect(inputs);
    SCOPED_TRACE("candidates:" + describe(found));
    ASSERT_FALSE(found.candidates.empty());
    const RaidCandidate &best = found.candidates.front();
    EXPECT_TRUE(best.fromMetadata);
    EXPECT_TRUE(best.validated);
    EXPECT_EQ(best.sizeBytes, vdBytes);
    expectReadsEveryFile(best, inputs, "VD size");

    const auto members = candidateMembers(best, inputs);
    const std::uint32_t stripe = stripeSizeOfIndex(best.form.stripeIndex);
    const std::int64_t start = std::stoll(best.form.memberStart);
    Device raid;
    raid.kind = DeviceKind::VirtualRaid;
    LogBook log;
    ASSERT_EQ(assembleRaid(raid, members, best.form.table, stripe, start, &log, best.sizeBytes), 1);
    EXPECT_EQ(raid.sizeBytes, vdBytes);
    {
        OpenDevice open(raid);
        ASSERT_TRUE(open.ok());
        std::vector<std::uint8_t> buffer(4096);
        EXPECT_EQ(readDevice(open.handle(), buffer.data(), 4096, vdBytes - 512), 512u);
        EXPECT_EQ(readDevice(open.handle(), buffer.data(), 4096, vdBytes), 0u);
    }
    // A stated size past what the members hold: a warning, the members' size.
    Device plain;
    plain.kind = DeviceKind::VirtualRaid;
    ASSERT_EQ(assembleRaid(plain, members, best.form.table, stripe, start, &log), 1);
    EXPECT_GT(plain.sizeBytes, vdBytes);
    ASSERT_EQ(assembleRaid(raid, members, best.form.table, stripe, start, &log, plain.sizeBytes + 512), 1);
    EXPECT_EQ(raid.sizeBytes, plain.sizeBytes);
    EXPECT_EQ(log.rows().back().level, kLogWarning);
    EXPECT_NE(log.rows().back().message.find("more than its members hold"), std::string::npos);
}

// A set of 4096-byte blocks: every LBA, count and strip of its records in
// those blocks, the metadata in them too.
std::unique_ptr<DdfSet> largeBlockSet() {
    auto set = stripeDdfSet(ddf::kRaid5, ddf::kNContinue, 3, 7, 2048);
    set->spec.blockBytes = 4096;
    DdfVdSpec &vd = set->spec.vds[0];
    vd.stripShift -= 3;
    vd.startLba /= 8;
    vd.memberBlocks /= 8;
    return set;
}

// Images a little longer or shorter than the disk the controller wrote
// for: the anchor is looked for back from the end, and where it is cut off
// a header standing at its own LBA stands in. Past the search's reach the
// contents decide.
TEST(DdfDetect, AnchorAwayFromTheLastBlock) {
    auto small = stripeDdfSet(ddf::kRaid5, ddf::kNContinue, 3, 7, 2048);
    auto large = largeBlockSet();
    struct Place {
        const char *name;
        DdfSet *set;
        test::DdfEnd end;
        bool fromMetadata;
        std::string noted; // in the evidence
    };
    const Place places[] = {
        {"three sectors of padding", small.get(), {1536, 0}, true, "the anchor is 3 blocks before the end"},
        {"1 MiB and 7 sectors past the disk", small.get(), {MiB + 3584, 0}, true, "the anchor is 2055 blocks before"},
        {"last block cut off", small.get(), {0, 1}, true, "no anchor at the end; the secondary header"},
        {"anchor and secondary copy cut off", small.get(), {0, 17}, true, "no anchor at the end; the primary header"},
        {"4096-byte blocks", large.get(), {}, true, ""},
        {"4096-byte blocks, padded", large.get(), {2 * 4096 + 1536, 0}, true,
         "the anchor is 2 blocks before the end (LBA"},
        {"4096-byte blocks, last block cut off", large.get(), {0, 1}, true, "(4096-byte blocks) names the records"},
        {"past the search", small.get(), {static_cast<std::uint64_t>(kDdfSearchBytes) + MiB, 0}, false, ""},
    };
    for (const Place &p : places) {
        SCOPED_TRACE(p.name);
        DdfSet &set = *p.set;
        for (std::size_t role = 0; role < set.roles.size(); ++role) {
            DdfStructures s = test::ddfStructures(set.spec, refOfRole(static_cast<int>(role)));
            test::sealDdf(s);
            test::appendDdf(set.roles[role], set.dataBytes[role], std::move(s), [](std::uint8_t, std::vector<std::uint8_t> &) {},
                            p.end);
        }
        const auto inputs = givenMembers(set, {2, 0, 1}, -1);
        const RaidDetection found = detect(inputs);
        SCOPED_TRACE("candidates:" + describe(found));
        ASSERT_FALSE(found.candidates.empty());
        const RaidCandidate &best = found.candidates.front();
        EXPECT_EQ(best.fromMetadata, p.fromMetadata);
        if (!p.fromMetadata) {
            EXPECT_FALSE(mentions(found.notes, "DDF"));
            continue;
        }
        EXPECT_EQ(best.certainty, RaidCertainty::Certain);
        EXPECT_EQ(stripeSizeOfIndex(best.form.stripeIndex), 64 * KiB);
        EXPECT_EQ(best.form.memberStart, std::to_string(2048 * 512));
        EXPECT_EQ(best.sizeBytes, static_cast<std::int64_t>(2 * set.spec.vds[0].memberBlocks * set.spec.blockBytes));
        if (!p.noted.empty()) {
            EXPECT_TRUE(mentions(best.evidence, p.noted)) << p.noted;
        }
        expectReadsEveryFile(best, inputs, p.name);
    }
}

// Sequence slots: positional, an unused slot an absent disk; or, where the
// used slots are spread past the element count, taken in their order.
TEST(DdfRecords, SequenceSlotsPositionalOrSpread) {
    struct SlotCase {
        const char *name;
        std::vector<std::uint32_t> slots; // 16 slots, unlisted ones unused
        std::uint16_t count;
        std::vector<std::uint32_t> refs;
    };
    const SlotCase cases[] = {
        {"dense", {11, 12, 13}, 3, {11, 12, 13}},
        {"hole is an absent disk", {11, kDdfNoReference, 13}, 3, {11, kDdfNoReference, 13}},
        {"used slots spread out", {11, kDdfNoReference, 13, 14}, 3, {11, 13, 14}},
    };
    for (const SlotCase &sc : cases) {
        SCOPED_TRACE(sc.name);
        DdfSetSpec spec;
        DdfVdSpec vd;
        vd.refs = {11, 12, 13};
        vd.startLba = 100;
        spec.vds.push_back(vd);
        DdfStructures s = test::ddfStructures(spec, 11);
        test::putBe16(s.configs, 0x40, sc.count);
        for (std::size_t e = 0; e < 16; ++e) {
            test::putBe32(s.configs, 0x200 + 4 * e, e < sc.slots.size() ? sc.slots[e] : kDdfNoReference);
            test::putBe64(s.configs, 0x200 + 64 + 8 * e, 100 + e);
        }
        test::sealDdf(s);
        std::string why;
        const auto r = decodeDdfConfigRecord(s.configs.data(), test::ddfRecordAt(1), 16, &why);
        ASSERT_TRUE(r) << why;
        EXPECT_EQ(r->refs, sc.refs);
        EXPECT_EQ(r->primaryLevel, 5);
        EXPECT_EQ(r->qualifier, 3);
        EXPECT_EQ(r->stripShift, 7);
        // The zlib form of the CRC is taken too; a changed byte is not.
        test::putCrc(s.configs, 0, test::ddfRecordAt(1), true);
        EXPECT_TRUE(decodeDdfConfigRecord(s.configs.data(), test::ddfRecordAt(1), 16, &why)) << why;
        s.configs[0x300] ^= 0x80;
        EXPECT_FALSE(decodeDdfConfigRecord(s.configs.data(), test::ddfRecordAt(1), 16, &why));
        EXPECT_EQ(why, "the CRC does not match");
    }
}

// mdadm, where it is installed, reads what the writer above makes: a check
// of its field places and CRCs by another reader. It reads DDF only on
// disks above 32 MiB, so the metadata goes after 40 MiB.
TEST(DdfRecords, MdadmExaminesTheWrittenMembers) {
    std::string mdadm;
    for (const char *name : {"mdadm", "/sbin/mdadm", "/usr/sbin/mdadm"})
        if (mdadm.empty() && test::runCommand(std::string("command -v ") + name + " >/dev/null 2>&1") == 0)
            mdadm = name;
    if (mdadm.empty())
        GTEST_SKIP() << "mdadm is not installed";
    struct Examined {
        std::unique_ptr<DdfSet> set;
        std::size_t member;
        std::vector<std::string> lines;
    };
    Examined sets[] = {
        {stripeDdfSet(ddf::kRaid5, ddf::kNRestart, 3, 7, 2048), 1,
         {"Raid Level[0] : RAID5", "Chunk Size[0] : 128 sectors", "Raid Devices[0] : 3 (0@1024K 1@1024K 2@1024K)",
          "Name[0] : datastore", "5a000222", "Redundant hdr : yes"}},
        // The second basic VD of the RAID-10: md's disks 2 and 3.
        {raid10Set(), 2,
         {"Raid Level[0] : RAID1", "Raid Devices[0] : 2 (2@0K 3@0K)", "Secondary Position[0] : 1 of 2",
          "Secondary Level[0] : Spanned"}},
    };
    // The VD's size, in KiB.
    sets[0].lines.push_back(fmt::format("Array Size[0] : {}", test::ddfVdBlocks(sets[0].set->spec.vds[0]) / 2));
    for (Examined &e : sets) {
        for (std::uint64_t &bytes : e.set->dataBytes)
            bytes = 40 * MiB;
        writeDdf(*e.set);
        std::string out;
        ASSERT_EQ(test::runCommand(mdadm + " --examine -e ddf " + e.set->roles[e.member] + " 2>&1", &out), 0) << out;
        for (const std::string &line : e.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << " not in:\n" << out;
    }
}

} // namespace
} // namespace ks
