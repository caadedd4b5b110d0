// Deleted-file scan of a volume with 50,000 marked, non-empty sub-blocks:
// items per second, against plain 2 MiB reads of the same number of bytes.
// Usage: keelstone-bench-deleted_scan [FOLDER]
#include "jobs/sources.h"
#include "vmfs/deleted_scan.h"
#include "vmfs_builder.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kItems = 50000;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Passes only error records on to stderr, so the scan's other messages neither clutter the output
// nor cost printing time.
class Quiet : public ks::LogSink {
public:
    void post(const ks::LogRecord &r) override {
        if (r.level == ks::kLogError)
            std::fprintf(stderr, "%s: %s\n", r.source.c_str(), r.message.c_str());
    }
};

} // namespace

int main(int argc, char **argv) {
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    fs::path image = folder / "keelstone-bench-deleted-scan.img";
    ks::build::VolumeSpec spec;
    spec.blockSize = 4 << 20; // .sbc.sf of 50,000 sub-blocks needs more than 256 blocks of 1 MiB
    spec.bitmaps = true;
    // Marks sub-blocks 0 to 49,999 as deleted, one item each. The seed cycles through 1 to 7 (k =
    // 6 gives 7, k = 7 gives 1 again), so neighbours differ and no seed is 0.
    for (std::uint64_t k = 0; k < kItems; ++k) {
        ks::build::DeletedItem d;
        d.metafile = 1;
        d.index = k;
        d.seed = static_cast<std::uint32_t>(k % 7 + 1);
        spec.deleted.push_back(d);
    }
    ks::build::writeVolume(image.string(), spec);

    // The baseline reads as many bytes as the items hold, but from the start of the image, not
    // from the items' own places.
    const std::uint64_t bytes = kItems * ks::build::kSubBlockSize;
    std::vector<std::uint8_t> buffer(2 << 20);
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(image.c_str(), O_RDONLY);
    for (std::uint64_t at = 0; at < bytes; at += buffer.size())
        if (::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) <= 0)
            break;
    ::close(fd);
    double plain = seconds(start);

    ks::DeviceList devices;
    ks::addImage(image.string(), devices);
    // The partition is described by hand as spanning the whole image, instead of being looked up
    // on the device.
    ks::Partition partition;
    partition.name = "Partition0";
    partition.fsName = "VMFS";
    partition.sectorSize = 512;
    partition.sizeBytes = devices.back().sizeBytes;
    Quiet log;
    // The volume keeps bare pointers to the log, device and partition, so these are declared
    // before it and outlive it. All three are set before the mount.
    ks::VmfsVolume volume;
    volume.log = &log;
    volume.device = &devices.back();
    volume.partition = &partition;
    ks::mountVolume(volume);
    start = std::chrono::steady_clock::now();
    ks::scanDeletedFiles(volume);
    double scan = seconds(start);
    fs::remove(image);

    // A found file may cover several items, so files and bytes are counted separately; covered
    // divided by the sub-block size gives the items accounted for.
    std::uint64_t found = 0, covered = 0;
    for (ks::VmfsFileEntry *c : ks::topContainers(volume, ks::kFoundFilesKey))
        for (const ks::VmfsFileEntry *f : c->children) {
            ++found;
            covered += f->runLength;
        }
    std::printf("plain 2 MiB reads of %llu MB: %.3f s\n", static_cast<unsigned long long>(bytes >> 20), plain);
    std::printf("deleted-file scan: %llu items in %.3f s = %.0f items/s; %llu found files covering %llu items\n",
                static_cast<unsigned long long>(kItems), scan, kItems / scan, static_cast<unsigned long long>(found),
                static_cast<unsigned long long>(covered / ks::build::kSubBlockSize));
    // Scan time over plain read time: 2.00 means the scan took twice as long as reading the bytes.
    std::printf("time ratio (scan / plain read of the item bytes): %.2f\n", scan / plain);
    // The exit status checks completeness, not speed: it is 0 only if the found files add up to
    // exactly the bytes that were marked.
    return covered == bytes ? 0 : 1;
}
