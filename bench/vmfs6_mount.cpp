// Mount and full tree of 100,000 (default) or 1,000,000 entries on VMFS6
// against the same tree on the older layout, in the same run: time and peak
// memory of the engine's mount, of `keelstone ls -R --json` and of
// `keelstone scan-deleted --json` (no deleted files to find), each in a
// fresh process, the two layouts in turn. Both images are written sparse by
// a child process and removed at the end (a million entries: 21 GB of
// images, 10.5 GB of it on disk, written in 60-90 s with 3.8 GB of memory).
// Usage: keelstone-bench-vmfs6_mount [--entries N] [--rounds N] [FOLDER]
#include "support/cli_run.h"
#include "support/entry_tree.h"
#include "support/mounted_image.h"
#include "support/timing.h"
#include "vmfs/deleted_scan.h"
#include "vmfs6_builder.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bench::median;

namespace {

// Folders of 1000 entries outgrow 320 sub-blocks on neither layout; small
// file blocks for every folder keep both layouts alike.
std::vector<ks::build::Node> tree(long entries) {
    return bench::entryTree(entries / 1000, ks::build::Placement::Direct);
}

// Mounts (which lists the whole tree), then runs the deleted-file scan;
// prints "mount-seconds entries peak-KiB scan-seconds" (peak after the mount).
int mountOnly(const char *path) {
    bench::MountedImage image(path, false);
    auto start = std::chrono::steady_clock::now();
    image.mount();
    const double t = bench::seconds(start);
    const long peak = bench::peakKiB();
    start = std::chrono::steady_clock::now();
    ks::scanDeletedFiles(image.volume);
    std::printf("%.4f %zu %ld %.4f\n", t, image.volume.entries.size(), peak, bench::seconds(start));
    return 0;
}

struct Figures {
    double seconds = 0;
    double peakMiB = 0;
    double scanSeconds = 0; // the engine's deleted-file scan after its mount
    std::size_t entries = 0;
    bool ok = false;
};

Figures measureMount(const char *self, const fs::path &image) {
    Figures f;
    int pipes[2];
    if (pipe(pipes) != 0)
        return f;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipes[1], 1);
        execl("/proc/self/exe", self, "--mount", image.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipes[1]);
    char text[128] = {};
    ssize_t n = read(pipes[0], text, sizeof text - 1);
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    long peak = 0;
    f.ok = n > 0 && std::sscanf(text, "%lf %zu %ld %lf", &f.seconds, &f.entries, &peak, &f.scanSeconds) == 4 &&
           WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
    f.peakMiB = peak / 1024.0;
    return f;
}

// `keelstone ARGS... IMAGE`.
Figures measureCommand(std::vector<std::string> args, const fs::path &image) {
    args.push_back(image.string());
    const bench::CliRun run = bench::runCli(std::move(args));
    Figures f;
    f.seconds = run.seconds;
    f.peakMiB = run.peakMiB;
    f.ok = run.ok;
    return f;
}

