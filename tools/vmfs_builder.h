// Writes VMFS volumes from a description: the information record, the four
// resource metafiles, descriptors, directories and file data, standalone or
// inside an MBR or GPT partition. Images are sparse: unwritten blocks and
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
    InDescriptor,  // descriptor bytes 0x400..0x7FF
    SubBlocks,     // up to 256 sub-blocks, direct
    Direct,        // up to 256 file blocks
    PointerBlocks, // one pointer level
    TwoLevels,     // second-level pointer block, then pointer blocks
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

struct VolumeSpec {
    std::uint64_t blockSize = 1 << 20;
    Container container = Container::Standalone;
    std::vector<Node> root;                 // children of the root directory
    std::vector<Record> rootRecords;
    std::uint32_t rootTime = 1700000000;
};

struct BuiltFile {
    std::uint32_t address = 0;          // descriptor address
    std::uint64_t descriptorOffset = 0; // byte offset of the descriptor in the image
};

struct BuiltVolume {
    std::uint64_t partitionStart = 0;   // byte offset of the partition in the image
    std::uint64_t partitionSize = 0;
    std::uint64_t imageSize = 0;
    // Every node by path ("/" root, "/.fdc.sf", "/dir/file").
    std::map<std::string, BuiltFile> files;
    // Image offset of VMFS logical offset 0.
    std::uint64_t logicalBase() const { return partitionStart + 0x1100000; }
};

// Writes the image; throws std::runtime_error when the description cannot be laid out.
BuiltVolume writeVolume(const std::string &path, const VolumeSpec &spec);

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

} // namespace ks::build
