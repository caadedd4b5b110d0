#include "vmfs6_builder.h"

#include "disk_writer.h"
#include "vmfs/directory_hashed.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace ks::build {

namespace {

using namespace disk;

constexpr std::uint32_t kAlignment = 4096;
constexpr std::uint32_t kClusterHeader = 2 * kAlignment; // lock block + metadata block
constexpr std::uint64_t kFdcStartBlock = 7;              // ((4096 << 10) + 4 MiB - 1) rounded down to 1 MiB
constexpr std::uint32_t kSfbPerCluster = 512;
constexpr std::uint32_t kLfbPerCluster = 8;
constexpr std::uint32_t kSubBlocksPerCluster = 16;

// Directory layout.
constexpr std::uint32_t kDirHeaderBlock = 0x10000;
constexpr std::uint32_t kDirVersion = 0xF50001;
constexpr std::uint32_t kDirEntrySize = 0x120;
constexpr std::uint32_t kDirBlockHeader = 0x40;
constexpr std::uint32_t kEntriesPerBlock = (kAlignment - kDirBlockHeader) / kDirEntrySize; // 14
constexpr std::uint32_t kLinkGroupSize = 0x54;
constexpr std::uint32_t kGroupsPerBlock = (kAlignment - kDirBlockHeader) / kLinkGroupSize; // 48
constexpr std::uint32_t kLinksPerGroup = 12;
constexpr std::uint32_t kHashSlots = 16001;
constexpr std::uint32_t kHashTableOffset = 0x5F8;

// Resident data and the address table inside an 8 KiB descriptor.
constexpr std::uint32_t kMetaOffset = 0x1000;
constexpr std::uint32_t kResidentOffset = 0x1200;
constexpr std::uint32_t kTableOffset = 0x1600;

constexpr std::uint32_t kZlaDirect = 1, kZlaSubBlocks = 2, kZlaPointer = 3, kZlaDouble = 4304, kZlaResident = 4305;

// Resource file geometry: groups of [cpg cluster headers][cpg clusters of
// rpc resources].
struct ResourceGeometry {
    std::uint32_t rpc, cpg, groupOffset, size;

    std::uint64_t groupSize() const { return std::uint64_t{cpg} * kClusterHeader + std::uint64_t{cpg} * rpc * size; }
    std::uint64_t perGroup() const { return std::uint64_t{cpg} * rpc; }
    std::uint64_t groups(std::uint64_t count) const {
        return std::max<std::uint64_t>(1, (count + perGroup() - 1) / perGroup());
    }
    std::uint64_t bytesFor(std::uint64_t count) const { return groupOffset + groups(count) * groupSize(); }
    std::uint64_t position(std::uint64_t k) const {
        std::uint64_t c = k / rpc, r = k % rpc;
        return groupOffset + (c / cpg) * groupSize() + std::uint64_t{cpg} * kClusterHeader +
               (c % cpg) * rpc * size + r * size;
    }
    std::uint64_t clusterHeader(std::uint64_t c) const {
        return groupOffset + (c / cpg) * groupSize() + (c % cpg) * kClusterHeader;
    }
};

const ResourceGeometry kFdc{64, 16, 0x10000, kV6DescriptorSize};
const ResourceGeometry kSbc{kSubBlocksPerCluster, 16, 0x10000, kV6SubBlockSize};

std::uint64_t rfmdHeaderWords(std::uint8_t *h, const ResourceGeometry &g, std::uint64_t resources,
                              std::uint64_t groups, std::uint32_t flags) {
    put32(&h[0x00], g.rpc);
    put32(&h[0x04], g.cpg);
    put32(&h[0x08], g.groupOffset);
    put32(&h[0x0C], g.size);
    put32(&h[0x10], static_cast<std::uint32_t>(g.groupSize()));
    put32(&h[0x14], static_cast<std::uint32_t>(resources));
    put32(&h[0x18], static_cast<std::uint32_t>(groups));
    put32(&h[0x1C], static_cast<std::uint32_t>(resources >> 32));
    put32(&h[0x20], 0x72666D64); // "rfmd"
    put32(&h[0x24], 1);
    put32(&h[0x28], flags);
    put32(&h[0x30], 1);
    return groups;
}

// Descriptor address: type 4, cluster bits 6..21, resource bits 22..31.
std::uint32_t descriptorAddress(std::uint64_t k) {
    std::uint64_t c = k / kFdc.rpc, r = k % kFdc.rpc;
    if (c > 0xFFFF)
        throw std::runtime_error("too many descriptors for the address format");
    return static_cast<std::uint32_t>(4 | c << 6 | r << 22);
}
// Sub-block: type 2, cluster bits 6..41, resource bits 56..63.
std::uint64_t subBlockAddress(std::uint64_t k) {
    return 2 | (k / kSubBlocksPerCluster) << 6 | (k % kSubBlocksPerCluster) << 56;
}
// Small file block: type 1, to-be-zeroed bits 7..14, cluster bits 15..45,
// resource bits 51..63.
std::uint64_t smallBlockAddress(std::uint64_t block, bool zeroed) {
    return 1 | (zeroed ? 0xFFull << 7 : 0) | (block / kSfbPerCluster) << 15 | (block % kSfbPerCluster) << 51;
}
// Large file block: type 7, to-be-zeroed bits 7..14, block bits 15..45.
std::uint64_t largeBlockAddress(std::uint64_t block, bool zeroed) {
    return 7 | (zeroed ? 0xFFull << 7 : 0) | block << 15;
}

enum class Role { Root, Metafile, Directory, File, Deleted };

struct Item : ItemBase {
    Role role = Role::File;
    std::uint64_t k = 0; // slot in .fdc.sf
    bool large = false;
    std::uint64_t fileBlockSize = kV6BlockSize;
    std::uint32_t zla = kZlaDirect;
    std::uint64_t blockCount = 0;
    std::uint32_t pointerBlocks = 0;
    std::vector<std::uint64_t> table = std::vector<std::uint64_t>(kV6TableEntries, 0);
    std::vector<std::uint8_t> resident;
    std::uint64_t blocks = 0; // metafiles: contiguous small blocks from firstBlock
};

class Writer {
public:
    Writer(const std::vector<std::string> &paths, const Vmfs6Spec &spec) : paths_(paths), spec_(spec) {}
    BuiltVolume6 run();

private:
    void collect(const Node &node, std::size_t parent, const std::string &parentPath, Role role);
    void buildDirectory(std::size_t index);
    void fill(const Item &item, std::uint64_t offset, std::uint8_t *out, std::size_t n) const;
    void place(Item &item);
    std::uint64_t dataBlock(Item &item, std::uint64_t index);
    std::uint64_t subBlock(const Item &item, std::uint64_t index, const std::vector<std::uint8_t> *bytes);
    std::uint64_t pointerBlock(const std::vector<std::uint64_t> &words);
    void writeDescriptor(const Item &item);
    void writeLvmHeader(std::size_t e, std::uint64_t totalSegments);
    void writeGpt(std::size_t e);
    void writeResourceFiles(std::uint64_t descriptors, std::uint64_t subBlocks);
    std::uint64_t metaLogical(const Item &m, std::uint64_t offset) const { return m.firstBlock * kV6BlockSize + offset; }

