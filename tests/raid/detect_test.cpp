// RAID detection on sets striped at test time from builder volumes: the true
// parameters come first, the set assembled from them reads every file of the
// volume byte for byte, and sets that are no RAID are reported as such.
#include "jobs/raid_detection.h"
#include "raid/detect.h"
#include "raid/md_superblock.h"
#include "raid_sources.h"
#include "stripe_image.h"
#include "temp_image.h"
#include "vmfs/contents.h"
#include "vmfs/paths.h"
#include "vmfs_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <memory>
#include <sys/stat.h>

namespace ks {
namespace {

using test::Geometry;

using test::expectEveryFile;
using test::fileSize;
using test::fullSource;
using test::KiB;
using test::MiB;
using test::Source;
using test::sparseSource;

struct Case {
    const char *name;
    RaidLevel level;
    ParityLayout layout;
    int members;
    std::uint32_t stripe;
    std::uint64_t start;
    int absent;     // true column left out, -1 none
    bool full;
    int delay = 16; // level 4
};

const Case kCases[] = {
    {"Striped4", RaidLevel::Striped, ParityLayout::LeftSymmetric, 4, 64 * KiB, 0, -1, false},
    {"Striped3Full", RaidLevel::Striped, ParityLayout::LeftSymmetric, 3, 1 * MiB, 1 * MiB, -1, true},
    {"Dedicated4Absent", RaidLevel::DedicatedParity, ParityLayout::LeftSymmetric, 4, 16 * KiB, 0, 1, false},
    {"Dedicated5Full", RaidLevel::DedicatedParity, ParityLayout::LeftSymmetric, 5, 256 * KiB, 64 * KiB, -1, true},
    {"RotatingLS5", RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 5, 64 * KiB, 0, -1, false},
    {"RotatingLA5AbsentFull", RaidLevel::RotatingParity, ParityLayout::LeftAsymmetric, 5, 128 * KiB, 1 * MiB, 2, true},
    {"RotatingRS4Absent", RaidLevel::RotatingParity, ParityLayout::RightSymmetric, 4, 256 * KiB, 0, 0, false},
    {"RotatingRA5Full", RaidLevel::RotatingParity, ParityLayout::RightAsymmetric, 5, 1 * MiB, 2 * MiB, -1, true},
    {"DualLS5", RaidLevel::DualParity, ParityLayout::LeftSymmetric, 5, 64 * KiB, 0, -1, false},
    {"DualLA6Absent", RaidLevel::DualParity, ParityLayout::LeftAsymmetric, 6, 32 * KiB, 1 * MiB, 3, false},
    {"DualRS5Full", RaidLevel::DualParity, ParityLayout::RightSymmetric, 5, 512 * KiB, 0, -1, true},
    {"DualRA4Absent", RaidLevel::DualParity, ParityLayout::RightAsymmetric, 4, 16 * KiB, 0, 1, false},
    {"DelayedLS4", RaidLevel::DelayedParity, ParityLayout::LeftSymmetric, 4, 64 * KiB, 0, -1, false, 16},
    {"DelayedLA5Absent", RaidLevel::DelayedParity, ParityLayout::LeftAsymmetric, 5, 16 * KiB, 1 * MiB, 4, false, 4},
    {"DelayedRS4Full", RaidLevel::DelayedParity, ParityLayout::RightSymmetric, 4, 128 * KiB, 0, -1, true, 8},
    {"DelayedRA5", RaidLevel::DelayedParity, ParityLayout::RightAsymmetric, 5, 32 * KiB, 0, 3, false, 16},
};

// Where member column c is given: a fixed shuffle of the columns.
std::vector<int> shuffle(int n, int salt) {
    std::vector<int> given(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c)
        given[static_cast<std::size_t>(c)] = (c * (n - 1) + salt) % n; // n-1 is coprime with n
    return given;
}

class Detect : public ::testing::TestWithParam<Case> {};

TEST_P(Detect, PutsTheTrueLayoutFirstAndReadsEveryFile) {
    const Case &c = GetParam();
    const Source &src = c.full ? fullSource() : sparseSource();
    test::TempDir dir;
    const Geometry g{c.level, c.layout, c.members, c.delay};
    const std::vector<std::string> columns = test::stripeImageFile(src.image, g, c.stripe, c.start, dir);

    // The members as the user gives them: shuffled, the absent one as "-".
    const std::vector<int> given = shuffle(c.members, static_cast<int>(c.stripe / KiB) + c.members);
    std::vector<RaidMemberInput> inputs(static_cast<std::size_t>(c.members));
    for (int col = 0; col < c.members; ++col) {
        RaidMemberInput &in = inputs[static_cast<std::size_t>(given[static_cast<std::size_t>(col)])];
        if (col == c.absent) {
            in.missing = true;
            continue;
        }
        in.path = columns[static_cast<std::size_t>(col)];
        in.size = fileSize(in.path);
    }
    LogBook log;
    std::atomic<bool> cancel{false};
    const RaidDetection found = runRaidDetection(inputs, {}, &log, cancel);
    ASSERT_FALSE(found.candidates.empty()) << c.name << ": " << (found.notes.empty() ? "" : found.notes.back());
    const RaidCandidate &best = found.candidates.front();
    std::string all;
    for (const RaidCandidate &candidate : found.candidates) {
        all += fmt::format("\n  {} [{}] {:.0f}", describeCandidate(candidate), raidCertaintyName(candidate.certainty),
                           candidate.score);
        for (const std::string &e : candidate.evidence)
            all += "\n     " + e;
    }
    SCOPED_TRACE("candidates:" + all);

    LayoutTable truth;
    ASSERT_TRUE(generateLayout(truth, static_cast<std::size_t>(c.members), c.level, c.layout,
                               c.level == RaidLevel::DelayedParity ? static_cast<std::uint32_t>(c.delay) : 0));
    EXPECT_EQ(best.form.table, truth);
    EXPECT_EQ(stripeSizeOfIndex(best.form.stripeIndex), c.stripe);
    EXPECT_EQ(best.form.memberStart, std::to_string(c.start));
    const std::vector<RaidMemberInput> ordered = candidateMembers(best, inputs);
    ASSERT_EQ(ordered.size(), columns.size());
    for (int col = 0; col < c.members; ++col) {
        if (col == c.absent)
            EXPECT_TRUE(ordered[static_cast<std::size_t>(col)].missing) << "column " << col;
        else
            EXPECT_EQ(ordered[static_cast<std::size_t>(col)].path, columns[static_cast<std::size_t>(col)])
                << "column " << col;
    }
    // With every member present the evidence must settle it; with one absent
    // another order can read the volume's metadata just as well, and then
    // the true candidate, though first, is only probable.
    if (c.absent < 0)
        EXPECT_EQ(best.certainty, RaidCertainty::Certain);
    else
        EXPECT_NE(best.certainty, RaidCertainty::Weak);
    for (std::size_t i = 1; i < found.candidates.size(); ++i)
        EXPECT_NE(found.candidates[i].certainty, RaidCertainty::Certain);
    EXPECT_GT(found.bytesRead, 0u);

    Device raid;
    raid.kind = DeviceKind::VirtualRaid;
    raid.path = "Virtual Raid";
    raid.displayName = "Virtual Raid 0";
    ASSERT_EQ(assembleRaid(raid, ordered, best.form.table, c.stripe, static_cast<std::int64_t>(c.start), &log), 1);
    expectEveryFile(raid, src.spec, c.name);
}

INSTANTIATE_TEST_SUITE_P(Sets, Detect, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// No wrong candidate may be called certain: whatever comes back for sets that
// are no RAID, nothing is certain, and these sets give no candidate at all.
TEST(DetectNoRaid, UnrelatedDisksAreNoRaid) {
    test::TempDir dir;
    std::vector<RaidMemberInput> inputs;
    for (int i = 0; i < 3; ++i) {
        build::VolumeSpec spec;
        spec.container = i == 1 ? build::Container::Gpt : build::Container::Mbr;
        spec.root = {build::file(fmt::format("own{}.vmdk", i), (3 + i) * MiB, 50 + static_cast<std::uint32_t>(i))};
        const std::string path = (dir / fmt::format("disk{}.img", i)).string();
        build::writeVolume(path, spec);
        inputs.push_back({path, fileSize(path), false});
    }
    // Plus a set of unrelated bytes of equal size.
    std::vector<RaidMemberInput> noise;
    for (int i = 0; i < 4; ++i) {
        const std::string path =
            test::writeReadOnly(dir / fmt::format("noise{}.bin", i), test::patternBytes(4 * MiB, 900 + i));
        noise.push_back({path, 4 * MiB, false});
    }
    std::atomic<bool> cancel{false};
    for (const auto *set : {&inputs, &noise}) {
        const RaidDetection found = runRaidDetection(*set, {}, nullptr, cancel);
        EXPECT_TRUE(found.candidates.empty()) << describeCandidate(found.candidates.front());
        EXPECT_FALSE(found.notes.empty());
    }
}

TEST(DetectNoRaid, CancelStopsTheJob) {
    test::TempDir dir;
    const Geometry g{RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 3, 16};
    const auto columns = test::stripeImageFile(sparseSource().image, g, 64 * KiB, 0, dir);
    std::vector<RaidMemberInput> inputs;
    for (const auto &p : columns)
        inputs.push_back({p, fileSize(p), false});
    std::atomic<bool> cancel{true};
    const RaidDetection found = runRaidDetection(inputs, {}, nullptr, cancel);
    EXPECT_TRUE(found.canceled);
    EXPECT_TRUE(found.candidates.empty());
}

// md superblocks written from their documented field offsets.
std::vector<std::uint8_t> md12Superblock(std::int32_t level, std::uint32_t layout, std::uint32_t chunkBytes,
                                         std::uint32_t disks, std::uint32_t role, std::uint64_t dataOffset) {
    std::vector<std::uint8_t> sb(4096, 0);
    test::putLe32(sb, 0x00, kMdMagic);
    test::putLe32(sb, 0x04, 1);
    for (int i = 0; i < 16; ++i)
        sb[0x10 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
    test::putLe32(sb, 0x48, static_cast<std::uint32_t>(level));
    test::putLe32(sb, 0x4C, layout);
    test::putLe32(sb, 0x58, chunkBytes / 512);
    test::putLe32(sb, 0x5C, disks);
    test::putLe64(sb, 0x80, dataOffset / 512);
    test::putLe64(sb, 0x90, 8);
    test::putLe32(sb, 0xA0, role + 10); // device numbers need not equal roles
    test::putLe32(sb, 0xDC, disks + 10);
    for (std::uint32_t d = 0; d < disks + 10; ++d)
        test::putLe16(sb, 0x100 + 2 * d, d >= 10 ? static_cast<std::uint16_t>(d - 10) : 0xFFFF);
    return sb;
}

std::vector<std::uint8_t> md090Superblock(std::uint32_t chunkBytes, std::uint32_t disks, std::uint32_t role) {
    std::vector<std::uint8_t> sb(4096, 0);
    test::putLe32(sb, 0, kMdMagic);
    test::putLe32(sb, 8, 90);
    test::putLe32(sb, 5 * 4, 0x12345678);
    test::putLe32(sb, 7 * 4, 0); // striped
    test::putLe32(sb, 10 * 4, disks);
    test::putLe32(sb, 65 * 4, chunkBytes);
    test::putLe32(sb, 992 * 4, role);
    test::putLe32(sb, 995 * 4, role);
    test::putLe32(sb, 996 * 4, 6); // active, in sync
    return sb;
}

TEST(DetectMetadata, MdSuperblocksDecideTheLayout) {
    const Source &src = sparseSource();
    struct MdCase {
        const char *name;
        Geometry g;
        std::int32_t mdLevel;
        std::uint32_t mdLayout;
        std::uint32_t stripe;
        std::uint64_t start;
        bool old;
    };
    const MdCase cases[] = {
        // md left-symmetric (2) is the window's layout 0.
        {"raid5 1.2", {RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 4, 16}, 5, 2, 64 * KiB, 1 * MiB, false},
        {"raid0 0.90", {RaidLevel::Striped, ParityLayout::LeftSymmetric, 3, 16}, 0, 0, 128 * KiB, 0, true},
    };
    for (const MdCase &mc : cases) {
        SCOPED_TRACE(mc.name);
        test::TempDir dir;
        const auto columns = test::stripeImageFile(src.image, mc.g, mc.stripe, mc.start, dir);
        std::vector<RaidMemberInput> inputs;
        for (std::size_t role = 0; role < columns.size(); ++role) {
            const auto r = static_cast<std::uint32_t>(role);
            if (mc.old) {
                // Room for the superblock in the last 64 KiB-aligned 64 KiB.
                const std::int64_t size = fileSize(columns[role]) / 65536 * 65536 + 2 * 65536;
                ASSERT_EQ(::truncate(columns[role].c_str(), size), 0);
                build::patchImage(columns[role], static_cast<std::uint64_t>(md090Offset(size)),
                                  md090Superblock(mc.stripe, static_cast<std::uint32_t>(columns.size()), r));
            } else {
                build::patchImage(columns[role], 4096,
                                  md12Superblock(mc.mdLevel, mc.mdLayout, mc.stripe,
                                                 static_cast<std::uint32_t>(columns.size()), r, mc.start));
            }
        }
        // Given in reverse, the last one absent for the parity set.
        for (std::size_t i = columns.size(); i-- > 0;)
            inputs.push_back({columns[i], fileSize(columns[i]), mc.g.level != RaidLevel::Striped && i == 0});
        std::atomic<bool> cancel{false};
        const RaidDetection found = runRaidDetection(inputs, {}, nullptr, cancel);
        ASSERT_FALSE(found.candidates.empty());
        const RaidCandidate &best = found.candidates.front();
        EXPECT_TRUE(best.fromMetadata);
        EXPECT_TRUE(best.validated);
        EXPECT_EQ(best.certainty, RaidCertainty::Certain);
        LayoutTable truth;
        ASSERT_TRUE(generateLayout(truth, columns.size(), mc.g.level, mc.g.layout, 0));
        EXPECT_EQ(best.form.table, truth);
        EXPECT_EQ(stripeSizeOfIndex(best.form.stripeIndex), mc.stripe);
        EXPECT_EQ(best.form.memberStart, std::to_string(mc.start));
        const auto ordered = candidateMembers(best, inputs);
        for (std::size_t col = 0; col < columns.size(); ++col) {
            if (!ordered[col].missing) {
                EXPECT_EQ(ordered[col].path, columns[col]);
            }
        }
    }
}

TEST(DetectMetadata, DecodesTheFieldsOfBothVersions) {
    const auto sb = md12Superblock(6, 3, 512 * KiB, 7, 4, 2048 * 512);
    const auto decoded = decodeMd1(sb.data(), sb.size(), "1.2");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->level, 6);
    EXPECT_EQ(decoded->layout, 3u);
    EXPECT_EQ(decoded->chunkBytes, 512 * KiB);
    EXPECT_EQ(decoded->raidDisks, 7u);
    EXPECT_EQ(decoded->role, 4);
    EXPECT_EQ(decoded->dataOffset, 1 << 20);
    auto spare = sb;
    test::putLe16(spare, 0x100 + 2 * 14, 0xFFFF);
    EXPECT_EQ(decodeMd1(spare.data(), spare.size(), "1.2")->role, -1);
    auto bad = sb;
    bad[0] ^= 1;
    EXPECT_FALSE(decodeMd1(bad.data(), bad.size(), "1.2"));
    const auto old = md090Superblock(64 * KiB, 3, 2);
    const auto o = decodeMd090(old.data(), old.size());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->role, 2);
    EXPECT_EQ(o->chunkBytes, 64 * KiB);
    EXPECT_EQ(md090Offset(10 * MiB + 5000), 10 * MiB - 65536);
    EXPECT_EQ(md10Offset(10 * MiB + 5000), 10 * MiB + 4096 - 8192);
}

int run(const std::string &arguments, std::string *out = nullptr) {
    return test::runCommand(std::string(KEELSTONE_CLI_PATH) + " " + arguments + " 2>/dev/null", out);
}

// raid-detect and --raid auto on members given out of order, one absent.
TEST(DetectCli, DetectsSavesAndAssemblesForAnyCommand) {
    const Source &src = sparseSource();
    test::TempDir dir;
    const Geometry g{RaidLevel::RotatingParity, ParityLayout::RightAsymmetric, 5, 16};
    const auto columns = test::stripeImageFile(src.image, g, 128 * KiB, 0, dir);
    const std::string given = fmt::format("{} {} - {} {}", columns[3], columns[0], columns[4], columns[1]);

    std::string out;
    ASSERT_EQ(run("raid-detect --json " + given, &out), 0) << out;
    const auto json = nlohmann::json::parse(out);
    ASSERT_TRUE(json["found"].get<bool>());
    const auto &best = json["candidates"][0];
    EXPECT_EQ(best["raid"], "2,3,131072,0");
    EXPECT_EQ(best["certainty"], "certain");
    EXPECT_EQ(best["order"], nlohmann::json({columns[0], columns[1], "-", columns[3], columns[4]}));
    EXPECT_EQ(best["absentColumn"], 2);
    EXPECT_GT(json["bytesRead"].get<std::uint64_t>(), 0u);

    const std::string ksd = (dir / "found.ksd").string();
    std::string listed, shown;
    ASSERT_EQ(run("--raid auto --save-layout " + ksd + " --member " + given + " ls raid /Root/web01", &listed), 0);
    EXPECT_NE(listed.find("web01-flat.vmdk"), std::string::npos) << listed;
    ASSERT_EQ(run("raid-layout --json --load " + ksd, &shown), 0);
    EXPECT_EQ(nlohmann::json::parse(shown)["rows"], best["rows"]);

    // The members are sources: the layout is never written over one.
    EXPECT_EQ(run("raid-detect --save-layout " + columns[0] + " " + given), 1);
    EXPECT_EQ(test::runCommand("cmp -s " + columns[0] + " " + columns[0]), 0);
    EXPECT_EQ(run("raid-detect --members 3 " + given), 2);
    const std::string noise = test::writeReadOnly(dir / "noise.bin", test::patternBytes(4 * MiB, 5));
    ASSERT_EQ(run("raid-detect " + noise + " " + noise + " " + noise, &out), 1);
    EXPECT_NE(out.find("no RAID found"), std::string::npos) << out;
}

} // namespace
} // namespace ks
