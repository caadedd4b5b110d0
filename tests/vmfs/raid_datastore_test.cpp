// A datastore on a RAID whose controller is gone: the members are striped
// from a partitioned image, one member is left out, and the assembled device
// shows the same partitions, tree and file contents as the image.
#include "cli_run.h"
#include "jobs/raid_assembly.h"
#include "storage/containers/container.h"
#include "storage/image.h"
#include "tests/raid/striper.h"
#include "temp_image.h"
#include "vmfs_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ks {
namespace {

using test::runCli;

// Streams the image into member files row by row (rows that are all zero,
// parity included, stay holes), following the level's definition.
std::vector<std::string> stripeImage(const std::string &image, const test::Geometry &g, std::uint32_t stripe,
                                     const test::TempDir &dir) {
    const int d = test::dataPerRow(g);
    const std::uint64_t rowBytes = std::uint64_t(d) * stripe;
    int in = ::open(image.c_str(), O_RDONLY);
    EXPECT_GE(in, 0);
    const auto size = static_cast<std::uint64_t>(::lseek(in, 0, SEEK_END));
    const std::uint64_t rows = (size + rowBytes - 1) / rowBytes;
    std::vector<std::string> paths;
    std::vector<int> out;
    for (int m = 0; m < g.members; ++m) {
        paths.push_back((dir / ("member" + std::to_string(m) + ".img")).string());
        out.push_back(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        EXPECT_EQ(::ftruncate(out.back(), static_cast<off_t>(rows * stripe)), 0);
    }
    std::vector<std::uint8_t> row(rowBytes), parity(stripe);
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::fill(row.begin(), row.end(), 0);
        EXPECT_GE(::pread(in, row.data(), rowBytes, static_cast<off_t>(r * rowBytes)), 0);
        if (std::all_of(row.begin(), row.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        const test::RowPlan plan = test::planRow(g, r);
        std::fill(parity.begin(), parity.end(), 0);
        for (int j = 0; j < d; ++j) {
            const std::uint8_t *chunk = row.data() + std::size_t(j) * stripe;
            for (std::uint32_t i = 0; i < stripe; ++i)
                parity[i] ^= chunk[i];
            EXPECT_EQ(::pwrite(out[plan.data[j]], chunk, stripe, static_cast<off_t>(r * stripe)), stripe);
        }
        if (plan.p >= 0) {
            EXPECT_EQ(::pwrite(out[plan.p], parity.data(), stripe, static_cast<off_t>(r * stripe)), stripe);
        }
    }
    ::close(in);
    for (int fd : out)
        ::close(fd);
    return paths;
}

TEST(RaidDatastore, DegradedRotatingParitySetShowsTheDatastore) {
    test::TempDir dir;
    build::VolumeSpec spec;
    spec.container = build::Container::Mbr;
    spec.root = {build::directory("web01", {build::file("web01.vmx", 900, 3),
                                            build::file("web01-flat.vmdk", 9 << 20, 4),
                                            build::file("web01.log", 70000, 5)}),
                 build::file("notes.txt", 5000, 6)};
    const std::string image = (dir / "source.img").string();
    build::writeVolume(image, spec);

    test::Geometry g; // level 2, left-symmetric, as controllers rotate parity
    g.members = 4;
    std::vector<std::string> members = stripeImage(image, g, 64 * 1024, dir);
    std::string raid = "--raid 2,0,64K --member " + members[0] + " " + members[1] + " - " + members[3];

    std::string fromImage, fromRaid;
    ASSERT_EQ(runCli("parts " + image, &fromImage), 0);
    ASSERT_EQ(runCli(raid + " parts raid", &fromRaid), 0);
    auto partitionRows = [](const std::string &text) { return text.substr(text.find('\n') + 1); };
    EXPECT_EQ(partitionRows(fromRaid), partitionRows(fromImage));
    EXPECT_NE(fromRaid.find("VMFS"), std::string::npos);

    ASSERT_EQ(runCli("ls -R " + image + " /Root", &fromImage), 0);
    ASSERT_EQ(runCli(raid + " ls -R raid /Root", &fromRaid), 0);
    EXPECT_EQ(fromRaid, fromImage);
    for (const char *file : {"/Root/web01/web01.vmx", "/Root/web01/web01-flat.vmdk", "/Root/notes.txt"}) {
        ASSERT_EQ(runCli("cat " + image + " " + file + " | sha256sum", &fromImage), 0);
        ASSERT_EQ(runCli(raid + " cat raid " + file + " | sha256sum", &fromRaid), 0);
        EXPECT_EQ(fromRaid, fromImage) << file;
    }
}

bool haveTool(const std::string &name) { return test::runCommand("command -v " + name + " >/dev/null") == 0; }

// The same degraded set with members in evidence containers (a sparse VMDK,
// a split E01 set) beside a raw one: every byte of the RAID, the tree and the
// files are those of the raw members, whether the layout is given or
// detected.
TEST(RaidDatastore, MembersInContainersReadLikeRawMembers) {
    if (!haveTool("qemu-img") || !haveTool("ewfacquire"))
        GTEST_SKIP() << "qemu-img or ewfacquire is not installed";
    if (!containerSupported(ContainerFormat::Vmdk) || !containerSupported(ContainerFormat::Ewf))
        GTEST_SKIP() << "built without libvmdk or libewf";
    test::TempDir dir;
    build::VolumeSpec spec;
    spec.container = build::Container::Mbr;
    spec.root = {build::directory("db01", {build::file("db01.vmx", 900, 13), build::file("db01-flat.vmdk", 3 << 20, 14)}),
                 build::file("readme.txt", 7000, 15)};
    const std::string image = (dir / "source.img").string();
    build::writeVolume(image, spec);
    test::Geometry g;
    g.members = 4;
    constexpr std::uint32_t kStripe = 64 * 1024;
    const std::vector<std::string> raw = stripeImage(image, g, kStripe, dir);
    const std::string d = dir.path().string();
    const std::vector<std::string> boxed = {d + "/m0.vmdk", d + "/m1.E01", "", raw[3]};
    for (const std::string &command :
         {"qemu-img convert -O vmdk -o subformat=monolithicSparse " + raw[0] + " " + boxed[0],
          "ewfacquire -u -q -c deflate:fast -S 1MiB -t " + d + "/m1 " + raw[1] + " </dev/null"})
        ASSERT_EQ(test::runCommand(command + " >/dev/null"), 0) << command;

    // Through the core, as the RAID window and --raid build it.
    LayoutTable table;
    ASSERT_TRUE(generateLayout(table, 4, RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 0));
    auto assemble = [&](const std::vector<std::string> &paths, Device &raid) {
        std::vector<RaidMemberInput> inputs;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            inputs.push_back({paths[i], 0, i == 2});
            if (i != 2) {
                std::optional<Device> member = openImage(paths[i]);
                ASSERT_TRUE(member) << paths[i];
                inputs.back().size = member->sizeBytes;
            }
        }
        raid.kind = DeviceKind::VirtualRaid;
        LogBook log;
        ASSERT_EQ(assembleRaid(raid, inputs, table, kStripe, 0, &log), 1);
    };
    Device plain, contained;
    assemble(raw, plain);
    assemble(boxed, contained);
    ASSERT_EQ(contained.sizeBytes, plain.sizeBytes);
    ASSERT_EQ(contained.partitions.size(), plain.partitions.size());
    OpenDevice a(plain), b(contained);
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<std::uint8_t> x(1 << 20), y(1 << 20);
    for (std::int64_t at = 0; at < plain.sizeBytes; at += x.size()) {
        const std::uint32_t got = readDevice(a.handle(), x.data(), static_cast<std::uint32_t>(x.size()), at);
        ASSERT_GT(got, 0u) << at;
        ASSERT_EQ(readDevice(b.handle(), y.data(), static_cast<std::uint32_t>(y.size()), at), got) << at;
        ASSERT_TRUE(std::equal(x.begin(), x.begin() + got, y.begin())) << "differs in the MiB at " << at;
    }
    // Reads that start and end inside stripes, across a rebuilt one.
    for (std::int64_t at : {std::int64_t{100}, std::int64_t{kStripe} * 2 - 3, std::int64_t{kStripe} * 7 + 511}) {
        std::fill(y.begin(), y.end(), 0xEE);
        ASSERT_EQ(readDevice(a.handle(), x.data(), 300000, at), 300000u);
        ASSERT_EQ(readDevice(b.handle(), y.data(), 300000, at), 300000u);
        EXPECT_TRUE(std::equal(x.begin(), x.begin() + 300000, y.begin())) << at;
    }

    // Through the command line, with the layout given and detected.
    std::string fromImage, fromRaid;
    ASSERT_EQ(runCli("ls -R " + image + " /Root", &fromImage), 0);
    const std::string given = "--raid 2,0,64K --member " + boxed[0] + " " + boxed[1] + " - " + boxed[3];
    const std::string detected = "--raid auto --member " + boxed[3] + " " + boxed[0] + " - " + boxed[1];
    for (const std::string &raid : {given, detected}) {
        ASSERT_EQ(runCli(raid + " ls -R raid /Root", &fromRaid), 0) << raid;
        EXPECT_EQ(fromRaid, fromImage) << raid;
    }
    for (const char *file : {"/Root/db01/db01-flat.vmdk", "/Root/readme.txt"}) {
        ASSERT_EQ(runCli("cat " + image + " " + file + " | sha256sum", &fromImage), 0);
        ASSERT_EQ(runCli(given + " cat raid " + file + " | sha256sum", &fromRaid), 0);
        EXPECT_EQ(fromRaid, fromImage) << file;
    }
}

} // namespace
} // namespace ks
