#include "vmfs_builder.h"

#include "disk_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace ks::build {

namespace {

using namespace disk;

constexpr std::uint32_t kRecordSize = 140;
constexpr std::uint32_t kDescriptorBytes = 2048;
constexpr std::uint32_t kPointersPerBlock = kPointerBlockSize / 4;

// Geometry of one resource metafile: areas of bitmap entries followed by items.
struct ResourceLayout {
    std::uint32_t itemsPerBitmapEntry;
    std::uint32_t bitmapEntriesPerArea;
    std::uint32_t headerSize;
    std::uint32_t itemSize;

    std::uint64_t perArea() const { return std::uint64_t{itemsPerBitmapEntry} * bitmapEntriesPerArea; }
    std::uint32_t areaSize() const {
        return static_cast<std::uint32_t>(bitmapEntriesPerArea * 1024ull + perArea() * itemSize);
    }
    std::uint64_t areas(std::uint64_t count) const { return std::max<std::uint64_t>(1, (count + perArea() - 1) / perArea()); }
    std::uint64_t bytesFor(std::uint64_t count) const { return headerSize + areas(count) * areaSize(); }
    // Item k is (entry k / itemsPerBitmapEntry, item k % itemsPerBitmapEntry).
    std::uint64_t position(std::uint64_t k) const {
        return headerSize + (k / perArea()) * areaSize() + bitmapEntriesPerArea * 1024ull + (k % perArea()) * itemSize;
    }
};

const ResourceLayout kFdc{32, 8, 0x10000, kDescriptorBytes};
const ResourceLayout kSbc{16, 2, 0x10000, kSubBlockSize};
const ResourceLayout kPbc{16, 2, 0x10000, kPointerBlockSize};
const ResourceLayout kPb2{16, 2, 0x10000, kPointerBlockSize};
// .fbb.sf: one bit per file block; the blocks themselves live in the volume,
// so an area is its bitmap entries only.
constexpr std::uint32_t kFbbPerEntry = 1024;
constexpr std::uint32_t kFbbEntriesPerArea = 4;
constexpr std::uint32_t kFbbHeaderSize = 0x10000;
constexpr std::uint32_t kFbbAreaSize = kFbbEntriesPerArea * 1024;
constexpr std::uint32_t kBadMagic = 0x10C0DEAD;

// Descriptor entries have 15 bits on the older layout, 16 on VMFS5.
std::uint32_t descriptorAddress(std::uint64_t k, int generation = 3) {
    std::uint64_t entry = k / kFdc.itemsPerBitmapEntry, item = k % kFdc.itemsPerBitmapEntry;
    if (entry > (generation >= 5 ? 0xFFFFu : 0x7FFFu))
        throw std::runtime_error("too many descriptors for the address format");
    return static_cast<std::uint32_t>(4 | entry << 6 | item << 22);
}

// Sub-block and pointer-block addresses: entry in bits 6..27, item in 28..31.
std::uint32_t resourceAddress(std::uint32_t type, std::uint64_t k, const ResourceLayout &layout) {
    std::uint64_t entry = k / layout.itemsPerBitmapEntry, item = k % layout.itemsPerBitmapEntry;
    if (entry > 0x3FFFFF || item > 15)
        throw std::runtime_error("too many resource items for the address format");
    return static_cast<std::uint32_t>(type | entry << 6 | item << 28);
}

enum class Role { Root, Metafile, Directory, File };

struct Item : ItemBase {
    Role role = Role::File;
    Placement placement = Placement::Direct;
    std::uint64_t fileBlockSize = 0;
    std::uint32_t zeroLevelType = 1;
    std::uint64_t blockCount = 0;
    std::array<std::uint32_t, 256> table{};
    std::vector<std::uint8_t> inDescriptor;
};

const char *const kMetafileNames[] = {".fdc.sf", ".sbc.sf", ".pbc.sf", ".pb2.sf", ".fbb.sf", ".vh.sf"};
// VMFS5 keeps the system descriptors in fixed slots: root 0, .fbb.sf 1,
// .fdc.sf 2, .pbc.sf 3, .sbc.sf 4, .vh.sf 5, .pb2.sf 6. By kMetafileNames order:
const std::uint64_t kSystemSlots5[] = {2, 4, 3, 6, 1, 5};
constexpr std::uint64_t kFirstFreeSlot5 = 7;

class Writer {
public:
    Writer(const std::vector<std::string> &paths, const VolumeSpec &spec)
        : paths_(paths), spec_(spec), B_(spec.blockSize), v5_(spec.generation >= 5) {}