// Writes both images in a child, so that the measured processes, forked
// from this small one, inherit none of the writers' memory.
bool writeImages(long entries, const fs::path &older, const fs::path &v6) {
    pid_t writer = fork();
    if (writer == 0) {
        try {
            ks::build::VolumeSpec spec;
            // Past about 130,000 descriptors .fdc.sf needs blocks of 8 MiB
            // to stay within its 256-entry table.
            spec.blockSize = entries > 100000 ? 8 << 20 : 1 << 20;
            spec.root = tree(entries);
            ks::build::writeVolume(older.string(), spec);
            spec.root.clear();
            ks::build::Vmfs6Spec spec6;
            spec6.root = tree(entries);
            ks::build::writeVolume6({v6.string()}, spec6);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 1;
    return writer > 0 && waitpid(writer, &status, 0) == writer && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Series {
    std::vector<double> seconds, peak, scan;
    std::size_t entries = 0;
    bool ok = true;
    void add(const Figures &f) {
        seconds.push_back(f.seconds);
        peak.push_back(f.peakMiB);
        scan.push_back(f.scanSeconds);
        entries = std::max(entries, f.entries);
        ok = ok && f.ok;
    }
};

void report(const char *what, const Series &older, const Series &v6) {
    const double ta = median(older.seconds), tb = median(v6.seconds);
    const double ma = median(older.peak), mb = median(v6.peak);
    std::printf("%s%s\n", what, older.ok && v6.ok ? "" : " (A RUN FAILED)");
    std::printf("  older layout: %.3f s, peak %.1f MiB\n", ta, ma);
    std::printf("  VMFS6:        %.3f s, peak %.1f MiB (slowest %.3f s, largest %.1f MiB)\n", tb, mb,
                *std::max_element(v6.seconds.begin(), v6.seconds.end()),
                *std::max_element(v6.peak.begin(), v6.peak.end()));
    std::printf("  VMFS6 / older layout: time %.2f, memory %.2f\n", tb / ta, mb / ma);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--mount")
        return mountOnly(argv[2]);
    const bench::TreeOptions options = bench::treeOptions(argc, argv);
    const long entries = options.entries - options.entries % 1000;
    const int rounds = options.rounds;
    const fs::path folder = options.folder;
    const std::string tag = std::to_string(getpid());
    const fs::path older = folder / ("keelstone-bench-vmfs3-mount-" + tag + ".img");
    const fs::path v6 = folder / ("keelstone-bench-vmfs6-mount-" + tag + ".img");
    std::printf("writing both volumes of %ld files ...\n", entries);
    std::fflush(stdout);
    const auto writeStart = std::chrono::steady_clock::now();
    if (!writeImages(entries, older, v6)) {
        fs::remove(older);
        fs::remove(v6);
        return 1;
    }
    std::printf("written in %.1f s; load before the runs %.1f\n", bench::seconds(writeStart), bench::loadAverage());

    // A first listing of each, untimed, brings the freshly written images
    // into the page cache (a million entries: the first round was 2-3 times
    // slower while the writer's pages went to disk).
    measureCommand({"ls", "-R", "--json"}, older);
    measureCommand({"ls", "-R", "--json"}, v6);
    // The two layouts in turn, the mount, the listing and the deleted-file
    // scan (which mounts first), each round.
    Series mountA, mountB, listA, listB, scanA, scanB;
    const std::vector<std::string> list = {"ls", "-R", "--json"}, scan = {"scan-deleted", "--json"};
    for (int round = 0; round < rounds; ++round) {
        mountA.add(measureMount(argv[0], older));
        mountB.add(measureMount(argv[0], v6));
        listA.add(measureCommand(list, older));
        listB.add(measureCommand(list, v6));
        scanA.add(measureCommand(scan, older));
        scanB.add(measureCommand(scan, v6));
    }
    fs::remove(older);
    fs::remove(v6);
    std::printf("%zu entries on each layout, %d rounds, medians; load after %.1f\n", mountB.entries, rounds,
                bench::loadAverage());
    report("engine mount with the full tree:", mountA, mountB);
    std::printf("engine deleted-file scan after the mount (no deleted files to find)\n");
    std::printf("  older layout: %.3f s\n  VMFS6:        %.3f s\n", median(mountA.scan), median(mountB.scan));
    report("keelstone ls -R --json:", listA, listB);
    report("keelstone scan-deleted --json (mount, then the scan):", scanA, scanB);
    bool ok = mountA.ok && mountB.ok && listA.ok && listB.ok && scanA.ok && scanB.ok && mountB.entries >= static_cast<std::size_t>(entries);
    if (entries >= 1000000) {
        const bool met = median(listB.seconds) <= 10 && median(listB.peak) <= 1024;
        std::printf("VMFS6 target (listing <= 10 s, <= 1 GiB): %s\n", met ? "met" : "MISSED");
        ok = ok && met;
    }
    return ok ? 0 : 1;
}
