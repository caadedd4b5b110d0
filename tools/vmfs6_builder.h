// Writes VMFS6 volumes from a description: an LVM6 device header per extent
// (bare, or inside a GPT partition of the ESXi type), the information record,
// the resource files with their rfmd headers (.fdc.sf at its fixed position,
// .sbc.sf with 64 KiB sub-blocks, .fbb.sf, .pbc.sf, .pb2.sf, .jbc.sf), 8 KiB
// descriptors, hashed directories and file data on small (1 MiB) or large
// (512 MiB) file blocks. Images are sparse. The writer shares only the
// directory name hash with the reader in vmfs/ (that hash is checked against
// an independent table); the node description is the one of vmfs_builder.h.
#pragma once

#include "vmfs_builder.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ks::build {

struct Vmfs6Spec {
    Container container = Container::Standalone; // Standalone or Gpt
    std::vector<Node> root;
    std::uint32_t rootTime = 1700000000;
    std::string label = "datastore6";
    // Files (by path, "/dir/file") kept on 512 MiB large file blocks.
    std::set<std::string> largeBlockFiles;
    // Segments of 256 MiB per extent, one image per extent. Empty: one
    // extent just large enough. Too few segments for the data: an error.
    std::vector<std::uint32_t> extentSegments;
    // Segments dealt to the extents in turn instead of in runs (see
    // VolumeSpec::interleaveSegments).
    bool interleaveSegments = false;
    // First small file block for file data (0: right after the metafiles);
    // lets a test put a file across an extent boundary.
    std::uint64_t dataStartBlock = 0;
    // Files written with descriptors in FDC slots no directory names, their
    // data in sub-blocks or file blocks no live file uses: deleted files.
    std::vector<Node> deletedFiles;
    // Sub-blocks holding data (patternByte(offset, seed)) that no descriptor
    // names.
    std::vector<std::uint32_t> looseSubBlockSeeds;
};

struct BuiltFile6 {
    std::uint32_t address = 0;       // descriptor address
    std::uint64_t descriptorLogical = 0; // volume offset of its 8 KiB descriptor
    std::uint64_t size = 0;
    std::uint32_t zeroLevelType = 0;
    std::uint64_t fileBlockSize = 0;
};

using Extent6 = BuiltExtent;

struct BuiltVolume6 {
    std::vector<Extent6> extents;
    std::uint64_t logicalSize = 0;
    // Every node by path: "/" root, "/.fdc.sf", "/dir/file"; deleted files
    // under "/#deleted/<name>".
    std::map<std::string, BuiltFile6> files;
    // Sub-block numbers (cluster * 16 + resource) of looseSubBlockSeeds.
    std::vector<std::uint64_t> looseSubBlocks;
    std::string lvUuid;               // the volume identifier as text
    // Image (extent index, byte offset) of a volume offset.
    std::pair<std::size_t, std::uint64_t> locate(std::uint64_t logical) const;
    // Volume offset of sub-block k inside the volume.
    std::uint64_t subBlockLogical(std::uint64_t k) const;
    std::uint64_t sbcFirstBlock = 0;  // .sbc.sf is contiguous from this block
};

// Writes one image per extent (paths.size() must equal the extent count, or
// be 1 when spec.extentSegments is empty); throws std::runtime_error when the
// description cannot be laid out.
BuiltVolume6 writeVolume6(const std::vector<std::string> &paths, const Vmfs6Spec &spec);

// Geometry of the volumes this writer makes.
constexpr std::uint64_t kV6BlockSize = 1 << 20;
constexpr std::uint64_t kV6LargeBlockSize = 512ull << 20;
constexpr std::uint32_t kV6SubBlockSize = 64 << 10;
constexpr std::uint32_t kV6DescriptorSize = 8192;
constexpr std::uint32_t kV6ResidentMax = 3584;
constexpr std::uint32_t kV6TableEntries = 320;
constexpr std::uint32_t kV6PointersPerBlock = 8192;

// The directory name hash: (link hash, index) for a name in a directory;
// root directories use fewer slots and fixed ones for the metafiles.
std::pair<std::uint16_t, std::uint32_t> vmfs6NameHash(const std::string &name, bool inRoot);

} // namespace ks::build
