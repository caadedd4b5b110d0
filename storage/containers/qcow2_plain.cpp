// qcow2 (versions 2 and 3) read by our own code when no cluster is
// compressed and no unusual feature is set: libqcow reads one cluster per
// call through its cache, about a fifth of the speed of the file, while the
// clusters of a converted image mostly lie in order and read as one run.
// Compressed clusters, encryption, external data files, other compression
// types and extended second-level entries go to libqcow for the whole image;
// the choice is made at open, by reading every second-level table.
//
// Header (big-endian): 0 "QFI\xfb", 4 version, 8 backing file name offset
//   (u64), 16 its length (u32), 20 cluster bits, 24 size (u64),
//   32 encryption method, 36 L1 entries, 40 L1 offset (u64), 48 refcount
//   table offset (u64), 56 refcount table clusters (u32); version 3:
//   72 incompatible features (u64: bit 0 dirty, 1 corrupt, 2 external data
//   file, 3 compression type, 4 extended L2 entries).
// L1 entry: bits 9-55 a second-level table's offset, bit 63 "copied"; the
//   others reserved. L2 entry: bit 62 compressed; else bits 9-55 the
//   cluster's offset, bit 0 (version 3) reads as zeros, bit 63 "copied",
//   bits 1-8 and 56-61 reserved. No offset and no zero bit: not held (the
//   backing file's bytes, else zeros).
#include "base/bytes.h"
#include "base/ranges.h"
#include "storage/containers/container.h"
#include "storage/mapped_read.h"

#include <array>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <set>

namespace ks::containers {

namespace {

constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00;
constexpr std::uint64_t kCopied = std::uint64_t{1} << 63;
constexpr std::uint64_t kCompressed = std::uint64_t{1} << 62;
constexpr std::uint64_t kZeroBit = 1;
constexpr std::uint64_t kL2Reserved = 0x3F000000000001FE;
constexpr std::uint64_t kKnownIncompatible = 0x3; // dirty, corrupt: readable as they are
constexpr std::uint32_t kMaxL1Entries = 1u << 25;
constexpr std::size_t kCachedTables = 32;

struct Header {
    std::uint32_t version = 0;
    std::uint32_t bits = 0;
    std::uint64_t size = 0;
    std::uint64_t l1Entries = 0, l1At = 0;
    std::uint64_t refcountAt = 0, refcountClusters = 0;
    std::uint64_t backingAt = 0, backingLength = 0;
    std::uint64_t cluster() const { return std::uint64_t{1} << bits; }
};

class Qcow2Source : public ContainerSource {
public:
    Qcow2Source(std::shared_ptr<FileSource> file, Header h, std::vector<std::uint64_t> l1, ByteRanges metadata,
                std::shared_ptr<const ByteSource> backing)
        : file_(std::move(file)), h_(h), l1_(std::move(l1)), metadata_(std::move(metadata)),
          backing_(std::move(backing)), format_(fmt::format("QCOW{}", h.version)) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(h_.size); }
    std::string describe() const override { return format_ + " " + file_->path(); }
    std::string format() const override { return format_; }
    std::vector<std::string> files() const override {
        std::vector<std::string> all{file_->path()};
        if (backing_) {
            const std::vector<std::string> below = backing_->files();
            all.insert(all.end(), below.begin(), below.end());
        }
        return all;
    }

    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        auto place = [&](std::int64_t cluster) { return locate(static_cast<std::uint64_t>(cluster)); };
        auto ended = [&](std::int64_t cluster, std::int64_t where, const ReadResult &r) {
            return r.ok() ? fmt::format("{}: cluster {} lies outside its file (at {}; the image is cut short or damaged)",
                                        describe(), cluster, where)
                          : fmt::format("{}: cluster {} at {}: {}", describe(), cluster, where, r.why);
        };
        return readMapped(out, offset, size(), static_cast<std::int64_t>(h_.cluster()), *file_, backing_.get(), place,
                          ended);
    }

private:
    UnitPlace locate(std::uint64_t cluster) const {
        UnitPlace p;
        const unsigned perTable = h_.bits - 3;
        const std::uint64_t index = cluster >> perTable;
        if (index >= l1_.size() || l1_[index] == 0)
            return p;
        std::uint64_t entry = 0;
        if (!tableEntry(index, cluster & ((std::uint64_t{1} << perTable) - 1), entry, p.why)) {
            p.kind = UnitKind::Failed;
            return p;
        }
        const std::uint64_t at = entry & kOffsetMask;
        auto fail = [&](const char *what) {
            p.kind = UnitKind::Failed;
            p.why = fmt::format("{}: cluster {}: second-level entry {:#x} {}", describe(), cluster, entry, what);
            return p;
        };
        if (entry & kCompressed)
            return fail("is compressed (the image changed since it was opened)");
        if ((entry & kL2Reserved) || (h_.version < 3 && (entry & kZeroBit)))
            return fail("has reserved bits set");
        if (h_.version >= 3 && (entry & kZeroBit)) {
            p.kind = UnitKind::Zero;
            return p;
        }
        if (at == 0)
            return p;
        if (at % h_.cluster() != 0)
            return fail("is not on a cluster boundary");
        if (metadata_.overlaps(at, at + h_.cluster()))
            return fail("overlaps the header or a table");
        p.kind = UnitKind::Held;
        p.where = static_cast<std::int64_t>(at);
        return p;
    }

