#include "vmfs/directory_hashed.h"

#include "base/bytes.h"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <unordered_set>
#include <vector>

namespace ks::v6 {

namespace {

constexpr std::uint32_t kHeaderBlock = 0x10000;
constexpr std::uint32_t kVersion = 0xF50001;
constexpr std::uint32_t kDebugVersion = 0xFDC001;
constexpr std::uint32_t kMaxMapBlocks = 128;
// The folder's own entry sits at 0x3B8 (unused here), its parent's at:
constexpr std::uint32_t kParentEntry = 0x4D8;
constexpr std::uint32_t kHashTable = 0x5F8;
constexpr std::uint32_t kHashSlots = 16001;
constexpr std::uint32_t kRootNameSlots = kHashSlots - 28;
constexpr std::uint32_t kBlockHeader = 0x40;
constexpr std::uint32_t kBitmapBits = (kBlockHeader - 8) * 8;
constexpr std::uint32_t kEntrySize = 0x120;
constexpr std::uint32_t kNameBytes = 256;
constexpr std::uint32_t kGroupSize = 0x54;
constexpr std::uint32_t kLinksPerGroup = 12;
constexpr std::uint32_t kMaxChain = 4096;
constexpr std::uint32_t kTypeEntries = 1, kTypeLinks = 2;
// Reads of the directory go through a window of this size.
constexpr std::uint32_t kWindow = 1 << 20;

// Metafiles of the root directory have fixed hash indexes, from .fbb.sf on.
const char *const kFixed[] = {".fbb.sf", ".fdc.sf", ".pbc.sf", ".sbc.sf",   ".vh.sf",
                              ".pb2.sf", ".sdd.sf", ".jbc.sf", ".unmap.sf", ".dfd.sf"};
constexpr std::uint32_t kFixedFirst = 0x3E66;

void mix(std::uint64_t &a, std::uint64_t &b, std::uint64_t &c) {
    a -= b; a -= c; a ^= c >> 43;
    b -= c; b -= a; b ^= a << 9;
    c -= a; c -= b; c ^= b >> 8;
    a -= b; a -= c; a ^= c >> 38;
    b -= c; b -= a; b ^= a << 23;
    c -= a; c -= b; c ^= b >> 5;
    a -= b; a -= c; a ^= c >> 35;
    b -= c; b -= a; b ^= a << 49;
    c -= a; c -= b; c ^= b >> 11;
    a -= b; a -= c; a ^= c >> 12;
    b -= c; b -= a; b ^= a << 18;
    c -= a; c -= b; c ^= b >> 22;
}

// A read window over the directory file.
class Window {
public:
    Window(const HashedDirectory &dir, const DirectoryRead &read, std::vector<std::uint8_t> &bytes)
        : dir_(dir), read_(read), bytes_(bytes) {}
    // n bytes at offset, or null when they are past the file or unreadable.
    const std::uint8_t *at(std::uint64_t offset, std::uint32_t n) {
        if (n > kWindow || offset > dir_.size || n > dir_.size - offset)
            return nullptr;
        if (!(valid_ && offset >= start_ && offset + n <= start_ + length_)) {
            start_ = offset / 4096 * 4096;
            length_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(kWindow, dir_.size - start_));
            if (bytes_.size() < length_)
                bytes_.resize(length_);
            valid_ = read_(start_, length_, bytes_.data());
            if (!valid_ || offset + n > start_ + length_) {
                valid_ = false;
                return nullptr;
            }
        }
        return bytes_.data() + (offset - start_);
    }

private:
    const HashedDirectory &dir_;
    const DirectoryRead &read_;
    std::vector<std::uint8_t> &bytes_;
    std::uint64_t start_ = 0;
    std::uint32_t length_ = 0;
    bool valid_ = false;
};

HashedEntry decodeEntry(ByteView e) {
    HashedEntry entry;
    entry.type = e.le32(0x00);
    entry.address = e.le32(0x04);
    entry.name = e.cString(0x18, kNameBytes);
    return entry;
}

std::uint64_t blockOffset(const HashedDirectory &dir, std::uint64_t block) {
    return kHeaderBlock + block * dir.alignment;
}

bool usableAlignment(const HashedDirectory &dir, const DirectoryProblem &problem) {
    if (dir.alignment < 1024 || dir.alignment > 65536 || (dir.alignment & (dir.alignment - 1)) != 0) {
        problem(fmt::format("directory block size {} is not a power of two in 1024..65536", dir.alignment));
        return false;
    }
    return true;
}

} // namespace

