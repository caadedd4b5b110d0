// Shared pieces of the copy-out benchmarks: content every 8 bytes of which
// hold their own offset, a raw file of it, plain read-and-write copies of
// that file as the baseline, and the engine's copy-out of the first file of
// a built volume.
#pragma once

#include "support/mounted_image.h"
#include "support/timing.h"
#include "vmfs/contents.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace bench {

inline void fillOffsets(std::uint64_t offset, std::uint8_t *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(((offset + i) & ~7ull) >> (8 * ((offset + i) & 7)));
}

// Writes size bytes of fillOffsets content; false on a failed write.
inline bool writeOffsetsFile(const std::filesystem::path &path, std::uint64_t size) {
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<std::uint8_t> buffer(kChunk);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0;
    for (std::uint64_t at = 0; ok && at < size; at += kChunk) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - at));
        fillOffsets(at, buffer.data(), n);
        ok = ::write(fd, buffer.data(), n) == static_cast<ssize_t>(n);
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Reads a file in 1 MiB pieces; with a destination, writes them too and
// waits until they are on disk. Seconds taken.
inline double plainCopy(const std::filesystem::path &from, const std::filesystem::path *to) {
    std::vector<std::uint8_t> buffer(1 << 20);
    const auto start = std::chrono::steady_clock::now();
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

// Copy-out of the volume's first file into dest, until it is on disk (as
// the plain copy's fsync makes sure of). Seconds taken, 0 when the volume
// does not mount.
inline double engineCopy(const std::filesystem::path &image, const std::filesystem::path &dest,
                         std::uint64_t expectedSize) {
    MountedImage m(image);
    if (!m.file())
        return 0;
    const auto start = std::chrono::steady_clock::now();
    ks::CopyOutResult r = ks::copyOut(m.volume, {m.file()}, dest);
    ::sync();
    const double t = seconds(start);
    if (r.files != 1 || r.bytes != expectedSize)
        std::fprintf(stderr, "copy incomplete\n");
    return t;
}

// A work folder FOLDER/name holding raw.bin, size bytes of fillOffsets
// content, and an output folder; removed at the end.
class CopyWork {
public:
    CopyWork(const std::filesystem::path &folder, const char *name, std::uint64_t size)
        : dir(folder / name), raw(dir / "raw.bin"), size_(size) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "out");
        ok = writeOffsetsFile(raw, size);
    }
    ~CopyWork() { std::filesystem::remove_all(dir); }
    CopyWork(const CopyWork &) = delete;
    CopyWork &operator=(const CopyWork &) = delete;

    // A plain copy of raw.bin started on a settled disk (sync), until on disk.
    double settledCopy() const {
        ::sync();
        const std::filesystem::path copy = dir / "raw-copy.bin";
        const double t = plainCopy(raw, &copy);
        std::filesystem::remove(copy);
        return t;
    }
    double plainRead() const { return plainCopy(raw, nullptr); }
    // The engine's copy-out of the image's first file, started on a settled
    // disk; the output is removed afterwards.
    double engineCopy(const std::filesystem::path &image) const {
        ::sync();
        const double t = bench::engineCopy(image, dir / "out", size_);
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directories(dir / "out");
        return t;
    }

    const std::filesystem::path dir, raw;
    bool ok = false;

private:
    std::uint64_t size_;
};

} // namespace bench