    const std::vector<std::string> &paths_;
    const Vmfs6Spec &spec_;
    std::vector<Item> items_;
    std::unique_ptr<ExtentImages> out_;
    BuiltVolume6 result_;
    bool dry_ = true;
    std::uint64_t nextSfb_ = 0, nextLfb_ = 0, nextSub_ = 0;
    std::size_t fdcItem_ = 0, sbcItem_ = 0;
};

void Writer::collect(const Node &node, std::size_t parent, const std::string &parentPath, Role role) {
    Item item;
    item.takeNode(node, parent, parentPath);
    item.role = node.type == 2 && role != Role::Deleted ? Role::Directory : role;
    if (node.type == 2)
        item.mode |= 0040000;
    item.large = spec_.largeBlockFiles.count(item.path) != 0;
    std::size_t index = items_.size();
    items_.push_back(item);
    if (role != Role::Deleted)
        items_[parent].children.push_back(index);
    std::string path = items_[index].path;
    if (role != Role::Deleted)
        for (const Node &child : node.children)
            collect(child, index, path, Role::File);
}

void Writer::fill(const Item &item, std::uint64_t offset, std::uint8_t *out, std::size_t n) const {
    if (!item.node || item.role == Role::Directory)
        copyBytes(item.data, offset, out, n);
    else
        nodeBytes(*item.node, offset, out, n);
}

// The hashed directory: a 64 KiB header with the hash table, block 0 the
// allocation map, then entry blocks, then link-group blocks.
void Writer::buildDirectory(std::size_t index) {
    Item &dir = items_[index];
    const bool root = dir.role == Role::Root;
    struct Entry {
        std::uint32_t type, address;
        std::string name;
        std::uint16_t linkHash;
        std::uint32_t hashIndex;
    };
    std::vector<Entry> entries;
    auto add = [&](std::uint32_t type, std::uint32_t address, const std::string &name) {
        auto [lh, idx] = vmfs6NameHash(name, root);
        entries.push_back({type, address, name, lh, idx});
    };
    if (root)
        for (const Item &m : items_)
            if (m.role == Role::Metafile)
                add(5, m.address, m.name);
    for (std::size_t child : dir.children)
        add(items_[child].type, items_[child].address, items_[child].name);
    if (dir.node)
        for (const Record &r : dir.node->records)
            if (!r.target.empty())
                for (const Item &t : items_)
                    if (t.path == r.target)
                        add(t.type, t.address, r.name);

    const std::uint32_t entryBlocks = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>((entries.size() + kEntriesPerBlock - 1) / kEntriesPerBlock));
    auto entryLocation = [&](std::size_t i) {
        std::uint32_t block = 1 + static_cast<std::uint32_t>(i / kEntriesPerBlock);
        std::uint32_t slot = static_cast<std::uint32_t>(i % kEntriesPerBlock);
        return 1u | block << 2 | slot << 24;
    };
    // Indexes shared by several names point to a chain of link groups.
    std::map<std::uint32_t, std::vector<std::size_t>> byIndex;
    for (std::size_t i = 0; i < entries.size(); ++i)
        byIndex[entries[i].hashIndex].push_back(i);
    struct Group {
        std::uint32_t hashIndex;
        std::vector<std::pair<std::uint32_t, std::uint16_t>> links;
        std::uint32_t next = 0;
    };
    std::vector<Group> groups;
    std::vector<std::uint32_t> table(kHashSlots, 0);
    auto groupLocation = [&](std::size_t g) {
        std::uint32_t block = 1 + entryBlocks + static_cast<std::uint32_t>(g / kGroupsPerBlock);
        std::uint32_t slot = static_cast<std::uint32_t>(g % kGroupsPerBlock);
        return 2u | block << 2 | slot << 24;
    };
    for (const auto &[idx, list] : byIndex) {
        if (list.size() == 1) {
            table[idx] = entryLocation(list[0]);
            continue;
        }
        std::size_t first = groups.size();
        for (std::size_t at = 0; at < list.size(); at += kLinksPerGroup) {
            Group g{idx, {}, 0};
            for (std::size_t j = at; j < std::min(list.size(), at + kLinksPerGroup); ++j)
                g.links.push_back({entryLocation(list[j]), entries[list[j]].linkHash});
            if (!groups.empty() && groups.size() > first)
                groups.back().next = groupLocation(groups.size());
            groups.push_back(std::move(g));
        }
        table[idx] = groupLocation(first);
    }
    const std::uint32_t linkBlocks = static_cast<std::uint32_t>((groups.size() + kGroupsPerBlock - 1) / kGroupsPerBlock);
    const std::uint32_t blocks = 1 + entryBlocks + linkBlocks;
    if (blocks > (kAlignment - kDirBlockHeader) * 2)
        throw std::runtime_error(dir.path + ": too many entries for one allocation map");