NameHash hashName(std::string_view name, bool inRoot) {
    if (inRoot)
        for (std::uint32_t i = 0; i < std::size(kFixed); ++i)
            if (name == kFixed[i])
                return {static_cast<std::uint16_t>(kFixedFirst + i), kFixedFirst + i};
    // The name zero-padded to 256 bytes, a salt repeated from the next
    // multiple of 8 after it up to byte 127, hashed as 32 little-endian
    // words (Bob Jenkins' 64-bit hash, level 42, the word count added last).
    std::array<std::uint8_t, kNameBytes> key{};
    const std::size_t len = std::min<std::size_t>(name.size(), key.size());
    std::memcpy(key.data(), name.data(), len);
    constexpr std::uint8_t kSalt[8] = {0x17, 0xB0, 0x61, 0x8E, 0xC2, 0x75, 0x9A, 0x73};
    for (std::size_t i = (len + 8) & ~std::size_t{7}; i < 127; i += 8)
        std::memcpy(&key[i], kSalt, 8);
    ByteView words(key.data(), key.size());
    std::uint64_t a = 42, b = 42, c = 0x9E3779B97F4A7C13ull;
    std::size_t w = 0;
    for (; w + 3 <= 32; w += 3) {
        a += words.le64(8 * w);
        b += words.le64(8 * w + 8);
        c += words.le64(8 * w + 16);
        mix(a, b, c);
    }
    c += 32;
    a += words.le64(8 * w);
    b += words.le64(8 * w + 8);
    mix(a, b, c);
    return {static_cast<std::uint16_t>(c >> 16), static_cast<std::uint32_t>(c % (inRoot ? kRootNameSlots : kHashSlots))};
}

bool listHashed(const HashedDirectory &dir, const DirectoryRead &read, const DirectoryProblem &problem,
                const std::function<bool(const HashedEntry &)> &visit, std::uint32_t *parent,
                std::vector<std::uint8_t> *buffer) {
    if (!usableAlignment(dir, problem))
        return false;
    if (dir.size < kHeaderBlock + dir.alignment) {
        problem(fmt::format("directory of {} bytes is shorter than its header and first block ({})", dir.size,
                            kHeaderBlock + dir.alignment));
        return false;
    }
    std::vector<std::uint8_t> own;
    Window window(dir, read, buffer ? *buffer : own);
    const std::uint8_t *head = window.at(0, kHashTable);
    if (!head) {
        problem("directory header block could not be read");
        return false;
    }
    ByteView header(head, kHashTable);
    const std::uint32_t version = header.le32(0x00);
    if (version != kVersion && version != kDebugVersion) {
        problem(fmt::format("directory version {:#x}, expected {:#x}", version, kVersion));
        return false;
    }
    const std::uint32_t counted = header.le32(0x04);
    const std::uint32_t mapCount = header.le32(0x0C);
    if (mapCount == 0 || mapCount > kMaxMapBlocks) {
        problem(fmt::format("directory names {} allocation-map blocks, expected 1..{}", mapCount, kMaxMapBlocks));
        return false;
    }
    std::vector<std::uint32_t> maps(mapCount);
    for (std::uint32_t i = 0; i < mapCount; ++i)
        maps[i] = header.le32(0x10 + 4 * i);
    if (parent)
        *parent = header.le32(kParentEntry + 0x04);

    const std::uint64_t blocks = (dir.size - kHeaderBlock) / dir.alignment;
    const std::uint32_t slotsPerBlock = std::min((dir.alignment - kBlockHeader) / kEntrySize, kBitmapBits);
    const std::uint64_t perMap = (dir.alignment - kBlockHeader) * 2ull;
    std::uint64_t found = 0;
    bool complainedPast = false;
    for (std::uint32_t m = 0; m < mapCount; ++m) {
        if (maps[m] >= blocks) {
            problem(fmt::format("allocation-map block {} lies past the directory's {} blocks", maps[m], blocks));
            continue;
        }
        std::vector<std::uint8_t> map(dir.alignment);
        const std::uint8_t *mapBytes = window.at(blockOffset(dir, maps[m]), dir.alignment);
        if (!mapBytes) {
            problem(fmt::format("allocation-map block {} could not be read", maps[m]));
            continue;
        }
        std::memcpy(map.data(), mapBytes, map.size());
        for (std::uint64_t n = 0; n < perMap; ++n) {
            std::uint8_t byte = map[kBlockHeader + n / 2];
            std::uint8_t nibble = n % 2 == 0 ? byte >> 4 : byte & 0xF;
            if ((nibble & 3) != kTypeEntries)
                continue;
            const std::uint64_t block = m * perMap + n;
            if (block >= blocks) {
                if (!complainedPast)
                    problem(fmt::format("allocation map marks entry block {} past the directory's {} blocks", block,
                                        blocks));
                complainedPast = true;
                continue;
            }
            const std::uint8_t *bytes = window.at(blockOffset(dir, block), dir.alignment);
            if (!bytes) {
                problem(fmt::format("entry block {} could not be read", block));
                continue;
            }
            ByteView b(bytes, dir.alignment);
            if (b.le16(2) != kTypeEntries) {
                problem(fmt::format("block {} is of type {}, the allocation map says entries", block, b.le16(2)));
                continue;
            }
            std::uint32_t slots = b.le16(4);
            if (slots > slotsPerBlock) {
                problem(fmt::format("entry block {} claims {} slots, at most {} fit", block, slots, slotsPerBlock));
                slots = slotsPerBlock;
            }
            for (std::uint32_t s = 0; s < slots; ++s) {
                if (b.u8(8 + s / 8) >> (s % 8) & 1)
                    continue;
                HashedEntry entry = decodeEntry(ByteView(bytes + kBlockHeader + s * kEntrySize, kEntrySize));
                if (entry.address == 0)
                    continue;
                ++found;
                if (!visit(entry))
                    return true;
            }
        }
    }
    if (counted >= 2 && found != counted - 2)
        problem(fmt::format("directory header counts {} entries besides . and .., its blocks hold {}", counted - 2,
                            found));
    return true;
}

