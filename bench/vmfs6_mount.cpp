// Mount and full tree of 100,000 entries on VMFS6 against the same tree on
// the older layout, in the same run: time and peak memory of each, each
// mount in a fresh process. Usage: keelstone-bench-vmfs6_mount [FOLDER]
#include "support/entry_tree.h"
#include "support/mounted_image.h"
#include "support/timing.h"
#include "vmfs6_builder.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// 100,000 entries. Folders of 1000 entries outgrow 320 sub-blocks on neither
// layout; small file blocks for every folder keep both layouts alike.
std::vector<ks::build::Node> tree() { return bench::entryTree(100, ks::build::Placement::Direct); }

// Mounts (which lists the whole tree); prints "seconds entries peak-KiB".
int mountOnly(const char *path) {
    bench::MountedImage image(path, false);
    auto start = std::chrono::steady_clock::now();
    image.mount();
    double t = bench::seconds(start);
    std::printf("%.4f %zu %ld\n", t, image.volume.entries.size(), bench::peakKiB());
    return 0;
}

struct Figures {
    double seconds = 0;
    std::size_t entries = 0;
    long peak = 0;
};

Figures measure(const char *self, const fs::path &image) {
    int pipes[2];
    if (pipe(pipes) != 0)
        return {};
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
    Figures f;
    if (n > 0)
        std::sscanf(text, "%lf %zu %ld", &f.seconds, &f.entries, &f.peak);
    return f;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--mount")
        return mountOnly(argv[2]);
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    fs::path older = folder / "keelstone-bench-vmfs3-mount.img";
    fs::path v6 = folder / "keelstone-bench-vmfs6-mount.img";
    {
        ks::build::VolumeSpec spec;
        spec.root = tree();
        ks::build::writeVolume(older.string(), spec);
        ks::build::Vmfs6Spec spec6;
        spec6.root = tree();
        ks::build::writeVolume6({v6.string()}, spec6);
    }
    // Alternate the two, three rounds each; medians are compared.
    std::vector<Figures> a, b;
    for (int round = 0; round < 3; ++round) {
        a.push_back(measure(argv[0], older));
        b.push_back(measure(argv[0], v6));
    }
    auto median = [](std::vector<Figures> v, auto field) {
        std::sort(v.begin(), v.end(), [&](const Figures &x, const Figures &y) { return field(x) < field(y); });
        return field(v[1]);
    };
    auto secondsOf = [](const Figures &f) { return f.seconds; };
    auto peakOf = [](const Figures &f) { return static_cast<double>(f.peak); };
    double ta = median(a, secondsOf), tb = median(b, secondsOf);
    double ma = median(a, peakOf) / 1024, mb = median(b, peakOf) / 1024;
    std::printf("older layout: %zu entries, mount and tree %.3f s, peak %.1f MiB\n", a[0].entries, ta, ma);
    std::printf("VMFS6:        %zu entries, mount and tree %.3f s, peak %.1f MiB\n", b[0].entries, tb, mb);
    std::printf("VMFS6 / older layout: time %.2f, memory %.2f (target: about 1.0 each)\n", tb / ta, mb / ma);
    fs::remove(older);
    fs::remove(v6);
    return b[0].entries >= 100000 ? 0 : 1;
}