    std::vector<std::uint8_t> d(kDirHeaderBlock + std::size_t{blocks} * kAlignment, 0);
    put32(&d[0x00], kDirVersion);
    put32(&d[0x04], static_cast<std::uint32_t>(entries.size() + 2));
    put32(&d[0x08], blocks);
    put32(&d[0x0C], 1);
    put32(&d[0x10], 0);
    auto putEntry = [&](std::size_t at, std::uint32_t type, std::uint32_t address, const std::string &name,
                        std::uint16_t linkHash, std::uint32_t hashIndex) {
        put32(&d[at + 0x00], type);
        put32(&d[at + 0x04], address);
        put32(&d[at + 0x08], 1);
        put16(&d[at + 0x0C], static_cast<std::uint16_t>(hashIndex));
        put16(&d[at + 0x0E], linkHash);
        put64(&d[at + 0x10], at);
        std::memcpy(&d[at + 0x18], name.data(), std::min<std::size_t>(name.size(), 255));
    };
    const std::uint32_t parentAddress = root ? dir.address : items_[dir.parent].address;
    putEntry(0x3B8, 2, dir.address, ".", 0, 0);
    putEntry(0x4D8, 2, parentAddress, "..", 0, 0);
    for (std::uint32_t i = 0; i < kHashSlots; ++i)
        put32(&d[kHashTableOffset + 4 * i], table[i]);

