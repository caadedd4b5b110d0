// Pieces both volume writers use: little-endian stores, CRC-32, image files
// written at byte offsets, a GPT holding one partition, the logical-volume
// device header of VMFS5 and VMFS6, and extents laid out in 256 MiB segments.
#pragma once

#include "vmfs_builder.h"

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ks::build::disk {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSegment = 256 * kMiB;
// The volume's data area starts this far into its partition: 1 MiB before
// the device header, 16 MiB of header.
constexpr std::uint64_t kDataOffset = 0x1100000;
constexpr std::uint64_t kHeaderOffset = kMiB;

void put16(std::uint8_t *p, std::uint16_t v);
void put32(std::uint8_t *p, std::uint32_t v);
void put64(std::uint8_t *p, std::uint64_t v);
std::uint32_t crc32(const std::uint8_t *data, std::size_t n);

// n bytes at offset of built bytes (a directory), zeros past their end.
void copyBytes(const std::vector<std::uint8_t> &data, std::uint64_t offset, std::uint8_t *out, std::size_t n);
// n bytes at offset of a node's file: its content, or its pattern.
void nodeBytes(const Node &node, std::uint64_t offset, std::uint8_t *out, std::size_t n);

// Identifier as hosts write them: time low word, time high word, a 16-bit
// random part, six bytes of MAC address (mac's low 48 bits, first byte on top).
void putUuid(std::uint8_t *p, std::uint32_t lo, std::uint32_t hi, std::uint16_t random, std::uint64_t mac);

// A new image file (created or truncated) written at byte offsets.
class ImageFile {
public:
    explicit ImageFile(const std::string &path);
    ~ImageFile();
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;
    void write(std::uint64_t at, const void *bytes, std::size_t n);
    void resize(std::uint64_t size);

private:
    int fd_ = -1;
};

// A protective MBR, and the primary and backup GPT with 128 entries, the
// first naming the partition (the VMFS type). The disk and partition
// identifiers are 16 bytes counting up from the given first byte.
struct GptPartition {
    std::uint64_t start = 0, size = 0;
    const char *label = "";
    std::uint8_t diskGuidFirst = 0, partitionGuidFirst = 0;
};
void writeGpt(ImageFile &out, std::uint64_t imageSize, const GptPartition &partition);

// Extents of a volume: one image each, consecutive segments, or with
// interleave segments dealt in turn. requested empty: one extent of `needed`
// segments. Throws when the extents hold fewer than needed or the path count
// differs.
std::vector<BuiltExtent> planExtents(const std::vector<std::string> &paths, std::vector<std::uint32_t> requested,
                                     std::uint64_t needed, Container container, bool interleave = false);
std::uint64_t segmentsOf(const std::vector<BuiltExtent> &extents);
// (extent, image offset) of a volume offset.
std::pair<std::size_t, std::uint64_t> locate(const std::vector<BuiltExtent> &extents, std::uint64_t logical);

// The images of the extents, created at their sizes; writes at volume
// offsets go to the extent holding them. With skipZeros, all-zero 64 KiB
// pieces are not written, so images stay sparse.
class ExtentImages {
public:
    explicit ExtentImages(const std::vector<BuiltExtent> &extents);
    ImageFile &image(std::size_t extent) { return *files_[extent]; }
    void write(std::uint64_t logical, const std::uint8_t *bytes, std::size_t n, bool skipZeros);

private:
    const std::vector<BuiltExtent> &extents_;
    std::vector<std::unique_ptr<ImageFile>> files_;
};

// What both writers keep of every directory, file and metafile.
struct ItemBase {
    const Node *node = nullptr; // null for the root and the metafiles
    std::string name, path;
    std::size_t parent = 0;
    std::uint32_t address = 0;
    std::uint32_t type = 3;
    std::uint64_t size = 0;
    std::uint32_t modifyTime = 0, changeTime = 0, mode = 0;
    std::vector<std::size_t> children;
    std::vector<std::uint8_t> data; // directory bytes
    std::uint64_t firstBlock = 0;   // metafiles: their contiguous blocks

    // A node's file or directory below parent: its name, type, size, times and mode.
    void takeNode(const Node &n, std::size_t parentIndex, const std::string &parentPath) {
        node = &n;
        name = n.name;
        path = (parentPath == "/" ? "/" : parentPath + "/") + n.name;
        parent = parentIndex;
        type = n.type;
        size = n.size;
        modifyTime = n.modifyTime;
        changeTime = n.changeTime;
        mode = n.mode;
    }
    void makeRoot(std::uint32_t time, std::uint32_t rootMode) {
        path = "/";
        type = 2;
        modifyTime = changeTime = time;
        mode = rootMode;
    }
    void makeMetafile(const std::string &metaName, std::uint32_t time) {
        name = metaName;
        path = "/" + metaName;
        type = 5;
        modifyTime = changeTime = time;
        mode = 0400;
    }
};

// The address table of a file kept through two pointer levels: entry q
// names an upper pointer block whose word j names a lower one, whose words
// name the file blocks from (q * perBlock + j) * perBlock. leaf(first, words)
// fills a lower block's words, false when all its blocks are holes;
// store(words, upper) keeps a pointer block and gives its address. Pointer
// blocks of holes only are not kept: their words stay 0.
template <class Word, class Leaf, class Store>
void twoPointerLevels(std::uint64_t blocks, std::uint64_t perBlock, std::span<Word> table, const std::string &path,
                      Leaf &&leaf, Store &&store) {
    const std::uint64_t outer = perBlock * perBlock;
    const std::uint64_t tables = (blocks + outer - 1) / outer;
    if (tables > table.size())
        throw std::runtime_error(path + ": too large for two pointer levels");
    for (std::uint64_t q = 0; q < tables; ++q) {
        std::vector<Word> upper(perBlock, 0);
        bool any = false;
        for (std::uint64_t j = 0; j < perBlock; ++j) {
            const std::uint64_t first = q * outer + j * perBlock;
            if (first >= blocks)
                break;
            std::vector<Word> words(perBlock, 0);
            if (leaf(first, words)) {
                upper[j] = store(std::move(words), false);
                any = true;
            }
        }
        if (any)
            table[q] = store(std::move(upper), true);
    }
}

// Logical-volume device header (versions 5 and 6) 1 MiB into an extent's
// partition: device fields, the volume descriptor, the device-name table,
// the extent bitmap and the extent table, at offsets that differ by version.
struct LvmLayout {
    std::uint32_t version = 5;
    std::size_t volume = 0, names = 0, bitmap = 0, table = 0;
};
struct LvmVolume {
    std::uint64_t logicalSize = 0;
    std::uint64_t segments = 0;
    std::size_t extents = 0;
    std::string uuidText;
    std::uint8_t uuid[16] = {};
    std::uint8_t deviceUuid[16] = {};
};
// The header's bytes; the caller adds what its version alone has.
std::vector<std::uint8_t> lvmHeader(const LvmLayout &layout, const LvmVolume &volume, const BuiltExtent &extent);

} // namespace ks::build::disk