std::optional<HashedEntry> lookupHashed(const HashedDirectory &dir, const DirectoryRead &read,
                                        const DirectoryProblem &problem, std::string_view name) {
    if (!usableAlignment(dir, problem) || dir.size < kHeaderBlock)
        return std::nullopt;
    const NameHash hash = hashName(name, dir.root);
    std::uint8_t word[4];
    if (!read(kHashTable + 4ull * hash.index, 4, word))
        return std::nullopt;
    std::uint32_t location = ByteView(word, 4).le32(0);
    const std::uint64_t blocks = (dir.size - kHeaderBlock) / dir.alignment;
    const std::uint32_t entriesPerBlock = (dir.alignment - kBlockHeader) / kEntrySize;
    const std::uint32_t groupsPerBlock = (dir.alignment - kBlockHeader) / kGroupSize;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t hops = 0; hops < kMaxChain; ++hops) {
        const std::uint32_t type = location & 3, block = location >> 2 & 0x3FFFFF, slot = location >> 24;
        if (type == 0)
            return std::nullopt;
        if (block >= blocks || !seen.insert(location).second) {
            problem(fmt::format("hash chain for \"{}\" reaches location {:#x}: block {} of {}{}", name, location, block,
                                blocks, block < blocks ? ", seen before" : ""));
            return std::nullopt;
        }
        if (type == kTypeEntries) {
            if (slot >= entriesPerBlock) {
                problem(fmt::format("hash table points at entry slot {}, a block holds {}", slot, entriesPerBlock));
                return std::nullopt;
            }
            std::uint8_t bytes[kEntrySize];
            if (!read(blockOffset(dir, block) + kBlockHeader + std::uint64_t{slot} * kEntrySize, kEntrySize, bytes))
                return std::nullopt;
            HashedEntry entry = decodeEntry(ByteView(bytes, kEntrySize));
            if (entry.name == name && entry.address != 0)
                return entry;
            return std::nullopt;
        }
        if (type != kTypeLinks || slot >= groupsPerBlock) {
            problem(fmt::format("hash chain for \"{}\" reaches location {:#x} of type {}, slot {}", name, location,
                                type, slot));
            return std::nullopt;
        }
        std::uint8_t bytes[kGroupSize];
        if (!read(blockOffset(dir, block) + kBlockHeader + std::uint64_t{slot} * kGroupSize, kGroupSize, bytes))
            return std::nullopt;
        ByteView group(bytes, kGroupSize);
        if (group.le16(0) != hash.index) {
            problem(fmt::format("link group at {:#x} is for hash index {}, expected {}", location, group.le16(0),
                                hash.index));
            return std::nullopt;
        }
        const std::uint32_t total = group.u8(2), free = group.u8(3);
        const std::uint32_t used = std::min(kLinksPerGroup, total >= free ? total - free : 0u);
        std::uint32_t next = group.le32(0x4E);
        for (std::uint32_t l = 0; l < used; ++l)
            if (group.le16(10 + 6 * l) == hash.linkHash) {
                // Names sharing index and link hash: try this link's entry
                // first, then the rest of the chain.
                std::uint32_t target = group.le32(6 + 6 * l);
                if ((target & 3) == kTypeEntries) {
                    std::uint32_t tb = target >> 2 & 0x3FFFFF, ts = target >> 24;
                    std::uint8_t e[kEntrySize];
                    if (tb < blocks && ts < entriesPerBlock &&
                        read(blockOffset(dir, tb) + kBlockHeader + std::uint64_t{ts} * kEntrySize, kEntrySize, e)) {
                        HashedEntry entry = decodeEntry(ByteView(e, kEntrySize));
                        if (entry.name == name && entry.address != 0)
                            return entry;
                    }
                    continue;
                }
                next = target;
                break;
            }
        location = next;
    }
    problem(fmt::format("hash chain for \"{}\" longer than {} links", name, kMaxChain));
    return std::nullopt;
}

} // namespace ks::v6
