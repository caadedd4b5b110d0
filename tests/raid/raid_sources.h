// Source volumes for the RAID tests (written once per test program, when
// first needed) and the check that an assembled set reads every file of one.
#pragma once

#include "storage/device.h"
#include "temp_image.h"
#include "vmfs/contents.h"
#include "vmfs/paths.h"
#include "vmfs/volume.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace ks::test {

inline constexpr std::uint32_t KiB = 1024;
inline constexpr std::uint32_t MiB = 1024 * 1024;

// Guest-disk-like contents: runs of zeros, text and other bytes whose
// lengths (0.5 to 192 KiB, in sectors) fall without regard to any stripe.
// zeros: how often a run is empty, in quarters.
inline build::Filler guestContents(std::uint64_t size, std::uint32_t seed, int zeros) {
    auto runs = std::make_shared<std::vector<std::pair<std::uint64_t, int>>>();
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t at = 0; at < size;) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const int roll = static_cast<int>(x % 4);
        runs->emplace_back(at, roll < zeros ? 0 : 1 + static_cast<int>((x >> 8) % 2));
        at += 512 * (1 + (x >> 16) % 384);
    }
    return [runs, seed](std::uint64_t offset, std::uint8_t *out, std::size_t n) {
        auto it = std::upper_bound(runs->begin(), runs->end(), std::make_pair(offset, 99));
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t o = offset + i;
            while (it != runs->end() && it->first <= o)
                ++it;
            const int kind = std::prev(it)->second;
            const std::uint8_t b = build::patternByte(o, seed);
            out[i] = kind == 0 ? 0 : kind == 1 ? static_cast<std::uint8_t>('a' + b % 26) : static_cast<std::uint8_t>(b | 1);
        }
    };
}

inline build::Node guestFile(const std::string &name, std::uint64_t size, std::uint32_t seed, int zeros) {
    build::Node node = build::file(name, size, seed);
    node.content = guestContents(size, seed, zeros);
    return node;
}

// Two source volumes shared by the cases of one test program, each written
// when first needed: one mostly empty (a few small files and a thin disk),
// one whose first 96 MiB of data are full.
struct Source {
    TempDir dir;
    build::VolumeSpec spec;
    std::string image;
    Source(build::Container container, std::vector<build::Node> root, const std::string &name) {
        spec.container = container;
        spec.root = std::move(root);
        image = (dir / name).string();
        build::writeVolume(image, spec);
    }
};

inline const Source &sparseSource() {
    static const Source s(build::Container::Mbr,
                          {build::directory("web01", {build::file("web01.vmx", 900, 3),
                                                      guestFile("web01-flat.vmdk", 6 * MiB + 4321, 4, 3),
                                                      build::file("web01.log", 70000, 5)}),
                           build::directory("db", {build::file("db.vmx", 1200, 8), build::directory("snap", {})}),
                           build::file("notes.txt", 5000, 6)},
                          "sparse.img");
    return s;
}

inline const Source &fullSource() {
    static const Source s = [] {
        std::vector<build::Node> disks;
        for (std::uint32_t i = 0; i < 12; ++i)
            disks.push_back(guestFile(fmt::format("disk{}-flat.vmdk", i), 8 * MiB - 1000 * i, 20 + i, 0));
        return Source(build::Container::Gpt,
                      {build::directory("vm", std::move(disks)), build::file("vm.vmx", 3000, 9)}, "full.img");
    }();
    return s;
}

inline std::int64_t fileSize(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Mounts the VMFS partition of an assembled RAID and reads every file of the
// description through it.
inline void expectEveryFile(Device &raid, const build::VolumeSpec &spec, const std::string &what) {
    Partition *vmfs = nullptr;
    for (Partition &p : raid.partitions)
        if (p.fsName == "VMFS")
            vmfs = &p;
    ASSERT_NE(vmfs, nullptr) << what;
    LogBook log;
    VmfsVolume volume;
    volume.log = &log;
    volume.device = &raid;
    volume.partition = vmfs;
    mountVolume(volume);
    ASSERT_FALSE(volume.entries.empty()) << what;
    OpenDevice open(raid);
    ASSERT_TRUE(open.ok());
    std::vector<std::uint8_t> got(MiB), want(MiB);
    std::function<void(const std::vector<build::Node> &, const std::string &)> walk =
        [&](const std::vector<build::Node> &nodes, const std::string &dir) {
            for (const build::Node &node : nodes) {
                const std::string path = dir + "/" + node.name;
                if (node.type == 2) {
                    walk(node.children, path);
                    continue;
                }
                VmfsFileEntry *entry = findEntryByPath(volume, path);
                ASSERT_NE(entry, nullptr) << what << ": " << path;
                ASSERT_EQ(entry->size, node.size) << what << ": " << path;
                for (std::uint64_t at = 0; at < node.size; at += MiB) {
                    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(MiB, node.size - at));
                    ASSERT_TRUE(readEntryPiece(volume, open.handle(), *entry, at, got.data(), n)) << what << path;
                    build::expectedBytes(node, spec.blockSize, at, want.data(), n);
                    ASSERT_EQ(std::memcmp(got.data(), want.data(), n), 0) << what << ": " << path << " at " << at;
                }
            }
        };
    walk(spec.root, "/Root");
}

} // namespace ks::test
