// The file-system information record at logical offset 0x200000.
#pragma once

#include "base/bytes.h"

#include <array>
#include <cstdint>
#include <string>

namespace ks {

constexpr std::uint32_t kFsInfoMagic = 0x2FABF15E;

// Fields (little-endian; the record is byte-packed):
//   0x00 u32 magic 0x2FABF15E     0x04 u32 major (older 3-era, 14, 24)
//   0x08 u8  minor                0x09 file-system UUID (16)
//   0x1D label (128)              0x9D u32 device block size (512)
//   0xA1 u64 file-block size      0xA9 u32 creation time
//   0xB1 volume UUID (16)         0xD1 u32 descriptor cluster-group offset
//   0xD5 u32 descriptor clusters per group
//   0xD9 u32 sub-block size       0xE1 u64 .pb2.sf descriptor position
//   0xE9 u32 .pb2.sf descriptor address
//   0x130 u32 physical block size 0x134 u32 metadata alignment
//   0x138 u16 small-to-large block shift   0x13E u16 pointer-block shift
// Fields past 0xDC were not written by the older generation; they read 0 there.
struct FsInfo {
    std::uint32_t magic = 0;
    std::uint32_t major = 0;
    std::uint8_t minor = 0;
    std::array<std::uint8_t, 16> fsUuid{};
    std::string label;
    std::uint32_t deviceBlockSize = 0;
    std::uint64_t blockSize = 0;
    std::uint32_t creationTime = 0;
    std::array<std::uint8_t, 16> lvUuid{};
    std::uint32_t fdcClusterGroupOffset = 0;
    std::uint32_t fdcClustersPerGroup = 0;
    std::uint32_t subBlockSize = 0;
    std::uint64_t pb2DescriptorPosition = 0;
    std::uint32_t pb2Address = 0;
    std::uint32_t physicalBlockSize = 0;
    std::uint32_t mdAlignment = 0;
    std::uint16_t largeBlockShift = 0;
    std::uint16_t pointerBlockShift = 0;
};

// Bytes of the record the decoder reads.
constexpr std::size_t kFsInfoBytes = 512;

// Decodes every field; the caller decides what makes the record usable.
FsInfo decodeFsInfo(ByteView record);

} // namespace ks
