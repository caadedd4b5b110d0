// Sequential readDevice throughput of an image file against plain reads of
// the same file with the same request size, measured in one run.
//   keelstone-bench-read_throughput [--size MiB] [--rounds N] [--dir DIR]
#include "storage/device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Measures what readDevice costs on top of plain pread for an image file. main writes the file
// once, then runs a plain pass and a device pass in each round, both using the same buffer,
// request size and checksum. Each pass returns its time and sum; unequal sums end the run with
// exit code 1. The ratio is taken within each round and its median reported, while the best times
// give the MiB/s figures.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes one byte in 4096, so a full 1 MiB request adds 256 bytes and the summing stays cheap next
// to the read. Both passes pay the same for it.
std::uint64_t checksum(const std::vector<std::uint8_t> &buffer, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; i += 4096)
        sum += buffer[i];
    return sum;
}

} // namespace

int main(int argc, char **argv) {
    std::int64_t sizeMiB = 512;
    int rounds = 7;
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--size")
            sizeMiB = std::atoll(argv[i + 1]);
        else if (flag == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (flag == "--dir")
            dir = argv[i + 1];
    }
    const std::uint32_t request = 1 << 20;
    // The size is a whole number of MiB, so the loops below end exactly at it without a partial
    // request.
    const std::int64_t size = sizeMiB << 20;
    std::string path = dir + "/keelstone-bench-read.img";

    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            std::perror(path.c_str());
            return 1;
        }
        std::vector<std::uint8_t> block(request);
        for (std::int64_t at = 0; at < size; at += request) {
            // Stamps the block's file offset at the start of each 512-byte sector: the block at 3
            // MiB carries 3145728 in all 2048 of its sectors.
            for (std::uint32_t i = 0; i < request; i += 512)
                std::memcpy(&block[i], &at, sizeof at);
            if (::write(fd, block.data(), request) != static_cast<ssize_t>(request)) {
                std::perror("write");
                return 1;
            }
        }
        ::close(fd);
    }

    std::vector<std::uint8_t> buffer(request);
    ks::Device device;
    device.kind = ks::DeviceKind::ImageFile;
    device.path = path;
    device.sizeBytes = size;

    auto plainPass = [&] {
        // Opening stays outside the timed part, here and in devicePass, so only reading and
        // summing are compared.
        int fd = ::open(path.c_str(), O_RDONLY);
        std::uint64_t sum = 0;
        auto start = Clock::now();
        for (std::int64_t at = 0; at < size; at += request) {
            ssize_t got = ::pread(fd, buffer.data(), request, at);
            sum += checksum(buffer, static_cast<std::size_t>(got));
        }
        auto end = Clock::now();
        ::close(fd);
        return std::make_pair(seconds(start, end), sum);
    };
    auto devicePass = [&] {
        ks::OpenDevice open(device);
        std::uint64_t sum = 0;
        auto start = Clock::now();
        for (std::int64_t at = 0; at < size; at += request) {
            std::uint32_t got = ks::readDevice(open.handle(), buffer.data(), request, at);
            sum += checksum(buffer, got);
        }
        return std::make_pair(seconds(start, Clock::now()), sum);
    };

    // Without this pass the first round's plain reads could wait for the disk while the device
    // pass after them found the data in memory.
    plainPass(); // warm the page cache
    std::vector<double> ratios;
    // Starts above any real pass time, so the first round replaces both values.
    double bestPlain = 1e9, bestDevice = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto [plain, plainSum] = plainPass();
        auto [dev, devSum] = devicePass();
        if (plainSum != devSum) {
            std::fprintf(stderr, "checksums differ: the reader returned other bytes\n");
            return 1;
        }
        bestPlain = std::min(bestPlain, plain);
        bestDevice = std::min(bestDevice, dev);
        ratios.push_back(plain / dev); // throughput of readDevice relative to plain reads
    }
    // Sorting serves the median and also puts the smallest ratio at the front and the largest at
    // the back for the report. With the default 7 rounds, the median is index 3.
    std::sort(ratios.begin(), ratios.end());
    double median = ratios[ratios.size() / 2];
    double mib = static_cast<double>(size) / (1 << 20);
    std::printf("image read, 1 MiB requests, %.0f MiB from the page cache, %d rounds\n", mib, rounds);
    std::printf("  plain pread:  %8.0f MiB/s (best)\n", mib / bestPlain);
    std::printf("  readDevice:   %8.0f MiB/s (best)\n", mib / bestDevice);
    std::printf("  ratio readDevice/plain: median %.3f (min %.3f, max %.3f), target >= 0.95\n", median,
                ratios.front(), ratios.back());
    ::unlink(path.c_str());
    return 0;
}
