#include "storage/sparse_extent.h"

#include "base/bytes.h"
#include "base/ranges.h"
#include "storage/mapped_read.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <vector>

namespace ks {

namespace {

constexpr std::uint32_t kHostedMagic = 0x564D444B;  // "KDMV"
constexpr std::uint32_t kCowdMagic = 0x44574F43;    // "COWD"
constexpr std::uint64_t kSeConstMagic = 0xCAFEBABE;
constexpr std::uint64_t kSeVolatileMagic = 0xCAFECAFE;
constexpr std::uint64_t kSeVersion = 0x0000000200000001;

// Hosted sparse header, after the magic at 0:
//   4 version  8 flags  12 capacity (sectors, u64)  20 grain (sectors, u64)
//   28 descriptor sector (u64)  36 descriptor sectors (u64)
//   44 grain-table entries per table (u32)  48 redundant directory (u64)
//   56 directory sector (u64)  64 first grain sector (u64)  77 compression (u16)
constexpr std::uint32_t kHostedRedundant = 1u << 1;
constexpr std::uint32_t kHostedZeroGrains = 1u << 2;
constexpr std::uint32_t kHostedCompressed = 1u << 16;
// COWD header: 4 version  8 flags  12 capacity (sectors, u32)
//   16 grain (sectors, u32)  20 directory sector (u32)  24 directory entries (u32)
// Grain tables hold 4096 entries.
constexpr std::uint32_t kCowdTableEntries = 4096;
// SEsparse constant header, all u64:
//   0 magic  8 version  16 capacity (sectors)  24 grain (sectors)
//   32 grain-table size (sectors)  40 flags  80 volatile header (sector)
//   128 directory (sector)  136 directory size (sectors)
//   144 first grain table (sector)  192 first grain (sector)
// Volatile header: 0 magic, 24 journal to replay (u64).
// Directory entry: 0 (no table) or 0x1000_0000_xxxx_xxxx, x the table number.
// Table entry, top nibble: 0 not held, 1 unmapped, 2 zero, 3 held; a held
// grain's number is bits 48-59 below bits 0-47 shifted up by 12.
constexpr std::uint64_t kSeTableAllocated = 0x1000000000000000;

// Directories beyond this many entries are refused (64 TiB of 512-byte grains
// in 4096-entry tables).
constexpr std::uint64_t kMaxDirectoryEntries = 32u << 20;
constexpr std::size_t kCachedTables = 16;

enum class Kind { Hosted, Cowd, SeSparse };

struct Layout {
    Kind kind = Kind::Hosted;
    std::uint64_t capacity = 0;         // sectors
    std::uint64_t grainSectors = 0;
    std::uint64_t tableEntries = 0;
    std::uint64_t directoryOffset = 0;  // bytes
    std::uint64_t directoryEntries = 0;
    std::uint64_t tablesSector = 0;     // SEsparse
    std::uint64_t grainsSector = 0;     // SEsparse
    bool zeroGrains = false;            // hosted: entry 1 reads zeros
    std::uint64_t descriptorAt = 0;     // hosted: bytes, 0 without one
    std::uint64_t descriptorBytes = 0;
    std::uint64_t redundantOffset = 0;  // hosted: bytes, 0 unless the flag says it is kept
};

std::vector<std::uint8_t> readBytes(const ByteSource &file, std::int64_t offset, std::size_t n, std::string *why) {
    std::vector<std::uint8_t> bytes(n);
    if (n == 0)
        return bytes;
    ReadResult r = readChecked(file, std::as_writable_bytes(std::span<std::uint8_t>(bytes)), offset);
    if (!r.ok() || r.bytes != n) {
        if (why)
            *why = fmt::format("{}: {} bytes at {} cannot be read{}{}", file.describe(), n, offset,
                               r.why.empty() ? "" : ": ", r.why);
        return {};
    }
    return bytes;
}

std::optional<Layout> decodeHeader(const ByteSource &file, std::string *why) {
    auto head = readBytes(file, 0, 512, why);
    if (head.empty())
        return std::nullopt;
    ByteView b(head.data(), head.size());
    Layout l;
    auto fail = [&](std::string text) {
        *why = fmt::format("{}: {}", file.describe(), text);
        return std::nullopt;
    };
    if (b.le32(0) == kHostedMagic) {
        const std::uint32_t flags = b.le32(8);
        if ((flags & kHostedCompressed) || b.le16(77) != 0)
            return fail("compressed (stream-optimized) sparse extents are not read");
        l.capacity = b.le64(12);
        l.grainSectors = b.le64(20);
        l.tableEntries = b.le32(44);
        const std::uint64_t directory = b.le64(56);
        if (directory == std::numeric_limits<std::uint64_t>::max())
            return fail("the grain directory is at the end (stream-optimized); not read");
        l.directoryOffset = directory;
        l.zeroGrains = flags & kHostedZeroGrains;
        if (b.le64(28) != 0 && b.le64(28) < (1ull << 40) && b.le64(36) < (1ull << 20)) {
            l.descriptorAt = b.le64(28) * 512;
            l.descriptorBytes = b.le64(36) * 512;
        }
        if ((flags & kHostedRedundant) && b.le64(48) != 0 && b.le64(48) < (1ull << 50))
            l.redundantOffset = b.le64(48) * 512;
    } else if (b.le32(0) == kCowdMagic) {
        l.kind = Kind::Cowd;
        l.capacity = b.le32(12);
        l.grainSectors = b.le32(16);
        l.tableEntries = kCowdTableEntries;
        l.directoryOffset = b.le32(20);
        l.directoryEntries = b.le32(24);
    } else if (b.le64(0) == kSeConstMagic) {
        l.kind = Kind::SeSparse;
        if (b.le64(8) != kSeVersion)
            return fail(fmt::format("SEsparse version {:#x} is not read", b.le64(8)));
        l.capacity = b.le64(16);
        l.grainSectors = b.le64(24);
        const std::uint64_t tableSectors = b.le64(32);
        if (tableSectors == 0 || tableSectors > 1024)
            return fail(fmt::format("SEsparse grain table of {} sectors", tableSectors));
        l.tableEntries = tableSectors * 512 / 8;
        l.directoryOffset = b.le64(128);
        l.directoryEntries = b.le64(136) * 512 / 8;
        l.tablesSector = b.le64(144);
        l.grainsSector = b.le64(192);
        auto vol = readBytes(file, static_cast<std::int64_t>(std::min<std::uint64_t>(b.le64(80), 1ull << 40) * 512), 512, why);
        if (vol.empty())
            return std::nullopt;
        ByteView v(vol.data(), vol.size());
        if (v.le64(0) != kSeVolatileMagic)
            return fail(fmt::format("SEsparse volatile header magic {:#x}", v.le64(0)));
        if (v.le64(24) != 0)
            return fail("SEsparse journal was never replayed (the host stopped mid-write); not read");
    } else {
        return fail("no sparse extent header");
    }
    if (l.grainSectors == 0 || l.grainSectors > (1u << 21) || l.tableEntries == 0 || l.tableEntries > 65536)
        return fail(fmt::format("grain of {} sectors with {} entries a table", l.grainSectors, l.tableEntries));
    if (l.capacity == 0 || l.capacity > (1ull << 47))
        return fail(fmt::format("capacity of {} sectors", l.capacity));
    const std::uint64_t covered = l.grainSectors * l.tableEntries;
    const std::uint64_t needed = (l.capacity + covered - 1) / covered;
    if (l.kind == Kind::Hosted)
        l.directoryEntries = needed;
    if (l.directoryEntries < needed || l.directoryEntries > kMaxDirectoryEntries)
        return fail(fmt::format("grain directory of {} entries for {} needed", l.directoryEntries, needed));
    l.directoryEntries = needed;
    if (l.directoryOffset > (1ull << 50))
        return fail(fmt::format("grain directory at sector {}", l.directoryOffset));
    l.directoryOffset *= 512;
    return l;
}

class SparseExtent : public ByteSource {
public:
    SparseExtent(std::shared_ptr<const ByteSource> file, std::shared_ptr<const ByteSource> parent, Layout layout,
                 std::vector<std::uint64_t> directory, ByteRanges fixed, ByteRanges metadata)
        : file_(std::move(file)), parent_(std::move(parent)), l_(layout), directory_(std::move(directory)),
          fixed_(std::move(fixed)), metadata_(std::move(metadata)) {}

