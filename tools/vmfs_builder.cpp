#include "vmfs_builder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace ks::build {

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kLogicalBase = 0x1100000; // 1 MiB volume header + 16 MiB
constexpr std::uint64_t kSegment = 256 * kMiB;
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

std::uint32_t descriptorAddress(std::uint64_t k) {
    std::uint64_t entry = k / kFdc.itemsPerBitmapEntry, item = k % kFdc.itemsPerBitmapEntry;
    if (entry > 0x7FFF)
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

void put32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t *p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint32_t crc32(const std::uint8_t *data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

class ImageFile {
public:
    explicit ImageFile(const std::string &path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw std::runtime_error("cannot create " + path);
    }
    ~ImageFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    void write(std::uint64_t at, const void *bytes, std::size_t n) {
        const auto *p = static_cast<const std::uint8_t *>(bytes);
        while (n > 0) {
            ssize_t done = ::pwrite(fd_, p, n, static_cast<off_t>(at));
            if (done <= 0)
                throw std::runtime_error("image write failed");
            p += done;
            at += static_cast<std::uint64_t>(done);
            n -= static_cast<std::size_t>(done);
        }
    }
    void resize(std::uint64_t size) {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
            throw std::runtime_error("cannot size the image");
    }

private:
    int fd_ = -1;
};

enum class Role { Root, Metafile, Directory, File };

struct Item {
    const Node *node = nullptr; // null for the root and the metafiles
    Role role = Role::File;
    std::string name;
    std::string path;
    std::size_t parent = 0;
    std::uint32_t address = 0;
    std::uint32_t type = 3;
    std::uint64_t size = 0;
    std::uint32_t modifyTime = 0, changeTime = 0, mode = 0;
    std::vector<std::size_t> children;
    std::vector<std::uint8_t> data; // directory records
    Placement placement = Placement::Direct;
    std::uint64_t fileBlockSize = 0;
    std::uint32_t zeroLevelType = 1;
    std::uint64_t blockCount = 0;
    std::array<std::uint32_t, 256> table{};
    std::vector<std::uint8_t> inDescriptor;
    std::uint64_t firstBlock = 0; // metafiles: their contiguous blocks
};

const char *const kMetafileNames[] = {".fdc.sf", ".sbc.sf", ".pbc.sf", ".pb2.sf", ".fbb.sf", ".vh.sf"};

class Writer {
public:
    Writer(const std::string &path, const VolumeSpec &spec) : path_(path), spec_(spec), B_(spec.blockSize) {}

    BuiltVolume run();

private:
    void collect(const Node &node, std::size_t parent, const std::string &parentPath);
    void buildDirectory(std::size_t index);
    void appendRecord(std::vector<std::uint8_t> &data, std::uint32_t type, std::uint32_t address, const std::string &name);
    std::uint32_t addressOf(const std::string &path) const;
    void place(Item &item);
    void fill(const Item &item, std::uint64_t offset, std::uint8_t *out, std::size_t n) const;
    std::uint64_t image(std::uint64_t logical) const { return result_.logicalBase() + logical; }
    std::uint64_t metafileImage(int which, std::uint64_t offset) const {
        return image(items_[1 + which].firstBlock * B_ + offset);
    }
    std::uint32_t allocateBlock(std::uint64_t fileBlock, const Item &item);
    std::uint32_t allocateSubBlock(const Item &item, std::uint64_t index);
    void writeDescriptor(const Item &item, std::uint64_t k);
    void writePartitionTables(ImageFile &out);
    void writeDeleted(const std::uint64_t (&live)[3], const std::uint64_t (&capacity)[3]);
    void writeFbb();

    std::string path_;
    const VolumeSpec &spec_;
    std::uint64_t B_;
    std::vector<Item> items_;
    std::unique_ptr<ImageFile> out_;
    BuiltVolume result_;
    std::uint64_t nextBlock_ = 0;
    std::uint64_t nextSubBlock_ = 0, nextPointer_ = 0, nextPointer2_ = 0;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> pointerBlocks_; // (index, words)
    std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> pointer2Blocks_;
};

void Writer::collect(const Node &node, std::size_t parent, const std::string &parentPath) {
    Item item;
    item.node = &node;
    item.role = node.type == 2 ? Role::Directory : Role::File;
    item.name = node.name;
    item.path = (parentPath == "/" ? "/" : parentPath + "/") + node.name;
    item.parent = parent;
    item.type = node.type;
    item.size = node.size;
    item.modifyTime = node.modifyTime;
    item.changeTime = node.changeTime;
    item.mode = node.mode;
    std::size_t index = items_.size();
    items_.push_back(item);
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
    if (item.role == Role::Root || item.role == Role::Directory) {
        std::memset(out, 0, n);
        if (offset < item.data.size())
            std::memcpy(out, item.data.data() + offset, std::min<std::uint64_t>(n, item.data.size() - offset));
        return;
    }
    if (item.node->content) {
        item.node->content(offset, out, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        out[i] = patternByte(offset + i, item.node->seed);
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
    out_->write(image(block * B_), bytes.data(), n);
    return static_cast<std::uint32_t>(block << 6 | (zeroed ? 0x20 : 0) | 1);
}

std::uint32_t Writer::allocateSubBlock(const Item &item, std::uint64_t index) {
    std::uint64_t k = nextSubBlock_++;
    std::uint64_t start = index * kSubBlockSize;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSubBlockSize, item.size - start));
    std::vector<std::uint8_t> bytes(n);
    fill(item, start, bytes.data(), n);
    out_->write(metafileImage(1, kSbc.position(k)), bytes.data(), n);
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
    switch (p) {
    case Placement::Auto:
    case Placement::InDescriptor: {
        if (item.size > 1024)
            throw std::runtime_error(item.path + ": too large to live in its descriptor");
        item.fileBlockSize = B_;
        item.zeroLevelType = 4;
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
    case Placement::PointerBlocks: {
        item.fileBlockSize = B_;
        item.zeroLevelType = 3;
        std::uint64_t tables = (blocks + kPointersPerBlock - 1) / kPointersPerBlock;
        if (tables > 256)
            throw std::runtime_error(item.path + ": too large for one pointer level");
        for (std::uint64_t q = 0; q < tables; ++q) {
            std::vector<std::uint32_t> words(kPointersPerBlock, 0);
            bool any = false;
            for (std::uint64_t i = 0; i < kPointersPerBlock && q * kPointersPerBlock + i < blocks; ++i) {
                std::uint64_t b = q * kPointersPerBlock + i;
                if (!isHole(b)) {
                    words[i] = allocateBlock(b, item);
                    ++item.blockCount;
                    any = true;
                }
            }
            if (any) {
                std::uint64_t k = nextPointer_++;
                item.table[q] = resourceAddress(3, k, kPbc);
                pointerBlocks_.emplace_back(k, std::move(words));
            }
        }
        return;
    }
    case Placement::TwoLevels: {
        item.fileBlockSize = B_;
        item.zeroLevelType = 5;
        const std::uint64_t outer = std::uint64_t{kPointersPerBlock} * kPointersPerBlock;
        std::uint64_t tables = (blocks + outer - 1) / outer;
        if (tables > 256)
            throw std::runtime_error(item.path + ": too large for two pointer levels");
        for (std::uint64_t q = 0; q < tables; ++q) {
            std::vector<std::uint32_t> level2(kPointersPerBlock, 0);
            bool anyOuter = false;
            for (std::uint64_t j = 0; j < kPointersPerBlock; ++j) {
                std::uint64_t first = q * outer + j * kPointersPerBlock;
                if (first >= blocks)
                    break;
                std::vector<std::uint32_t> words(kPointersPerBlock, 0);
                bool any = false;
                for (std::uint64_t i = 0; i < kPointersPerBlock && first + i < blocks; ++i)
                    if (!isHole(first + i)) {
                        words[i] = allocateBlock(first + i, item);
                        ++item.blockCount;
                        any = true;
                    }
                if (any) {
                    std::uint64_t k = nextPointer_++;
                    level2[j] = resourceAddress(3, k, kPbc);
                    pointerBlocks_.emplace_back(k, std::move(words));
                    anyOuter = true;
                }
            }
            if (anyOuter) {
                std::uint64_t k = nextPointer2_++;
                item.table[q] = resourceAddress(3, k, kPb2);
                pointer2Blocks_.emplace_back(k, std::move(level2));
            }
        }
        return;
    }
    }
}

void Writer::writeDescriptor(const Item &item, std::uint64_t k) {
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
    if (item.zeroLevelType == 4)
        std::memcpy(&d[0x400], item.inDescriptor.data(), item.inDescriptor.size());
    else
        for (int i = 0; i < 256; ++i)
            put32(&d[0x400 + 4 * i], item.table[i]);
    out_->write(metafileImage(0, kFdc.position(k)), d.data(), d.size());
}

void Writer::writePartitionTables(ImageFile &out) {
    const std::uint64_t sectors = result_.imageSize / 512;
    std::array<std::uint8_t, 512> mbr{};
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    if (spec_.container == Container::Mbr) {
        mbr[446 + 4] = 0xFB;
        put32(&mbr[446 + 8], static_cast<std::uint32_t>(result_.partitionStart / 512));
        put32(&mbr[446 + 12], static_cast<std::uint32_t>(result_.partitionSize / 512));
        out.write(0, mbr.data(), mbr.size());
        return;
    }
    // Protective MBR, then the GPT header at sector 1 with 128 entries from
    // sector 2, and the backup copy at the end.
    mbr[446 + 4] = 0xEE;
    put32(&mbr[446 + 8], 1);
    put32(&mbr[446 + 12], static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFF)));
    out.write(0, mbr.data(), mbr.size());

    std::vector<std::uint8_t> entries(128 * 128, 0);
    // Type identifier for a VMFS partition (readers here do not examine it).
    const std::uint8_t typeGuid[16] = {0x2A, 0xE0, 0x31, 0xAA, 0x0F, 0x40, 0xDB, 0x11,
                                       0x95, 0x90, 0x00, 0x0C, 0x29, 0x11, 0xD1, 0xB8};
    std::memcpy(&entries[0], typeGuid, 16);
    for (int i = 0; i < 16; ++i)
        entries[16 + i] = static_cast<std::uint8_t>(0x40 + i);
    put64(&entries[32], result_.partitionStart / 512);
    put64(&entries[40], (result_.partitionStart + result_.partitionSize) / 512 - 1);
    const char *label = "datastore1";
    for (int i = 0; label[i]; ++i)
        put16(&entries[56 + 2 * i], static_cast<std::uint16_t>(label[i]));
    std::uint32_t entriesCrc = crc32(entries.data(), entries.size());

    auto header = [&](std::uint64_t self, std::uint64_t other, std::uint64_t entriesLba) {
        std::array<std::uint8_t, 512> h{};
        std::memcpy(&h[0], "EFI PART", 8);
        put32(&h[8], 0x00010000);
        put32(&h[12], 92);
        put64(&h[24], self);
        put64(&h[32], other);
        put64(&h[40], 34);
        put64(&h[48], sectors - 34);
        for (int i = 0; i < 16; ++i)
            h[56 + i] = static_cast<std::uint8_t>(0x10 + i);
        put64(&h[72], entriesLba);
        put32(&h[80], 128);
        put32(&h[84], 128);
        put32(&h[88], entriesCrc);
        put32(&h[16], crc32(h.data(), 92));
        return h;
    };
    auto primary = header(1, sectors - 1, 2);
    auto backup = header(sectors - 1, 1, sectors - 33);
    out.write(512, primary.data(), 512);
    out.write(2 * 512, entries.data(), entries.size());
    out.write((sectors - 33) * 512, entries.data(), entries.size());
    out.write((sectors - 1) * 512, backup.data(), 512);
}

// Bitmap entry e of a resource metafile: magic, its number, then one bit per item.
std::vector<std::uint8_t> bitmapEntry(std::uint32_t magic, std::uint64_t e, std::uint32_t items,
                                      const std::function<bool(std::uint32_t)> &bit) {
    std::vector<std::uint8_t> bytes(1024, 0);
    put32(&bytes[0], magic);
    put32(&bytes[512], static_cast<std::uint32_t>(e));
    for (std::uint32_t i = 0; i < items; ++i)
        if (bit(i))
            bytes[528 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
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
        out_->write(metafileImage(d.metafile, l.position(d.index)), bytes.data(), bytes.size());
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
                std::uint32_t magic = spec_.badBitmapEntries.count({m, e}) ? kBadMagic : kBitmapMagic;
                auto entry = bitmapEntry(magic, e, l.itemsPerBitmapEntry, [&](std::uint32_t i) {
                    std::uint64_t k = e * l.itemsPerBitmapEntry + i;
                    return k >= live[m - 1] && !unmarked.count({m, k});
                });
                array.insert(array.end(), entry.begin(), entry.end());
            }
            out_->write(metafileImage(m, l.headerSize + a * l.areaSize()), array.data(), array.size());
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
    out_->write(metafileImage(4, 0), h.data(), h.size());
    for (std::uint64_t a = 0; a < areas; ++a) {
        std::vector<std::uint8_t> array;
        for (std::uint64_t j = 0; j < kFbbEntriesPerArea; ++j) {
            std::uint64_t e = a * kFbbEntriesPerArea + j;
            std::uint32_t magic = spec_.badBitmapEntries.count({4, e}) ? kBadMagic : kBitmapMagic;
            auto entry = bitmapEntry(magic, e, kFbbPerEntry, [&](std::uint32_t i) {
                std::uint64_t block = e * kFbbPerEntry + i;
                return block >= result_.liveBlocks && block < result_.volumeBlocks;
            });
            array.insert(array.end(), entry.begin(), entry.end());
        }
        out_->write(metafileImage(4, kFbbHeaderSize + a * kFbbAreaSize), array.data(), array.size());
    }
}

BuiltVolume Writer::run() {
    if (B_ < kMiB || (B_ & (B_ - 1)) != 0)
        throw std::runtime_error("block size must be a power of two of at least 1 MiB");

    // Descriptors: 0 root, 1..6 the metafiles, then every node depth-first.
    Item root;
    root.role = Role::Root;
    root.name = "";
    root.path = "/";
    root.type = 2;
    root.modifyTime = root.changeTime = spec_.rootTime;
    root.mode = 0755;
    items_.push_back(root);
    for (const char *name : kMetafileNames) {
        Item m;
        m.role = Role::Metafile;
        m.name = name;
        m.path = std::string("/") + name;
        m.type = 5;
        m.modifyTime = m.changeTime = spec_.rootTime;
        m.mode = 0400;
        items_.push_back(m);
    }
    for (const Node &node : spec_.root)
        collect(node, 0, "/");
    for (std::size_t k = 0; k < items_.size(); ++k)
        items_[k].address = descriptorAddress(k);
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
            dataBlocks += blocks;
            pointers += blocks / kPointersPerBlock + 1;
            pointers2 += blocks / (std::uint64_t{kPointersPerBlock} * kPointersPerBlock) + 1;
        }
    }

    // Deleted items lie after the live ones: the metafiles grow to hold them.
    std::uint64_t capacity[3] = {subBlocks, pointers, pointers2};
    for (const DeletedItem &d : spec_.deleted) {
        if (d.metafile < 1 || d.metafile > 3)
            throw std::runtime_error("deleted item in an unknown metafile");
        capacity[d.metafile - 1] = std::max(capacity[d.metafile - 1], d.index + 1);
    }
    const std::uint64_t metaBytes[6] = {
        kFdc.bytesFor(items_.size()), kSbc.bytesFor(capacity[0]), kPbc.bytesFor(capacity[1]),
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
    std::uint64_t totalBlocks = nextBlock_ + dataBlocks + spec_.looseBlockSeeds.size();
    std::uint64_t logical = std::max<std::uint64_t>(2 * kSegment, totalBlocks * B_);
    logical = (logical + kSegment - 1) / kSegment * kSegment;

    switch (spec_.container) {
    case Container::Standalone: result_.partitionStart = 0; break;
    case Container::Mbr:
    case Container::Gpt: result_.partitionStart = kMiB; break;
    }
    result_.partitionSize = kLogicalBase + logical;
    result_.imageSize = result_.partitionStart + result_.partitionSize +
                        (spec_.container == Container::Gpt ? 33 * 512 : 0);

    out_ = std::make_unique<ImageFile>(path_);
    out_->resize(result_.imageSize);
    if (spec_.container != Container::Standalone)
        writePartitionTables(*out_);

    // Volume header, 1 MiB into the partition.
    {
        std::array<std::uint8_t, 1024> h{};
        put32(&h[0x000], 0xC001D00D);
        put32(&h[0x004], 3);
        put64(&h[0x200], result_.partitionSize);
        std::memcpy(&h[0x214], "keelstone-built", 15);
        std::uint32_t segments = static_cast<std::uint32_t>(logical / kSegment);
        put32(&h[0x274], segments);
        put32(&h[0x278], 0);
        put32(&h[0x280], segments - 1);
        out_->write(result_.partitionStart + kMiB, h.data(), h.size());
    }
    // File-system information record at logical 2 MiB.
    {
        std::array<std::uint8_t, 512> info{};
        put32(&info[0x00], 0x2FABF15E);
        put32(&info[0x9D], 512);
        put64(&info[0xA1], B_);
        out_->write(image(0x200000), info.data(), info.size());
    }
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
        out_->write(metafileImage(m, 0), h.data(), h.size());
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
        out_->write(image(block * B_), bytes.data(), bytes.size());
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
        out_->write(metafileImage(2, kPbc.position(k)), bytes.data(), bytes.size());
    }
    for (const auto &[k, words] : pointer2Blocks_) {
        std::vector<std::uint8_t> bytes(kPointerBlockSize);
        for (std::size_t i = 0; i < words.size(); ++i)
            put32(&bytes[4 * i], words[i]);
        out_->write(metafileImage(3, kPb2.position(k)), bytes.data(), bytes.size());
    }
    for (std::size_t k = 0; k < items_.size(); ++k) {
        writeDescriptor(items_[k], k);
        result_.files[items_[k].path] = BuiltFile{items_[k].address, metafileImage(0, kFdc.position(k))};
    }
    out_.reset();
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
    if (node.content)
        node.content(offset, out, n);
    else
        for (std::size_t i = 0; i < n; ++i)
            out[i] = patternByte(offset + i, node.seed);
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

BuiltVolume writeVolume(const std::string &path, const VolumeSpec &spec) {
    Writer writer(path, spec);
    return writer.run();
}

} // namespace ks::build
