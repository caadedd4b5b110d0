// VMFS6 copy-out of a 4 GiB file on small file blocks (through a pointer
// level) and on large file blocks, against plain copies and plain reads of
// the same bytes in a raw file on the same disk, in the same run.
// Usage: keelstone-bench-vmfs6_copy [FOLDER]
#include "jobs/sources.h"
#include "vmfs/addressing.h"
#include "vmfs/contents.h"
#include "vmfs6_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSize = 4ull << 30;
constexpr std::size_t kChunk = 1 << 20;

// Every 8 bytes hold their own offset.
void fillOffsets(std::uint64_t offset, std::uint8_t *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(((offset + i) & ~7ull) >> (8 * ((offset + i) & 7)));
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads the raw file in 1 MiB pieces; with a destination, writes them too
// and waits until they are on disk.
double plain(const fs::path &from, const fs::path *to) {
    std::vector<std::uint8_t> buffer(kChunk);
    auto start = std::chrono::steady_clock::now();
    int in = ::open(from.c_str(), O_RDONLY);
    int out = to ? ::open(to->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    ssize_t got;
    while ((got = ::read(in, buffer.data(), buffer.size())) > 0)
        if (out >= 0 && ::write(out, buffer.data(), static_cast<std::size_t>(got)) != got)
            break;
    if (out >= 0) {
        ::fsync(out);
        ::close(out);
    }
    ::close(in);
    return seconds(start);
}

class Errors : public ks::LogSink {
public:
    void post(const ks::LogRecord &r) override {
        if (r.level == ks::kLogError)
            std::fprintf(stderr, "%s: %s\n", r.source.c_str(), r.message.c_str());
    }
};

struct Mounted {
    ks::DeviceList devices;
    ks::Partition partition;
    Errors log;
    ks::VmfsVolume volume;
    const ks::VmfsFileEntry *file = nullptr;

    explicit Mounted(const fs::path &image) {
        ks::addImage(image.string(), devices);
        partition.fsName = "VMFS";
        partition.sectorSize = 512;
        volume.log = &log;
        volume.device = &devices.back();
        volume.partition = &partition;
        ks::mountVolume(volume);
        for (ks::VmfsFileEntry *root : ks::topContainers(volume, ks::kRootKey))
            if (!root->children.empty())
                file = root->children.front();
    }
};

double engineCopy(const fs::path &image, const fs::path &dest) {
    Mounted m(image);
    if (!m.file)
        return 0;
    auto start = std::chrono::steady_clock::now();
    ks::CopyOutResult r = ks::copyOut(m.volume, {m.file}, dest);
    ::sync();
    double t = seconds(start);
    if (r.files != 1 || r.bytes != kSize)
        std::fprintf(stderr, "copy incomplete\n");
    return t;
}

// The engine's reads alone, in the copy's piece size, checked against the content.
double engineRead(const fs::path &image) {
    Mounted m(image);
    if (!m.file)
        return 0;
    ks::OpenDevice open(*m.volume.device);
    std::vector<std::uint8_t> buffer(ks::kCopyPiece), want(ks::kCopyPiece);
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (std::uint64_t at = 0; at < kSize; at += buffer.size()) {
        ok &= ks::readEntryPiece(m.volume, open.handle(), *m.file, at, buffer.data(),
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
    fs::path work = folder / "keelstone-bench-vmfs6-copy";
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
    const fs::path rawCopy = work / "raw-copy.bin";
    auto plainCopy = [&] {
        ::sync();
        double t = plain(raw, &rawCopy);
        fs::remove(rawCopy);
        return t;
    };
    auto plainRead = [&] { return plain(raw, nullptr); };

    for (bool large : {false, true}) {
        ks::build::Vmfs6Spec spec;
        ks::build::Node node = ks::build::file("disk-flat.vmdk", kSize, 0);
        node.content = fillOffsets;
        spec.root = {node};
        if (large)
            spec.largeBlockFiles.insert("/disk-flat.vmdk");
        fs::path image = work / "volume6.img";
        ks::build::writeVolume6({image.string()}, spec);
        // Alternate baseline and engine three times; medians of the pairs.
        std::vector<double> copyRatios, readRatios;
        for (int round = 0; round < 3; ++round) {
            double base = plainCopy();
            ::sync();
            double t = engineCopy(image, work / "out");
            fs::remove_all(work / "out");
            fs::create_directories(work / "out");
            copyRatios.push_back(base / t);
            double baseRead = plainRead();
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
    fs::remove_all(work);
    return 0;
}