    BuiltVolume run();

private:
    void collect(const Node &node, std::size_t parent, const std::string &parentPath);
    void buildDirectory(std::size_t index);
    void appendRecord(std::vector<std::uint8_t> &data, std::uint32_t type, std::uint32_t address, const std::string &name);
    std::uint32_t addressOf(const std::string &path) const;
    void place(Item &item);
    void fill(const Item &item, std::uint64_t offset, std::uint8_t *out, std::size_t n) const;
    void writeLogical(std::uint64_t logical, const void *bytes, std::size_t n);
    std::uint64_t metafileLogical(int which, std::uint64_t offset) const {
        return items_[1 + which].firstBlock * B_ + offset;
    }
    // Descriptor slot of item k.
    std::uint64_t slotOf(std::size_t k) const;
    void writeLvmHeader(std::size_t e, std::uint64_t segments, std::uint64_t logical);
    void writeInfo();
    std::uint32_t allocateBlock(std::uint64_t fileBlock, const Item &item);
    std::uint32_t allocateSubBlock(const Item &item, std::uint64_t index);
    void writeDescriptor(const Item &item, std::uint64_t slot);
    void writePartitionTables(ImageFile &out, const BuiltExtent &extent);
    void writeDeleted(const std::uint64_t (&live)[3], const std::uint64_t (&capacity)[3]);
    void writeFbb();

    std::vector<std::string> paths_;
    const VolumeSpec &spec_;
    std::uint64_t B_;
    bool v5_;
    std::vector<Item> items_;
    std::unique_ptr<ExtentImages> images_;
    BuiltVolume result_;
    std::uint64_t nextBlock_ = 0;
    std::uint64_t nextSubBlock_ = 0, nextPointer_ = 0, nextPointer2_ = 0;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> pointerBlocks_; // (index, words)
    std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> pointer2Blocks_;
};

void Writer::collect(const Node &node, std::size_t parent, const std::string &parentPath) {
    Item item;
    item.takeNode(node, parent, parentPath);
    item.role = node.type == 2 ? Role::Directory : Role::File;
    std::size_t index = items_.size();
    items_.push_back(std::move(item));
    items_[parent].children.push_back(index);
    std::string path = items_[index].path;
    for (const Node &child : node.children)
        collect(child, index, path);
}

std::uint32_t Writer::addressOf(const std::string &path) const {
    for (const Item &item : items_)
        if (item.path == path)
            return item.address;
    throw std::runtime_error("record target not found: " + path);
}

// Directory record: type, descriptor address, an unused word, 128-byte name.
void Writer::appendRecord(std::vector<std::uint8_t> &data, std::uint32_t type, std::uint32_t address,
                          const std::string &name) {
    std::size_t at = data.size();
    data.resize(at + kRecordSize, 0);
    put32(&data[at], type);
    put32(&data[at + 4], address);
    std::memcpy(&data[at + 12], name.data(), std::min<std::size_t>(name.size(), 128));
}

void Writer::buildDirectory(std::size_t index) {
    Item &dir = items_[index];
    std::vector<std::uint8_t> data;
    appendRecord(data, 2, dir.address, ".");
    appendRecord(data, 2, index == 0 ? dir.address : items_[dir.parent].address, "..");
    if (index == 0)
        for (int m = 0; m < 6; ++m)
            appendRecord(data, 5, items_[1 + m].address, kMetafileNames[m]);
    for (std::size_t child : dir.children)
        appendRecord(data, items_[child].type, items_[child].address, items_[child].name);
    const std::vector<Record> &extra = index == 0 ? spec_.rootRecords : dir.node->records;
    for (const Record &r : extra) {
        if (r.target.empty())
            appendRecord(data, 0, 0, r.name);
        else
            appendRecord(data, 3, addressOf(r.target), r.name);
    }
    dir.data = std::move(data);
    dir.size = dir.data.size();
}

void Writer::fill(const Item &item, std::uint64_t offset, std::uint8_t *out, std::size_t n) const {
    if (item.role == Role::Root || item.role == Role::Directory)
        copyBytes(item.data, offset, out, n);
    else
        nodeBytes(*item.node, offset, out, n);
}

std::uint32_t Writer::allocateBlock(std::uint64_t fileBlock, const Item &item) {
    std::uint64_t block = nextBlock_++;
    if (block > 0x3FFFFFF)
        throw std::runtime_error("volume too large for block addresses");
    std::uint64_t start = fileBlock * B_;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(B_, item.size - start));
    bool zeroed = item.node && item.node->toBeZeroed.count(fileBlock);
    std::vector<std::uint8_t> bytes(n);
    if (zeroed)
        std::fill(bytes.begin(), bytes.end(), 0xEE);
    else
        fill(item, start, bytes.data(), n);
    writeLogical(block * B_, bytes.data(), n);
    return static_cast<std::uint32_t>(block << 6 | (zeroed ? 0x20 : 0) | 1);
}

