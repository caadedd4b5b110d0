// Verified copies and the read-only mount, each against its own baseline in
// the same run:
//   copy-out of a 4 GiB file with SHA-256 and MD5 against copy-out without;
//   reading the file through `keelstone mount` against `keelstone cat`;
//   `find -exec stat` over a 100,000-entry tree through `keelstone mount`
//   against the same through vmfs-fuse (when installed).
// Usage: keelstone-bench-copy_proof [FOLDER [hash|mount|list]] (one part only)
#include "base/hash.h"
#include "jobs/sources.h"
#include "vmfs/contents.h"
#include "support/mounted_image.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The ull suffix matters: 4 << 30 does not fit a 32-bit int.
constexpr std::uint64_t kSize = 4ull << 30;

// Makes each aligned 8-byte word hold its own file offset, low byte first, so any range can be
// generated without the bytes before it. At position 0x1234569 the word's offset is 0x1234568 and
// the byte index 1, so the shift is 8 and the byte is 0x45.
void fillOffsets(std::uint64_t offset, std::uint8_t *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(((offset + i) & ~7ull) >> (8 * ((offset + i) & 7)));
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Times the whole shell command, process start included. A failing command is reported on stderr,
// but its elapsed time is still returned.
double timed(const std::string &command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds(start);
}

// Times one copy into an emptied folder. The sync before the clock starts keeps earlier unwritten
// data out of the figure; the one after the copy charges it with getting its own data to disk.
double copyOnce(ks::VmfsVolume &volume, const ks::VmfsFileEntry *file, const fs::path &dest, bool hash) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    ::sync();
    ks::CopyOptions options;
    options.hash = hash;
    auto start = std::chrono::steady_clock::now();
    ks::CopyOutResult r = ks::copyOut(volume, {file}, dest, {}, &ks::jobCancel, options);
    ::sync();
    double t = seconds(start);
    // With hashing on, the one copied file must also have its entry in r.copied. A mismatch is
    // only reported; the time is returned all the same.
    if (r.files != 1 || r.bytes != kSize || (hash && r.copied.size() != 1))
        std::fprintf(stderr, "copy incomplete\n");
    return t;
}

