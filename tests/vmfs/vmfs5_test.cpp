// VMFS5 volumes from the builder, bare, in a GPT partition and over two
// extents, with every way VMFS5 keeps a file's data. Read as a user reads
// them (parts, ls -R, cat) and compared with their description, and with
// debugvmfs of vmfs-tools where that reader understands the structure: it
// reads the zero-level types 1, 2, 3 and 4305, not 4304 or 5.
#include "cli_run.h"
#include "vmfs/addressing.h"
#include "vmfs/free_space.h"
#include "vmfs_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace ks {
namespace {

using test::runCli;

using build::Placement;
constexpr const char *kPeer = "/usr/sbin/debugvmfs";
constexpr std::uint64_t MiB = 1 << 20;

struct Vmfs5Case {
    const char *name;
    build::Container container;
    std::vector<std::uint32_t> extents; // segments per extent; empty: one
    bool interleave = false;            // segments dealt to the extents in turn
};

void PrintTo(const Vmfs5Case &c, std::ostream *os) { *os << c.name; }

build::VolumeSpec vmfs5Volume(const Vmfs5Case &c) {
    build::VolumeSpec spec;
    spec.generation = 5;
    spec.container = c.container;
    spec.extentSegments = c.extents;
    spec.interleaveSegments = c.interleave;
    spec.bitmaps = true;
    // Over two extents the data start just below the first extent's end,
    // so files run across the boundary (interleaved: from segment 1 on the
    // second extent into segment 2 on the first).
    if (c.extents.size() > 1)
        spec.dataStartBlock = std::uint64_t{c.extents[0]} * 256 - 3;
    build::Node zeroed = build::file("zeroed.bin", 2 * MiB + 100, 6, Placement::Direct);
    zeroed.toBeZeroed = {1};
    build::Node thin = build::file("thin.bin", 4 * MiB, 7, Placement::Direct);
    thin.holes = {1, 2};
    // Block 1030 is word 6 of the second pointer block below the first level.
    build::Node sparse = build::file("double-thin.bin", 1100 * MiB, 13, Placement::TwoLevels);
    for (std::uint64_t b = 1; b < 1100; ++b)
        if (b != 1030)
            sparse.holes.insert(b);
    spec.root = {
        build::file("small.txt", 300, 1),
        build::file("empty.txt", 0, 2),
        build::file("sub.bin", 5000, 3, Placement::SubBlocks),
        build::file("direct.bin", MiB + MiB / 2, 5),
        zeroed,
        thin,
        build::file("pointer.bin", 3 * MiB + 123, 8, Placement::PointerBlocks),
        build::file("pb2.bin", 3 * MiB + 55, 9, Placement::Pointer2Blocks),
        build::file("double.bin", 2 * MiB + 77, 10, Placement::TwoLevels),
        sparse,
        build::directory("vm1", {build::file("vm1.vmx", 900, 11), build::file("vm1-flat.vmdk", 2 * MiB, 12)}),
        build::directory("deep", {build::directory("a", {build::file("leaf.txt", 100, 14)})}),
    };
    return spec;
}

const Vmfs5Case kCases[] = {
    {"Bare", build::Container::Standalone, {}},
    {"Gpt", build::Container::Gpt, {}},
    {"TwoExtents", build::Container::Standalone, {1, 1}},
    {"Interleaved", build::Container::Standalone, {2, 2}, true},
};

// Every file below nodes by its volume path.
void forEachFile(const std::vector<build::Node> &nodes, const std::string &parent,
                 const std::function<void(const std::string &, const build::Node &)> &visit) {
    for (const build::Node &n : nodes) {
        const std::string path = parent + "/" + n.name;
        if (n.type == 2)
            forEachFile(n.children, path, visit);
        else
            visit(path, n);
    }
}

std::string expected(const build::Node &node, std::uint64_t offset, std::uint64_t n) {
    std::string bytes(n, '\0');
    build::expectedBytes(node, MiB, offset, reinterpret_cast<std::uint8_t *>(bytes.data()), n);
    return bytes;
}

class Vmfs5Volumes : public ::testing::TestWithParam<Vmfs5Case> {
protected:
    void SetUp() override {
        spec_ = vmfs5Volume(GetParam());
        for (std::size_t e = 0; e < std::max<std::size_t>(1, GetParam().extents.size()); ++e)
            paths_.push_back((dir_ / fmt::format("extent{}.img", e)).string());
        built_ = build::writeVolume(paths_, spec_);
        // The command line reaches one extent by its path, several as "lv"
        // after an option per extent.
        if (paths_.size() == 1) {
            source_ = paths_[0];
        } else {
            for (const std::string &p : paths_)
                options_ += fmt::format("--lv {}@{} ", p, partitionName(p));
            source_ = "lv";
        }
    }