std::uint32_t Writer::allocateSubBlock(const Item &item, std::uint64_t index) {
    std::uint64_t k = nextSubBlock_++;
    std::uint64_t start = index * kSubBlockSize;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSubBlockSize, item.size - start));
    std::vector<std::uint8_t> bytes(n);
    fill(item, start, bytes.data(), n);
    writeLogical(metafileLogical(1, kSbc.position(k)), bytes.data(), n);
    return resourceAddress(2, k, kSbc);
}

// Chooses the addressing of a directory or file and writes its data.
void Writer::place(Item &item) {
    // The root directory names .sbc.sf, so it cannot live in a sub-block.
    Placement p = item.node ? item.node->placement : Placement::Direct;
    if (item.type == 6) {
        item.fileBlockSize = B_;
        item.zeroLevelType = 1;
        return;
    }
    if (p == Placement::Auto) {
        if (item.size == 0)
            p = Placement::Direct;
        else if (item.size <= 1024)
            p = Placement::InDescriptor;
        else if (item.size <= kSubBlockSize)
            p = Placement::SubBlocks;
        else if (item.size <= 256 * B_)
            p = Placement::Direct;
        else
            p = Placement::PointerBlocks;
    }
    item.placement = p;
    auto isHole = [&](std::uint64_t b) { return item.node && item.node->holes.count(b); };
    std::uint64_t blocks = (item.size + B_ - 1) / B_;
    // Allocates the file blocks from `first` that one pointer block holds;
    // false when all of them are holes.
    auto fillPointers = [&](std::uint64_t first, std::vector<std::uint32_t> &words) {
        bool any = false;
        for (std::uint64_t i = 0; i < kPointersPerBlock && first + i < blocks; ++i)
            if (!isHole(first + i)) {
                words[i] = allocateBlock(first + i, item);
                ++item.blockCount;
                any = true;
            }
        return any;
    };
    // Keeps a pointer block in .pbc.sf or .pb2.sf; its address has the type given.
    auto storePointers = [&](bool inPb2, std::uint32_t type, std::vector<std::uint32_t> words) {
        const std::uint64_t k = inPb2 ? nextPointer2_++ : nextPointer_++;
        const std::uint32_t address = resourceAddress(type, k, inPb2 ? kPb2 : kPbc);
        (inPb2 ? pointer2Blocks_ : pointerBlocks_).emplace_back(k, std::move(words));
        return address;
    };
    switch (p) {
    case Placement::Auto:
    case Placement::InDescriptor: {
        if (item.size > 1024)
            throw std::runtime_error(item.path + ": too large to live in its descriptor");
        item.fileBlockSize = B_;
        item.zeroLevelType = v5_ ? 4305 : 4;
        item.inDescriptor.resize(static_cast<std::size_t>(item.size));
        fill(item, 0, item.inDescriptor.data(), item.inDescriptor.size());
        return;
    }
    case Placement::SubBlocks: {
        std::uint64_t count = (item.size + kSubBlockSize - 1) / kSubBlockSize;
        if (count > 256)
            throw std::runtime_error(item.path + ": too large for sub-blocks");
        item.fileBlockSize = kSubBlockSize;
        item.zeroLevelType = 1;
        item.blockCount = count;
        for (std::uint64_t i = 0; i < count; ++i)
            item.table[i] = allocateSubBlock(item, i);
        return;
    }
    case Placement::Direct: {
        if (blocks > 256)
            throw std::runtime_error(item.path + ": too large for direct addressing");
        item.fileBlockSize = B_;
        item.zeroLevelType = 1;
        for (std::uint64_t i = 0; i < blocks; ++i)
            if (!isHole(i)) {
                item.table[i] = allocateBlock(i, item);
                ++item.blockCount;
            }
        return;
    }
    case Placement::PointerBlocks:
    case Placement::Pointer2Blocks: {
        // .pbc.sf pointer blocks (type 3), or VMFS5's .pb2.sf ones (type 5).
        const bool pb2 = p == Placement::Pointer2Blocks;
        if (pb2 && !v5_)
            throw std::runtime_error(item.path + ": .pb2.sf pointer blocks need VMFS5");
        item.fileBlockSize = B_;
        item.zeroLevelType = pb2 ? 5 : 3;
        std::uint64_t tables = (blocks + kPointersPerBlock - 1) / kPointersPerBlock;
        if (tables > 256)
            throw std::runtime_error(item.path + ": too large for one pointer level");
        for (std::uint64_t q = 0; q < tables; ++q) {
            std::vector<std::uint32_t> words(kPointersPerBlock, 0);
            if (fillPointers(q * kPointersPerBlock, words))
                item.table[q] = storePointers(pb2, pb2 ? 5 : 3, std::move(words));
        }
        return;
    }
    case Placement::TwoLevels: {
        item.fileBlockSize = B_;
        item.zeroLevelType = v5_ ? 4304 : 5;
        // VMFS5 keeps the upper level in .pbc.sf too.
        twoPointerLevels<std::uint32_t>(blocks, kPointersPerBlock, std::span(item.table), item.path, fillPointers,
                                        [&](std::vector<std::uint32_t> words, bool upper) {
                                            return storePointers(upper && !v5_, 3, std::move(words));
                                        });
        return;
    }
    }
}

