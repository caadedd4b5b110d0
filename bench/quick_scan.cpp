// Quick scan of an 8 GiB sparse image with three volume headers at odd
// places, against reading the same file sequentially in plain 2 MiB reads.
// Usage: keelstone-bench-quick_scan [FOLDER]
#include "jobs/job_flags.h"
#include "jobs/sources.h"
#include "vmfs/partition_search.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Times a header search over a generated image against a plain pass over the same bytes. main
// sizes the file without filling it, writes three 1024-byte headers and then alternates plainRead
// and scan, keeping the smallest time of each. scan also hands back the number of headers it
// found, and that number from the last round, not the speed, decides the exit code.
constexpr std::uint64_t kSize = 8ull << 30;
constexpr std::size_t kPiece = 2 << 20;

void put32(std::uint8_t *p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put64(std::uint8_t *p, std::uint64_t v) { std::memcpy(p, &v, 8); }

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double plainRead(const fs::path &path) {
    std::vector<std::uint8_t> buffer(kPiece);
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_RDONLY);
    std::uint64_t sum = 0;
    for (off_t at = 0;; at += static_cast<off_t>(kPiece)) {
        ssize_t got = ::pread(fd, buffer.data(), kPiece, at);
        if (got <= 0)
            break;
        sum += buffer[0];
    }
    ::close(fd);
    // Using the sum keeps the loads from being optimised away. Each piece of this image starts
    // with a zero byte, so the sum stays 0 and nothing is printed.
    if (sum == 12345)
        std::printf(" ");
    return seconds(start);
}

// Drops each record, so the cost of output doesn't enter the timed search.
class Quiet : public ks::LogSink {
public:
    void post(const ks::LogRecord &) override {}
};

double scan(const fs::path &path, int &found) {
    // The device list is built before the clock starts, so only the search itself is timed.
    ks::DeviceList devices;
    ks::addImage(path.string(), devices);
    ks::Device &device = devices.back();
    Quiet log;
    auto start = std::chrono::steady_clock::now();
    found = ks::searchVmfsPartitions(device, 0, device.sizeBytes, &log, {});
    return seconds(start);
}

} // namespace

int main(int argc, char **argv) {
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    fs::path image = folder / "keelstone-bench-quick-scan.img";
    {
        int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kSize)) != 0)
            return 1;
        // Headers in a piece's last sector, mid-piece at an odd sector, and near the end.
        const std::uint64_t at[] = {3 * kPiece - 512, (1ull << 30) + 7 * 512 + 12345 * 512, kSize - 5 * kPiece + 512 * 31};
        for (std::uint64_t h : at) {
            std::uint8_t header[1024] = {};
            put32(header, 0xC001D00D);
            put32(header + 4, 3);
            // This field lies in the header's second sector. For the first header, at 6290944,
            // that is byte 6291456, the start of the next 2 MiB piece, so the header straddles two
            // pieces.
            put64(header + 0x200, 1ull << 30);
            put32(header + 0x274, 4);
            put32(header + 0x278, 0);
            put32(header + 0x280, 3);
            if (::pwrite(fd, header, sizeof header, static_cast<off_t>(h)) != sizeof header)
                return 1;
        }
        ::close(fd);
    }
    // Best of five of each, alternating, so neither side gets a warmer cache.
    double plain = 1e9, quick = 1e9;
    int found = 0;
    for (int round = 0; round < 5; ++round) {
        plain = std::min(plain, plainRead(image));
        quick = std::min(quick, scan(image, found));
    }
    fs::remove(image);
    std::printf("plain 2 MiB reads of 8 GiB: %.3f s (%.0f MB/s)\n", plain, kSize / plain / 1e6);
    std::printf("quick scan of 8 GiB:        %.3f s (%.0f MB/s), %d headers found\n", quick, kSize / quick / 1e6,
                found);
    // Both times cover the same bytes, so plain over quick is the speed ratio: 2.0 s against 2.5 s
    // gives 0.8.
    std::printf("throughput ratio (quick scan / plain read): %.3f (target >= 0.9)\n", plain / quick);
    return found == 3 ? 0 : 1;
}
