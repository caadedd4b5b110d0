// Copy-out of a 4 GiB file with 1 MiB blocks, through one and through two
// pointer levels, against a plain read-and-write copy of a raw file of the
// same size on the same disk. Usage: keelstone-bench-vmfs_copy [FOLDER]
#include "support/copy_bench.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr std::uint64_t kSize = 4ull << 30;

} // namespace

int main(int argc, char **argv) {
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    CopyWork work(folder, "keelstone-bench-vmfs-copy", kSize);
    if (!work.ok)
        return 1;
    // Both copies count until their bytes are on disk, each starts on a
    // settled disk (sync), and plain copy and copy-out alternate three times;
    // the ratio quoted is the median of the three pairs.
    double baseline = work.settledCopy();
    std::printf("plain copy of 4 GiB: %.2f s (%.0f MB/s)\n", baseline, kSize / baseline / 1e6);

    const struct {
        const char *name;
        ks::build::Placement placement;
        int generation;
        double target;
    } cases[] = {{"one pointer level", ks::build::Placement::PointerBlocks, 3, 0.8},
                 {"two pointer levels", ks::build::Placement::TwoLevels, 3, 0.8},
                 {"VMFS5, one .pbc.sf level (zla 3)", ks::build::Placement::PointerBlocks, 5, 0.9},
                 {"VMFS5, one .pb2.sf level (zla 5)", ks::build::Placement::Pointer2Blocks, 5, 0.9},
                 {"VMFS5, two levels (zla 4304)", ks::build::Placement::TwoLevels, 5, 0.9}};
    const char *only = std::getenv("KEELSTONE_BENCH_CASE");
    for (const auto &c : cases) {
        if (only && std::string(c.name).find(only) == std::string::npos)
            continue;
        ks::build::VolumeSpec spec;
        spec.generation = c.generation;
        spec.blockSize = 1 << 20;
        ks::build::Node node = ks::build::file("disk-flat.vmdk", kSize, 0, c.placement);
        node.content = fillOffsets;
        spec.root = {node};
        fs::path image = work.dir / "volume.img";
        ks::build::writeVolume(image.string(), spec);
        std::vector<double> ratios;
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            double base = work.settledCopy();
            double t = work.engineCopy(image);
            best = std::min(best, t);
            ratios.push_back(base / t);
        }
        fs::remove(image);
        std::sort(ratios.begin(), ratios.end());
        std::printf("copy-out, %s: best %.2f s (%.0f MB/s); ratio to plain copy median %.2f (min %.2f, max %.2f), "
                    "target >= %.1f\n",
                    c.name, best, kSize / best / 1e6, ratios[1], ratios[0], ratios[2], c.target);
    }
    return 0;
}
