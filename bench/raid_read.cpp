// Sequential readDevice throughput of a 5-member rotating-parity RAID
// (64 KiB stripes) against plain reads of four members' bytes, all from the
// page cache and measured in one run; then the same with one member missing,
// where every fifth stripe is rebuilt by XOR, against plain reads of the four
// members still present. Long rebuilding reads are shared with a helper
// thread when one has a processor: the processor-time line shows the cost. Each round times a RAID pass and its plain pass back
// to back, in turns first and second, so drift of a shared machine falls on
// both; wall time and the processor time of the whole process are both
// reported (the second is steadier when other work takes the processors),
// with the machine's load before and after.
//   keelstone-bench-raid_read [--size MiB per member] [--rounds N] [--dir DIR]
#include "raid/layout.h"
#include "raid/stripe_map.h"
#include "storage/device.h"
#include "support/timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::uint64_t checksum(const std::uint8_t *buffer, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; i += 512)
        sum += buffer[i];
    return sum;
}

// Members of a consistent set: data stripes of varying bytes and, where the
// table puts P, their XOR, so a rebuilt stripe equals the one it replaces.
bool writeMembers(const std::vector<std::string> &paths, const ks::LayoutTable &table, std::uint32_t stripe,
                  std::int64_t memberSize) {
    std::vector<int> fds;
    for (const std::string &path : paths)
        fds.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    bool ok = std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
    std::vector<std::uint8_t> data(stripe), parity(stripe);
    for (std::int64_t row = 0; ok && row * stripe < memberSize; ++row) {
        const auto &cells = table.rows[static_cast<std::size_t>(row) % table.rows.size()];
        std::fill(parity.begin(), parity.end(), 0);
        int parityMember = -1;
        for (std::size_t m = 0; m < cells.size() && ok; ++m) {
            if (cells[m] == "P") {
                parityMember = static_cast<int>(m);
                continue;
            }
            for (std::uint32_t i = 0; i < stripe; ++i)
                data[i] = static_cast<std::uint8_t>((row * 7 + static_cast<std::int64_t>(m) * 131 + i * 3) >> 2);
            for (std::uint32_t i = 0; i < stripe; ++i)
                parity[i] ^= data[i];
            ok = ::pwrite(fds[m], data.data(), stripe, row * stripe) == static_cast<ssize_t>(stripe);
        }
        if (ok && parityMember >= 0)
            ok = ::pwrite(fds[parityMember], parity.data(), stripe, row * stripe) == static_cast<ssize_t>(stripe);
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    return ok;
}

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Pass {
    double time = 0; // wall
    double cpu = 0;  // processor time of every thread of the process
    std::uint64_t sum = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    std::int64_t sizeMiB = 64;
    int rounds = 15;
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--size")
            sizeMiB = std::max<std::int64_t>(1, std::atoll(argv[i + 1]));
        else if (flag == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--dir")
            dir = argv[i + 1];
    }
    constexpr int kMembers = 5;
    constexpr int kMissing = 2;
    constexpr std::uint32_t kStripe = 64 * 1024;
    constexpr std::uint32_t kRequest = 1 << 20;
    const std::int64_t memberSize = sizeMiB << 20;
    const std::int64_t dataSize = memberSize * (kMembers - 1);

    ks::LayoutTable table;
    ks::generateLayout(table, kMembers, ks::RaidLevel::RotatingParity, ks::ParityLayout::LeftSymmetric, 0);
    std::vector<std::string> paths;
    for (int m = 0; m < kMembers; ++m)
        paths.push_back(dir + "/keelstone-bench-raid-" + std::to_string(m) + ".img");
    if (!writeMembers(paths, table, kStripe, memberSize)) {
        std::perror(dir.c_str());
        return 1;
    }
    auto makeRaid = [&](int missing) {
        std::vector<ks::RaidMemberInput> members;
        for (int m = 0; m < kMembers; ++m)
            members.push_back({paths[m], memberSize, m == missing});
        ks::Device raid;
        raid.kind = ks::DeviceKind::VirtualRaid;
        if (!ks::buildRaid(raid, members, table, kStripe, 0)) {
            std::fprintf(stderr, "the layout did not build\n");
            std::exit(1);
        }
        return raid;
    };
    ks::Device whole = makeRaid(-1);
    ks::Device degraded = makeRaid(kMissing);

    std::vector<std::uint8_t> buffer(kRequest);
    // The same number of bytes as the RAID delivers: four members read whole.
    auto plainPass = [&](int skipped) {
        Pass pass;
        const double cpu = processorSeconds();
        const auto start = Clock::now();
        for (int m = 0; m < kMembers; ++m) {
            if (m == skipped)
                continue;
            int fd = ::open(paths[m].c_str(), O_RDONLY);
            for (std::int64_t at = 0; at < memberSize; at += kRequest) {
                ssize_t got = ::pread(fd, buffer.data(), kRequest, at);
                pass.sum += checksum(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
            }
            ::close(fd);
        }
        pass.time = seconds(start, Clock::now());
        pass.cpu = processorSeconds() - cpu;
        return pass;
    };
    auto raidPass = [&](ks::Device &raid) {
        Pass pass;
        ks::OpenDevice open(raid);
        const double cpu = processorSeconds();
        const auto start = Clock::now();
        for (std::int64_t at = 0; at < dataSize; at += kRequest) {
            std::uint32_t got = ks::readDevice(open.handle(), buffer.data(), kRequest, at);
            pass.sum += checksum(buffer.data(), got);
        }
        pass.time = seconds(start, Clock::now());
        pass.cpu = processorSeconds() - cpu;
        return pass;
    };

    const double loadBefore = bench::loadAverage();
    for (int m = 0; m < kMembers; ++m) { // warm the page cache with every member
        int fd = ::open(paths[m].c_str(), O_RDONLY);
        for (std::int64_t at = 0; at < memberSize; at += kRequest)
            (void)::pread(fd, buffer.data(), kRequest, at);
        ::close(fd);
    }
    std::vector<double> ratios, degradedRatios, cpuRatios, cpuDegradedRatios;
    double bestPlain = 1e9, bestPresent = 1e9, bestRaid = 1e9, bestDegraded = 1e9;
    std::uint64_t raidSum = 0;
    for (int r = 0; r < rounds; ++r) {
        // Odd rounds time the RAID first.
        Pass plain, raid, present, rebuilt;
        if (r % 2 == 0) {
            plain = plainPass(kMembers - 1);
            raid = raidPass(whole);
            present = plainPass(kMissing);
            rebuilt = raidPass(degraded);
        } else {
            raid = raidPass(whole);
            plain = plainPass(kMembers - 1);
            rebuilt = raidPass(degraded);
            present = plainPass(kMissing);
        }
        if (r == 0)
            raidSum = raid.sum;
        if (raid.sum != raidSum || rebuilt.sum != raidSum) {
            std::fprintf(stderr, "checksums differ: the rebuilt RAID returned other bytes\n");
            return 1;
        }
        bestPlain = std::min(bestPlain, plain.time);
        bestPresent = std::min(bestPresent, present.time);
        bestRaid = std::min(bestRaid, raid.time);
        bestDegraded = std::min(bestDegraded, rebuilt.time);
        ratios.push_back(plain.time / raid.time);
        degradedRatios.push_back(rebuilt.time / present.time);
        cpuRatios.push_back(plain.cpu / raid.cpu);
        cpuDegradedRatios.push_back(rebuilt.cpu / present.cpu);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(degradedRatios.begin(), degradedRatios.end());
    const double mib = static_cast<double>(dataSize) / (1 << 20);
    std::printf("RAID read: 5 members, rotating parity, 64 KiB stripes, 1 MiB requests, %.0f MiB of data from the "
                "page cache, %d rounds\n", mib, rounds);
    std::printf("  plain pread of 4 members:       %8.0f MiB/s (best)\n", mib / bestPlain);
    std::printf("  readDevice, all members:        %8.0f MiB/s (best)\n", mib / bestRaid);
    std::printf("  plain pread of the 4 present:   %8.0f MiB/s (best)\n", mib / bestPresent);
    std::printf("  readDevice, one missing:        %8.0f MiB/s (best)\n", mib / bestDegraded);
    std::printf("  speed RAID/plain:               median %.3f (min %.3f, max %.3f), target >= 0.8\n",
                median(ratios), ratios.front(), ratios.back());
    std::printf("  time rebuilt RAID/plain present: median %.3f (min %.3f, max %.3f), target <= 1.2\n",
                median(degradedRatios), degradedRatios.front(), degradedRatios.back());
    std::printf("  processor time: speed RAID/plain median %.3f, time rebuilt/plain present median %.3f\n",
                median(cpuRatios), median(cpuDegradedRatios));
    std::printf("  machine load (1 min) before / after: %.1f / %.1f on %ld processors\n", loadBefore,
                bench::loadAverage(), sysconf(_SC_NPROCESSORS_ONLN));
    for (const std::string &path : paths)
        ::unlink(path.c_str());
    return 0;
}
