// Mounting and listing a whole tree: `keelstone ls -R --json` over a volume of
// 100,000 or 1,000,000 entries (folders of 1,000 files), time and peak memory,
// against plain 2 MiB reads of the bytes that hold the descriptors, measured
// in the same run. The volume is written sparse by the test-volume builder,
// once per run (a million entries take about 20 s and 2 GiB in the writer).
// Usage: keelstone-bench-vmfs_tree [--entries 100000|1000000] [--rounds N] [FOLDER]
#include "support/cli_run.h"
#include "support/entry_tree.h"
#include "support/timing.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bench::median;

namespace {

using Clock = std::chrono::steady_clock;

// Plain 2 MiB reads of one byte range of the image.
double plainRead(const std::string &image, std::uint64_t from, std::uint64_t to) {
    std::vector<char> buffer(2 << 20);
    const auto start = Clock::now();
    int fd = ::open(image.c_str(), O_RDONLY);
    for (std::uint64_t at = from; at < to; at += buffer.size())
        (void)::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), to - at), static_cast<off_t>(at));
    ::close(fd);
    return bench::seconds(start);
}

} // namespace

int main(int argc, char **argv) {
    const bench::TreeOptions options = bench::treeOptions(argc, argv);
    const long entries = options.entries;
    const int rounds = options.rounds;
    const fs::path folder = options.folder;
    const long subfolders = entries / 1000;
    const fs::path image = folder / ("keelstone-bench-vmfs-tree-" + std::to_string(getpid()) + ".img");
    std::printf("writing a volume of %ld files in %ld folders ...\n", subfolders * 1000, subfolders);
    std::fflush(stdout);
    // Written by a child process, so that the listing, started later from
    // this small process, inherits no memory of the builder's.
    struct Span {
        std::uint64_t low = ~0ull, high = 0, count = 0;
    } span;
    int channel[2];
    if (pipe(channel) != 0)
        return 1;
    pid_t writer = fork();
    if (writer == 0) {
        // Past about 130,000 descriptors .fdc.sf needs blocks of 8 MiB to
        // stay within its 256-entry table.
        ks::build::VolumeSpec spec;
        spec.blockSize = entries > 100000 ? 8 << 20 : 1 << 20;
        spec.root = bench::entryTree(subfolders);
        Span found;
        try {
            const ks::build::BuiltVolume built = ks::build::writeVolume(image.string(), spec);
            for (const auto &[path, file] : built.files) {
                found.low = std::min(found.low, file.descriptorOffset);
                found.high = std::max(found.high, file.descriptorOffset + 2048);
            }
            found.count = built.files.size();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        _exit(write(channel[1], &found, sizeof found) == sizeof found && found.count ? 0 : 1);
    }
    const auto writeStart = Clock::now();
    int status = 1;
    const bool written = writer > 0 && read(channel[0], &span, sizeof span) == sizeof span &&
                         waitpid(writer, &status, 0) == writer && status == 0;
    if (!written) {
        fs::remove(image);
        return 1;
    }
    const std::uint64_t low = span.low, high = span.high;
    std::printf("written in %.1f s\n", std::chrono::duration<double>(Clock::now() - writeStart).count());

    plainRead(image.string(), low, high); // into the page cache
    std::vector<double> plain, listing, ratios;
    double peak = 0;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        const double p = plainRead(image.string(), low, high);
        const bench::CliRun run = bench::runCli({"ls", "-R", "--json", image.string()});
        ok = ok && run.ok;
        plain.push_back(p);
        listing.push_back(run.seconds);
        ratios.push_back(run.seconds / p);
        peak = std::max(peak, run.peakMiB);
    }
    fs::remove(image);
    const bool million = entries >= 1000000;
    std::printf("ls -R --json of %llu entries, %d rounds%s\n", static_cast<unsigned long long>(span.count), rounds,
                ok ? "" : " (A RUN FAILED)");
    std::printf("  plain 2 MiB reads of the %.0f MiB of descriptors: median %.3f s\n", (high - low) / 1048576.0,
                median(plain));
    std::printf("  mount and full listing: median %.2f s%s, peak memory %.1f MiB (target %s)\n", median(listing),
                million ? " (target <= 10 s)" : "", peak, million ? "<= 1 GiB" : "<= 100 MiB");
    std::printf("  time ratio listing / plain read: median %.1f\n", median(ratios));
    const bool met = million ? median(listing) <= 10 && peak <= 1024 : peak <= 100;
    std::printf("  target %s\n", met ? "met" : "MISSED");
    return ok && met ? 0 : 1;
}
