// File descriptors, block addresses and reading an entry's bytes.
#pragma once

#include "vmfs/volume.h"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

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
// VMFS5 draws the same fields, with a 16-bit descriptor entry (bits 6..21).
// The layout's decodeAddress takes addresses apart (vmfs/layout.h); the
// helpers below are the older layout's and VMFS5's 32-bit fields.
enum : std::uint32_t {
    kAddrNone = 0,
    kAddrFileBlock = 1,
    kAddrSubBlock = 2,
    kAddrPointerBlock = 3,
    kAddrDescriptor = 4,
    kAddrPointerBlock2 = 5,   // VMFS5: a pointer block of .pb2.sf
};
constexpr std::uint32_t kAddrTypeMask = 0x7;
constexpr std::uint32_t kAddrToBeZeroed = 0x20;

inline std::uint32_t addressType(std::uint64_t a) { return static_cast<std::uint32_t>(a & kAddrTypeMask); }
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

// Descriptor fields, at the layout's metadata offset m (0x200 on the older
// layout and VMFS5, 0x1000 on VMFS6):
//   0x000 magic   m+0x00 own address   m+0x0C type   m+0x14 size
//   m+0x1C block size   m+0x24 block count   m+0x2C modified   m+0x30 changed
//   m+0x40 mode   m+0x44 zero-level address type
// then the address table or the file's bytes (layout.tableOffset, residentOffset).
void decodeDescriptor(const Layout &layout, ByteView bytes, VmfsFileEntry &entry);
// The same fields from bytes whose metadata part starts at offset m.
void decodeFields(ByteView bytes, std::size_t m, VmfsFileEntry &entry);

// Reads the descriptor at a type-4 address; nothing when it cannot be read.
std::shared_ptr<const FileMap> loadFileMap(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t address);

// Decodes the descriptor at a type-4 address into entry (descriptorAddress
// included); false when it cannot be read. Where the layout names a fields
// part, descriptors lying side by side are read in batches of that part
// alone (the volume's field window), else, or when a batch cannot serve, the
// whole descriptor is read and handed back in map.
bool readDescriptorFields(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t address,
                          VmfsFileEntry &entry, std::shared_ptr<const FileMap> &map);

// An entry's zero-level address table, read from its descriptor.
std::vector<std::uint64_t> addressTable(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry);

// The block address that holds a file offset, or 0.
std::uint64_t resolveBlock(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset,
                           const VmfsFileEntry &entry);

// Reads length bytes of an entry at a file offset: -1 on failure, 0 when
// length is 0 or the offset is at or past the end, otherwise positive.
std::int32_t readFile(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset,
                      const VmfsFileEntry &entry, void *destination, std::uint32_t length);

// What lies at a file offset without reading it: bytes on the volume, or
// zeros (a hole of a thin file, a block to be zeroed). A sparse copy and the
// mount's SEEK_HOLE skip the zeros.
enum class PieceKind { Data, Zeros, Failed };
struct Piece {
    PieceKind kind = PieceKind::Failed;
    std::uint64_t end = 0; // the same kind holds up to here (at most the file size)
};
Piece pieceAt(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry, std::uint64_t offset);

// Where an entry's bytes at a file offset lie, for readers that hand out
// ranges of the device instead of bytes: one run of the volume's logical
// space read as it is, zeros, or bytes only readFile can give (sub-blocks,
// bytes kept in the descriptor, anything it would refuse or log). Follows
// readFile block for block.
enum class ExtentKind { Volume, Zeros, Other };
struct Extent {
    ExtentKind kind = ExtentKind::Other;
    std::uint64_t end = 0;      // the same run holds up to here (at most the file size)
    std::uint64_t position = 0; // Volume: the logical position of the offset
};
Extent extentAt(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry, std::uint64_t offset);

// readFile with the volume's log lines held back and dropped; logged says
// whether there were any. For reads tried in one bigger piece first and, when
// anything is amiss, done again the usual way, which then logs what it finds.
std::int32_t readFileQuietly(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset,
                             const VmfsFileEntry &file, void *destination, std::uint32_t length, bool &logged);

// Reads size bytes of a file at position through a window that holds a
// bigger piece of it (up to span bytes, inside one file block), filling the
// window first when it does not hold them. The piece is used only when it
// read whole without a log line: reading any part of it alone would then
// give the same bytes and no log line either, as it resolves to the same
// file block. False: read the bytes the usual way.
bool readThroughWindow(VmfsVolume &volume, const DeviceHandle &handle, VmfsVolume::MetafileWindow &window,
                       const VmfsFileEntry &file, std::uint64_t position, std::uint8_t *destination,
                       std::uint32_t size, std::uint64_t span = 256 * 1024);

// Pieces of a file read in one batch straight from the device: each piece
// is bytes.size() bytes at a file offset; the batch keeps its device pieces
// and buffers between calls.
struct FilePiece {
    std::uint64_t offset = 0;
    std::span<std::uint8_t> bytes;
};
struct FilePieceBatch {
    std::vector<DevicePiece> device;
    std::vector<std::pair<std::uint64_t, Extent>> runs; // file offset where each run starts
    std::vector<std::uint8_t> tails;                      // the last sector of each run
};

// Reads the pieces (in order, inside [from, to) of the file) in one batch
// in place of a readFile of all of [from, to). Succeeds only when [from, to)
// lies in runs on the volume that map without a log line, each piece lies
// in one run on sector bounds, the last sector of every run reads too (so a
// volume cut short fails here as the whole read would), and every piece
// reads whole. False, with nothing logged: read [from, to) the usual way.
bool readFilePieces(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &file, std::uint64_t from,
                    std::uint64_t to, std::span<const FilePiece> pieces, FilePieceBatch &batch);

// True for a file whose bytes live inside its descriptor (no blocks, no table).
bool keepsDataInDescriptor(const VmfsVolume &volume, const VmfsFileEntry &entry);

} // namespace ks