// Starts `keelstone mount` and waits for the tree; the command's pid.
pid_t mountAt(const std::string &cli, const fs::path &image, const fs::path &at) {
    fs::create_directories(at);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(cli.c_str(), cli.c_str(), "mount", image.c_str(), at.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // The child mounts on its own time, so the parent polls for the Root folder, for at most 1000
    // x 20 ms = 20 s, and then returns the pid in either case.
    for (int i = 0; i < 1000 && !fs::exists(at / "Root"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pid;
}

// Callers that started the mount follow this with waitpid, so the mount process is gone before the
// folder is used again.
void unmount(const fs::path &at) { std::system(("fusermount3 -u '" + at.string() + "' 2>/dev/null").c_str()); }

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value; three rounds
// give v[1].
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    fs::path work = folder / "keelstone-bench-copy-proof";
    const std::string only = argc > 2 ? argv[2] : "";
    // With no part named, every part runs. The 4 GiB volume below is built whichever part is
    // chosen.
    auto part = [&only](const char *name) { return only.empty() || only == name; };
    // Finds the command line tool relative to this binary: two levels up, then cli/keelstone, so
    // X/bench/program leads to X/cli/keelstone.
    const std::string cli = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "cli" / "keelstone").string();
    fs::remove_all(work);
    fs::create_directories(work);

    ks::build::VolumeSpec spec;
    spec.blockSize = 1 << 20;
    ks::build::Node node = ks::build::file("disk-flat.vmdk", kSize, 0, ks::build::Placement::PointerBlocks);
    // The content comes from a function of the offset, so the 4 GiB need not be held in memory
    // here.
    node.content = fillOffsets;
    spec.root = {node};
    const fs::path image = work / "volume.img";
    ks::build::writeVolume(image.string(), spec);

    // Hashing during copy-out.
    if (part("hash")) {
        bench::MountedImage mounted(image);
        ks::VmfsVolume &volume = mounted.volume;
        const ks::VmfsFileEntry *file = mounted.file();
        if (!file)
            return 1;
        std::vector<double> ratios;
        // Start values far above any real time, so the first round's std::min replaces them.
        double plain = 1e9, hashed = 1e9;
        for (int round = 0; round < 3; ++round) {
            // Plain and hashed copies run back to back, and the ratio is taken per round, so slow
            // drift in disk speed affects both sides alike. It is plain time over hashed time: 10
            // s against 12 s gives 0.83, above the 0.8 target.
            double a = copyOnce(volume, file, work / "out", false);
            double b = copyOnce(volume, file, work / "out", true);
            plain = std::min(plain, a);
            hashed = std::min(hashed, b);
            ratios.push_back(a / b);
        }
        fs::remove_all(work / "out");
        std::printf("copy-out of 4 GiB: plain best %.2f s (%.0f MB/s), with SHA-256+MD5 best %.2f s (%.0f MB/s); "
                    "ratio median %.2f (target >= 0.8)\n",
                    plain, kSize / plain / 1e6, hashed, kSize / hashed / 1e6, median(ratios));
        // Each digest alone on one stream bounds the hashed copy: it cannot
        // beat the slower one.
        std::vector<std::uint8_t> piece(ks::kCopyPiece);
        fillOffsets(0, piece.data(), piece.size());
        for (const char *name : {"MD5", "SHA256"}) {
            std::vector<double> rates;
            for (int round = 0; round < 3; ++round) {
                ks::Digest digest(name);
                auto start = std::chrono::steady_clock::now();
                // The same piece is hashed again and again until 1 GiB is done, so no disk read
                // enters the figure. The rate below counts exactly 1 GiB, which holds as long as
                // the piece size divides it.
                for (std::uint64_t done = 0; done < (1ull << 30); done += piece.size())
                    digest.update(piece.data(), piece.size());
                digest.finish();
                rates.push_back((1ull << 30) / seconds(start) / 1e6);
            }
            // The second figure turns the target into a digest speed: a plain copy at 400 MB/s
            // needs each digest to reach 320 MB/s.
            std::printf("%s alone: median %.0f MB/s (0.8 of the plain copy needs %.0f MB/s)\n", name, median(rates),
                        0.8 * kSize / plain / 1e6);
        }
    }

    // Reading through the mount.
    if (!part("mount")) {
    } else if (::access("/dev/fuse", R_OK | W_OK) == 0) {
        const fs::path at = work / "mnt";
        pid_t pid = mountAt(cli, image, at);
        std::vector<double> ratios;
        double viaCat = 1e9, viaMount = 1e9;
        for (int round = 0; round < 3; ++round) {
            double a = timed("'" + cli + "' cat '" + image.string() + "' /Root/disk-flat.vmdk >/dev/null 2>&1");
            // A fresh open each round; the kernel's cache of the mounted file is dropped by remounting.
            unmount(at);
            ::waitpid(pid, nullptr, 0);
            // Remounting happens outside both timed commands, so neither figure includes it.
            pid = mountAt(cli, image, at);
            double b = timed("cat '" + (at / "Root" / "disk-flat.vmdk").string() + "' >/dev/null");
            viaCat = std::min(viaCat, a);
            viaMount = std::min(viaMount, b);
            ratios.push_back(a / b);
        }
        // Ends the last round's mount, which frees the mnt folder for the listing part.
        unmount(at);
        ::waitpid(pid, nullptr, 0);
        std::printf("4 GiB file: keelstone cat best %.2f s (%.0f MB/s), through the mount best %.2f s (%.0f MB/s); "
                    "ratio median %.2f (target >= 0.5)\n",
                    viaCat, kSize / viaCat / 1e6, viaMount, kSize / viaMount / 1e6, median(ratios));
    } else {
        std::printf("no /dev/fuse: mount figures skipped\n");
    }
    // Gives back the space of the 4 GiB volume before the next image is written.
    fs::remove(image);

    // Listing 100,000 entries with stat through both FUSE readers.
    if (part("list") && ::access("/dev/fuse", R_OK | W_OK) == 0) {
        ks::build::VolumeSpec many;
        many.blockSize = 1 << 20;
        // Each directory counts as one entry and holds 999 files, so 100 directories make 100,000
        // entries.
        for (int d = 0; d < 100; ++d) {
            std::vector<ks::build::Node> files;
            for (int f = 0; f < 999; ++f)
                files.push_back(ks::build::file("f" + std::to_string(f) + ".txt", 100, 1));
            many.root.push_back(ks::build::directory("d" + std::to_string(d), files));
        }
        const fs::path big = work / "many.img";
        ks::build::writeVolume(big.string(), many);
        const fs::path at = work / "mnt";
        pid_t pid = mountAt(cli, big, at);
        // Ending -exec with + hands many paths to each stat process, so the time goes mostly to
        // the file system calls rather than to starting processes.
        double ours = timed("find '" + (at / "Root").string() + "' -exec stat -c %s {} + >/dev/null");
        unmount(at);
        ::waitpid(pid, nullptr, 0);
        std::printf("find -exec stat over 100,100 entries through keelstone mount: %.2f s\n", ours);
        // The peer is optional: without vmfs-fuse on the PATH only our own time is printed.
        if (std::system("command -v vmfs-fuse >/dev/null") == 0) {
            const fs::path peer = work / "peer";
            fs::create_directories(peer);
            if (std::system(("vmfs-fuse '" + big.string() + "' '" + peer.string() + "' >/dev/null 2>&1").c_str()) == 0) {
                double theirs = timed("find '" + peer.string() + "' -exec stat -c %s {} + >/dev/null");
                unmount(peer);
                // Their time over ours, so 6 s against 3 s gives 2.00 and a value above 1 means
                // keelstone was faster.
                std::printf("the same through vmfs-fuse: %.2f s; ratio %.2f (target >= 1)\n", theirs, theirs / ours);
            } else {
                std::printf("vmfs-fuse could not mount the volume: no peer figure\n");
            }
        }
        fs::remove(big);
    }
    fs::remove_all(work);
    // Missed targets show only in the printed ratios; they do not change the exit status.
    return 0;
}
