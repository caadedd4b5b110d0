// Mounting a volume of 100,000 entries in nested folders: entries per second
// and peak memory. Usage: keelstone-bench-vmfs_mount [FOLDER]
#include "jobs/sources.h"
#include "vmfs/volume.h"
#include "vmfs_builder.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

long peakKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// Mounts in a fresh process, so the peak memory is the mount's alone.
int mountOnly(const char *path) {
    long before = peakKiB();
    ks::DeviceList devices;
    ks::addImage(path, devices);
    ks::Partition partition;
    partition.fsName = "VMFS";
    partition.sectorSize = 512;
    ks::VmfsVolume volume;
    volume.device = &devices.back();
    volume.partition = &partition;
    auto start = std::chrono::steady_clock::now();
    ks::mountVolume(volume);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t n = volume.entries.size();
    std::printf("mounted %zu entries in %.3f s: %.0f entries/s (target: 100,000 in under 2 s)\n", n, t, n / t);
    std::printf("peak memory %.1f MiB (%.1f MiB at start; target under 300 MiB)\n", peakKiB() / 1024.0,
                before / 1024.0);
    return n >= 100000 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--mount")
        return mountOnly(argv[2]);
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    fs::path image = folder / "keelstone-bench-vmfs-mount.img";

    // 10 top folders x 10 subfolders x 1000 files, small files kept in
    // their descriptors.
    ks::build::VolumeSpec spec;
    for (int a = 0; a < 10; ++a) {
        ks::build::Node top = ks::build::directory("vm" + std::to_string(a), {});
        for (int b = 0; b < 10; ++b) {
            ks::build::Node sub = ks::build::directory("disk" + std::to_string(b), {});
            for (int c = 0; c < 1000; ++c)
                sub.children.push_back(ks::build::file("file" + std::to_string(c) + ".log", 64, c));
            top.children.push_back(std::move(sub));
        }
        spec.root.push_back(std::move(top));
    }
    ks::build::writeVolume(image.string(), spec);
    std::fflush(stdout);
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