    auto blockAt = [&](std::uint32_t b) { return kDirHeaderBlock + std::size_t{b} * kAlignment; };
    auto blockHeader = [&](std::uint32_t b, std::uint16_t type, std::uint16_t total, std::uint16_t used) {
        std::size_t at = blockAt(b);
        put16(&d[at + 0], 1);
        put16(&d[at + 2], type);
        put16(&d[at + 4], total);
        put16(&d[at + 6], static_cast<std::uint16_t>(total - used));
        for (std::uint32_t s = used; s < total && s < 56 * 8; ++s)
            d[at + 8 + s / 8] |= static_cast<std::uint8_t>(1u << (s % 8));
    };
    // Allocation map: a nibble per block, high nibble first; 1 entries,
    // 2 link groups, 3 the map, 0xC free and never written.
    blockHeader(0, 3, static_cast<std::uint16_t>(std::min<std::uint32_t>(0xFFFF, (kAlignment - kDirBlockHeader) * 2)),
                static_cast<std::uint16_t>(blocks));
    std::fill(d.begin() + static_cast<std::ptrdiff_t>(blockAt(0) + 8), d.begin() + static_cast<std::ptrdiff_t>(blockAt(0) + 64), 0);
    for (std::uint32_t n = 0; n < (kAlignment - kDirBlockHeader) * 2; ++n) {
        std::uint8_t nibble = n == 0 ? 3 : n <= entryBlocks ? 1 : n < blocks ? 2 : 0xC;
        std::size_t at = blockAt(0) + kDirBlockHeader + n / 2;
        d[at] |= static_cast<std::uint8_t>(n % 2 == 0 ? nibble << 4 : nibble);
    }
    for (std::uint32_t b = 0; b < entryBlocks; ++b) {
        std::uint32_t used = static_cast<std::uint32_t>(
            std::min<std::size_t>(kEntriesPerBlock, entries.size() - std::min<std::size_t>(entries.size(), b * kEntriesPerBlock)));
        blockHeader(1 + b, 1, kEntriesPerBlock, static_cast<std::uint16_t>(used));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint32_t loc = entryLocation(i);
        std::size_t at = blockAt(loc >> 2 & 0x3FFFFF) + kDirBlockHeader + std::size_t{loc >> 24} * kDirEntrySize;
        putEntry(at, entries[i].type, entries[i].address, entries[i].name, entries[i].linkHash, entries[i].hashIndex);
    }
    for (std::uint32_t b = 0; b < linkBlocks; ++b) {
        std::uint32_t used = static_cast<std::uint32_t>(std::min<std::size_t>(kGroupsPerBlock, groups.size() - b * kGroupsPerBlock));
        blockHeader(1 + entryBlocks + b, 2, kGroupsPerBlock, static_cast<std::uint16_t>(used));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::uint32_t loc = groupLocation(g);
        std::size_t at = blockAt(loc >> 2 & 0x3FFFFF) + kDirBlockHeader + std::size_t{loc >> 24} * kLinkGroupSize;
        put16(&d[at + 0], static_cast<std::uint16_t>(groups[g].hashIndex));
        d[at + 2] = kLinksPerGroup;
        d[at + 3] = static_cast<std::uint8_t>(kLinksPerGroup - groups[g].links.size());
        d[at + 4] = static_cast<std::uint8_t>(groups[g].links.size());
        for (std::size_t l = 0; l < groups[g].links.size(); ++l) {
            put32(&d[at + 6 + 6 * l], groups[g].links[l].first);
            put16(&d[at + 10 + 6 * l], groups[g].links[l].second);
        }
        put32(&d[at + 0x4E], groups[g].next);
    }
    dir.data = std::move(d);
    dir.size = dir.data.size();
}

// A data block of the item's file: a small or large file block.
std::uint64_t Writer::dataBlock(Item &item, std::uint64_t index) {
    const bool zeroed = item.node && item.node->toBeZeroed.count(index);
    const std::uint64_t B = item.fileBlockSize;
    const std::uint64_t block = item.large ? nextLfb_++ : nextSfb_++;
    ++item.blockCount;
    if (item.large && block > 0x7FFFFFFF)
        throw std::runtime_error("volume too large for large-block addresses");
    if (!dry_) {
        std::uint64_t start = index * B;
        std::uint64_t n = std::min<std::uint64_t>(B, item.size - start);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(n, 16 * kMiB)));
        for (std::uint64_t done = 0; done < n; done += bytes.size()) {
            std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), n - done));
            if (zeroed)
                std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len), 0xEE);
            else
                fill(item, start + done, bytes.data(), len);
            out_->write(block * B + done, bytes.data(), len, true);
        }
    }
    return item.large ? largeBlockAddress(block, zeroed) : smallBlockAddress(block, zeroed);
}

// A sub-block holding part of a file (bytes null) or the given bytes.
std::uint64_t Writer::subBlock(const Item &item, std::uint64_t index, const std::vector<std::uint8_t> *bytes) {
    std::uint64_t k = nextSub_++;
    if (k / kSubBlocksPerCluster > 0xFFFFFFFFFull)
        throw std::runtime_error("too many sub-blocks");
    if (!dry_) {
        std::uint64_t at = metaLogical(items_[sbcItem_], kSbc.position(k));
        if (bytes) {
            out_->write(at, bytes->data(), bytes->size(), true);
        } else {
            std::uint64_t start = index * kV6SubBlockSize;
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kV6SubBlockSize, item.size - start));
            std::vector<std::uint8_t> data(n);
            fill(item, start, data.data(), n);
            out_->write(at, data.data(), n, true);
        }
    }
    return subBlockAddress(k);
}

// A 64 KiB pointer block of 8192 addresses, stored as a sub-block.
std::uint64_t Writer::pointerBlock(const std::vector<std::uint64_t> &words) {
    std::vector<std::uint8_t> bytes(kV6SubBlockSize, 0);
    for (std::size_t i = 0; i < words.size(); ++i)
        put64(&bytes[8 * i], words[i]);
    return subBlock(items_[0], 0, &bytes);
}