void Writer::writeDescriptor(const Item &item, std::uint64_t slot) {
    std::array<std::uint8_t, kDescriptorBytes> d{};
    put32(&d[0x000], 0x10C00001);
    put32(&d[0x200], item.address);
    put32(&d[0x20C], item.type);
    put64(&d[0x214], item.size);
    put64(&d[0x21C], item.fileBlockSize);
    put64(&d[0x224], item.blockCount);
    put32(&d[0x22C], item.modifyTime);
    put32(&d[0x230], item.changeTime);
    put32(&d[0x240], item.mode);
    put32(&d[0x244], item.zeroLevelType);
    if (item.placement == Placement::InDescriptor)
        std::memcpy(&d[0x400], item.inDescriptor.data(), item.inDescriptor.size());
    else
        for (int i = 0; i < 256; ++i)
            put32(&d[0x400 + 4 * i], item.table[i]);
    // The lock block's own position, where VMFS5 readers find resident data.
    if (v5_)
        put64(&d[0x004], metafileLogical(0, kFdc.position(slot)));
    writeLogical(metafileLogical(0, kFdc.position(slot)), d.data(), d.size());
}

void Writer::writePartitionTables(ImageFile &out, const BuiltExtent &x) {
    if (spec_.container == Container::Gpt) {
        writeGpt(out, x.imageSize, {x.partitionStart, x.partitionSize, "datastore1", 0x10, 0x40});
        return;
    }
    std::array<std::uint8_t, 512> mbr{};
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    mbr[446 + 4] = 0xFB;
    put32(&mbr[446 + 8], static_cast<std::uint32_t>(x.partitionStart / 512));
    put32(&mbr[446 + 12], static_cast<std::uint32_t>(x.partitionSize / 512));
    out.write(0, mbr.data(), mbr.size());
}

