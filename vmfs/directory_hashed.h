// VMFS6 directories: a 64 KiB header block, then blocks of the metadata
// alignment (4 KiB) after it, numbered from 0.
//
// Header block:
//   0x000 u32 version (0xF50001; 0xFDC001 debug)   0x004 u32 entries, "." and ".." included
//   0x008 u32 allocated                            0x00C u32 allocation-map blocks (<= 128)
//   0x010 u32[128] their block numbers             0x3B8 entry "."   0x4D8 entry ".."
//   0x5F8 u32[16001] hash table: the location of the entry, or of a link
//         group, for each hash index (root: 15973 for names, the rest fixed
//         for the metafiles)
// Every block starts with 64 bytes: u16 version, u16 type (1 entries, 2 link
// groups, 3 allocation map), u16 slots, u16 free slots, then a bitmap with a
// set bit for each free slot.
// Allocation map: a nibble per block, high nibble first, numbering blocks
// from 0 across the map blocks: bits 0..1 the block type, 0x4 free, 0x8
// never written.
// Entry (0x120 bytes): u32 type, u32 descriptor address, u32 generation,
// u16 hash index, u16 link hash, u64 offset, 256-byte name.
// Link group (0x54 bytes): u16 hash index, u8 links, u8 free links, u8 next
// free, pad, 12 x (u32 location, u16 link hash), u32 next group.
// Location: type in bits 0..1 (1 entry, 2 link group), block in 2..23, slot
// in 24..31.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::v6 {

// Reads n bytes of the directory file at offset; false unless all arrived.
using DirectoryRead = std::function<bool(std::uint64_t offset, std::uint32_t n, std::uint8_t *out)>;
// Receives a problem found in the directory, as a sentence of our own.
using DirectoryProblem = std::function<void(const std::string &)>;

struct HashedEntry {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t address = 0;
};

struct HashedDirectory {
    std::uint64_t size = 0;        // bytes of the directory file
    std::uint32_t alignment = 4096; // bytes of a block after the header block
    bool root = false;              // the root's hash table keeps slots for the metafiles
};

// The hash of a name: the link hash that tells names at one index apart,
// and the index into the hash table.
struct NameHash {
    std::uint16_t linkHash = 0;
    std::uint32_t index = 0;
};
NameHash hashName(std::string_view name, bool inRoot);

// Calls visit for each entry of the entry blocks, in block and slot order
// ("." and ".." are in the header: parent receives ".."'s address). visit
// returns false to stop. False when the header cannot be used at all. The
// directory is read in pieces of up to 1 MiB, into buffer when given (kept
// for the next listing), else into a buffer of its own.
bool listHashed(const HashedDirectory &dir, const DirectoryRead &read, const DirectoryProblem &problem,
                const std::function<bool(const HashedEntry &)> &visit, std::uint32_t *parent = nullptr,
                std::vector<std::uint8_t> *buffer = nullptr);

// The entry named name, found through the hash table; nothing when the
// table does not lead to an entry of that name.
std::optional<HashedEntry> lookupHashed(const HashedDirectory &dir, const DirectoryRead &read,
                                        const DirectoryProblem &problem, std::string_view name);

} // namespace ks::v6