    // Entry k of the second-level table of L1 entry index; tables read once
    // are kept.
    bool tableEntry(std::uint64_t index, std::uint64_t k, std::uint64_t &entry, std::string &why) const {
        std::lock_guard guard(lock_);
        const std::vector<std::uint64_t> *table = cache_.find(index);
        if (!table) {
            std::vector<std::uint8_t> raw(h_.cluster());
            const ReadResult r =
                readChecked(*file_, std::as_writable_bytes(std::span(raw)), static_cast<std::int64_t>(l1_[index]));
            if (r.bytes != raw.size()) {
                why = fmt::format("{}: second-level table {} at {} cannot be read{}{}", describe(), index, l1_[index],
                                  r.why.empty() ? "" : ": ", r.why);
                return false;
            }
            std::vector<std::uint64_t> decoded(raw.size() / 8);
            const ByteView b(raw.data(), raw.size());
            for (std::size_t i = 0; i < decoded.size(); ++i)
                decoded[i] = b.be64(i * 8);
            table = &cache_.keep(index, std::move(decoded));
        }
        entry = (*table)[k];
        return true;
    }

    std::shared_ptr<FileSource> file_;
    Header h_;
    std::vector<std::uint64_t> l1_; // second-level table offsets, 0 for none
    ByteRanges metadata_;           // header cluster, L1, refcount table and blocks, every L2 table
    std::shared_ptr<const ByteSource> backing_;
    std::string format_;
    mutable std::mutex lock_;
    mutable TableCache cache_{kCachedTables};
};

std::shared_ptr<const ContainerSource> openAt(const std::string &path, int depth, std::string *why);

// The backing file by its content: a qcow2 one through openAt (so a chain
// that loops ends), any other container through its reader, else raw.
std::shared_ptr<const ByteSource> openBacking(const std::string &path, int depth, std::string &why) {
    return openByContent(path, &why, [depth](const std::string &name, ContainerFormat format, std::string *reason) {
        if (format == ContainerFormat::Qcow) {
            std::shared_ptr<const ContainerSource> below = openAt(name, depth, reason);
            if (below || !reason->empty())
                return below;
        }
        return openContainer(name, format, reason);
    });
}

