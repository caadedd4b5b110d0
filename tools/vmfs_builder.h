// Writes VMFS volumes of the older layout or VMFS5 from a description: the
// logical-volume header (version 3 or 5) of every extent, the information
// record, the resource metafiles, descriptors, directories and file data,
// standalone or inside an MBR or GPT partition. Images are sparse: unwritten blocks and
// holes cost no disk space. The writer shares no code with the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ks::build {

enum class Container { Standalone, Mbr, Gpt };

// Where a file keeps its bytes.
enum class Placement {
    Auto,          // descriptor up to 1024 bytes, one sub-block, direct, then pointer blocks
    InDescriptor,  // descriptor bytes 0x400..0x7FF (zero-level type 4; VMFS5 4305)
    SubBlocks,     // up to 256 sub-blocks, direct
    Direct,        // up to 256 file blocks
    PointerBlocks, // one pointer level (type 3)
    // Two pointer levels. Older layout: zero-level type 5, a .pb2.sf pointer
    // block above .pbc.sf ones. VMFS5: type 4304, both levels in .pbc.sf.
    TwoLevels,
    Pointer2Blocks, // VMFS5 only: one level of .pb2.sf pointer blocks (type 5)
};

// Fills n bytes of a file starting at a file offset.
using Filler = std::function<void(std::uint64_t offset, std::uint8_t *out, std::size_t n)>;

// A directory record added by hand: a name for the descriptor of the node at
// target ("/" is the root, "/a/b" a node), or a free record when target is empty.
struct Record {
    std::string name;
    std::string target;
};

struct Node {
    std::string name;
    std::uint32_t type = 3;        // descriptor type: 2 directory, 3 file, 6 raw device mapping
    std::uint64_t size = 0;        // files only; directories are sized by their records
    Placement placement = Placement::Auto;
    std::uint32_t seed = 1;        // default content: patternByte(offset, seed)
    Filler content;                // replaces the pattern when set
    std::uint32_t modifyTime = 1700000000;
    std::uint32_t changeTime = 1700000000;
    std::uint32_t mode = 0644;
    std::set<std::uint64_t> holes;      // block indices left without a block (thin)
    std::set<std::uint64_t> toBeZeroed; // blocks allocated with the zero flag; disk holds junk
    std::vector<Node> children;
    std::vector<Record> records;        // appended after the children's records
};

Node file(const std::string &name, std::uint64_t size, std::uint32_t seed, Placement placement = Placement::Auto);
Node directory(const std::string &name, std::vector<Node> children);

// Left-over data in a resource metafile that no directory names: an item of
// .sbc.sf (1), .pbc.sf (2) or .pb2.sf (3) after the items live files use.
struct DeletedItem {
    int metafile = 1;
    std::uint64_t index = 0;              // item k: bitmap entry k / 16, item k % 16
    std::uint32_t seed = 0;               // content patternByte(offset, seed); 0 leaves zeros
    std::vector<std::uint32_t> words;     // written over the item's first words
    std::map<std::size_t, std::size_t> looseWords; // word index -> address of loose block
    bool marked = true;                   // bitmap bit 1 (free); false: bit 0 (in use)
};

struct VolumeSpec {
    // 3: the older layout (logical-volume header 3, information record major
    // 0). 5: VMFS5 (header 5, major 14, the zero-level types 4304 and 4305,
    // system descriptors in their fixed slots, .pb2.sf named by the record).
    int generation = 3;
    // Segments of 256 MiB per extent, one image per extent. Empty: one
    // extent just large enough. Too few segments for the data: an error.
    std::vector<std::uint32_t> extentSegments;
    // VMFS5: segments dealt to the extents in turn (segment s on extent
    // s mod n while it has room) instead of in runs; the extent tables say
    // where each one is.
    bool interleaveSegments = false;
    std::string label = "datastore1";     // VMFS5: the information record's label
    // First file block for file data (0: right after the metafiles); lets a
    // test put a file across an extent boundary.
    std::uint64_t dataStartBlock = 0;
    std::uint64_t blockSize = 1 << 20;
    Container container = Container::Standalone;
    std::vector<Node> root;                 // children of the root directory
    std::vector<Record> rootRecords;
    std::uint32_t rootTime = 1700000000;
    // Bitmaps in .sbc.sf, .pbc.sf and .pb2.sf (bit 1 for every item no live
    // file uses) and a resource header with a block bitmap in .fbb.sf (bit 1
    // for every free file block). Off: the bitmap areas stay zero.
    bool bitmaps = false;
    std::vector<DeletedItem> deleted;     // needs bitmaps
    // File blocks of deleted files: written after the live data, free in .fbb.sf.
    std::vector<std::uint32_t> looseBlockSeeds;
    // Bitmap entries written with a wrong magic: (metafile 1..3, or 4 for
    // .fbb.sf; entry number).
    std::set<std::pair<int, std::uint64_t>> badBitmapEntries;
};