    std::int64_t size() const override { return static_cast<std::int64_t>(l_.capacity * 512); }
    std::string describe() const override { return file_->describe(); }

    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        const auto grainBytes = static_cast<std::int64_t>(l_.grainSectors * 512);
        auto place = [&](std::int64_t grain) {
            UnitPlace p;
            p.kind = locate(static_cast<std::uint64_t>(grain), p.where, p.why);
            if (p.kind == UnitKind::Held && !metadata_.empty() &&
                metadata_.overlaps(static_cast<std::uint64_t>(p.where), static_cast<std::uint64_t>(p.where + grainBytes))) {
                p.why = fmt::format("{}: grain {} at sector {} overlaps the extent's header or tables", describe(), grain,
                                    p.where / 512);
                p.kind = UnitKind::Failed;
            }
            return p;
        };
        auto ended = [&](std::int64_t grain, std::int64_t where, const ReadResult &r) {
            return r.ok() ? fmt::format("{}: grain {} at sector {} lies past the end of the file", describe(), grain,
                                        where / 512)
                          : fmt::format("{}: grain {} at sector {}: {}", describe(), grain, where / 512, r.why);
        };
        return readMapped(out, offset, size(), grainBytes, *file_, parent_.get(), place, ended);
    }

private:
    UnitKind locate(std::uint64_t grain, std::int64_t &where, std::string &why) const {
        const std::uint64_t index = grain / l_.tableEntries;
        if (index >= directory_.size())
            return UnitKind::Below;
        std::uint64_t table = directory_[index];
        if (table == 0)
            return UnitKind::Below;
        if (l_.kind == Kind::SeSparse) {
            if ((table & 0xFFFFFFFF00000000) != kSeTableAllocated) {
                why = fmt::format("{}: grain directory entry {} is {:#x}", describe(), index, table);
                return UnitKind::Failed;
            }
            table = l_.tablesSector + (table & 0xFFFFFFFF) * (l_.tableEntries * 8 / 512);
        }
        std::uint64_t entry = 0;
        if (!tableEntry(index, table, grain % l_.tableEntries, entry, why))
            return UnitKind::Failed;
        if (l_.kind != Kind::SeSparse) {
            if (entry == 0)
                return UnitKind::Below;
            if (entry == 1 && l_.zeroGrains)
                return UnitKind::Zero;
            where = static_cast<std::int64_t>(entry * 512);
            return UnitKind::Held;
        }
        switch (entry >> 60) {
        case 0:
            if (entry == 0)
                return UnitKind::Below;
            break;
        case 1:
        case 2:
            return UnitKind::Zero;
        case 3: {
            const std::uint64_t number = ((entry & 0x0FFF000000000000) >> 48) | ((entry & 0x0000FFFFFFFFFFFF) << 12);
            if (number > (1ull << 44)) {
                why = fmt::format("{}: grain number {} of table entry {:#x} is too large", describe(), number, entry);
                return UnitKind::Failed;
            }
            where = static_cast<std::int64_t>((l_.grainsSector + number * l_.grainSectors) * 512);
            return UnitKind::Held;
        }
        default:
            break;
        }
        why = fmt::format("{}: grain table entry {:#x} for grain {}", describe(), entry, grain);
        return UnitKind::Failed;
    }

