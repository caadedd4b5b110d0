#include "vmfs/layout.h"

#include "vmfs/addressing.h"
#include "vmfs/directory.h"
#include "vmfs/layout6.h"

namespace ks {

namespace {

// .fdc.sf starts at 4 MiB, as a block number (at least 1).
std::uint64_t fdcAtFourMiB(const FsInfo &info) {
    std::uint64_t first = info.blockSize ? 4194304 / info.blockSize : 0;
    return first == 0 ? 1 : first;
}

std::uint64_t fileBlock32(std::uint64_t block) { return (block << 6) | kAddrFileBlock; }

// The 32-bit addresses drawn in vmfs/addressing.h, with a descriptor entry
// of descriptorBits bits.
template <unsigned descriptorBits> BlockRef decode32(std::uint64_t raw) {
    const auto a = static_cast<std::uint32_t>(raw);
    BlockRef r;
    r.type = a & kAddrTypeMask;
    r.toBeZeroed = (a & kAddrToBeZeroed) != 0;
    r.block = a >> 6;
    if (r.type == kAddrDescriptor) {
        r.entry = (a >> 6) & ((1u << descriptorBits) - 1);
        r.item = a >> 22;
    } else {
        r.entry = (a >> 6) & 0x3FFFFF;
        r.item = a >> 28;
    }
    return r;
}

// VMFS5: the to-be-zeroed flag belongs to file blocks only.
BlockRef decode5(std::uint64_t raw) {
    BlockRef r = decode32<16>(raw);
    if (r.type != kAddrFileBlock)
        r.toBeZeroed = false;
    return r;
}

// Older layout: 1 and 2 direct, 3 one pointer level, 0 and 4 data in the
// descriptor, 5 and above two pointer levels.
TableDepth depth3(std::uint32_t z) {
    if (z == 1 || z == 2)
        return TableDepth::Direct;
    if (z == 0 || z == 4)
        return TableDepth::InDescriptor;
    if (z == 3)
        return TableDepth::Pointer;
    return TableDepth::Double;
}

// VMFS5: 4305 data in the descriptor, 4304 two pointer levels, 5 one level
// through .pb2.sf, beside 1, 2 and 3 as before.
TableDepth depth5(std::uint32_t z) {
    switch (z) {
    case 1:
    case 2: return TableDepth::Direct;
    case 3: return TableDepth::Pointer;
    case 5: return TableDepth::Pointer2;
    case 4304: return TableDepth::Double;
    case 4305: return TableDepth::InDescriptor;
    default: return TableDepth::Unknown;
    }
}

// Descriptor of 2048 bytes: lock (512), metadata (512), then 256 u32
// addresses or up to 1024 bytes of the file. The older layout and VMFS5
// differ in how addresses, their types and directories are read.
constexpr Layout descriptor2048(int generation, BlockRef (*decodeAddress)(std::uint64_t),
                                TableDepth (*depth)(std::uint32_t), DirectoryLister listDirectory) {
    return {
        .generation = generation,
        .descriptorSize = 2048,
        .metadataOffset = 0x200,
        .tableOffset = 0x400,
        .residentOffset = 0x400,
        .residentBytes = 1024,
        .tableEntries = 256,
        .addressBytes = 4,
        .pointersByType = generation >= 5,
        .fdcFirstBlock = fdcAtFourMiB,
        .fileBlockAddress = fileBlock32,
        .decodeAddress = decodeAddress,
        .depth = depth,
        .listDirectory = listDirectory,
    };
}

} // namespace

constinit const Layout kLayout3 = descriptor2048(3, decode32<15>, depth3, listRecordDirectory);
constinit const Layout kLayout5 = descriptor2048(5, decode5, depth5, listRecordDirectory5);

const Layout &layoutFor(const FsInfo &info) {
    if (info.major == 14)
        return kLayout5;
    if (info.major == 24)
        return kLayout6;
    return kLayout3;
}

} // namespace ks