    // The VMFS partition of an image, as parts names it.
    static std::string partitionName(const std::string &image) {
        std::string out;
        EXPECT_EQ(runCli("parts --json " + image, &out), 0);
        const nlohmann::json devices = nlohmann::json::parse(out);
        for (const auto &p : devices[0]["partitions"])
            if (p["fsName"] == "VMFS")
                return p["name"];
        return "";
    }

    std::string peer(const std::string &command) const {
        std::string images, out;
        for (const std::string &p : paths_)
            images += p + " ";
        test::runCommand(std::string(kPeer) + " " + images + command + " 2>/dev/null", &out);
        return out;
    }

    test::TempDir dir_;
    build::VolumeSpec spec_;
    std::vector<std::string> paths_;
    build::BuiltVolume built_;
    std::string options_;
    std::string source_;
};

TEST_P(Vmfs5Volumes, PartsNamesTheGeneration) {
    for (const std::string &p : paths_) {
        std::string out;
        ASSERT_EQ(runCli("parts --json " + p, &out), 0);
        bool found = false;
        const nlohmann::json devices = nlohmann::json::parse(out);
        for (const auto &part : devices[0]["partitions"])
            if (part["fsName"] == "VMFS") {
                EXPECT_EQ(part["fsVersion"], "VMFS5") << p;
                found = true;
            }
        EXPECT_TRUE(found) << p;
        ASSERT_EQ(runCli("parts " + p, &out), 0);
        EXPECT_NE(out.find("VMFS5"), std::string::npos) << out;
    }
}

TEST_P(Vmfs5Volumes, ListsEveryFolderAndReadsEveryFile) {
    std::string out;
    ASSERT_EQ(runCli(options_ + "ls -R --json " + source_ + " /Root", &out), 0);
    std::set<std::string> listed;
    for (const auto &e : nlohmann::json::parse(out))
        listed.insert(e["path"].get<std::string>());
    std::set<std::string> want;
    std::function<void(const std::vector<build::Node> &, const std::string &)> collect =
        [&](const std::vector<build::Node> &nodes, const std::string &parent) {
            for (const build::Node &n : nodes) {
                want.insert(parent + "/" + n.name);
                collect(n.children, parent + "/" + n.name);
            }
        };
    collect(spec_.root, "/Root");
    EXPECT_EQ(listed, want);

    forEachFile(spec_.root, "/Root", [&](const std::string &path, const build::Node &node) {
        if (node.size > 64 * MiB) {
            // The one block of the sparse file, and its size.
            ASSERT_EQ(runCli(options_ + "cat " + source_ + " " + path + " | tail -c +" + std::to_string(1030 * MiB + 1) +
                              " | head -c " + std::to_string(MiB),
                          &out),
                      0);
            EXPECT_TRUE(out == expected(node, 1030 * MiB, MiB)) << path;
            return;
        }
        ASSERT_EQ(runCli(options_ + "cat " + source_ + " " + path, &out), 0) << path;
        EXPECT_EQ(out.size(), node.size) << path;
        EXPECT_TRUE(out == expected(node, 0, node.size)) << path;
    });
}

TEST_P(Vmfs5Volumes, CopiesTheTreeOutByteExact) {
    test::TempDir out;
    ASSERT_EQ(runCli(options_ + "cp " + source_ + " -r /Root " + out.path().string()), 0);
    forEachFile(spec_.root, "", [&](const std::string &path, const build::Node &node) {
        const std::filesystem::path copy = out / ("Root" + path);
        ASSERT_EQ(std::filesystem::file_size(copy), node.size) << path;
        std::ifstream in(copy, std::ios::binary);
        std::string chunk(MiB, '\0');
        for (std::uint64_t at = 0; at < node.size; at += MiB) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(MiB, node.size - at));
            in.read(chunk.data(), static_cast<std::streamsize>(n));
            if (chunk.compare(0, n, expected(node, at, n)) != 0) {
                ADD_FAILURE() << path << " differs in the MiB at " << at;
                return;
            }
        }
    });
}

