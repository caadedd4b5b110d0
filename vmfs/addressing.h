// File descriptors, block addresses and reading an entry's bytes.
#pragma once

#include "vmfs/volume.h"

#include <cstdint>

namespace ks {

// Block address, 32 bits:
//
//   31   28 27                    6  5  4  3  2   0
//   +------+-----------------------+---+-----+-----+
//   | item |         entry         |tbz|  -  | type|      sub-block, pointer block
//   +------+-----------------------+---+-----+-----+
//   31        22 21 20         6
//   +-----------+--+------------+---------+-----+
//   |   item    |- |   entry    |         | type|         file descriptor
//   +-----------+--+------------+---------+-----+
//   31                          6  5            0
//   +---------------------------+---+---------+
//   |       block number        |tbz|     type|           file block
//   +---------------------------+---+---------+
//
// tbz: the block is to be zeroed and reads as zeros (file blocks only).
enum : std::uint32_t {
    kAddrNone = 0,
    kAddrFileBlock = 1,
    kAddrSubBlock = 2,
    kAddrPointerBlock = 3,
    kAddrDescriptor = 4,
};
constexpr std::uint32_t kAddrTypeMask = 0x7;
constexpr std::uint32_t kAddrToBeZeroed = 0x20;

inline std::uint32_t addressType(std::uint32_t a) { return a & kAddrTypeMask; }
inline std::uint32_t fileBlockNumber(std::uint32_t a) { return a >> 6; }
// Sub-blocks, pointer blocks and second-level pointer blocks.
inline std::uint32_t resourceEntry(std::uint32_t a) { return (a >> 6) & 0x3FFFFF; }
inline std::uint32_t resourceItem(std::uint32_t a) { return a >> 28; }
inline std::uint32_t descriptorEntry(std::uint32_t a) { return (a >> 6) & 0x7FFF; }
inline std::uint32_t descriptorItem(std::uint32_t a) { return a >> 22; }

// Byte position of an item inside its resource metafile; 0 when the header
// describes empty areas.
std::uint64_t ItemPosition(const ResourceHeader &header, std::uint64_t entry, std::uint64_t item);

// Position of a descriptor inside .fdc.sf.
std::uint64_t descriptorPosition(const VmfsVolume &volume, std::uint32_t address);

// Descriptor fields, at their offsets in the 2048 bytes.
//   0x000 magic   0x200 own address   0x20C type   0x214 size
//   0x21C block size   0x224 block count   0x22C modified   0x230 changed
//   0x240 mode   0x244 zero-level address type   0x400 address table / data
void decodeDescriptor(ByteView bytes, VmfsFileEntry &entry);

// Loads the descriptor at a type-4 address into entry; 0, or -1.
int readDescriptor(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t address, VmfsFileEntry &entry);

// The block address that holds a file offset, or 0.
std::uint32_t resolveBlock(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset,
                           const VmfsFileEntry &entry);

// Reads length bytes of an entry at a file offset: -1 on failure, 0 when
// length is 0 or the offset is at or past the end, otherwise positive.
std::int32_t readFile(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset,
                      const VmfsFileEntry &entry, void *destination, std::uint32_t length);

// True for a file whose bytes live inside its descriptor (no blocks, no table).
bool keepsDataInDescriptor(const VmfsFileEntry &entry);

} // namespace ks