void Writer::place(Item &item) {
    item.blockCount = 0;
    item.pointerBlocks = 0;
    std::fill(item.table.begin(), item.table.end(), 0);
    if (item.role == Role::Metafile) {
        item.fileBlockSize = kV6BlockSize;
        item.size = item.blocks * kV6BlockSize;
        item.blockCount = item.blocks;
        if (item.blocks <= kV6TableEntries) {
            item.zla = kZlaDirect;
            for (std::uint64_t i = 0; i < item.blocks; ++i)
                item.table[i] = smallBlockAddress(item.firstBlock + i, false);
            return;
        }
        if (item.blocks > kV6PointersPerBlock * std::uint64_t{kV6TableEntries})
            throw std::runtime_error(item.path + " too large");
        item.zla = kZlaPointer;
        for (std::uint64_t q = 0; q * kV6PointersPerBlock < item.blocks; ++q) {
            std::vector<std::uint64_t> words(kV6PointersPerBlock, 0);
            for (std::uint64_t i = 0; i < kV6PointersPerBlock && q * kV6PointersPerBlock + i < item.blocks; ++i)
                words[i] = smallBlockAddress(item.firstBlock + q * kV6PointersPerBlock + i, false);
            item.table[q] = pointerBlock(words);
            ++item.pointerBlocks;
        }
        return;
    }
    if (item.type == 6) {
        item.zla = kZlaDirect;
        return;
    }
    const bool isDirectory = item.role == Role::Root || item.role == Role::Directory;
    Placement p = item.role == Role::Root ? Placement::Direct : item.node->placement;
    if (p == Placement::Auto) {
        if (item.large)
            p = item.size <= kV6TableEntries * kV6LargeBlockSize ? Placement::Direct : Placement::PointerBlocks;
        else if (!isDirectory && item.size <= kV6ResidentMax)
            p = Placement::InDescriptor;
        else if (item.size <= (isDirectory ? kV6TableEntries : 8u) * std::uint64_t{kV6SubBlockSize})
            p = Placement::SubBlocks;
        else if (item.size <= kV6TableEntries * kV6BlockSize)
            p = Placement::Direct;
        else
            p = Placement::PointerBlocks;
    }
    auto isHole = [&](std::uint64_t b) { return item.node && item.node->holes.count(b); };
    item.fileBlockSize = item.large ? kV6LargeBlockSize : kV6BlockSize;
    const std::uint64_t B = item.fileBlockSize;
    const std::uint64_t blocks = (item.size + B - 1) / B;
    // Allocates the file blocks from first that one pointer block holds;
    // false when all of them are holes.
    auto fillPointers = [&](std::uint64_t first, std::vector<std::uint64_t> &words) {
        bool any = false;
        for (std::uint64_t i = 0; i < kV6PointersPerBlock && first + i < blocks; ++i)
            if (!isHole(first + i)) {
                words[i] = dataBlock(item, first + i);
                any = true;
            }
        return any;
    };
    auto storePointers = [&](const std::vector<std::uint64_t> &words, bool) {
        ++item.pointerBlocks;
        return pointerBlock(words);
    };
    switch (p) {
    case Placement::Auto:
    case Placement::InDescriptor:
        if (item.size > kV6ResidentMax)
            throw std::runtime_error(item.path + ": too large to live in its descriptor");
        item.zla = kZlaResident;
        item.resident.resize(static_cast<std::size_t>(item.size));
        fill(item, 0, item.resident.data(), item.resident.size());
        return;
    case Placement::SubBlocks: {
        std::uint64_t count = (item.size + kV6SubBlockSize - 1) / kV6SubBlockSize;
        if (count > kV6TableEntries)
            throw std::runtime_error(item.path + ": too large for sub-blocks");
        item.fileBlockSize = kV6SubBlockSize;
        item.zla = kZlaSubBlocks;
        for (std::uint64_t i = 0; i < count; ++i)
            if (!isHole(i)) {
                item.table[i] = subBlock(item, i, nullptr);
                ++item.blockCount;
            }
        return;
    }
    case Placement::Direct:
        if (blocks > kV6TableEntries)
            throw std::runtime_error(item.path + ": too large for direct addressing");
        item.zla = kZlaDirect;
        for (std::uint64_t i = 0; i < blocks; ++i)
            if (!isHole(i))
                item.table[i] = dataBlock(item, i);
        return;
    case Placement::PointerBlocks: {
        item.zla = kZlaPointer;
        std::uint64_t tables = (blocks + kV6PointersPerBlock - 1) / kV6PointersPerBlock;
        if (tables > kV6TableEntries)
            throw std::runtime_error(item.path + ": too large for one pointer level");
        for (std::uint64_t q = 0; q < tables; ++q) {
            std::vector<std::uint64_t> words(kV6PointersPerBlock, 0);
            if (fillPointers(q * kV6PointersPerBlock, words))
                item.table[q] = storePointers(std::move(words), false);
        }
        return;
    }
    case Placement::Pointer2Blocks:
        throw std::runtime_error(item.path + ": VMFS6 keeps no .pb2.sf pointer blocks");
    case Placement::TwoLevels:
        item.zla = kZlaDouble;
        twoPointerLevels<std::uint64_t>(blocks, kV6PointersPerBlock, std::span(item.table), item.path, fillPointers,
                                        storePointers);
        return;
    }
}