TEST_P(Vmfs5Volumes, DebugvmfsAgreesWhereItReads) {
    if (::access(kPeer, X_OK) != 0)
        GTEST_SKIP() << "vmfs-tools not installed";
    if (GetParam().container == build::Container::Gpt)
        GTEST_SKIP() << "debugvmfs looks for partitions in an MBR only";
    if (GetParam().interleave)
        GTEST_SKIP() << "debugvmfs places segments by first and last segment, not by the extent tables";
    std::function<void(const std::vector<build::Node> &, const std::string &, std::set<std::string>)> folders =
        [&](const std::vector<build::Node> &nodes, const std::string &path, std::set<std::string> want) {
            for (const build::Node &n : nodes)
                want.insert(n.name);
            std::istringstream lines(peer("ls " + (path.empty() ? std::string("/") : path)));
            std::set<std::string> got;
            for (std::string line; std::getline(lines, line);)
                if (line != "." && line != "..")
                    got.insert(line);
            EXPECT_EQ(got, want) << path;
            for (const build::Node &n : nodes)
                if (n.type == 2)
                    folders(n.children, path + "/" + n.name, {});
        };
    folders(spec_.root, "", {".fbb.sf", ".fdc.sf", ".pbc.sf", ".sbc.sf", ".vh.sf", ".pb2.sf"});
    forEachFile(spec_.root, "", [&](const std::string &path, const build::Node &node) {
        if (node.placement == Placement::TwoLevels || node.placement == Placement::Pointer2Blocks)
            return;
        EXPECT_TRUE(peer("cat " + path) == expected(node, 0, node.size)) << path;
    });
}

TEST_P(Vmfs5Volumes, FreeBlocksMatchDebugvmfs) {
    if (paths_.size() != 1)
        GTEST_SKIP() << "counted on one-extent volumes";
    DeviceList devices;
    addImage(paths_[0], devices);
    Partition partition;
    partition.fsName = "VMFS";
    partition.sectorSize = 512;
    partition.startOffset = static_cast<std::int64_t>(built_.partitionStart);
    partition.sizeBytes = static_cast<std::int64_t>(built_.partitionSize);
    test::LogLines log;
    VmfsVolume volume;
    volume.log = &log;
    volume.device = &devices.back();
    volume.partition = &partition;
    mountVolume(volume);
    ASSERT_EQ(volume.layout->generation, 5);
    OpenDevice open(devices.back());
    bool readable = false;
    std::uint64_t free = 0;
    for (const auto &run : freeBlockRuns(volume, open.handle(), readable))
        free += run.second;
    ASSERT_TRUE(readable);
    EXPECT_EQ(free, built_.volumeBlocks - built_.liveBlocks);
    if (::access(kPeer, X_OK) != 0 || GetParam().container == build::Container::Gpt)
        GTEST_SKIP() << "no debugvmfs, or a GPT image it cannot open";
    const std::string df = peer("df");
    const auto at = df.find("Free blocks");
    ASSERT_NE(at, std::string::npos) << df;
    EXPECT_EQ(std::stoull(df.substr(df.find(':', at) + 1)), free) << df;
}

INSTANTIATE_TEST_SUITE_P(Vmfs5, Vmfs5Volumes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Vmfs5Case> &info) { return std::string(info.param.name); });

} // namespace
} // namespace ks
