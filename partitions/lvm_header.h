// The logical-volume header 1 MiB into a VMFS partition, versions 3, 5 and 6.
// One decoder for the partition recogniser, the lost-partition search and
// the region maker.
#pragma once

#include "base/bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks {

constexpr std::uint32_t kLvmMagic = 0xC001D00D;

// Device header (little-endian), offsets from the header start:
//   0x000 u32 magic 0xC001D00D   0x004 u32 version (3, 5, 6)   0x008 u32 minor
//   0x05A u32 disk block size    0x05E u64 device bytes
//   0x066 u32 volumes            0x06A u32 extents on this device
//   0x06E u32 last extent index  0x072 u64 generation
//   0x07A u64 data offset        0x082 device UUID (16 bytes)
//   0x0BE u32 extent-table count 0x0C2 u64 extended-metadata offset
//   0x0CA u32 metadata alignment (version 6)
// Volume descriptor, at 0x200 (versions 3 and 5) or 0x1000 (version 6):
//   +0x00 u64 logical volume size     +0x14 volume name, NUL-ended UTF-8
//   +0x54 volume UUID (16 bytes)       +0x70 u32 volume index (5, 6)
//   version 3: +0x74 u32 segment count  +0x78 u32 first  +0x80 u32 last
//   versions 5, 6: the same counts, first and last as u64
//   +0x90 u32 device count
// Version 3 needs a last segment other than 0 and last - first + 1 == count.
// Versions 5 and 6 accept a one-segment volume (first = last = 0) and a
// device whose extents are not all consecutive: 1 <= count <= last - first + 1
// (the extent table says where each one goes).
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
    // Versions 5 and 6: what the extent table needs.
    std::uint32_t extentCount = 0;        // 0x6A: table entries on this device
    std::uint32_t tableCount = 0;         // 0xBE: bitmap and table pairs
    std::uint64_t extendedMetadata = 0;   // 0xC2
    std::uint32_t alignment = 0;          // 0xCA
    std::uint32_t volumeIndex = 0;        // descriptor + 0x70
};

// Bytes from the header start that the decoder needs for each version.
constexpr std::size_t kLvmHeaderBytes3 = 0x284;
constexpr std::size_t kLvmHeaderBytes6 = 0x1094;

// Nothing unless the magic, a known version and consistent segment fields
// are all there.
std::optional<LvmHeader> decodeLvmHeader(ByteView header);

// The extent (PE) table of versions 5 and 6, after the device-name table:
//   version 5: bitmap of 1024 bytes at 0x80200, table at 0x80600
//   version 6: bitmap of 4096 bytes at 0x81000, table at 0x82000
// 8192 entries of 128 bytes per table; a second pair, if any, follows the
// first. Entry (little-endian):
//   0x00 u8 used   0x01 u32 extent id   0x05 u32 volume index
//   0x09 u64 physical offset in the partition   0x11 u64 logical offset
//   0x19 u64 length (256 MiB)   0x21 u32 version
// Only the used flag counts; the bitmap is not read.
constexpr std::uint64_t kLvmExtentBytes = 268435456;
constexpr std::size_t kLvmTableEntry = 128;
constexpr std::size_t kLvmTableEntries = 8192;

struct LvmExtent {
    std::uint64_t logical = 0;
    std::uint64_t physical = 0; // from the partition start
};

struct LvmExtentTable {
    std::vector<LvmExtent> extents; // used entries of the volume, by logical offset
    std::string problem;            // set when the table cannot be used
};

// Bytes from the header start that hold the whole table, or 0 when the
// header's fields give it no place this decoder knows (problem says why).
std::size_t lvmExtentTableEnd(const LvmHeader &header, std::string &problem);

// The used entries of the volume on this device, each checked: used flag 0
// or 1, length 256 MiB, logical offset a multiple of it and inside the volume,
// physical range past the header and inside the partition (deviceBytes), no
// two entries on one logical or physical range, as many as the volume
// descriptor counts. The first fault found fills problem.
LvmExtentTable decodeLvmExtentTable(ByteView header, const LvmHeader &decoded);

// "VMFS5" or "VMFS6" for a header of version 5 or 6; empty for version 3,
// whose partitions show as before.
std::string vmfsVersionName(std::uint32_t lvmVersion);

} // namespace ks
