// Damaged VMFS6 volumes: every broken field gives a log line naming it, the
// command ends with an exit code, and the rest of the volume still reads.
#include "cli_run.h"
#include "vmfs6_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <unistd.h>

namespace ks {
namespace {

using test::runCli;

namespace fs = std::filesystem;

using Paths = std::vector<std::string>;

void patch(const Paths &paths, const build::BuiltVolume6 &v, std::uint64_t logical, std::vector<std::uint8_t> bytes) {
    auto [extent, at] = v.locate(logical);
    build::patchImage(paths[extent], at, bytes);
}
std::vector<std::uint8_t> le(std::uint64_t value, int n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    return b;
}
std::uint64_t peek64(const Paths &paths, const build::BuiltVolume6 &v, std::uint64_t logical) {
    auto [extent, at] = v.locate(logical);
    int fd = ::open(paths[extent].c_str(), O_RDONLY);
    std::uint64_t value = 0;
    EXPECT_EQ(::pread(fd, &value, 8, static_cast<off_t>(at)), 8);
    ::close(fd);
    return value;
}
std::uint64_t descriptor(const build::BuiltVolume6 &v, const std::string &path) {
    return v.files.at(path).descriptorLogical;
}
// Volume offset of a directory's first bytes (its first sub-block).
std::uint64_t directoryStart(const Paths &paths, const build::BuiltVolume6 &v, const std::string &path) {
    std::uint64_t a = peek64(paths, v, descriptor(v, path) + 0x1600);
    return v.subBlockLogical((a >> 6 & 0xFFFFFFFFFull) * 16 + (a >> 56));
}
constexpr std::uint64_t kFdcStart = 7 << 20;

// Moves the .fdc.sf file block at volume offset moved (its table entry
// pointed there) to the volume's last block, and cuts the image cutAt bytes
// into it: only that block is cut short.
void moveFdcBlockAndCut(const Paths &paths, const build::BuiltVolume6 &v, std::uint64_t moved, std::uint64_t cutAt) {
    constexpr std::uint64_t kBlock = 1 << 20;
    const std::uint64_t last = v.logicalSize / kBlock - 1;
    ASSERT_GT(last * kBlock, moved + kBlock);
    std::vector<std::uint8_t> bytes(kBlock);
    const int fd = ::open(paths[0].c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, bytes.data(), kBlock, static_cast<off_t>(v.locate(moved).second)),
              static_cast<ssize_t>(kBlock));
    ::close(fd);
    patch(paths, v, last * kBlock, bytes);
    const std::uint64_t entry = (moved - kFdcStart) / kBlock;
    patch(paths, v, descriptor(v, "/.fdc.sf") + 0x1600 + 8 * entry, le(1 | (last / 512) << 15 | (last % 512) << 51, 8));
    fs::resize_file(paths[0], v.locate(last * kBlock).second + cutAt);
}

struct Case {
    const char *name;
    std::function<void(const Paths &, const build::BuiltVolume6 &)> damage;
    const char *command; // after the source
    const char *logged;
    bool fails;          // the command reports failure
};

TEST(Vmfs6Damage, LogLinesAndExitCodes) {
    const Case cases[] = {
        {"alignment", [](const Paths &p, const auto &v) { patch(p, v, 0x200000 + 0x134, le(8192, 4)); },
         "ls -R /Root", "metadata alignment 8192, expected 4096", true},
        {"large-block shift", [](const Paths &p, const auto &v) { patch(p, v, 0x200000 + 0x138, le(40, 2)); },
         "ls -R /Root", "large-block shift 40", true},
        {"fdc signature", [](const Paths &p, const auto &v) { patch(p, v, kFdcStart + 0x20, le(0x12345678, 4)); },
         "ls -R /Root", ".fdc.sf resource header: signature 0x12345678", true},
        {"sbc group size",
         [](const Paths &p, const auto &v) {
             std::uint64_t sbc = v.sbcFirstBlock << 20;
             patch(p, v, sbc + 0x10, le(12345, 4));
         },
         "ls -R /Root", ".sbc.sf resource header: cluster-group size 12345", false},
        {"directory version",
         [](const Paths &p, const auto &v) { patch(p, v, directoryStart(p, v, "/vm1"), le(0xBAD, 4)); },
         "ls -R /Root", "directory version 0xbad", false},
        {"allocation maps",
         [](const Paths &p, const auto &v) { patch(p, v, directoryStart(p, v, "/many") + 0xC, le(200, 4)); },
         "ls -R /Root", "200 allocation-map blocks", false},
        {"entry count",
         [](const Paths &p, const auto &v) { patch(p, v, directoryStart(p, v, "/many") + 4, le(7, 4)); },
         "ls -R /Root", "counts 5 entries besides . and .., its blocks hold 40", false},
        {"pointer block type",
         [](const Paths &p, const auto &v) {
             patch(p, v, descriptor(v, "/vm1/pointers.bin") + 0x1600, le(0x8001, 8));
         },
         "cat /Root/vm1/pointers.bin", "is of type 1, not 2, 3 or 5", true},
        {"large block past the end",
         [](const Paths &p, const auto &v) {
             patch(p, v, descriptor(v, "/vm1/disk-flat.vmdk") + 0x1600, le(7 | 0x7FFFFFFFull << 15, 8));
         },
         "cat /Root/vm1/disk-flat.vmdk", "error", true},
        {"resident size",
         [](const Paths &p, const auto &v) { patch(p, v, descriptor(v, "/notes.txt") + 0x1014, le(9999, 8)); },
         "cat /Root/notes.txt", "Indata error", true},
        {"zero-level type",
         [](const Paths &p, const auto &v) { patch(p, v, descriptor(v, "/sub.bin") + 0x1044, le(77, 4)); },
         "cat /Root/sub.bin", "zero-level address type 77", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::Vmfs6Image image(test::V6Layout::Bare, c.damage, false);
        std::string out, err;
        int code = runCli(std::string(c.command).insert(c.command[0] == 'l' ? 2 : 3, " '" + image.paths[0] + "'"), &out,
                       &err);
        EXPECT_EQ(code, c.fails ? 1 : 0) << err;
        EXPECT_NE(err.find(c.logged), std::string::npos) << err;
        // What the damage does not touch still reads.
        if (!c.fails) {
            std::string notes;
            EXPECT_EQ(runCli("cat '" + image.paths[0] + "' /Root/notes.txt", &notes, &err), 0) << err;
            EXPECT_EQ(notes.size(), 1000u);
        }
    }
}

// A listing reads only the fields part of most descriptors, yet lists a
// file only when its whole descriptor half (fields, then table or bytes)
// reads, as reading each descriptor alone does: .fdc.sf's second block is
// moved to the volume's last block and the image cut inside it, after the
// fields of one descriptor, inside the last of a batch, past a batch.
TEST(Vmfs6Damage, DescriptorsCutShortAreLeftOutOfTheListing) {
    constexpr std::uint64_t kBlock = 1 << 20, kDescriptor = 8192;
    struct Cut {
        const char *name;
        std::uint64_t at; // into the moved block
    };
    const Cut cuts[] = {{"after the fields of the first", 0x1000 + 0x200 + 5},
                        {"in the last of a batch", 64 * kDescriptor - 100},
                        {"past a batch", 64 * kDescriptor + 0x1000 + 100}};
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.name);
        test::TempDir dir;
        build::Vmfs6Spec spec;
        std::vector<build::Node> files;
        for (int i = 0; i < 200; ++i)
            files.push_back(build::file(fmt::format("f{:03}", i), 100, static_cast<std::uint32_t>(i)));
        spec.root = {build::directory("big", files)};
        const Paths paths = {(dir / "v6.img").string()};
        const build::BuiltVolume6 v = build::writeVolume6(paths, spec);
        const std::uint64_t moved = kFdcStart + kBlock;
        ASSERT_GT(v.logicalSize, v.files.at("/big/f199").descriptorLogical + 2 * kBlock);
        moveFdcBlockAndCut(paths, v, moved, cut.at);
        if (HasFatalFailure())
            return;

        std::set<std::string> listed, dropped;
        for (int i = 0; i < 200; ++i) {
            const std::string name = fmt::format("f{:03}", i);
            const std::uint64_t d = v.files.at("/big/" + name).descriptorLogical;
            const bool cutShort = d >= moved && d < moved + kBlock && d - moved + kDescriptor > cut.at;
            (cutShort ? dropped : listed).insert(name);
        }
        ASSERT_FALSE(dropped.empty());
        std::string out, err;
        EXPECT_EQ(runCli("ls '" + paths[0] + "' /Root/big", &out, &err), 0) << err;
        for (const std::string &name : listed)
            EXPECT_NE(out.find(" " + name + "\n"), std::string::npos) << name;
        for (const std::string &name : dropped)
            EXPECT_EQ(out.find(" " + name + "\n"), std::string::npos) << name;
        EXPECT_EQ(static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')), dropped.size()) << err;
    }
}

// The deleted-file scan reads only the magic and fields of descriptors no
// live file has, yet finds nothing in a .fdc.sf cluster that does not read
// to its end, as reading the cluster whole does: the block holding deleted
// descriptors is moved to the volume's last block and the image cut inside
// a cluster, after a deleted descriptor that itself reads whole.
TEST(Vmfs6Damage, DeletedScanSkipsClustersCutShort) {
    constexpr std::uint64_t kBlock = 1 << 20, kDescriptor = 8192, kCluster = 64 * kDescriptor;
    test::TempDir dir;
    build::Vmfs6Spec spec;
    std::vector<build::Node> live;
    for (int i = 0; i < 150; ++i)
        live.push_back(build::file(fmt::format("f{:03}", i), 100, static_cast<std::uint32_t>(i)));
    spec.root = {build::directory("big", live)};
    // Sizes tell the found files apart.
    for (int i = 0; i < 100; ++i)
        spec.deletedFiles.push_back(build::file(fmt::format("g{:03}", i), 300 + i, static_cast<std::uint32_t>(i)));
    const Paths paths = {(dir / "v6.img").string()};
    const build::BuiltVolume6 v = build::writeVolume6(paths, spec);
    struct Deleted {
        std::uint64_t at, clusterEnd, size;
    };
    std::vector<Deleted> deleted;
    for (int i = 0; i < 100; ++i) {
        const build::BuiltFile6 &f = v.files.at(fmt::format("/#deleted/g{:03}", i));
        deleted.push_back({f.descriptorLogical, f.descriptorLogical - (f.address >> 22 & 0x3FF) * kDescriptor + kCluster,
                           f.size});
    }
    const std::uint64_t moved = deleted.front().at - deleted.front().at % kBlock;
    // A cluster ending inside the moved block with a deleted descriptor at
    // least two slots before its end: the cut goes just before that end.
    std::uint64_t cutAt = 0;
    for (const Deleted &d : deleted)
        if (d.clusterEnd > moved && d.clusterEnd <= moved + kBlock && d.at + 2 * kDescriptor <= d.clusterEnd &&
            d.at >= moved) {
            cutAt = d.clusterEnd - moved - 100;
            break;
        }
    ASSERT_NE(cutAt, 0u);
    moveFdcBlockAndCut(paths, v, moved, cutAt);
    if (HasFatalFailure())
        return;

    std::set<std::uint64_t> found, lost;
    bool wholeButLost = false;
    for (const Deleted &d : deleted) {
        const bool cut = d.clusterEnd > moved && d.clusterEnd - kCluster < moved + kBlock &&
                         d.clusterEnd > moved + cutAt;
        (cut ? lost : found).insert(d.size);
        wholeButLost = wholeButLost || (cut && d.at + kDescriptor <= moved + cutAt);
    }
    ASSERT_TRUE(wholeButLost);
    ASSERT_FALSE(found.empty());
    std::string out, err;
    ASSERT_EQ(runCli("scan-deleted --json '" + paths[0] + "'", &out, &err), 0) << err;
    for (std::uint64_t size : found)
        EXPECT_NE(out.find(fmt::format("\"size\": {}\n", size)), std::string::npos) << size;
    for (std::uint64_t size : lost)
        EXPECT_EQ(out.find(fmt::format("\"size\": {}\n", size)), std::string::npos) << size;
    EXPECT_NE(err.find("error"), std::string::npos) << err;
}

TEST(Vmfs6Damage, MissingSecondExtentReadsWhatTheFirstHolds) {
    test::Vmfs6Image image(test::V6Layout::TwoExtents);
    std::string out, err;
    // Alone, the first extent holds the metafiles and the small files.
    EXPECT_EQ(runCli("cat '" + image.paths[0] + "' /Root/notes.txt", &out, &err), 0) << err;
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_EQ(runCli("cat '" + image.paths[0] + "' /Root/vm1/disk-flat.vmdk", &out, &err), 1);
    EXPECT_FALSE(err.empty());
}

} // namespace
} // namespace ks
