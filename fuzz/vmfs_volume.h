// The VMFS engine on damaged volumes. A volume is built once per process by
// the test writer; its pages that hold anything (headers, metafiles,
// descriptors, directories, a little file data) are kept in memory and the
// rest reads as zeros, so an input costs a mount, not an image. The input is
// a list of patches laid over those pages:
//   repeated { u32 position (little-endian), u8 length, length bytes }
// where a position counts bytes of the kept pages only (taken modulo their
// total), so every mutation lands on a structure. Each input is mounted,
// walked and read (the head and a few pieces of every entry); the steps that
// read whole metafiles, and so cost the most, run when the input's first
// byte asks: bit 0 the free-block runs, bit 1 the deleted-file scan with its
// found files.
#pragma once

#include "support.h"
#include "vmfs/contents.h"
#include "vmfs/deleted_scan.h"
#include "vmfs/free_space.h"
#include "vmfs/volume.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <unistd.h>

namespace ks::fuzz {

// The non-zero 4 KiB pages of a sparse image file.
struct PageImage {
    static constexpr std::size_t kPage = 4096;
    std::int64_t size = 0;
    std::map<std::int64_t, std::vector<std::uint8_t>> pages; // by offset
    std::vector<std::int64_t> order;                          // page offsets, ascending

    explicit PageImage(const std::string &path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            std::abort();
        size = ::lseek(fd, 0, SEEK_END);
        std::vector<std::uint8_t> page(kPage);
        for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0 && data < size;) {
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            for (off_t at = data / kPage * kPage; at < hole; at += kPage) {
                const ssize_t got = ::pread(fd, page.data(), kPage, at);
                if (got <= 0)
                    break;
                std::fill(page.begin() + got, page.end(), 0);
                if (std::any_of(page.begin(), page.end(), [](std::uint8_t b) { return b != 0; }))
                    pages.emplace(at, page);
            }
            data = ::lseek(fd, hole, SEEK_DATA);
        }
        ::close(fd);
        for (const auto &[at, bytes] : pages)
            order.push_back(at);
    }
};

// The page image with one input's patches over it.
class PatchedSource : public ByteSource {
public:
    PatchedSource(const PageImage &image, std::map<std::int64_t, std::uint8_t> patches)
        : image_(image), patches_(std::move(patches)) {}
    std::int64_t size() const override { return image_.size; }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        if (offset < 0 || offset >= size())
            return {};
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(out.size()), size() - offset));
        std::memset(out.data(), 0, n);
        const std::int64_t end = offset + static_cast<std::int64_t>(n);
        auto page = image_.pages.upper_bound(offset);
        if (page != image_.pages.begin())
            --page;
        for (; page != image_.pages.end() && page->first < end; ++page) {
            const std::int64_t from = std::max(offset, page->first);
            const std::int64_t to = std::min<std::int64_t>(end, page->first + PageImage::kPage);
            if (from < to)
                std::memcpy(out.data() + (from - offset), page->second.data() + (from - page->first),
                            static_cast<std::size_t>(to - from));
        }
        for (auto it = patches_.lower_bound(offset); it != patches_.end() && it->first < end; ++it)
            out[static_cast<std::size_t>(it->first - offset)] = static_cast<std::byte>(it->second);
        return {n, {}, {}};
    }
    std::string describe() const override { return "fuzz.img"; }

private:
    const PageImage &image_;
    std::map<std::int64_t, std::uint8_t> patches_;
};

// A built volume: the image's pages and where its partition lies.
struct BuiltBase {
    PageImage image;
    std::int64_t partitionStart = 0;
    std::int64_t partitionSize = 0;
};

// Builds with write(path) into a fresh temporary folder, keeps the pages,
// removes the files. write returns the partition's start and size.
inline BuiltBase buildBase(const std::function<std::pair<std::int64_t, std::int64_t>(const std::string &)> &write) {
    std::string folder = (std::filesystem::temp_directory_path() / "keelstone-fuzz-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        std::abort();
    const std::string path = folder + "/volume.img";
    const auto [start, size] = write(path);
    BuiltBase base{PageImage(path), start, size};
    std::filesystem::remove_all(folder);
    return base;
}

// A file's content with a little pattern at the start of every 64 KiB and
// zeros between: file data stays a small part of the pages to patch.
inline void sparsePattern(std::uint64_t offset, std::uint8_t *out, std::size_t n, std::uint32_t seed) {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = (offset + k) % 65536 < 32 ? static_cast<std::uint8_t>((offset + k) * 131 + seed) : 0;
}

// A file node of the test writer with that content.
inline build::Node patterned(const std::string &name, std::uint64_t size, std::uint32_t seed,
                             build::Placement placement) {
    build::Node node = build::file(name, size, seed, placement);
    node.content = [seed](std::uint64_t offset, std::uint8_t *out, std::size_t n) {
        sparsePattern(offset, out, n, seed);
    };
    return node;
}

inline void readEntries(VmfsVolume &volume, const DeviceHandle &handle) {
    std::vector<const VmfsFileEntry *> files;
    for (const auto &[key, entry] : volume.entries)
        if (entry.kind != kKindDirectory)
            files.push_back(&entry);
    std::vector<std::uint8_t> buffer(4096);
    for (const VmfsFileEntry *entry : files) {
        readEntryHead(volume, *entry, 16384, nullptr);
        for (std::uint64_t at : {entry->size / 2, entry->size > 4096 ? entry->size - 4096 : 0}) {
            entryPieceAt(volume, handle, *entry, at);
            extentAt(volume, handle, *entry, at);
            readEntryPiece(volume, handle, *entry, at, buffer.data(), 4096);
        }
    }
}

inline int runPatched(const BuiltBase &base, const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t steps = data[0];
    ++data;
    --size;
    const PageImage &image = base.image;
    const std::uint64_t patchable = image.order.size() * PageImage::kPage;
    std::map<std::int64_t, std::uint8_t> patches;
    for (std::size_t at = 0; at + 5 <= size;) {
        std::uint32_t position = 0;
        std::memcpy(&position, data + at, 4);
        const std::size_t n = std::min<std::size_t>(data[at + 4], size - at - 5);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t p = (std::uint64_t{position} + k) % patchable;
            patches[image.order[p / PageImage::kPage] + static_cast<std::int64_t>(p % PageImage::kPage)] =
                data[at + 5 + k];
        }
        at += 5 + n;
    }
    Device device = memoryDevice({});
    device.sizeBytes = image.size;
    device.source = std::make_shared<PatchedSource>(image, std::move(patches));
    Partition partition;
    partition.name = "Partition1";
    partition.fsName = "VMFS";
    partition.sectorSize = 512;
    partition.startOffset = base.partitionStart;
    partition.sizeBytes = base.partitionSize;
    NullLog log;
    VmfsVolume volume;
    volume.log = &log;
    volume.device = &device;
    volume.partition = &partition;
    mountVolume(volume);
    OpenDevice open(device);
    if (!open.ok())
        return 0;
    readEntries(volume, open.handle());
    if (steps & 1) {
        bool readable = false;
        freeBlockRuns(volume, open.handle(), readable);
    }
    if (steps & 2) {
        scanDeletedFiles(volume);
        // Found files come under the container the scan added.
        for (VmfsFileEntry *container : topContainers(volume, kFoundFilesKey))
            for (const VmfsFileEntry *found : container->children) {
                readEntryHead(volume, *found, 16384, nullptr);
                entryPieceAt(volume, open.handle(), *found, found->size / 2);
            }
    }
    return 0;
}

} // namespace ks::fuzz
