// SNIA DDF metadata on a RAID member: big-endian fields, in blocks of the
// disk's logical block size (512 bytes, or 4096 on 4Kn disks; a structure
// shorter than its block fills the block's start).
//
// The anchor header is the disk's last block. It names the primary and
// the secondary header by absolute LBA; each of those gives its sections as
// block offsets from itself, and carries the same two LBAs, so a header
// found away from the end can tell whether it sits where they say.
//   header      0x00 signature 0xDE11DE11, 0x04 CRC, 0x08 container GUID (24),
//               0x28 sequence, 0x30 open flag, 0x60 primary LBA, 0x68 secondary
//               LBA (all ones: none), 0x70 type (0 anchor, 1 primary,
//               2 secondary), 0x80 max PD entries, 0x82 max VD entries,
//               0x84 max config records, 0x86 config record length (blocks),
//               0x88 max primary elements per record; from 0xC0 offset/length
//               pairs: controller, PD records, VD records, config records,
//               PD data, then logs and vendor space.
//   PD records  0x22222222; 0x08 used, 0x0A max entries; 64-byte entries from
//               0x40: GUID (24), 0x18 reference, 0x1C type, 0x1E state.
//   VD records  0xDDDDDDDD; 0x08 used, 0x0A max entries; 64-byte entries from
//               0x40: GUID (24), 0x18 number, 0x1E type, 0x20 state, 0x30 name.
//   config      0xEEEEEEEE (0x55555555 spare, 0x88888888 vendor, all ones
//               unused); 0x08 VD GUID, 0x24 sequence, 0x40 primary element
//               count, 0x42 strip size 2^n blocks, 0x43 primary RAID level,
//               0x44 RAID level qualifier, 0x45 secondary element count,
//               0x46 secondary element sequence, 0x47 secondary RAID level,
//               0x48 blocks per member, 0x50 blocks of the whole VD (every
//               basic VD's record gives the whole), 0x58 the VD's block size
//               in bytes (0xFFFF, or 0 where reserved bytes were zeroed: the
//               disk's); from 0x200 one 32-bit PD reference per element slot
//               (max primary elements of them, all ones unused), then one
//               64-bit start LBA per slot. Counts and LBAs are in the VD's
//               blocks.
//   PD data     0x33333333; 0x08 this disk's GUID, 0x20 its PD reference.
// Each structure's CRC is a CRC-32 (reflected, polynomial 0x04C11DB7) of
// the structure (a header or PD data: one block, or its first 512 bytes; a
// section: its length; a config record: its record length) computed with
// the CRC field set to
// 0xFFFFFFFF. Controllers and the Linux md tools run the register from zero
// and store it as it ends, not inverted either way as zlib and Ethernet do;
// both forms are accepted.
#pragma once

#include "storage/device.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks {

constexpr std::uint32_t kDdfSignature = 0xDE11DE11;
constexpr std::uint32_t kDdfNoReference = 0xFFFFFFFF;

using DdfGuid = std::array<std::uint8_t, 24>;

// Primary RAID levels and the qualifiers this reader maps.
namespace ddf {
constexpr std::uint8_t kRaid0 = 0x00, kRaid1 = 0x01, kRaid4 = 0x04, kRaid5 = 0x05, kRaid6 = 0x06,
                       kSingleDisk = 0x0F;
// RAID 4: parity on the first or last element. RAID 5: rotating parity 0
// with data restart, N with data restart, N with data continuation; RAID 6
// uses 1 for "0 with data restart" and 2, 3 as RAID 5 does.
constexpr std::uint8_t kParityFirst = 0x00, kParityLast = 0x01;
constexpr std::uint8_t kRaid5ZeroRestart = 0x00, kRaid6ZeroRestart = 0x01, kNRestart = 0x02, kNContinue = 0x03;
// PD states.
constexpr std::uint16_t kPdFailed = 0x02, kPdMissing = 0x40;
constexpr std::uint8_t kVdDeleted = 0x02;
} // namespace ddf