    // Entry k of the grain table at a sector (directory entry index); tables
    // read once are kept.
    bool tableEntry(std::uint64_t index, std::uint64_t sector, std::uint64_t k, std::uint64_t &entry,
                    std::string &why) const {
        std::lock_guard guard(lock_);
        const std::vector<std::uint64_t> *table = cache_.find(sector);
        if (!table) {
            const std::size_t width = l_.kind == Kind::SeSparse ? 8 : 4;
            const std::uint64_t bytes = l_.tableEntries * width;
            if (sector > (1ull << 50)) {
                why = fmt::format("{}: grain table {} at sector {}", describe(), index, sector);
                return false;
            }
            if (fixed_.overlaps(sector * 512, sector * 512 + bytes)) {
                why = fmt::format("{}: grain table {} at sector {} overlaps the header, descriptor or grain directory",
                                  describe(), index, sector);
                return false;
            }
            std::string reason;
            auto raw = readBytes(*file_, static_cast<std::int64_t>(sector * 512), bytes, &reason);
            if (raw.empty()) {
                why = fmt::format("grain table {} at sector {}: {}", index, sector, reason);
                return false;
            }
            std::vector<std::uint64_t> decoded(l_.tableEntries);
            ByteView b(raw.data(), raw.size());
            for (std::size_t i = 0; i < decoded.size(); ++i)
                decoded[i] = width == 8 ? b.le64(i * 8) : b.le32(i * 4);
            table = &cache_.keep(sector, std::move(decoded));
        }
        entry = (*table)[k];
        return true;
    }

