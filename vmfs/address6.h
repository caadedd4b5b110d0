// VMFS6 block addresses: 64 bits, the type in bits 0..2 as on the older
// layouts, the rest laid out per type. Descriptor addresses stay 32 bits.
//
//   63         51 50 46 45                       15 14      7 6 5 4 3 2   0
//   +------------+-----+---------------------------+---------+-+-+---+-----+
//   |  resource  |  -  |          cluster          |   tbz   |-|c| - |  1  |  small file block
//   +------------+-----+---------------------------+---------+-+-+---+-----+
//   |        -         |           block           |   tbz   |-|c| - |  7  |  large file block
//   +------------------+---------------------------+---------+-+-+---+-----+
//
//   63      56 55          42 41                                 6 5 4 3 2   0
//   +----------+-------------+------------------------------------+-+---+-----+
//   | resource |      -      |              cluster               |c| - | 2,3,5|  sub-block,
//   +----------+-------------+------------------------------------+-+---+-----+  pointer blocks
//
//   31        22 21              6 5   3 2   0
//   +-----------+-----------------+-----+-----+
//   | resource  |     cluster     |  -  |  4  |                          descriptor
//   +-----------+-----------------+-----+-----+
//
// c: copy-on-write (not needed for reading). tbz: a bitmap of parts still to
// be zeroed; a block with any bit set reads as zeros. A small file block's
// number is cluster * 512 + resource (512 blocks of 1 MiB per cluster); a
// large file block of 512 MiB lies at block << 29.
#pragma once

#include <cstdint>

namespace ks::v6 {

enum : std::uint32_t {
    kAddrSmallBlock = 1,
    kAddrSubBlock = 2,
    kAddrPointer = 3,
    kAddrDescriptor = 4,
    kAddrPointer2 = 5,
    kAddrJournal = 6,
    kAddrLargeBlock = 7,
};

constexpr std::uint64_t kSmallBlocksPerCluster = 512;

inline std::uint32_t addressType(std::uint64_t a) { return static_cast<std::uint32_t>(a & 7); }
inline std::uint32_t toBeZeroed(std::uint64_t a) { return static_cast<std::uint32_t>(a >> 7 & 0xFF); }

inline std::uint64_t smallBlockCluster(std::uint64_t a) { return a >> 15 & 0x7FFFFFFF; }
inline std::uint64_t smallBlockResource(std::uint64_t a) { return a >> 51 & 0x1FFF; }
// May exceed what 43 bits hold only for a resource past its cluster; callers
// check the result against the volume size.
inline std::uint64_t smallBlockNumber(std::uint64_t a) {
    return smallBlockCluster(a) * kSmallBlocksPerCluster + smallBlockResource(a);
}
inline std::uint64_t largeBlockNumber(std::uint64_t a) { return a >> 15 & 0x7FFFFFFF; }

// Sub-blocks and both kinds of pointer block.
inline std::uint64_t resourceCluster(std::uint64_t a) { return a >> 6 & 0xFFFFFFFFFull; }
inline std::uint64_t resourceIndex(std::uint64_t a) { return a >> 56; }

inline std::uint32_t descriptorCluster(std::uint64_t a) { return static_cast<std::uint32_t>(a >> 6 & 0xFFFF); }
inline std::uint32_t descriptorResource(std::uint64_t a) { return static_cast<std::uint32_t>(a >> 22 & 0x3FF); }

inline std::uint64_t makeSmallBlockAddress(std::uint64_t block) {
    return kAddrSmallBlock | (block / kSmallBlocksPerCluster) << 15 | (block % kSmallBlocksPerCluster) << 51;
}

} // namespace ks::v6
