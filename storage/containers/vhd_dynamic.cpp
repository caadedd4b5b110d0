// Dynamic VHD read by our own code: libvhdi reads these one sector at a time
// (two system calls per 512 bytes, about 30 MiB/s from the page cache),
// while the layout is simple enough to read a block's run of present
// sectors with one positional read. Differencing disks (parents) stay with
// libvhdi.
//
// Layout (all fields big-endian):
//   footer, last 512 bytes (a copy at 0): "conectix" @0, data offset u64 @16,
//     current size u64 @48, disk type u32 @60 (2 fixed, 3 dynamic, 4 differencing)
//   dynamic header at the data offset (1024 bytes): "cxsparse" @0,
//     table offset u64 @16, max table entries u32 @28, block size u32 @32
//   block allocation table at the table offset: one u32 sector number per
//     block, 0xFFFFFFFF for a block never written (reads as zeros)
//   a block: its sector bitmap (one bit per sector, most significant bit
//     first, padded to whole sectors), then its data; a clear bit reads as zeros
#include "base/bytes.h"
#include "storage/containers/container.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>

namespace ks::containers {

namespace {

constexpr std::int64_t kSector = 512;
constexpr std::uint32_t kUnused = 0xFFFFFFFF;
constexpr std::uint32_t kDynamic = 3;
// Blocks from one sector's worth of bits up to 256 MiB; tables up to 2^28
// entries (a 1 GiB table). Larger values are refused as damage.
constexpr std::uint32_t kMaxBlock = 256u << 20;
constexpr std::uint32_t kMaxEntries = 1u << 28;

class VhdDynamicSource : public ContainerSource {
public:
    VhdDynamicSource(std::shared_ptr<FileSource> file, std::int64_t size, std::uint32_t blockBytes,
                     std::vector<std::uint32_t> table)
        : file_(std::move(file)), size_(size), blockBytes_(blockBytes),
          bitmapBytes_(((blockBytes / kSector + 7) / 8 + kSector - 1) / kSector * kSector), table_(std::move(table)) {}
    std::int64_t size() const override { return size_; }
    std::string describe() const override { return "VHD dynamic " + file_->path(); }
    std::string format() const override { return "VHD dynamic"; }
    std::vector<std::string> files() const override { return {file_->path()}; }

    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        ReadResult result;
        std::vector<std::uint8_t> bitmap;
        while (result.bytes < out.size() && offset + static_cast<std::int64_t>(result.bytes) < size_) {
            const std::int64_t at = offset + static_cast<std::int64_t>(result.bytes);
            const auto block = static_cast<std::size_t>(at / blockBytes_);
            const std::int64_t within = at % blockBytes_;
            const std::size_t span = static_cast<std::size_t>(std::min<std::int64_t>(
                {static_cast<std::int64_t>(out.size() - result.bytes), blockBytes_ - within, size_ - at}));
            std::byte *to = out.data() + result.bytes;
            const std::uint32_t sector = block < table_.size() ? table_[block] : kUnused;
            if (sector == kUnused) {
                std::memset(to, 0, span);
                result.bytes += span;
                continue;
            }
            const std::int64_t base = static_cast<std::int64_t>(sector) * kSector;
            bitmap.resize(bitmapBytes_);
            if (readFile(std::as_writable_bytes(std::span(bitmap)), base, "the sector bitmap", block, result.why) <
                bitmap.size()) {
                result.error = std::errc::io_error;
                return result;
            }
            // Runs of sectors with the same bit: present ones read at once.
            std::size_t done = 0;
            while (done < span) {
                const std::int64_t first = (within + static_cast<std::int64_t>(done)) / kSector;
                const bool present = bit(bitmap, first);
                std::int64_t last = first;
                const std::int64_t end = (within + static_cast<std::int64_t>(span) - 1) / kSector;
                while (last < end && bit(bitmap, last + 1) == present)
                    ++last;
                const std::size_t run = static_cast<std::size_t>(
                    std::min<std::int64_t>((last + 1) * kSector - within, static_cast<std::int64_t>(span)) -
                    static_cast<std::int64_t>(done));
                if (present) {
                    const std::size_t got = readFile(
                        std::span(to + done, run), base + bitmapBytes_ + within + static_cast<std::int64_t>(done),
                        "data", block, result.why);
                    if (got < run) {
                        result.bytes += done + got;
                        result.error = std::errc::io_error;
                        return result;
                    }
                } else {
                    std::memset(to + done, 0, run);
                }
                done += run;
            }
            result.bytes += span;
        }
        return result;
    }

private:
    static bool bit(const std::vector<std::uint8_t> &bitmap, std::int64_t sector) {
        return (bitmap[static_cast<std::size_t>(sector / 8)] >> (7 - sector % 8)) & 1;
    }
    // A read of the file that must be whole: the bytes read, and the reason
    // in why when they are fewer (the file ends early or fails).
    std::size_t readFile(std::span<std::byte> to, std::int64_t at, const char *what, std::size_t block,
                         std::string &why) const {
        const ReadResult got = readChecked(*file_, to, at);
        if (got.bytes < to.size())
            why = fmt::format("{}: {} of block {} at {} cannot be read{}{}", describe(), what, block, at,
                              got.why.empty() ? " (the file ends)" : ": ", got.why);
        return got.bytes;
    }

