// Mounting a volume of 100,000 entries in nested folders: entries per second
// and peak memory. Usage: keelstone-bench-vmfs_mount [FOLDER]
#include "support/entry_tree.h"
#include "support/mounted_image.h"
#include "support/timing.h"
#include "vmfs_builder.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using bench::peakKiB;

// Mounts in a fresh process, so the peak memory is the mount's alone.
int mountOnly(const char *path) {
    // Taken before the image is opened. The figure is a high-water mark that never falls, so the
    // later reading also includes this starting amount.
    long before = peakKiB();
    // Passing false leaves the mount to the explicit call below, so opening the image stays
    // outside the timed span.
    bench::MountedImage image(path, false);
    auto start = std::chrono::steady_clock::now();
    image.mount();
    double t = bench::seconds(start);
    std::size_t n = image.volume.entries.size();
    std::printf("mounted %zu entries in %.3f s: %.0f entries/s (target: 100,000 in under 2 s)\n", n, t, n / t);
    std::printf("peak memory %.1f MiB (%.1f MiB at start; target under 300 MiB)\n", peakKiB() / 1024.0,
                before / 1024.0);
    return n >= 100000 ? 0 : 1;
}

int main(int argc, char **argv) {
    // The child started below comes back in here. This test must precede the folder parsing, which
    // would take "--mount" for a folder.
    if (argc == 3 && std::string(argv[1]) == "--mount")
        return mountOnly(argv[2]);
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    fs::path image = folder / "keelstone-bench-vmfs-mount.img";

    ks::build::VolumeSpec spec;
    // 100 subfolders of 1,000 files make the 100,000 files that the child's exit code checks for.
    spec.root = bench::entryTree(100);
    ks::build::writeVolume(image.string(), spec);
    std::fflush(stdout);
    // Starts as a failure, so a fork that fails still ends in exit code 1.
    int status = 1;
    pid_t child = fork();
    if (child == 0) {
        execl("/proc/self/exe", argv[0], "--mount", image.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (child > 0)
        waitpid(child, &status, 0);
    fs::remove(image);
    return status == 0 ? 0 : 1;
}