std::shared_ptr<const ContainerSource> openAt(const std::string &path, int depth, std::string *why) {
    auto fail = [&](const std::string &text) {
        if (why)
            *why = fmt::format("{}: {}", path, text);
        return nullptr;
    };
    if (depth > kMaxParents)
        return fail(fmt::format("more than {} backing files", kMaxParents));
    std::string reason;
    std::shared_ptr<FileSource> file = FileSource::open(path, &reason);
    if (!file) {
        if (why)
            *why = reason;
        return nullptr;
    }
    std::array<std::uint8_t, 104> head{};
    if (readChecked(*file, std::as_writable_bytes(std::span(head)), 0).bytes != head.size())
        return nullptr; // too short for a version 3 header: libqcow says what it is
    const ByteView b(head.data(), head.size());
    Header h;
    h.version = b.be32(4);
    if (!b.matches(0, "QFI\xfb") || (h.version != 2 && h.version != 3) || b.be32(32) != 0)
        return nullptr;
    if (h.version == 3 && (b.be64(72) & ~kKnownIncompatible) != 0)
        return nullptr;
    h.bits = b.be32(20);
    h.size = b.be64(24);
    h.l1Entries = b.be32(36);
    h.l1At = b.be64(40);
    h.refcountAt = b.be64(48);
    h.refcountClusters = b.be32(56);
    h.backingAt = b.be64(8);
    h.backingLength = b.be32(16);
    const auto fileSize = static_cast<std::uint64_t>(file->size());
    if (h.bits < 9 || h.bits > 21)
        return fail(fmt::format("damaged: cluster size 2^{} outside 2^9 to 2^21", h.bits));
    if (h.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(fmt::format("damaged: disk size {} is too large", h.size));
    const std::uint64_t cluster = h.cluster(), perTable = cluster / 8;
    const std::uint64_t needed = (h.size + cluster * perTable - 1) / (cluster * perTable);
    if (h.l1Entries > kMaxL1Entries || h.l1At > fileSize || h.l1Entries * 8 > fileSize - h.l1At)
        return fail(fmt::format("damaged: first-level table of {} entries at {} passes the end of the file ({} bytes)",
                                h.l1Entries, h.l1At, fileSize));
    if (h.l1Entries < needed)
        return fail(fmt::format("damaged: first-level table of {} entries cannot cover {} bytes", h.l1Entries, h.size));
    std::vector<std::uint8_t> table(h.l1Entries * 8);
    if (!table.empty() &&
        readChecked(*file, std::as_writable_bytes(std::span(table)), static_cast<std::int64_t>(h.l1At)).bytes !=
            table.size())
        return fail(fmt::format("damaged: first-level table at {} cannot be read", h.l1At));

    ByteRanges fixed, metadata;
    auto both = [&](std::uint64_t first, std::uint64_t length) {
        fixed.add(first, first + length);
        metadata.add(first, first + length);
    };
    both(0, cluster);
    both(h.l1At, h.l1Entries * 8);
    // The refcount table and blocks are metadata too (a damaged count is
    // only not known as such).
    if (h.refcountAt < fileSize && h.refcountClusters <= (fileSize - h.refcountAt) / cluster &&
        h.refcountClusters * cluster <= (16u << 20)) {
        both(h.refcountAt, h.refcountClusters * cluster);
        std::vector<std::uint8_t> refcounts(h.refcountClusters * cluster);
        if (readChecked(*file, std::as_writable_bytes(std::span(refcounts)), static_cast<std::int64_t>(h.refcountAt))
                .bytes == refcounts.size()) {
            const ByteView r(refcounts.data(), refcounts.size());
            for (std::size_t i = 0; i < refcounts.size(); i += 8)
                if (const std::uint64_t block = r.be64(i) & kOffsetMask)
                    both(block, cluster);
        }
    }
    fixed.finish();

    // Every second-level table: on a cluster inside the file, clear of the
    // header and the other tables; any compressed cluster leaves the whole
    // image to libqcow.
    const ByteView t(table.data(), table.size());
    std::vector<std::uint64_t> l1(h.l1Entries);
    std::vector<std::uint8_t> l2(cluster);
    std::set<std::uint64_t> scanned; // each table once, however many entries name it
    for (std::uint64_t i = 0; i < h.l1Entries; ++i) {
        const std::uint64_t entry = t.be64(i * 8), at = entry & kOffsetMask;
        if ((entry & ~(kOffsetMask | kCopied)) != 0 ||
            (at != 0 && (at % cluster != 0 || at > fileSize || cluster > fileSize - at || fixed.overlaps(at, at + cluster))))
            return fail(fmt::format("damaged: first-level entry {} ({:#x}) names no second-level table inside the file",
                                    i, entry));
        l1[i] = at;
        if (at == 0 || !scanned.insert(at).second)
            continue;
        metadata.add(at, at + cluster);
        if (readChecked(*file, std::as_writable_bytes(std::span(l2)), static_cast<std::int64_t>(at)).bytes != l2.size())
            return fail(fmt::format("damaged: second-level table {} at {} cannot be read", i, at));
        const ByteView e(l2.data(), l2.size());
        for (std::uint64_t k = 0; k < perTable; ++k)
            if (e.be64(k * 8) & kCompressed)
                return nullptr;
    }
    metadata.finish();

    std::shared_ptr<const ByteSource> backing;
    if (h.backingAt != 0 && h.backingLength != 0) {
        if (h.backingLength > 1023 || h.backingAt > fileSize || h.backingLength > fileSize - h.backingAt)
            return fail(fmt::format("damaged: backing file name of {} bytes at {}", h.backingLength, h.backingAt));
        std::string name(h.backingLength, '\0');
        readChecked(*file, std::as_writable_bytes(std::span(name)), static_cast<std::int64_t>(h.backingAt));
        std::string tried;
        const std::string found = findBeside(path, name, &tried);
        if (found.empty())
            return fail(fmt::format("backing file {} is missing (looked for {})", name, tried));
        backing = openBacking(found, depth + 1, reason);
        if (!backing)
            return fail(fmt::format("backing file {} cannot be opened: {}", name, reason));
    }
    return std::make_shared<Qcow2Source>(std::move(file), h, std::move(l1), std::move(metadata), std::move(backing));
}

} // namespace

std::shared_ptr<const ContainerSource> openQcow2Plain(const std::string &path, std::string *why) {
    return openAt(path, 0, why);
}

} // namespace ks::containers
