// Linux md superblocks, versions 0.90 and 1.x: where each sits on a member
// and the fields that describe the array.
//
// 0.90: 4 KiB of host-order (little-endian here) 32-bit words in the last
//       64 KiB-aligned 64 KiB of the device. Word 0 magic, 1..2 version,
//       7 level, 10 raid disks, 64 layout, 65 chunk bytes; the device's own
//       descriptor (number, major, minor, raid disk, state) at word 992.
//       Data starts at 0 on the member.
// 1.x:  little-endian, 1.0 at 8 KiB before the end rounded down to 4 KiB,
//       1.1 at 0, 1.2 at 4 KiB. 0x48 level, 0x4C layout, 0x58 chunk (sectors),
//       0x5C raid disks, 0x80 data offset (sectors), 0xA0 device number,
//       0xDC max devices, 0x100 one 16-bit role per device number.
#pragma once

#include "storage/device.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks {

constexpr std::uint32_t kMdMagic = 0xA92B4EFC;

struct MdSuperblock {
    std::string version;          // "0.90", "1.0", "1.1", "1.2"
    std::int32_t level = 0;       // 0, 1, 4, 5, 6, 10; -1 linear
    std::uint32_t layout = 0;
    std::uint32_t chunkBytes = 0;
    std::uint32_t raidDisks = 0;
    std::int32_t role = -1;       // slot of this member in the array; -1 spare or faulty
    std::int64_t dataOffset = 0;  // bytes from the member's start
    std::array<std::uint8_t, 16> arrayId{}; // the set's identifier, equal on every member
    std::int64_t superblockOffset = 0;
    bool operator==(const MdSuperblock &) const = default;
};

// Where each version sits on a member of size bytes (negative when the
// device is too small for it).
std::int64_t md090Offset(std::int64_t size);
std::int64_t md10Offset(std::int64_t size);

// Decodes 4 KiB read at the superblock's place; nothing when the magic or
// version does not match or the fields are out of range.
std::optional<MdSuperblock> decodeMd090(const std::uint8_t *bytes, std::size_t size);
std::optional<MdSuperblock> decodeMd1(const std::uint8_t *bytes, std::size_t size, const std::string &version);

// Looks for every version on an open member; the first found wins
// (1.2, 1.1, 1.0, 0.90). bytesRead counts what was read.
std::optional<MdSuperblock> probeMdSuperblock(const DeviceHandle &member, std::int64_t size,
                                              std::uint64_t *bytesRead = nullptr);

} // namespace ks
