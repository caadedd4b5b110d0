// Copy-out of a 4 GiB file with 1 MiB blocks, through one and through two
// pointer levels, against a plain read-and-write copy of a raw file of the
// same size on the same disk. Usage: keelstone-bench-vmfs_copy [FOLDER]
#include "jobs/sources.h"
#include "vmfs/contents.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSize = 4ull << 30;
constexpr std::size_t kChunk = 1 << 20;

// Cheap recognisable content: every 8 bytes hold their own offset.
void fillOffsets(std::uint64_t offset, std::uint8_t *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(((offset + i) & ~7ull) >> (8 * ((offset + i) & 7)));
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double plainCopy(const fs::path &from, const fs::path &to) {
    std::vector<std::uint8_t> buffer(kChunk);
    auto start = std::chrono::steady_clock::now();
    int in = ::open(from.c_str(), O_RDONLY);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t got;
    while ((got = ::read(in, buffer.data(), buffer.size())) > 0)
        if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got)
            break;
    ::fsync(out);
    ::close(in);
    ::close(out);
    return seconds(start);
}

class Silent : public ks::LogSink {
public:
    void post(const ks::LogRecord &r) override {
        if (r.level == ks::kLogError)
            std::fprintf(stderr, "%s: %s\n", r.source.c_str(), r.message.c_str());
    }
};

double engineCopy(const fs::path &image, const fs::path &dest) {
    ks::DeviceList devices;
    ks::addImage(image.string(), devices);
    ks::Partition partition;
    partition.fsName = "VMFS";
    partition.sectorSize = 512;
    Silent log;
    ks::VmfsVolume volume;
    volume.log = &log;
    volume.device = &devices.back();
    volume.partition = &partition;
    ks::mountVolume(volume);
    const ks::VmfsFileEntry *file = nullptr;
    for (ks::VmfsFileEntry *root : ks::topContainers(volume, ks::kRootKey))
        if (!root->children.empty())
            file = root->children.front();
    if (!file) {
        std::fprintf(stderr, "mount failed\n");
        return 0;
    }
    auto start = std::chrono::steady_clock::now();
    ks::CopyOutResult r = ks::copyOut(volume, {file}, dest);
    ::sync(); // the copy is on disk, as the plain copy's fsync makes sure of
    double t = seconds(start);
    if (r.files != 1 || r.bytes != kSize)
        std::fprintf(stderr, "copy incomplete\n");
    return t;
}

} // namespace

int main(int argc, char **argv) {
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    fs::path work = folder / "keelstone-bench-vmfs-copy";
    fs::remove_all(work);
    fs::create_directories(work / "out");

    fs::path raw = work / "raw.bin";
    {
        std::vector<std::uint8_t> buffer(kChunk);
        int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::uint64_t at = 0; at < kSize; at += kChunk) {
            fillOffsets(at, buffer.data(), kChunk);
            if (::write(fd, buffer.data(), kChunk) != static_cast<ssize_t>(kChunk))
                return 1;
        }
        ::close(fd);
    }
    // Both copies count until their bytes are on disk, each starts on a
    // settled disk (sync), and plain copy and copy-out alternate three times;
    // the ratio quoted is the median of the three pairs.
    auto settledPlain = [&] {
        ::sync();
        double t = plainCopy(raw, work / "raw-copy.bin");
        fs::remove(work / "raw-copy.bin");
        return t;
    };
    double baseline = settledPlain();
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
        fs::path image = work / "volume.img";
        ks::build::writeVolume(image.string(), spec);
        std::vector<double> ratios;
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            double base = settledPlain();
            ::sync();
            double t = engineCopy(image, work / "out");
            fs::remove_all(work / "out");
            fs::create_directories(work / "out");
            best = std::min(best, t);
            ratios.push_back(base / t);
        }
        fs::remove(image);
        std::sort(ratios.begin(), ratios.end());
        std::printf("copy-out, %s: best %.2f s (%.0f MB/s); ratio to plain copy median %.2f (min %.2f, max %.2f), "
                    "target >= %.1f\n",
                    c.name, best, kSize / best / 1e6, ratios[1], ratios[0], ratios[2], c.target);
    }
    fs::remove_all(work);
    return 0;
}