// 8 KiB: lock block (magic, own volume offset), metadata at 0x1000, resident
// data from 0x1200 or 320 addresses from 0x1600.
void Writer::writeDescriptor(const Item &item) {
    std::vector<std::uint8_t> d(kV6DescriptorSize, 0);
    const std::uint64_t at = metaLogical(items_[fdcItem_], kFdc.position(item.k));
    put32(&d[0x000], 0x10C00001);
    put64(&d[0x004], at);
    std::uint8_t *m = &d[kMetaOffset];
    put32(&m[0x00], item.address);
    put32(&m[0x04], 1);
    put32(&m[0x08], 1);
    put32(&m[0x0C], item.type);
    put64(&m[0x14], item.size);
    put64(&m[0x1C], item.fileBlockSize);
    put64(&m[0x24], item.blockCount);
    put32(&m[0x2C], item.modifyTime);
    put32(&m[0x30], item.changeTime);
    put32(&m[0x34], item.modifyTime);
    put32(&m[0x40], item.mode);
    put32(&m[0x44], item.zla);
    put32(&m[0x5C], item.pointerBlocks);
    put32(&m[0x64], 0x66646D64); // "fdmd"
    std::uint8_t shift = 0;
    while ((std::uint64_t{1} << shift) < item.fileBlockSize)
        ++shift;
    put32(&m[0x6C], shift);
    put32(&m[0x70], item.role == Role::Root || item.role == Role::Deleted ? 0 : items_[item.parent].address);
    m[0x89] = shift;
    if (item.large)
        put32(&m[0x8C], static_cast<std::uint32_t>(item.blockCount));
    if (item.zla == kZlaResident) {
        if (!item.resident.empty())
            std::memcpy(&d[kResidentOffset], item.resident.data(), item.resident.size());
    }
    else
        for (std::uint32_t i = 0; i < kV6TableEntries; ++i)
            put64(&d[kTableOffset + 8 * i], item.table[i]);
    out_->write(at, d.data(), d.size(), false);
}

void Writer::writeGpt(std::size_t e) {
    const Extent6 &x = result_.extents[e];
    const auto guid = static_cast<std::uint8_t>(16 * e);
    disk::writeGpt(out_->image(e), x.imageSize,
             {x.partitionStart, x.partitionSize, "vmfs6", static_cast<std::uint8_t>(0x30 + guid),
              static_cast<std::uint8_t>(0x60 + guid)});
}

// The LV identifier and the device identifiers: time-lo, time-hi, random,
// six bytes of MAC.
void putUuid(std::uint8_t *p, std::uint32_t lo, std::uint32_t hi) {
    disk::putUuid(p, lo, hi, 0x5a17, 0x000c296b5e06);
}
constexpr std::uint32_t kLvLo = 0x6567a1b2, kLvHi = 0x0c0ffee6;

// LVM6 device header at partition + 1 MiB: device metadata, the one volume
// descriptor at +0x1000, device names at +0x7F000, the PE bitmap at
// +0x81000 and the PE table at +0x82000.
void Writer::writeLvmHeader(std::size_t e, std::uint64_t totalSegments) {
    const Extent6 &x = result_.extents[e];
    LvmVolume volume;
    volume.logicalSize = result_.logicalSize;
    volume.segments = totalSegments;
    volume.extents = result_.extents.size();
    volume.uuidText = result_.lvUuid;
    putUuid(volume.uuid, kLvLo, kLvHi);
    putUuid(volume.deviceUuid, 0x6567a000 + static_cast<std::uint32_t>(e), 0x0dec0de6);
    std::vector<std::uint8_t> h = lvmHeader({6, kAlignment, 0x7F000, 0x81000, 0x82000}, volume, x);
    put64(&h[0x92], 1700000000000000ull);
    put64(&h[0x9A], 1700000000000000ull);
    put32(&h[0xCA], kAlignment);
    put32(&h[0xCE], static_cast<std::uint32_t>(x.segments.size()));
    out_->image(e).write(x.partitionStart + kHeaderOffset, h.data(), h.size());
}