struct BuiltFile {
    std::uint32_t address = 0;          // descriptor address
    std::uint64_t descriptorOffset = 0; // byte offset of the descriptor in the image holding it
};

struct BuiltExtent {
    std::string path;
    std::uint64_t partitionStart = 0;
    std::uint64_t partitionSize = 0;
    std::uint64_t imageSize = 0;
    std::uint32_t firstSegment = 0, lastSegment = 0;
    // The volume segment each 256 MiB of the data area holds, in disk order
    // (firstSegment..lastSegment unless the extents interleave).
    std::vector<std::uint32_t> segments;
};

struct BuiltVolume {
    std::vector<BuiltExtent> extents;
    // Of the first extent:
    std::uint64_t partitionStart = 0;   // byte offset of the partition in the image
    std::uint64_t partitionSize = 0;
    std::uint64_t imageSize = 0;
    // Every node by path ("/" root, "/.fdc.sf", "/dir/file").
    std::map<std::string, BuiltFile> files;
    std::vector<std::uint64_t> looseBlocks;  // block numbers of looseBlockSeeds
    std::uint64_t volumeBlocks = 0;          // file blocks of the volume
    std::uint64_t liveBlocks = 0;            // blocks below this are in use; loose and later ones free
    // Byte position of item k inside .sbc.sf (1), .pbc.sf (2) or .pb2.sf (3).
    std::uint64_t itemPosition(int metafile, std::uint64_t k) const;
    // Image offset of VMFS logical offset 0.
    std::uint64_t logicalBase() const { return partitionStart + 0x1100000; }
};

// Writes the image; throws std::runtime_error when the description cannot be laid out.
BuiltVolume writeVolume(const std::string &path, const VolumeSpec &spec);
// One image per extent: paths.size() must equal spec.extentSegments.size()
// (or be 1 when it is empty).
BuiltVolume writeVolume(const std::vector<std::string> &paths, const VolumeSpec &spec);

// The bytes a node's file reads back as: its content, with holes and
// to-be-zeroed blocks as zeros.
void expectedBytes(const Node &node, std::uint64_t blockSize, std::uint64_t offset, std::uint8_t *out,
                   std::size_t n);

// The default content.
std::uint8_t patternByte(std::uint64_t offset, std::uint32_t seed);

// Overwrites bytes of an existing image (for damaged-volume cases).
void patchImage(const std::string &path, std::uint64_t offset, const std::vector<std::uint8_t> &bytes);

// Layout constants of the metafiles this builder writes.
constexpr std::uint32_t kSubBlockSize = 8192;
constexpr std::uint32_t kPointerBlockSize = 4096;
// Address of a file block.
inline std::uint32_t fileBlockAddress(std::uint64_t block) { return static_cast<std::uint32_t>(block << 6 | 1); }
// Bitmap entry magics of the resource metafiles, as hosts write them.
constexpr std::uint32_t kFbbBitmapMagic = 0x10C00002;
constexpr std::uint32_t kSbcBitmapMagic = 0x10C00003;
constexpr std::uint32_t kPbcBitmapMagic = 0x10C00004;
constexpr std::uint32_t kFdcBitmapMagic = 0x10C00005;

} // namespace ks::build