    std::shared_ptr<const ByteSource> file_;
    std::shared_ptr<const ByteSource> parent_;
    Layout l_;
    std::vector<std::uint64_t> directory_;
    ByteRanges fixed_;    // hosted: header, descriptor, directories
    ByteRanges metadata_; // hosted: those and every grain table
    mutable std::mutex lock_;
    mutable TableCache cache_{kCachedTables};
};

} // namespace

bool isSparseExtent(const ByteSource &file) {
    std::uint8_t head[8] = {};
    if (readChecked(file, std::as_writable_bytes(std::span<std::uint8_t>(head)), 0).bytes != 8)
        return false;
    ByteView b(head, sizeof head);
    return b.le32(0) == kHostedMagic || b.le32(0) == kCowdMagic || b.le64(0) == kSeConstMagic;
}

std::optional<std::string> embeddedDescriptor(const ByteSource &file, std::string *why) {
    std::uint8_t head[64] = {};
    if (readChecked(file, std::as_writable_bytes(std::span<std::uint8_t>(head)), 0).bytes != sizeof head)
        return std::nullopt;
    ByteView b(head, sizeof head);
    if (b.le32(0) != kHostedMagic || b.le64(28) == 0 || b.le64(36) == 0)
        return std::nullopt;
    if (b.le64(28) > (1ull << 40) || b.le64(36) > 2048) {
        *why = fmt::format("embedded descriptor of {} sectors at sector {}", b.le64(36), b.le64(28));
        return std::nullopt;
    }
    auto bytes = readBytes(file, static_cast<std::int64_t>(b.le64(28) * 512), b.le64(36) * 512, why);
    if (bytes.empty())
        return std::nullopt;
    std::string text(bytes.begin(), bytes.end());
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::shared_ptr<const ByteSource> openSparseExtent(std::shared_ptr<const ByteSource> file,
                                                   std::shared_ptr<const ByteSource> parent, std::string *why) {
    std::string reason;
    auto layout = decodeHeader(*file, &reason);
    if (!layout) {
        *why = reason;
        return nullptr;
    }
    const std::size_t width = layout->kind == Kind::SeSparse ? 8 : 4;
    auto bytes = readBytes(*file, static_cast<std::int64_t>(layout->directoryOffset),
                           layout->directoryEntries * width, &reason);
    if (bytes.empty()) {
        *why = fmt::format("grain directory: {}", reason);
        return nullptr;
    }
    auto decode = [&](const std::vector<std::uint8_t> &raw) {
        std::vector<std::uint64_t> entries(layout->directoryEntries);
        ByteView b(raw.data(), raw.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            entries[i] = width == 8 ? b.le64(i * 8) : b.le32(i * 4);
        return entries;
    };
    std::vector<std::uint64_t> directory = decode(bytes);
    // A hosted extent's metadata, which no grain table or grain may overlap:
    // the header, the descriptor, both directories, and (for grains) every
    // table the directories name. The redundant directory is kept only when
    // its flag says so; reads go through the primary one.
    ByteRanges fixed, metadata;
    if (layout->kind == Kind::Hosted) {
        const std::uint64_t directoryBytes = layout->directoryEntries * 4, tableBytes = layout->tableEntries * 4;
        auto both = [&](std::uint64_t first, std::uint64_t end) {
            fixed.add(first, end);
            metadata.add(first, end);
        };
        both(0, 512);
        if (layout->descriptorBytes)
            both(layout->descriptorAt, layout->descriptorAt + layout->descriptorBytes);
        both(layout->directoryOffset, layout->directoryOffset + directoryBytes);
        auto tables = [&](const std::vector<std::uint64_t> &entries) {
            for (std::uint64_t sector : entries)
                if (sector != 0 && sector < (1ull << 50))
                    metadata.add(sector * 512, sector * 512 + tableBytes);
        };
        tables(directory);
        if (layout->redundantOffset) {
            both(layout->redundantOffset, layout->redundantOffset + directoryBytes);
            std::string ignored;
            auto redundant = readBytes(*file, static_cast<std::int64_t>(layout->redundantOffset), directoryBytes, &ignored);
            if (!redundant.empty())
                tables(decode(redundant));
        }
        fixed.finish();
        metadata.finish();
    }
    return std::make_shared<SparseExtent>(std::move(file), std::move(parent), *layout, std::move(directory),
                                          std::move(fixed), std::move(metadata));
}

} // namespace ks