    std::shared_ptr<FileSource> file_;
    std::int64_t size_;
    std::int64_t blockBytes_;
    std::int64_t bitmapBytes_;
    std::vector<std::uint32_t> table_;
};

} // namespace

std::shared_ptr<const ContainerSource> openVhdDynamic(const std::string &path, std::string *why) {
    auto fail = [&](const std::string &text) {
        if (why)
            *why = fmt::format("{}: {}", path, text);
        return nullptr;
    };
    std::string reason;
    std::shared_ptr<FileSource> file = FileSource::open(path, &reason);
    if (!file)
        return fail(reason);
    std::vector<std::uint8_t> footer(512), header(1024);
    if (file->size() < 512 + 1024 ||
        readChecked(*file, std::as_writable_bytes(std::span(footer)), file->size() - 512).bytes != footer.size())
        return fail("too short for a VHD footer");
    const ByteView f(footer.data(), footer.size());
    if (!f.matches(0, "conectix") || f.be32(60) != kDynamic)
        return nullptr; // fixed or differencing: not ours
    const std::uint64_t headerAt = f.be64(16), size = f.be64(48);
    if (headerAt > static_cast<std::uint64_t>(file->size()) - header.size() ||
        readChecked(*file, std::as_writable_bytes(std::span(header)), static_cast<std::int64_t>(headerAt)).bytes !=
            header.size())
        return fail(fmt::format("dynamic header offset {} is outside the file", headerAt));
    const ByteView h(header.data(), header.size());
    const std::uint64_t tableAt = h.be64(16);
    const std::uint32_t entries = h.be32(28), blockBytes = h.be32(32);
    if (!h.matches(0, "cxsparse"))
        return fail(fmt::format("no dynamic header at {}", headerAt));
    if (blockBytes < kSector || blockBytes > kMaxBlock || blockBytes % kSector != 0)
        return fail(fmt::format("block size {} is not a whole number of sectors up to 256 MiB", blockBytes));
    if (entries > kMaxEntries || size > static_cast<std::uint64_t>(entries) * blockBytes)
        return fail(fmt::format("{} table entries of {} bytes do not cover the size {}", entries, blockBytes, size));
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(entries) * 4);
    if (tableAt > static_cast<std::uint64_t>(file->size()) ||
        readChecked(*file, std::as_writable_bytes(std::span(raw)), static_cast<std::int64_t>(tableAt)).bytes != raw.size())
        return fail(fmt::format("block table at {} ({} entries) runs past the end of the file", tableAt, entries));
    std::vector<std::uint32_t> table(entries);
    const ByteView t(raw.data(), raw.size());
    for (std::uint32_t i = 0; i < entries; ++i)
        table[i] = t.be32(std::size_t(i) * 4);
    return std::make_shared<VhdDynamicSource>(std::move(file), static_cast<std::int64_t>(size), blockBytes,
                                              std::move(table));
}

} // namespace ks::containers