struct DdfConfigRecord {
    DdfGuid vdGuid{};
    std::uint32_t sequence = 0;
    std::uint8_t stripShift = 0; // strip of 512 << stripShift bytes
    std::uint8_t primaryLevel = 0;
    std::uint8_t qualifier = 0;
    std::uint8_t secondaryCount = 0;
    std::uint8_t secondarySequence = 0;
    std::uint8_t secondaryLevel = 0;
    std::uint64_t memberBlocks = 0;
    std::uint64_t vdBlocks = 0;
    std::uint16_t blockSize = 0xFFFF; // as stored; see ddfBlockBytes
    std::vector<std::uint32_t> refs;      // one per element, in sequence order
    std::vector<std::uint64_t> startLbas; // the element's first data block
    bool operator==(const DdfConfigRecord &) const = default;
};

struct DdfDiskEntry {
    DdfGuid guid{};
    std::uint32_t ref = 0;
    std::uint16_t state = 0;
};

struct DdfVirtualDisk {
    DdfGuid guid{};
    std::uint8_t state = 0;
    std::string name;
};

struct DdfMetadata {
    std::uint32_t blockBytes = 512; // the disk's block, which the metadata uses
    DdfGuid containerGuid{};
    bool secondary = false; // read through the secondary header
    std::uint32_t headerSequence = 0;
    DdfGuid diskGuid{};
    std::uint32_t diskRef = 0;
    std::vector<DdfDiskEntry> disks;
    std::vector<DdfVirtualDisk> virtualDisks;
    std::vector<DdfConfigRecord> configs;
    std::vector<std::string> problems; // damaged structures passed over
};

struct DdfProbe {
    bool anchor = false;                 // the signature at the end, or a header found near it
    std::optional<DdfMetadata> metadata; // set when the records could be read
    std::string error;                   // why not, when anchor is set
    std::string found;                   // where the anchor was, when not in the last block
};

// How far back from a member's end an anchor (or, where the anchor is
// lost, a header at its own LBA) is looked for when the last block holds
// none: images of disks with a host-protected area or trailing padding, or
// cut a little short.
constexpr std::int64_t kDdfSearchBytes = std::int64_t{32} << 20;

// CRC-32 of a structure whose CRC field (bytes 4..7) counts as 0xFFFFFFFF.
enum class DdfCrcForm { Plain, Inverted };
std::uint32_t ddfCrc(const std::uint8_t *bytes, std::size_t size, DdfCrcForm form = DdfCrcForm::Plain);
// The stored CRC (big-endian at byte 4) matches in either form.
bool ddfCrcMatches(const std::uint8_t *bytes, std::size_t size);

// One config record of recordBytes; nothing (why set) when its signature,
// CRC or counts are wrong.
std::optional<DdfConfigRecord> decodeDdfConfigRecord(const std::uint8_t *bytes, std::size_t recordBytes,
                                                     std::uint16_t maxElements, std::string *why = nullptr);

// The bytes of a VD's block: the record's block size, or the disk's where
// the record leaves it to the disk; 0 for a size no disk has.
std::uint32_t ddfBlockBytes(const DdfConfigRecord &record, std::uint32_t diskBlockBytes);

// Reads the anchor, then the headers and their sections (primary first,
// the secondary when the primary or its sections are damaged or older).
// The anchor is the last 512- or 4096-byte block; failing that, the last
// kDdfSearchBytes are searched back from the end for an anchor, or for a
// primary or secondary header standing at the LBA it names for itself.
DdfProbe probeDdf(const DeviceHandle &member, std::int64_t size, std::uint64_t *bytesRead = nullptr);

// "RAID-5 rotating parity N with data continuation" and the like.
std::string ddfLevelText(std::uint8_t primaryLevel, std::uint8_t qualifier);

} // namespace ks
