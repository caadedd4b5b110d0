// The logical-volume header 1 MiB into a VMFS partition, versions 3, 5 and 6.
// One decoder for the partition recogniser, the lost-partition search and
// the region maker.
#pragma once

#include "base/bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ks {

constexpr std::uint32_t kLvmMagic = 0xC001D00D;

// Device header (little-endian), offsets from the header start:
//   0x000 u32 magic 0xC001D00D   0x004 u32 version (3, 5, 6)   0x008 u32 minor
//   0x05A u32 disk block size    0x05E u64 device bytes
//   0x066 u32 volumes            0x06A u32 extents on this device
//   0x06E u32 last extent index  0x072 u64 generation
//   0x07A u64 data offset        0x082 device UUID (16 bytes)
// Volume descriptor, at 0x200 (versions 3 and 5) or 0x1000 (version 6):
//   +0x00 u64 logical volume size     +0x14 volume name, NUL-ended UTF-8
//   +0x54 volume UUID (16 bytes)
//   version 3: +0x74 u32 segment count  +0x78 u32 first  +0x80 u32 last
//   versions 5, 6: the same counts, first and last as u64
//   +0x90 u32 device count
// Version 3 needs a last segment other than 0; versions 5 and 6 accept a
// one-segment volume (first = last = 0). Every version needs
// last - first + 1 == count.
struct LvmHeader {
    std::uint32_t version = 0;
    std::uint32_t minor = 0;
    std::uint64_t deviceBytes = 0;       // 5, 6
    std::uint64_t dataOffset = 0;        // 5, 6
    std::array<std::uint8_t, 16> deviceUuid{};
    std::size_t descriptorOffset = 0;    // of the volume descriptor in the header
    std::uint64_t volumeSize = 0;
    std::string name;
    std::array<std::uint8_t, 16> volumeUuid{};
    std::uint64_t segmentCount = 0;
    std::uint64_t firstSegment = 0;
    std::uint64_t lastSegment = 0;
    std::uint32_t deviceCount = 0;
};

// Bytes from the header start that the decoder needs for each version.
constexpr std::size_t kLvmHeaderBytes3 = 0x284;
constexpr std::size_t kLvmHeaderBytes6 = 0x1094;

// Nothing unless the magic, a known version and consistent segment fields
// are all there.
std::optional<LvmHeader> decodeLvmHeader(ByteView header);

// "VMFS5" or "VMFS6" for a header of version 5 or 6; empty for version 3,
// whose partitions show as before.
std::string vmfsVersionName(std::uint32_t lvmVersion);

} // namespace ks