// Bitmap entry e of a resource metafile: magic, its number, the items it
// covers, how many are free and the first free one, then one bit per item
// (set: free).
std::vector<std::uint8_t> bitmapEntry(std::uint32_t magic, std::uint64_t e, std::uint32_t items,
                                      const std::function<bool(std::uint32_t)> &bit) {
    std::vector<std::uint8_t> bytes(1024, 0);
    put32(&bytes[0], magic);
    put32(&bytes[512], static_cast<std::uint32_t>(e));
    std::uint32_t free = 0, firstFree = 0;
    for (std::uint32_t i = 0; i < items; ++i)
        if (bit(i)) {
            bytes[528 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
            if (free++ == 0)
                firstFree = i;
        }
    put32(&bytes[516], items);
    put32(&bytes[520], free);
    put32(&bytes[524], firstFree);
    return bytes;
}

void Writer::writeDeleted(const std::uint64_t (&live)[3], const std::uint64_t (&capacity)[3]) {
    const ResourceLayout *layouts[3] = {&kSbc, &kPbc, &kPb2};
    std::set<std::pair<int, std::uint64_t>> unmarked;
    for (const DeletedItem &d : spec_.deleted) {
        const ResourceLayout &l = *layouts[d.metafile - 1];
        if (d.index < live[d.metafile - 1])
            throw std::runtime_error("deleted item collides with an item in use");
        std::vector<std::uint8_t> bytes(l.itemSize, 0);
        if (d.seed != 0)
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = patternByte(i, d.seed);
        for (std::size_t w = 0; w < d.words.size() && 4 * w + 4 <= bytes.size(); ++w)
            put32(&bytes[4 * w], d.words[w]);
        for (const auto &[w, loose] : d.looseWords) {
            if (loose >= result_.looseBlocks.size() || 4 * w + 4 > bytes.size())
                throw std::runtime_error("deleted pointer to an unknown loose block");
            put32(&bytes[4 * w], fileBlockAddress(result_.looseBlocks[loose]));
        }
        writeLogical(metafileLogical(d.metafile, l.position(d.index)), bytes.data(), bytes.size());
        if (!d.marked)
            unmarked.insert({d.metafile, d.index});
    }
    if (!spec_.bitmaps)
        return;
    for (int m = 1; m <= 3; ++m) {
        const ResourceLayout &l = *layouts[m - 1];
        for (std::uint64_t a = 0; a < l.areas(capacity[m - 1]); ++a) {
            std::vector<std::uint8_t> array;
            for (std::uint64_t j = 0; j < l.bitmapEntriesPerArea; ++j) {
                std::uint64_t e = a * l.bitmapEntriesPerArea + j;
                std::uint32_t magic = spec_.badBitmapEntries.count({m, e}) ? kBadMagic
                                      : m == 1                              ? kSbcBitmapMagic
                                                                            : kPbcBitmapMagic;
                auto entry = bitmapEntry(magic, e, l.itemsPerBitmapEntry, [&](std::uint32_t i) {
                    std::uint64_t k = e * l.itemsPerBitmapEntry + i;
                    return k >= live[m - 1] && !unmarked.count({m, k});
                });
                array.insert(array.end(), entry.begin(), entry.end());
            }
            writeLogical(metafileLogical(m, l.headerSize + a * l.areaSize()), array.data(), array.size());
        }
    }
}

void Writer::writeFbb() {
    const std::uint64_t perArea = std::uint64_t{kFbbPerEntry} * kFbbEntriesPerArea;
    const std::uint64_t areas = (result_.volumeBlocks + perArea - 1) / perArea;
    if (kFbbHeaderSize + areas * kFbbAreaSize > B_)
        throw std::runtime_error("volume too large for the block bitmap");
    std::array<std::uint8_t, 28> h{};
    put32(&h[0], kFbbPerEntry);
    put32(&h[4], kFbbEntriesPerArea);
    put32(&h[8], kFbbHeaderSize);
    put32(&h[12], static_cast<std::uint32_t>(std::min<std::uint64_t>(B_, 0xFFFFFFFF)));
    put32(&h[16], kFbbAreaSize);
    put32(&h[20], static_cast<std::uint32_t>(result_.volumeBlocks));
    put32(&h[24], static_cast<std::uint32_t>(areas));
    writeLogical(metafileLogical(4, 0), h.data(), h.size());
    for (std::uint64_t a = 0; a < areas; ++a) {
        std::vector<std::uint8_t> array;
        for (std::uint64_t j = 0; j < kFbbEntriesPerArea; ++j) {
            std::uint64_t e = a * kFbbEntriesPerArea + j;
            std::uint32_t magic = spec_.badBitmapEntries.count({4, e}) ? kBadMagic : kFbbBitmapMagic;
            const std::uint64_t first = e * kFbbPerEntry;
            const auto covered = static_cast<std::uint32_t>(
                first >= result_.volumeBlocks ? 0 : std::min<std::uint64_t>(kFbbPerEntry, result_.volumeBlocks - first));
            auto entry = bitmapEntry(magic, e, covered, [&](std::uint32_t i) {
                std::uint64_t block = e * kFbbPerEntry + i;
                return block >= result_.liveBlocks && block < result_.volumeBlocks;
            });
            array.insert(array.end(), entry.begin(), entry.end());
        }
        writeLogical(metafileLogical(4, kFbbHeaderSize + a * kFbbAreaSize), array.data(), array.size());
    }
}

void Writer::writeLogical(std::uint64_t logical, const void *bytes, std::size_t n) {
    images_->write(logical, static_cast<const std::uint8_t *>(bytes), n, false);
}

std::uint64_t Writer::slotOf(std::size_t k) const {
    if (!v5_ || k == 0 || k >= kFirstFreeSlot5)
        return k;
    return kSystemSlots5[k - 1];
}

// Volume identifier shared by the header and the information record.
constexpr std::uint32_t kLvUuidLo = 0x5f1a0005, kLvUuidHi = 0x0dec0de5;
constexpr const char *kLvUuidText = "5f1a0005-0dec0de5-0000-000c29000005";

void putUuid(std::uint8_t *p, std::uint32_t lo, std::uint32_t hi) {
    disk::putUuid(p, lo, hi, 0, 0x000C29000005);
}

// Logical-volume header 1 MiB into extent e's partition. Version 3: the
// fields the older layout's readers use. Version 5: device fields, the
// volume descriptor at +0x200 with 64-bit extent numbers, the device-name
// table at +0x7E200, the extent bitmap at +0x80200 and the extent table at
// +0x80600.
void Writer::writeLvmHeader(std::size_t e, std::uint64_t segments, std::uint64_t logical) {
    const BuiltExtent &x = result_.extents[e];
    if (!v5_) {
        std::array<std::uint8_t, 1024> h{};
        put32(&h[0x000], 0xC001D00D);
        put32(&h[0x004], 3);
        put64(&h[0x200], x.partitionSize);
        std::memcpy(&h[0x214], "keelstone-built", 15);
        put32(&h[0x274], x.lastSegment - x.firstSegment + 1);
        put32(&h[0x278], x.firstSegment);
        put32(&h[0x280], x.lastSegment);
        images_->image(e).write(x.partitionStart + kHeaderOffset, h.data(), h.size());
        return;
    }
    LvmVolume volume;
    volume.logicalSize = logical;
    volume.segments = segments;
    volume.extents = result_.extents.size();
    volume.uuidText = kLvUuidText;
    putUuid(volume.uuid, kLvUuidLo, kLvUuidHi);
    putUuid(volume.deviceUuid, 0x6567a500 + static_cast<std::uint32_t>(e), 0x0dec0de5);
    std::vector<std::uint8_t> h = lvmHeader({5, 0x200, 0x7E200, 0x80200, 0x80600}, volume, x);
    put32(&h[0x08], 5);
    images_->image(e).write(x.partitionStart + kHeaderOffset, h.data(), h.size());
}

// Information record at volume offset 2 MiB. VMFS5 adds its identity, the
// descriptor geometry and where .pb2.sf's descriptor is.
void Writer::writeInfo() {
    std::array<std::uint8_t, 512> info{};
    put32(&info[0x00], 0x2FABF15E);
    put32(&info[0x9D], 512);
    put64(&info[0xA1], B_);
    if (v5_) {
        put32(&info[0x04], 14);
        info[0x08] = 81;
        putUuid(&info[0x09], 0x5f1a5f5f, 0x0dec0de5);
        std::memcpy(&info[0x1D], spec_.label.data(), std::min<std::size_t>(spec_.label.size(), 127));
        put32(&info[0xA9], spec_.rootTime);
        putUuid(&info[0xB1], kLvUuidLo, kLvUuidHi);
        put32(&info[0xD1], kFdc.headerSize);
        put32(&info[0xD5], kFdc.bitmapEntriesPerArea);
        put32(&info[0xD9], kSubBlockSize);
        const std::uint64_t pb2Slot = kSystemSlots5[3];
        put64(&info[0xE1], metafileLogical(0, kFdc.position(pb2Slot)));
        put32(&info[0xE9], descriptorAddress(pb2Slot, 5));
        put32(&info[0x130], 512);
    }
    writeLogical(0x200000, info.data(), info.size());
}

BuiltVolume Writer::run() {
    if (B_ < kMiB || (B_ & (B_ - 1)) != 0)
        throw std::runtime_error("block size must be a power of two of at least 1 MiB");

    // Descriptors: 0 root, 1..6 the metafiles, then every node depth-first.
    Item root;
    root.role = Role::Root;
    root.makeRoot(spec_.rootTime, 0755);
    items_.push_back(root);
    for (const char *name : kMetafileNames) {
        Item m;
        m.role = Role::Metafile;
        m.makeMetafile(name, spec_.rootTime);
        items_.push_back(m);
    }
    // Room for every item at once: an item holds a 1 KiB table, and a
    // million of them moved on every growth cost most of the writing time.
    std::size_t nodes = items_.size();
    std::vector<const std::vector<Node> *> levels{&spec_.root};
    while (!levels.empty()) {
        const std::vector<Node> *level = levels.back();
        levels.pop_back();
        nodes += level->size();
        for (const Node &node : *level)
            levels.push_back(&node.children);
    }
    items_.reserve(nodes);
    for (const Node &node : spec_.root)
        collect(node, 0, "/");
    for (std::size_t k = 0; k < items_.size(); ++k)
        items_[k].address = descriptorAddress(slotOf(k), spec_.generation);
    for (std::size_t k = 0; k < items_.size(); ++k)
        if (items_[k].role == Role::Root || items_[k].role == Role::Directory)
            buildDirectory(k);

    // Dry count of the metafile items, so the metafiles can be laid out first.
    std::uint64_t subBlocks = 0, pointers = 0, pointers2 = 0, dataBlocks = 0;
    for (const Item &item : items_) {
        if (item.role == Role::Metafile || item.type == 6)
            continue;
        std::uint64_t blocks = (item.size + B_ - 1) / B_;
        Placement p = item.node ? item.node->placement : Placement::Direct;
        if (p == Placement::Auto && item.size > 1024 && item.size <= kSubBlockSize)
            p = Placement::SubBlocks;
        if (p == Placement::SubBlocks)
            subBlocks += (item.size + kSubBlockSize - 1) / kSubBlockSize;
        else if (item.size > 1024 || (p != Placement::Auto && p != Placement::InDescriptor)) {
            std::uint64_t holes = 0;
            if (item.node)
                for (std::uint64_t h : item.node->holes)
                    holes += h < blocks;
            dataBlocks += blocks - holes;
            pointers += blocks / kPointersPerBlock + 1;
            pointers2 += blocks / (std::uint64_t{kPointersPerBlock} * kPointersPerBlock) + 1;
            // VMFS5 keeps both levels in .pbc.sf, and single levels in .pb2.sf.
            if (v5_) {
                pointers += blocks / (std::uint64_t{kPointersPerBlock} * kPointersPerBlock) + 1;
                pointers2 += blocks / kPointersPerBlock + 1;
            }
        }
    }

    // Deleted items lie after the live ones: the metafiles grow to hold them.
    std::uint64_t capacity[3] = {subBlocks, pointers, pointers2};
    for (const DeletedItem &d : spec_.deleted) {
        if (d.metafile < 1 || d.metafile > 3)
            throw std::runtime_error("deleted item in an unknown metafile");
        capacity[d.metafile - 1] = std::max(capacity[d.metafile - 1], d.index + 1);
    }
    std::uint64_t slots = 0;
    for (std::size_t k = 0; k < items_.size(); ++k)
        slots = std::max(slots, slotOf(k) + 1);
    const std::uint64_t metaBytes[6] = {
        kFdc.bytesFor(slots), kSbc.bytesFor(capacity[0]), kPbc.bytesFor(capacity[1]),
        kPb2.bytesFor(capacity[2]), B_, B_};
    // The descriptor metafile starts at block 4 MiB / block size (at least 1).
    nextBlock_ = std::max<std::uint64_t>(1, 4 * kMiB / B_);
    for (int m = 0; m < 6; ++m) {
        Item &meta = items_[1 + m];
        std::uint64_t blocks = (metaBytes[m] + B_ - 1) / B_;
        if (blocks > 256)
            throw std::runtime_error(meta.name + " needs more than 256 blocks");
        meta.firstBlock = nextBlock_;
        meta.size = blocks * B_;
        meta.fileBlockSize = B_;
        meta.zeroLevelType = 1;
        meta.blockCount = blocks;
        for (std::uint64_t i = 0; i < blocks; ++i)
            meta.table[i] = static_cast<std::uint32_t>((nextBlock_ + i) << 6 | 1);
        nextBlock_ += blocks;
    }
    nextBlock_ = std::max(nextBlock_, spec_.dataStartBlock);
    std::uint64_t totalBlocks = nextBlock_ + dataBlocks + spec_.looseBlockSeeds.size();
    std::uint64_t logical = std::max<std::uint64_t>(2 * kSegment, totalBlocks * B_);
    if (spec_.interleaveSegments && !v5_)
        throw std::runtime_error("the older layout has no extent tables to interleave segments");
    result_.extents = planExtents(paths_, spec_.extentSegments, (logical + kSegment - 1) / kSegment, spec_.container,
                                  spec_.interleaveSegments);
    const std::uint64_t segments = segmentsOf(result_.extents);
    logical = segments * kSegment;
    images_ = std::make_unique<ExtentImages>(result_.extents);
    if (spec_.container != Container::Standalone)
        for (std::size_t e = 0; e < result_.extents.size(); ++e)
            writePartitionTables(images_->image(e), result_.extents[e]);
    result_.partitionStart = result_.extents[0].partitionStart;
    result_.partitionSize = result_.extents[0].partitionSize;
    result_.imageSize = result_.extents[0].imageSize;
    for (std::size_t e = 0; e < result_.extents.size(); ++e)
        writeLvmHeader(e, segments, logical);
    writeInfo();

    // Resource headers.
    const ResourceLayout *layouts[4] = {&kFdc, &kSbc, &kPbc, &kPb2};
    const std::uint64_t counts[4] = {items_.size(), capacity[0], capacity[1], capacity[2]};
    for (int m = 0; m < 4; ++m) {
        const ResourceLayout &l = *layouts[m];
        std::array<std::uint8_t, 28> h{};
        put32(&h[0], l.itemsPerBitmapEntry);
        put32(&h[4], l.bitmapEntriesPerArea);
        put32(&h[8], l.headerSize);
        put32(&h[12], l.itemSize);
        put32(&h[16], l.areaSize());
        put32(&h[20], static_cast<std::uint32_t>(l.areas(counts[m]) * l.perArea()));
        put32(&h[24], static_cast<std::uint32_t>(l.areas(counts[m])));
        writeLogical(metafileLogical(m, 0), h.data(), h.size());
    }

    for (Item &item : items_)
        if (item.role != Role::Metafile)
            place(item);
    result_.liveBlocks = nextBlock_;
    for (std::uint32_t seed : spec_.looseBlockSeeds) {
        std::uint64_t block = nextBlock_++;
        std::vector<std::uint8_t> bytes(B_);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = patternByte(i, seed);
        writeLogical(block * B_, bytes.data(), bytes.size());
        result_.looseBlocks.push_back(block);
    }
    if (nextSubBlock_ > subBlocks || nextPointer_ > pointers || nextPointer2_ > pointers2 || nextBlock_ > totalBlocks)
        throw std::runtime_error("metafile estimate too small");
    result_.volumeBlocks = logical / B_;
    const std::uint64_t live[3] = {nextSubBlock_, nextPointer_, nextPointer2_};
    writeDeleted(live, capacity);
    if (spec_.bitmaps)
        writeFbb();

    for (const auto &[k, words] : pointerBlocks_) {
        std::vector<std::uint8_t> bytes(kPointerBlockSize);
        for (std::size_t i = 0; i < words.size(); ++i)
            put32(&bytes[4 * i], words[i]);
        writeLogical(metafileLogical(2, kPbc.position(k)), bytes.data(), bytes.size());
    }
    for (const auto &[k, words] : pointer2Blocks_) {
        std::vector<std::uint8_t> bytes(kPointerBlockSize);
        for (std::size_t i = 0; i < words.size(); ++i)
            put32(&bytes[4 * i], words[i]);
        writeLogical(metafileLogical(3, kPb2.position(k)), bytes.data(), bytes.size());
    }
    for (std::size_t k = 0; k < items_.size(); ++k) {
        writeDescriptor(items_[k], slotOf(k));
        result_.files[items_[k].path] =
            BuiltFile{items_[k].address, locate(result_.extents, metafileLogical(0, kFdc.position(slotOf(k)))).second};
    }
    images_.reset();
    return result_;
}

} // namespace