// rfmd headers of every resource file, and the cluster metadata (rcmd) of
// the descriptor and sub-block clusters.
void Writer::writeResourceFiles(std::uint64_t descriptors, std::uint64_t subBlocks) {
    auto headerOf = [&](const char *name) -> const Item & {
        for (const Item &m : items_)
            if (m.role == Role::Metafile && m.name == name)
                return m;
        throw std::runtime_error("missing metafile");
    };
    auto writeClusters = [&](const Item &m, const ResourceGeometry &g, std::uint64_t used) {
        std::uint64_t clusters = g.groups(used) * g.cpg;
        std::array<std::uint8_t, 0x24> c{};
        for (std::uint64_t n = 0; n < clusters; ++n) {
            c.fill(0);
            put32(&c[0x10], 0x72636D64); // "rcmd"
            put64(&c[0x18], n);
            std::uint64_t inUse = std::min<std::uint64_t>(g.rpc, used > n * g.rpc ? used - n * g.rpc : 0);
            put16(&c[0x20], static_cast<std::uint16_t>(g.rpc));
            put16(&c[0x22], static_cast<std::uint16_t>(g.rpc - inUse));
            out_->write(metaLogical(m, g.clusterHeader(n) + kAlignment), c.data(), c.size(), false);
        }
    };
    std::array<std::uint8_t, 0x80> h{};
    rfmdHeaderWords(h.data(), kFdc, kFdc.groups(descriptors) * kFdc.perGroup(), kFdc.groups(descriptors), 0);
    out_->write(metaLogical(headerOf(".fdc.sf"), 0), h.data(), h.size(), false);
    writeClusters(headerOf(".fdc.sf"), kFdc, descriptors);
    h.fill(0);
    rfmdHeaderWords(h.data(), kSbc, kSbc.groups(subBlocks) * kSbc.perGroup(), kSbc.groups(subBlocks), 0);
    out_->write(metaLogical(headerOf(".sbc.sf"), 0), h.data(), h.size(), false);
    writeClusters(headerOf(".sbc.sf"), kSbc, subBlocks);
    // Headers only: pointer blocks live in sub-blocks, journal blocks are not written.
    const ResourceGeometry empty{16, 1, 0x10000, kV6SubBlockSize};
    for (const char *name : {".pbc.sf", ".pb2.sf", ".jbc.sf"}) {
        h.fill(0);
        rfmdHeaderWords(h.data(), empty, 0, 0, 0);
        out_->write(metaLogical(headerOf(name), 0), h.data(), h.size(), false);
    }
    // .fbb.sf: large-block metadata, the small-block metadata as its child at 0x200.
    const std::uint64_t sfbs = result_.logicalSize / kV6BlockSize;
    const std::uint64_t lfbs = result_.logicalSize / kV6LargeBlockSize;
    std::array<std::uint8_t, 0x280> f{};
    const ResourceGeometry lfb{kLfbPerCluster, 8, 0x10000, 0};
    const ResourceGeometry sfb{kSfbPerCluster, 8, 0x10000, 0};
    rfmdHeaderWords(&f[0], lfb, lfbs, lfb.groups(lfbs), 0);
    put32(&f[0x34], 0x200);
    rfmdHeaderWords(&f[0x200], sfb, sfbs, sfb.groups(sfbs), 2);
    put32(&f[0x238], lfb.rpc);
    put32(&f[0x23C], lfb.cpg);
    put32(&f[0x240], static_cast<std::uint32_t>(lfb.groupSize()));
    out_->write(metaLogical(headerOf(".fbb.sf"), 0), f.data(), f.size(), false);
}

