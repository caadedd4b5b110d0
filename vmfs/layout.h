// What differs between the on-disk generations of the file system: the
// descriptor geometry, how block addresses are drawn, how the zero-level
// address type is read, where .fdc.sf starts, and how directories are stored.
// One constant Layout per generation, chosen from the information record.
#pragma once

#include "storage/device.h"
#include "vmfs/fsinfo.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ks {

struct VmfsVolume;
struct VmfsFileEntry;

// A block address taken apart. Which fields mean something depends on type:
// file blocks use block, sub-blocks, pointer blocks and descriptors use
// entry (cluster) and item (resource).
struct BlockRef {
    std::uint32_t type = 0;
    bool toBeZeroed = false;
    std::uint64_t block = 0;
    std::uint64_t entry = 0;
    std::uint64_t item = 0;
};

// How a descriptor's zero-level address type says its table is read.
enum class TableDepth : std::uint8_t {
    InDescriptor,  // the bytes are in the descriptor, no table
    Direct,        // table entries are file blocks or sub-blocks
    Pointer,       // table entries are pointer blocks of .pbc.sf
    Pointer2,      // table entries are pointer blocks of .pb2.sf
    Double,        // .pb2.sf pointer blocks, then .pbc.sf pointer blocks
    Unknown,
};

// One record of a directory as its format stores it.
struct DirectoryEntry {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t address = 0;
};

// What a directory lister does after handing over one record.
enum class Visit { Next, SkipBlock };
using DirectoryVisitor = std::function<Visit(const DirectoryEntry &)>;

// Lists a directory's records in their on-disk order, ".." included, "."
// and free records left out. SkipBlock drops the rest of the current block
// of records (for record arrays: the current 100-record piece).
using DirectoryLister = void (*)(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &directory,
                                 const DirectoryVisitor &visit);

struct Layout {
    int generation = 3;                 // 3 (older), 5, 6
    std::uint32_t descriptorSize = 0;
    std::uint32_t metadataOffset = 0;   // descriptor fields: own address, type, size, ...
    // The bytes from metadataOffset a listing reads of a descriptor, when
    // that is worth reading alone; 0: the whole descriptor.
    std::uint32_t fieldsBytes = 0;
    std::uint32_t tableOffset = 0;      // zero-level address table
    std::uint32_t residentOffset = 0;   // bytes of a file kept in its descriptor
    std::uint32_t residentBytes = 0;
    std::uint32_t tableEntries = 0;
    std::uint8_t addressBytes = 4;      // table entries and pointer-block words
    // Pointer blocks are found through the metafile their address type names
    // (3 .pbc.sf, 5 .pb2.sf); the older layout reads .pb2.sf first, .pbc.sf
    // second, whatever the types.
    bool pointersByType = false;
    // First file block of .fdc.sf, before the root directory names it.
    std::uint64_t (*fdcFirstBlock)(const FsInfo &info) = nullptr;
    // The address of file block n, for the bootstrap .fdc.sf.
    std::uint64_t (*fileBlockAddress)(std::uint64_t block) = nullptr;
    BlockRef (*decodeAddress)(std::uint64_t raw) = nullptr;
    TableDepth (*depth)(std::uint32_t zeroLevelType) = nullptr;
    DirectoryLister listDirectory = nullptr;
};

// The older layout (information record majors before 14).
extern const Layout kLayout3;
// VMFS5: major 14.
extern const Layout kLayout5;

// The layout the record's major version stands for.
const Layout &layoutFor(const FsInfo &info);

} // namespace ks