std::uint64_t BuiltVolume::itemPosition(int metafile, std::uint64_t k) const {
    const ResourceLayout *layouts[3] = {&kSbc, &kPbc, &kPb2};
    if (metafile < 1 || metafile > 3)
        throw std::runtime_error("no such resource metafile");
    return layouts[metafile - 1]->position(k);
}

Node file(const std::string &name, std::uint64_t size, std::uint32_t seed, Placement placement) {
    Node n;
    n.name = name;
    n.type = 3;
    n.size = size;
    n.seed = seed;
    n.placement = placement;
    return n;
}

Node directory(const std::string &name, std::vector<Node> children) {
    Node n;
    n.name = name;
    n.type = 2;
    n.mode = 0755;
    n.children = std::move(children);
    return n;
}

std::uint8_t patternByte(std::uint64_t offset, std::uint32_t seed) {
    std::uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{seed} << 32);
    x ^= x >> 31;
    return static_cast<std::uint8_t>(x ^ (x >> 17) ^ (offset >> 12));
}

void expectedBytes(const Node &node, std::uint64_t blockSize, std::uint64_t offset, std::uint8_t *out,
                   std::size_t n) {
    disk::nodeBytes(node, offset, out, n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t b = (offset + i) / blockSize;
        if (node.holes.count(b) || node.toBeZeroed.count(b))
            out[i] = 0;
    }
}

void patchImage(const std::string &path, std::uint64_t offset, const std::vector<std::uint8_t> &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    bool ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
              static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot patch " + path);
}

BuiltVolume writeVolume(const std::vector<std::string> &paths, const VolumeSpec &spec) {
    Writer writer(paths, spec);
    return writer.run();
}

BuiltVolume writeVolume(const std::string &path, const VolumeSpec &spec) {
    return writeVolume(std::vector<std::string>{path}, spec);
}

} // namespace ks::build
