// VMFS6 copy-out of a 4 GiB file on small file blocks (through a pointer
// level) and on large file blocks, against plain copies and plain reads of
// the same bytes in a raw file on the same disk, in the same run.
// Usage: keelstone-bench-vmfs6_copy [FOLDER]
#include "support/copy_bench.h"
#include "vmfs/addressing.h"
#include "vmfs6_builder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr std::uint64_t kSize = 4ull << 30;

// The engine's reads alone, in the copy's piece size, checked against the content.
double engineRead(const fs::path &image) {
    MountedImage m(image);
    if (!m.file())
        return 0;
    ks::OpenDevice open(*m.volume.device);
    std::vector<std::uint8_t> buffer(ks::kCopyPiece), want(ks::kCopyPiece);
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (std::uint64_t at = 0; at < kSize; at += buffer.size()) {
        ok &= ks::readEntryPiece(m.volume, open.handle(), *m.file(), at, buffer.data(),
                                 static_cast<std::uint32_t>(buffer.size()));
        if (at % (256 << 20) == 0) {
            fillOffsets(at, want.data(), want.size());
            ok &= buffer == want;
        }
    }
    double t = seconds(start);
    if (!ok)
        std::fprintf(stderr, "read failed or differs\n");
    return t;
}

} // namespace

int main(int argc, char **argv) {
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    CopyWork work(folder, "keelstone-bench-vmfs6-copy", kSize);
    if (!work.ok)
        return 1;

    for (bool large : {false, true}) {
        ks::build::Vmfs6Spec spec;
        ks::build::Node node = ks::build::file("disk-flat.vmdk", kSize, 0);
        node.content = fillOffsets;
        spec.root = {node};
        if (large)
            spec.largeBlockFiles.insert("/disk-flat.vmdk");
        fs::path image = work.dir / "volume6.img";
        ks::build::writeVolume6({image.string()}, spec);
        // Alternate baseline and engine three times; medians of the pairs.
        std::vector<double> copyRatios, readRatios;
        for (int round = 0; round < 3; ++round) {
            double base = work.settledCopy();
            double t = work.engineCopy(image);
            copyRatios.push_back(base / t);
            double baseRead = work.plainRead();
            double tr = engineRead(image);
            readRatios.push_back(baseRead / tr);
        }
        fs::remove(image);
        std::sort(copyRatios.begin(), copyRatios.end());
        std::sort(readRatios.begin(), readRatios.end());
        const char *name = large ? "large file blocks (512 MiB)" : "small file blocks (1 MiB, one pointer level)";
        std::printf("VMFS6 %s:\n  copy-out / plain copy of the same bytes: median %.2f (min %.2f, max %.2f)\n"
                    "  engine reads / plain reads of the same bytes: median %.2f (min %.2f, max %.2f); target >= 0.9\n",
                    name, copyRatios[1], copyRatios[0], copyRatios[2], readRatios[1], readRatios[0], readRatios[2]);
        std::fflush(stdout);
    }
    return 0;
}