BuiltVolume6 Writer::run() {
    Item root;
    root.role = Role::Root;
    root.makeRoot(spec_.rootTime, 0040755);
    items_.push_back(root);
    // System descriptors at fixed slots of cluster 0.
    struct Meta {
        const char *name;
        std::uint64_t slot;
    };
    const Meta metas[] = {{".fbb.sf", 1}, {".fdc.sf", 2}, {".pbc.sf", 3}, {".sbc.sf", 4},
                          {".vh.sf", 5},  {".pb2.sf", 6}, {".jbc.sf", 8}};
    for (const Meta &meta : metas) {
        Item m;
        m.role = Role::Metafile;
        m.makeMetafile(meta.name, spec_.rootTime);
        m.k = meta.slot;
        items_.push_back(m);
        if (m.name == ".fdc.sf")
            fdcItem_ = items_.size() - 1;
        if (m.name == ".sbc.sf")
            sbcItem_ = items_.size() - 1;
    }
    for (const Node &node : spec_.root)
        collect(node, 0, "/", Role::File);
    for (const Node &node : spec_.deletedFiles)
        collect(node, 0, "/#deleted", Role::Deleted);
    std::uint64_t nextSlot = 16;
    for (Item &item : items_) {
        if (item.role != Role::Metafile && item.role != Role::Root)
            item.k = nextSlot++;
        item.address = descriptorAddress(item.k);
    }
    const std::uint64_t descriptors = nextSlot;
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].role == Role::Root || items_[i].role == Role::Directory)
            buildDirectory(i);

    // Dry run: how many sub-blocks, small and large blocks the data takes.
    dry_ = true;
    nextSfb_ = nextLfb_ = nextSub_ = 0;
    for (Item &item : items_)
        if (item.role != Role::Metafile)
            place(item);
    const std::uint64_t dataSfbs = nextSfb_, lfbCount = nextLfb_;
    std::uint64_t subBlocks = nextSub_ + spec_.looseSubBlockSeeds.size();

    // Metafiles: .vh.sf blocks 0..3, .fdc.sf from block 7, then the others.
    auto metafile = [&](const char *name) -> Item & {
        for (Item &m : items_)
            if (m.role == Role::Metafile && m.name == name)
                return m;
        throw std::runtime_error("missing metafile");
    };
    Item &vh = metafile(".vh.sf");
    vh.firstBlock = 0;
    vh.blocks = 4;
    Item &fdc = items_[fdcItem_];
    fdc.firstBlock = kFdcStartBlock;
    fdc.blocks = (kFdc.bytesFor(descriptors) + kV6BlockSize - 1) / kV6BlockSize;
    if (fdc.blocks > kV6TableEntries)
        subBlocks += (fdc.blocks + kV6PointersPerBlock - 1) / kV6PointersPerBlock;
    Item &sbc = items_[sbcItem_];
    sbc.firstBlock = fdc.firstBlock + fdc.blocks;
    sbc.blocks = (kSbc.bytesFor(subBlocks) + kV6BlockSize - 1) / kV6BlockSize;
    if (sbc.blocks > kV6TableEntries)
        throw std::runtime_error(".sbc.sf needs more than 320 blocks");
    std::uint64_t next = sbc.firstBlock + sbc.blocks;
    for (Item &m : items_)
        if (m.role == Role::Metafile && m.blocks == 0) {
            m.firstBlock = next;
            m.blocks = 1;
            ++next;
        }
    const std::uint64_t dataStart = std::max(next, spec_.dataStartBlock);
    const std::uint64_t sfbEnd = dataStart + dataSfbs;
    const std::uint64_t lfbStart = lfbCount ? (sfbEnd * kV6BlockSize + kV6LargeBlockSize - 1) / kV6LargeBlockSize : 0;
    std::uint64_t needed = std::max(sfbEnd * kV6BlockSize, (lfbStart + lfbCount) * kV6LargeBlockSize);
    std::uint64_t segments = std::max<std::uint64_t>(1, (needed + kSegment - 1) / kSegment);

    if (spec_.container == Container::Mbr)
        throw std::runtime_error("VMFS6 volumes are written bare or in GPT");
    result_.extents = planExtents(paths_, spec_.extentSegments, segments, spec_.container, spec_.interleaveSegments);
    const std::uint64_t total = segmentsOf(result_.extents);
    result_.logicalSize = total * kSegment;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%08x-%04x-%s", kLvLo, kLvHi, 0x5a17, "000c296b5e06");
    result_.lvUuid = text;

    out_ = std::make_unique<ExtentImages>(result_.extents);
    for (std::size_t e = 0; e < result_.extents.size(); ++e) {
        if (spec_.container == Container::Gpt)
            writeGpt(e);
        writeLvmHeader(e, total);
    }
    // Information record at volume offset 2 MiB.
    {
        std::array<std::uint8_t, 0x200> info{};
        put32(&info[0x00], 0x2FABF15E);
        put32(&info[0x04], 24);
        info[0x08] = 82;
        putUuid(&info[0x09], 0x6567f5f5, 0x00f5f506);
        std::memcpy(&info[0x1D], spec_.label.data(), std::min<std::size_t>(spec_.label.size(), 127));
        put32(&info[0x9D], 512);
        put64(&info[0xA1], kV6BlockSize);
        put32(&info[0xA9], spec_.rootTime);
        putUuid(&info[0xB1], kLvLo, kLvHi);
        put32(&info[0xD1], kFdc.groupOffset);
        put32(&info[0xD5], kFdc.cpg);
        put32(&info[0xD9], kV6SubBlockSize);
        put32(&info[0x130], 512);
        put32(&info[0x134], kAlignment);
        put16(&info[0x138], 9);
        put16(&info[0x13E], 13);
        put32(&info[0x144], static_cast<std::uint32_t>(kV6BlockSize));
        put32(&info[0x148], static_cast<std::uint32_t>(kV6BlockSize));
        out_->write(0x200000, info.data(), info.size(), false);
    }

    dry_ = false;
    nextSub_ = 0;
    nextSfb_ = dataStart;
    nextLfb_ = lfbStart;
    for (Item &item : items_)
        place(item);
    for (std::uint32_t seed : spec_.looseSubBlockSeeds) {
        std::vector<std::uint8_t> bytes(kV6SubBlockSize);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = patternByte(i, seed);
        std::uint64_t address = subBlock(items_[0], 0, &bytes);
        result_.looseSubBlocks.push_back((address >> 6 & 0xFFFFFFFFFull) * kSubBlocksPerCluster + (address >> 56));
    }
    if (nextSub_ > subBlocks || nextSfb_ > sfbEnd || nextLfb_ > lfbStart + lfbCount)
        throw std::runtime_error("resource estimate too small");
    writeResourceFiles(descriptors, subBlocks);
    result_.sbcFirstBlock = sbc.firstBlock;
    for (const Item &item : items_) {
        writeDescriptor(item);
        std::string path = item.role == Role::Deleted ? "/#deleted/" + item.name : item.path;
        result_.files[path] = BuiltFile6{item.address, metaLogical(items_[fdcItem_], kFdc.position(item.k)), item.size,
                                         item.zla, item.fileBlockSize};
    }
    out_.reset();
    return result_;
}

} // namespace

std::pair<std::size_t, std::uint64_t> BuiltVolume6::locate(std::uint64_t logical) const {
    return disk::locate(extents, logical);
}

std::uint64_t BuiltVolume6::subBlockLogical(std::uint64_t k) const {
    return sbcFirstBlock * kV6BlockSize + kSbc.position(k);
}

std::pair<std::uint16_t, std::uint32_t> vmfs6NameHash(const std::string &name, bool inRoot) {
    const v6::NameHash h = v6::hashName(name, inRoot);
    return {h.linkHash, h.index};
}

BuiltVolume6 writeVolume6(const std::vector<std::string> &paths, const Vmfs6Spec &spec) {
    Writer writer(paths, spec);
    return writer.run();
}

} // namespace ks::build
