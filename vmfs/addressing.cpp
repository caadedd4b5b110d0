/*
 * Turns an offset in a VMFS file into an address on the volume and reads the bytes there. readFile
 * is the centre: it asks resolve for the block behind each part of a request, then copies that
 * part from a file block, a sub-block or the descriptor, or fills it with zeros. resolve takes the
 * address table from the file's descriptor and follows pointer blocks, which lie in metafiles and
 * are themselves fetched by readFile, so the two call each other. Maps, pointer caches, read
 * windows and the log belong to VmfsVolume and change during reads; the metafile entries and
 * resource headers must be filled in first.
 */
#include "vmfs/addressing.h"
#include "base/saturating.h"
#include "vmfs/address6.h"
#include "vmfs/layout6.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <utility>

namespace ks {

namespace {

// Pointer blocks are read whole into memory; an item size beyond this is
// not a pointer block.
constexpr std::uint32_t kMaxPointerBlock = 1u << 20;
// Metafile reads nest (a sub-block read goes through .sbc.sf, which may go
// through .pbc.sf); a damaged metafile descriptor could make them nest forever.
constexpr int kMaxReadNesting = 6;


// Counts nesting of readFile calls on this thread.
thread_local int readNesting = 0;
// Declared in readFile after the depth test, so the count drops again on each of its many returns.
// With a limit of 6, six calls may be active at once and a seventh is refused.
struct NestingGuard {
    NestingGuard() { ++readNesting; }
    ~NestingGuard() { --readNesting; }
};

// Maps kept in the volume besides the metafiles' own.
constexpr std::size_t kKeptMaps = 8;

// The outcome of a block lookup: the address, or a failure that must not be
// mistaken for a hole.
struct Lookup {
    // Address 0 with failed unset is a hole, or data kept in the descriptor; every failure also
    // carries address 0, so failed has to be tested before 0 is read as a hole.
    std::uint64_t address = 0;
    bool failed = false;
};

// A single shared object, so mapOf can return a reference even when nothing was loaded. Its empty
// descriptor is what descriptorDataRead looks for before it tries the entry's own address.
const FileMap &noMap() {
    static const FileMap empty;
    return empty;
}

// Keeps at most one map per address, newest first. mapOf does not reorder on a hit, so with a
// ninth map the one loaded longest ago goes, however recently it was used.
void keepMap(VmfsVolume &volume, std::shared_ptr<const FileMap> map) {
    auto &maps = volume.maps;
    std::erase_if(maps, [&](const auto &m) { return m->address == map->address; });
    maps.insert(maps.begin(), std::move(map));
    if (maps.size() > kKeptMaps)
        maps.pop_back();
}

// The entry's descriptor: its own map, a kept one, or read now. A
// descriptor that cannot be read gives an empty map (no table, no bytes).
const FileMap &mapOf(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &e) {
    // The reference may point into volume.maps, where a later keepMap can drop it. Callers
    // therefore take their table entry before they start another metafile read, and keep the
    // number rather than the reference.
    if (e.map)
        return *e.map;
    for (const auto &m : volume.maps)
        if (m->address == e.descriptorAddress)
            return *m;
    auto loaded = loadFileMap(volume, handle, e.descriptorAddress);
    if (!loaded)
        return noMap();
    // The extra owner in volume.maps lifts the use count above one, which stops loadFileMap from
    // refilling this same object for another descriptor.
    keepMap(volume, loaded);
    return *volume.maps.front();
}

// Word index of a pointer block, read through a one-block cache.
Lookup pointerWord(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &file,
                   const ResourceHeader &header, VmfsVolume::PointerCache &cache, std::uint64_t a,
                   std::uint64_t index) {
    const std::uint32_t itemSize = header.itemSize;
    const std::uint32_t width = volume.layout->addressBytes;
    // Guards the division and the word access below. With 65536-byte items and 8-byte addresses
    // there are 8192 words, so index 8191 passes and 8192 fails.
    if (itemSize < width || itemSize > kMaxPointerBlock || index >= itemSize / width)
        return {0, true};
    const BlockRef ref = volume.layout->decodeAddress(a);
    std::uint64_t position = ItemPosition(header, ref.entry, ref.item);
    // The file is part of the key because VMFS6 puts blocks from several metafiles through one
    // cache, and equal positions in two of them are different blocks. The size test forces a new
    // read if the item size has changed.
    if (cache.file != &file || cache.position != position || cache.bytes.size() != itemSize) {
        // Read into a fresh buffer: a damaged metafile may send this read
        // through the same cache again.
        std::vector<std::uint8_t> bytes(itemSize, 0);
        // The cache is marked empty before the read, so a failure cannot leave it claiming this
        // block. Bytes, file and position are replaced together once the read has succeeded.
        cache.file = nullptr;
        // Only the sign is tested: readFile returns the count of its last part, not the total, so
        // comparing with itemSize would reject blocks read in several parts.
        if (readFile(volume, handle, position, file, bytes.data(), itemSize) < 0)
            return {0, true};
        cache.bytes = std::move(bytes);
        cache.file = &file;
        cache.position = position;
    }
    ByteView words(cache.bytes.data(), cache.bytes.size());
    const auto at = static_cast<std::size_t>(index) * width;
    return {width == 8 ? words.le64(at) : words.le32(at), false};
}

// VMFS6 pointer blocks hold 8192 addresses (64 KiB) and lie where their
// address type says: in a sub-block (2), in .pbc.sf (3) or .pb2.sf (5).
constexpr std::uint64_t kPointers6 = 8192;

// One step down a VMFS6 pointer tree. A hole at an upper level passes through as address 0, so
// everything below it is a hole without any read; a wrong type or item size is a failure instead.
Lookup pointerWord6(VmfsVolume &volume, const DeviceHandle &handle, VmfsVolume::PointerCache &cache, std::uint64_t a,
                    std::uint64_t index) {
    if (a == 0)
        return {0, false};
    const BlockRef ref = volume.layout->decodeAddress(a);
    const VmfsFileEntry *file = nullptr;
    const ResourceHeader *header = nullptr;
    if (ref.type == kAddrSubBlock) {
        file = &volume.sbcFile;
        header = &volume.sbcHeader;
    } else if (ref.type == kAddrPointerBlock) {
        file = &volume.pbcFile;
        header = &volume.pbcHeader;
    } else if (ref.type == 5) {
        file = &volume.pb2File;
        header = &volume.pb2Header;
    } else {
        PostLog(volume.log, "error", fmt::format("pointer-block address {:#x} is of type {}, not 2, 3 or 5", a, ref.type),
                kLogError);
        return {0, true};
    }
    // Callers compute indices in units of 8192 words of 8 bytes, so an item must hold at least
    // 65536 bytes. Larger items are accepted and their words past 8191 are not used.
    if (header->itemSize < kPointers6 * 8) {
        PostLog(volume.log, "error",
                fmt::format("pointer block at {:#x}: resources of {} bytes, a pointer block takes {}", a,
                            header->itemSize, kPointers6 * 8),
                kLogError);
        return {0, true};
    }
    return pointerWord(volume, handle, *file, *header, cache, a, index);
}

// Pointer-block lookup: an address that is not a pointer block (or carries
// the zero flag) is the answer itself.
Lookup pointerLookup(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t a, std::uint64_t i) {
    const BlockRef ref = volume.layout->decodeAddress(a);
    // The address goes back undecoded, because readFile decodes it again and turns a zero flag
    // into zeros or a file-block type into a direct read.
    if (ref.toBeZeroed || ref.type != kAddrPointerBlock)
        return {a, false};
    return pointerWord(volume, handle, volume.pbcFile, volume.pbcHeader, volume.pbcCache, a, i);
}

// Does no test of its own on the address. resolve returns a hole before calling it with 0, as 0
// would otherwise be decoded like any other address.
Lookup secondLevelLookup(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t a, std::uint64_t j) {
    return pointerWord(volume, handle, volume.pb2File, volume.pb2Header, volume.pb2Cache, a, j);
}

// Word index of the pointer block at a, read from the metafile its type
// names; address 0 is a hole.
Lookup typedPointerWord(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t a, std::uint64_t index) {
    if (a == 0)
        return {0, false};
    const BlockRef ref = volume.layout->decodeAddress(a);
    // The index was computed from the .pbc.sf item size even for a block in .pb2.sf; pointerWord
    // checks it against the header of the metafile really used.
    if (ref.type == kAddrPointerBlock)
        return pointerWord(volume, handle, volume.pbcFile, volume.pbcHeader, volume.pbcCache, a, index);
    if (ref.type == kAddrPointerBlock2)
        return pointerWord(volume, handle, volume.pb2File, volume.pb2Header, volume.pb2Cache, a, index);
    PostLog(volume.log, "error", fmt::format("Address {:#x} of type {} where a pointer block is expected", a, ref.type),
            kLogError);
    return {0, true};
}

// Pointer levels as VMFS5 and later keep them: every level holds
// per = .pbc.sf item size / address width words, so block k of the file is
// word k mod per of a pointer block, the upper part of k choosing the blocks
// above it. levels is 1 or 2.
Lookup typedLookup(VmfsVolume &volume, const DeviceHandle &handle, const FileMap &map, std::uint64_t k,
                   int levels) {
    const Layout &layout = *volume.layout;
    // Example with 4096-byte items and 4-byte addresses: per is 1024, and two levels span 1048576
    // blocks. Block 1050000 then has q = 1, word 1025 mod 1024 = 1 in the upper block and word 400
    // in the lower one.
    const std::uint64_t per = volume.pbcHeader.itemSize / layout.addressBytes;
    if (per == 0)
        return {0, true};
    const std::uint64_t span = levels == 1 ? per : mulSat(per, per);
    const std::uint64_t q = k / span;
    if (q >= layout.tableEntries) {
        PostLog(volume.log, "error", "Beyond the inode indexs", kLogError);
        return {0, true};
    }
    // For one level this is the lower pointer block itself; for two it names the upper block, and
    // the step below replaces it with the lower one. An address 0 at either level comes out as a
    // hole.
    Lookup at{map.tableEntry(layout, q), false};
    if (levels == 2) {
        at = typedPointerWord(volume, handle, at.address, (k / per) % per);
        if (at.failed)
            return at;
    }
    return typedPointerWord(volume, handle, at.address, k % per);
}

// Finds the address of the block that holds offset, without reading file data. The descriptor's
// zero-level type gives the depth; then VMFS6, layouts that choose the metafile by address type,
// and the older fixed order of metafiles each have their own branch, tested in that order. Every
// branch checks the table index before using it, since tableEntry answers 0 beyond the table and
// that would pass for a hole.
Lookup resolve(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset, const VmfsFileEntry &e) {
    const Layout &layout = *volume.layout;
    const std::uint64_t b = e.fileBlockSize;
    // The block size comes from the descriptor and is the divisor in every branch below.
    if (b == 0) {
        PostLog(volume.log, "error", "Inode block size is zero", kLogError);
        return {0, true};
    }
    const TableDepth depth = layout.depth(e.zeroLevelType);
    // Not a failure: such a file has no block address at all. readFile tests the depth again to
    // tell this 0 from a hole.
    if (depth == TableDepth::InDescriptor)
        return {0, false};
    if (depth == TableDepth::Unknown) {
        PostLog(volume.log, "error",
                fmt::format("{}: zero-level address type {} is not one this layout reads", e.name, e.zeroLevelType),
                kLogError);
        return {0, true};
    }
    const FileMap &map = mapOf(volume, handle, e);
    const std::uint64_t entries = layout.tableEntries;
    if (depth == TableDepth::Direct) {
        std::uint64_t i = offset / b;
        if (i >= entries) {
            PostLog(volume.log, "error", "Beyond the inode indexs", kLogError);
            return {0, true};
        }
        return {map.tableEntry(layout, i), false};
    }
    if (layout.generation == 6) {
        // One level: table -> pointer block -> block; two levels: table ->
        // pointer block -> pointer block -> block.
        const bool twoLevels = depth == TableDepth::Double;
        // Example with 1 MiB blocks: a pointer block covers 8 GiB, two levels cover 64 TiB. Offset
        // 10 GiB with one level is table entry 1, word 2048; with two levels it is table entry 0,
        // word 1 of the upper block, word 2048 of the lower.
        const std::uint64_t inner = mulSat(kPointers6, b);
        const std::uint64_t span = twoLevels ? mulSat(inner, kPointers6) : inner;
        const std::uint64_t q = offset / span;
        if (q >= entries) {
            PostLog(volume.log, "error", "Beyond the inode indexs", kLogError);
            return {0, true};
        }
        std::uint64_t a = map.tableEntry(layout, q);
        if (twoLevels) {
            // Each level has its own cache, whichever metafile its block lies in, so going on to
            // the next lower block does not push out the upper one.
            Lookup level2 = pointerWord6(volume, handle, volume.pb2Cache, a, (offset % span) / inner);
            if (level2.failed)
                return level2;
            a = level2.address;
        }
        return pointerWord6(volume, handle, volume.pbcCache, a, (offset % inner) / b);
    }
    if (layout.pointersByType)
        return typedLookup(volume, handle, map, offset / b, depth == TableDepth::Double ? 2 : 1);
    const std::uint64_t p = volume.pbcHeader.itemSize / layout.addressBytes;
    if (depth == TableDepth::Pointer || depth == TableDepth::Pointer2) {
        const bool second = depth == TableDepth::Pointer2;
        // A file whose single pointer level lies in .pb2.sf is divided by that metafile's item
        // size, not by the one of .pbc.sf.
        const std::uint64_t perBlock = second ? volume.pb2Header.itemSize / layout.addressBytes : p;
        std::uint64_t span = mulSat(perBlock, b);
        // An item smaller than one address gives perBlock 0; the lookup fails here rather than
        // dividing by zero.
        if (span == 0)
            return {0, true};
        std::uint64_t q = offset / span;
        if (q >= entries) {
            PostLog(volume.log, "error", "Beyond the inode indexs", kLogError);
            return {0, true};
        }
        const std::uint64_t a = map.tableEntry(layout, q);
        if (!second)
            return pointerLookup(volume, handle, a, (offset % span) / b);
        if (a == 0)
            return {0, false};
        return secondLevelLookup(volume, handle, a, (offset % span) / b);
    }
    // Two pointer levels: table -> .pb2.sf -> .pbc.sf -> file block.
    const std::uint64_t q2 = volume.pb2Header.itemSize / layout.addressBytes;
    // Example with 1 MiB blocks and 1024 words in both kinds of pointer block: inner is 1 GiB,
    // outer 1 TiB. Offset 1 TiB + 5 GiB + 3 MiB gives table entry 1, word 5 of the .pb2.sf block
    // and word 3 of the .pbc.sf block.
    std::uint64_t inner = mulSat(b, p);
    std::uint64_t outer = mulSat(inner, q2);
    if (inner == 0 || outer == 0)
        return {0, true};
    std::uint64_t q = offset / outer;
    if (q >= entries) {
        PostLog(volume.log, "error", "Beyond the inode indexs", kLogError);
        return {0, true};
    }
    std::uint64_t j = (offset % outer) / inner;
    std::uint64_t i = (offset % inner) / b;
    const std::uint64_t top = map.tableEntry(layout, q);
    // No second-level block here: a hole, not item 0 of .pb2.sf.
    if (top == 0)
        return {0, false};
    Lookup level2 = secondLevelLookup(volume, handle, top, j);
    if (level2.failed)
        return level2;
    return pointerLookup(volume, handle, level2.address, i);
}

// Reads at most to the end of the block and returns the count, leaving the rest to the loop in
// readFile. With 1 MiB blocks, block 5 and offset 3 MiB + 4096, it reads from 5 MiB + 4096 and at
// most 1 MiB - 4096 bytes.
std::int64_t fileBlockRead(VmfsVolume &volume, const DeviceHandle &handle, const BlockRef &ref, std::uint64_t offset,
                           std::uint8_t *destination, std::uint64_t n) {
    const std::uint64_t b = volume.blockSize();
    if (b == 0)
        return -1;
    std::uint64_t p = offset % b;
    n = std::min(n, b - p);
    // Saturating arithmetic keeps a huge block number from wrapping round to a valid-looking
    // position; the saturated value is refused below.
    std::uint64_t position = addSat(mulSat(ref.block, b), p);
    if (position == kSaturated || !readLogical(volume, handle, position, destination, static_cast<std::uint32_t>(n))) {
        PostLogName(volume.log, "error", volume.device ? volume.device->displayName : "", kLogError);
        return -1;
    }
    return static_cast<std::int64_t>(n);
}

// A VMFS6 large file block: block << (block-size shift + large-block shift).
std::int64_t largeBlockRead(VmfsVolume &volume, const DeviceHandle &handle, const BlockRef &ref,
                            std::uint64_t offset, std::uint8_t *destination, std::uint64_t n) {
    // The place inside the block is taken from the file offset, so a large block covers a range of
    // the file aligned to its own size. At 512 MiB, offset 700 MiB in block 3 lies 188 MiB in, at
    // 1724 MiB on the volume, with 324 MiB left.
    const std::uint64_t b = largeBlockSize(volume);
    if (b == 0)
        return -1;
    std::uint64_t p = offset % b;
    // The second limit stops at the block's end, the third keeps the count within the signed 32
    // bits that readFile returns.
    n = std::min({n, b - p, std::uint64_t{std::numeric_limits<std::int32_t>::max()}});
    std::uint64_t position = addSat(mulSat(ref.block, b), p);
    if (position == kSaturated || !readLogical(volume, handle, position, destination, static_cast<std::uint32_t>(n))) {
        PostLogName(volume.log, "error", volume.device ? volume.device->displayName : "", kLogError);
        return -1;
    }
    return static_cast<std::int64_t>(n);
}

// A sub-block is an item of .sbc.sf, so its bytes are fetched by a nested readFile on that
// metafile, which resolves its own blocks in turn.
std::int64_t subBlockRead(VmfsVolume &volume, const DeviceHandle &handle, const BlockRef &ref, std::uint64_t offset,
                          std::uint8_t *destination, std::uint64_t n) {
    const std::uint32_t s = volume.sbcHeader.itemSize;
    if (s == 0)
        return -1;
    std::uint32_t d = static_cast<std::uint32_t>(offset % s);
    n = std::min<std::uint64_t>(n, s - d);
    std::uint64_t position = addSat(ItemPosition(volume.sbcHeader, ref.entry, ref.item), d);
    // A sub-block must lie wholly inside .sbc.sf, or part of it would be left unread.
    if (position > volume.sbcFile.size || n > volume.sbcFile.size - position)
        return -1;
    if (readFile(volume, handle, position, volume.sbcFile, destination, static_cast<std::uint32_t>(n)) < 0)
        return -1;
    // Returns n and not readFile's result, which covers only the last part when the sub-block
    // crosses a file block of .sbc.sf.
    return static_cast<std::int64_t>(n);
}

// Copies data stored inside the descriptor. An entry with blocks or without size is refused, which
// is also how readFile turns a failed lookup of an ordinary file into -1. The result is the
// descriptor's read count, so it tells success from failure and not how many bytes were copied.
std::int32_t descriptorDataRead(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &e,
                                std::uint64_t offset, std::uint8_t *destination, std::uint32_t length) {
    if (e.blockCount != 0 || e.size == 0)
        return -1;
    // The bytes come from the descriptor at the entry's own address.
    std::shared_ptr<const FileMap> own;
    const FileMap *map = &mapOf(volume, handle, e);
    // mapOf searches by descriptorAddress, while e.address is the address written in the
    // descriptor itself. Where they differ, or nothing was loaded, the descriptor is loaded by
    // e.address, and own keeps it alive until the copy is done.
    if (map->address != e.address || map->descriptor.empty()) {
        own = loadFileMap(volume, handle, e.address);
        map = own.get();
    }
    const Layout &layout = *volume.layout;
    // The offset is compared first, so the subtraction after it cannot wrap; together the tests
    // keep the copy inside the resident area.
    if (map && offset <= layout.residentBytes && std::uint64_t{length} <= layout.residentBytes - offset) {
        std::memcpy(destination, map->descriptor.data() + layout.residentOffset + offset, length);
        return map->readCount;
    }
    PostLog(volume.log, "error", "Indata error", kLogError);
    return -1;
}

// Runs step with the volume's log lines held back and dropped; logged says
// whether there were any.
template <typename Step>
auto quietly(VmfsVolume &volume, bool &logged, Step step) {
    // Calls may nest. An inner call's lines reach only its own sink, and the outer call notices
    // the trouble when the plain read that follows an unusable window logs it again.
    struct Held : LogSink {
        bool any = false;
        void post(const LogRecord &) override { any = true; }
    } held;
    LogSink *log = std::exchange(volume.log, &held);
    auto result = step();
    volume.log = log;
    logged = held.any;
    return result;
}

// A window holds bytes of a file as read through the metafiles installed
// now, at the file's size now.
bool windowCurrent(const VmfsVolume &volume, const VmfsVolume::MetafileWindow &w, const VmfsFileEntry &file) {
    // Pointers to the installed maps, so the comparison copies no shared pointer. The order must
    // match the one in keyWindow.
    const std::shared_ptr<const FileMap> *through[4] = {&volume.fdcFile.map, &volume.sbcFile.map,
                                                       &volume.pbcFile.map, &volume.pb2File.map};
    if (w.file != &file || w.fileSize != file.size)
        return false;
    for (int i = 0; i < 4; ++i)
        if (w.through[i] != *through[i])
            return false;
    return true;
}

// The window shares ownership of the four maps. While it does, none of them can be freed and its
// memory given to a new map, so comparing pointers in windowCurrent is enough to see a change.
void keyWindow(const VmfsVolume &volume, VmfsVolume::MetafileWindow &w, const VmfsFileEntry &file) {
    w.file = &file;
    w.fileSize = file.size;
    w.through[0] = volume.fdcFile.map;
    w.through[1] = volume.sbcFile.map;
    w.through[2] = volume.pbcFile.map;
    w.through[3] = volume.pb2File.map;
}

// Descriptors whose fields one batch reads (VMFS6: half a file block).
constexpr std::uint64_t kFieldSlots = 64;

// The slot of the field window holding the descriptor at position, or -1.
std::int64_t fieldSlot(const VmfsVolume &volume, std::uint64_t position) {
    // Returns a slot even if the window is not usable, so a group that failed is recognised and
    // not tried again; the caller tests usable itself. With start 16384 and stride 8192, position
    // 40960 is slot 3 and 41000 is none. Stride 0 marks a window not yet filled.
    const VmfsVolume::FieldWindow &w = volume.fieldWindow;
    if (w.stride == 0 || position < w.start || (position - w.start) % w.stride != 0 ||
        (position - w.start) / w.stride >= w.count || !windowCurrent(volume, w, volume.fdcFile))
        return -1;
    return static_cast<std::int64_t>((position - w.start) / w.stride);
}

// Fills the field window with the fields of the group of kFieldSlots
// descriptors around position that lie wholly in its file block of .fdc.sf;
// of the last one it reads everything from its fields to its end. The
// window serves only when every piece read whole and no log line said
// anything on the way: each of these descriptors read alone would then read
// whole too, through the same file block, without a log line. When it does
// not serve, each descriptor is read whole, the usual way, which logs what
// it finds.
void fillFieldWindow(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t position) {
    const Layout &layout = *volume.layout;
    const VmfsFileEntry &fdc = volume.fdcFile;
    VmfsVolume::FieldWindow &w = volume.fieldWindow;
    // Begins with an unusable window of one slot at position. If one of the early returns is
    // taken, this descriptor alone is remembered as one to read the usual way, and its neighbours
    // still get their own attempt.
    keyWindow(volume, w, fdc);
    w.usable = false;
    w.start = position;
    w.stride = 1;
    w.count = 1;
    const std::uint64_t stride = volume.fdcHeader.itemSize;
    const std::uint64_t b = volume.blockSize();
    const std::uint64_t size = layout.descriptorSize;
    if (stride == 0 || b == 0 || fdc.fileBlockSize != b || position >= fdc.size)
        return;
    const std::uint64_t blockStart = position - position % b;
    const std::uint64_t blockEnd = std::min(addSat(blockStart, b), fdc.size);
    // Example with 1 MiB blocks and 8192-byte descriptors that start 4096 bytes into the block: a
    // position 577536 bytes in is slot 70, so the group starts at slot 64, 528384 bytes in. Only
    // 63 whole descriptors fit before the block ends; the 64th would cross it and is left out.
    const std::uint64_t base = blockStart + (position - blockStart) % stride;
    const std::uint64_t slot = (position - base) / stride;
    const std::uint64_t start = base + (slot - slot % kFieldSlots) * stride;
    const std::uint64_t first = addSat(start, size);
    const std::uint64_t fit = first != kSaturated && blockEnd >= first ? (blockEnd - first) / stride + 1 : 0;
    const std::uint64_t count = std::min(kFieldSlots, fit);
    if (slot % kFieldSlots >= count)
        return;
    // From here on the window covers the whole group, so a later failure marks all its descriptors
    // as ones to be read singly, and the group is not tried again while the window stays.
    w.start = start;
    w.stride = stride;
    w.count = static_cast<std::uint32_t>(count);

    bool logged = false;
    const Extent run = quietly(volume, logged, [&] { return extentAt(volume, handle, fdc, start); });
    // The end of the last whole descriptor, not of its fields: the run must hold every descriptor
    // of the group completely.
    const std::uint64_t end = start + (count - 1) * stride + size;
    if (logged || run.kind != ExtentKind::Volume || run.end < end)
        return;
    const std::uint32_t n = layout.fieldsBytes;
    const std::uint32_t last = layout.descriptorSize - layout.metadataOffset;
    // The buffer must have its full size before add stores pointers into it, since a later resize
    // could move it. Each slot takes n bytes, and the last piece runs on to the end of its
    // descriptor.
    if (w.bytes.size() < (kFieldSlots - 1) * n + last)
        w.bytes.resize((kFieldSlots - 1) * n + last);
    w.pieces.clear();
    auto add = [&](std::uint64_t logical, std::uint8_t *into, std::uint32_t length) {
        const auto request = toDeviceRequest(volume, logical, length);
        // The bytes go straight into the window, so the request must need no padding: nothing
        // skipped in front and no longer length.
        if (!request || request->skip != 0 || request->paddedLength != length)
            return false;
        w.pieces.push_back({static_cast<std::int64_t>(request->deviceOffset),
                            std::span(reinterpret_cast<std::byte *>(into), length)});
        return true;
    };
    for (std::uint64_t k = 0; k < count; ++k)
        if (!add(addSat(run.position, k * stride + layout.metadataOffset), w.bytes.data() + k * n,
                 k + 1 < count ? n : last))
            return;
    w.usable = readDevicePieces(handle, w.pieces);
}

} // namespace

// Byte position of an item inside its metafile: a header, then equal areas, each with its bitmap
// entries first and its items after them. With 4 bitmap entries of 16 items per area, entry 9 item
// 3 is item 147 overall, thus item 19 of area 2: headerSize + 2 * areaSize + 4 * bitmapEntrySize +
// 19 * itemSize. Overflow saturates instead of wrapping.
std::uint64_t ItemPosition(const ResourceHeader &h, std::uint64_t entry, std::uint64_t item) {
    std::uint64_t n = addSat(mulSat(entry, h.itemsPerBitmapEntry), item);
    std::uint64_t perArea = std::uint64_t{h.bitmapEntriesPerArea} * h.itemsPerBitmapEntry;
    // A header without items per area gives position 0, which avoids the division by zero below.
    if (perArea == 0)
        return 0;
    std::uint64_t position = h.headerSize;
    position = addSat(position, mulSat(n / perArea, h.areaSize));
    position = addSat(position, std::uint64_t{h.bitmapEntriesPerArea} * h.bitmapEntrySize);
    position = addSat(position, mulSat(n % perArea, h.itemSize));
    return position;
}

std::uint64_t descriptorPosition(const VmfsVolume &volume, std::uint32_t address) {
    const BlockRef ref = volume.layout->decodeAddress(address);
    return ItemPosition(volume.fdcHeader, ref.entry, ref.item);
}

// An index past the table gives 0, the same value as a hole, so callers that must tell the two
// apart check the index first. With 8-byte addresses, entry 3 lies 24 bytes after tableOffset.
std::uint64_t FileMap::tableEntry(const Layout &layout, std::uint64_t i) const {
    if (i >= layout.tableEntries)
        return 0;
    ByteView d(descriptor.data(), descriptor.size());
    const std::size_t at = layout.tableOffset + static_cast<std::size_t>(i) * layout.addressBytes;
    return layout.addressBytes == 8 ? d.le64(at) : d.le32(at);
}

void decodeDescriptor(const Layout &layout, ByteView d, VmfsFileEntry &e) {
    decodeFields(d, layout.metadataOffset, e);
}

// m is where the fields begin: metadataOffset in a whole descriptor, 0 in the field window, which
// stores nothing in front of them. The furthest field ends at m + 72, so the view must reach that
// far.
void decodeFields(ByteView d, std::size_t m, VmfsFileEntry &e) {
    // For any other type value e.kind stays as the caller set it, while the raw value is still
    // stored in e.type.
    std::uint32_t type = d.le32(m + 0x0C);
    if (type == kTypeDirectory)
        e.kind = kKindDirectory;
    else if (type == kTypeFile)
        e.kind = kKindFile;
    else if (type == kTypeMetafile)
        e.kind = kKindMetafile;
    e.mode = d.le32(m + 0x40);
    e.blockCount = d.le64(m + 0x24);
    e.fileBlockSize = d.le64(m + 0x1C);
    e.size = d.le64(m + 0x14);
    e.type = type;
    e.zeroLevelType = d.le32(m + 0x44);
    e.modifyTime = d.le32(m + 0x2C);
    e.changeTime = d.le32(m + 0x30);
    // The address the descriptor gives for itself. The address it was looked up by is kept apart
    // in descriptorAddress, which readDescriptorFields sets.
    e.address = d.le32(m);
}

std::int32_t readFileQuietly(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset,
                             const VmfsFileEntry &file, void *destination, std::uint32_t length, bool &logged) {
    return quietly(volume, logged, [&] { return readFile(volume, handle, offset, file, destination, length); });
}

// Serves small metafile reads from one larger buffered piece. False means only that the window
// cannot serve this request; the caller then reads directly, and that read logs whatever is wrong.
bool readThroughWindow(VmfsVolume &volume, const DeviceHandle &handle, VmfsVolume::MetafileWindow &w,
                       const VmfsFileEntry &file, std::uint64_t position, std::uint8_t *destination,
                       std::uint32_t size, std::uint64_t span) {
    // Pieces of span bytes at most, never across a file block of the file.
    const std::uint64_t kPiece = std::max<std::uint64_t>(span, 1);
    const std::uint64_t b = volume.blockSize();
    if (b == 0 || file.fileBlockSize != b || file.type == kTypeRawMapping || position >= file.size ||
        size > file.size - position)
        return false;
    // A window that failed is not read again while positions stay inside it; it is replaced when
    // one falls outside or a metafile map or the file size changes.
    if (!windowCurrent(volume, w, file) || position < w.start || position - w.start >= w.length) {
        const std::uint64_t blockStart = position - position % b;
        // With 64 KiB pieces and 1 MiB blocks, position 200 KiB loads 192 to 256 KiB. The limits
        // at blockStart and blockStart + b matter when the span is larger than a block or does not
        // divide it.
        const std::uint64_t start = std::max(blockStart, position - position % kPiece);
        const std::uint64_t end = std::min({blockStart + b, start + kPiece, file.size});
        keyWindow(volume, w, file);
        w.start = start;
        w.length = end - start;
        if (w.bytes.size() < w.length)
            w.bytes.resize(w.length);
        bool logged = false;
        const std::int32_t got = readFileQuietly(volume, handle, start, file, w.bytes.data(),
                                                 static_cast<std::uint32_t>(w.length), logged);
        // readFile reports the count of its last part, so equality also shows that the piece came
        // in one part.
        w.usable = !logged && got >= 0 && static_cast<std::uint64_t>(got) == w.length;
    }
    // A request that starts inside the window but runs past its end is not put together from two
    // windows; it is left to the caller.
    if (!w.usable || position + size > w.start + w.length)
        return false;
    std::memcpy(destination, w.bytes.data() + (position - w.start), size);
    return true;
}

// Reads many pieces of a file in one device batch, without going through readFile. The pieces must
// be in ascending order and each must lie within one run; the whole range from..to must be backed
// by the volume, with no holes. No data is read until all pieces have passed, so on false the
// caller has to read them another way.
bool readFilePieces(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &file, std::uint64_t from,
                    std::uint64_t to, std::span<const FilePiece> pieces, FilePieceBatch &batch) {
    batch.device.clear();
    batch.runs.clear();
    const std::uint32_t s = volume.partition ? volume.partition->sectorSize : 0;
    if (s == 0 || from >= to || to > file.size)
        return false;
    auto add = [&](std::uint64_t logical, std::span<std::uint8_t> bytes) {
        const auto length = static_cast<std::uint32_t>(bytes.size());
        const auto request = toDeviceRequest(volume, logical, length);
        // The size is compared after the cast to catch a piece too long for 32 bits. The other
        // tests demand a request that starts and ends on device boundaries, as there is no room
        // for padding in the caller's buffer.
        if (bytes.size() != length || !request || request->skip != 0 || request->paddedLength != length)
            return false;
        batch.device.push_back({static_cast<std::int64_t>(request->deviceOffset), std::as_writable_bytes(bytes)});
        return true;
    };
    // Runs are found first: the tails buffer must not move once pieces point into it.
    auto &runs = batch.runs;
    for (std::uint64_t at = from; at < to;) {
        bool logged = false;
        const Extent run = quietly(volume, logged, [&] { return extentAt(volume, handle, file, at); });
        // A run that does not end beyond at would keep this loop from advancing, so it counts as a
        // failure.
        if (logged || run.kind != ExtentKind::Volume || run.end <= at)
            return false;
        runs.emplace_back(at, run);
        at = std::min(run.end, to);
    }
    if (batch.tails.size() < runs.size() * s)
        batch.tails.resize(runs.size() * s);
    std::size_t next = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto &[at, run] = runs[i];
        const std::uint64_t end = std::min(run.end, to);
        // next carries on from run to run, which is why the order matters: a piece that starts
        // before the current run can no longer be placed and fails the call.
        for (; next < pieces.size() && pieces[next].offset < end; ++next) {
            const FilePiece &p = pieces[next];
            if (p.offset < at || p.bytes.size() > end - p.offset || !add(run.position + (p.offset - at), p.bytes))
                return false;
        }
        // The last sector of each run joins the batch in its own slot of tails, so the far end of
        // a run is read even where no piece lies there. A run shorter than a sector is refused.
        if (end - at < s || !add(run.position + (end - at) - s, std::span(batch.tails.data() + i * s, s)))
            return false;
    }
    // Pieces left over start at or after to; they fail the call before the device is touched.
    return next == pieces.size() && readDevicePieces(handle, batch.device);
}

// Returns null for an address that is not a descriptor's or when the read fails. The result may be
// refilled by the next call once the caller lets go of it, so whoever needs it longer must hold
// the shared pointer, not a bare reference.
std::shared_ptr<const FileMap> loadFileMap(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t address) {
    const BlockRef ref = volume.layout->decodeAddress(address);
    if (ref.type != kAddrDescriptor)
        return nullptr;
    // The map handed out last is filled again when no one kept it (most
    // listed files are decoded and let go), so a mount allocates no map per entry.
    std::shared_ptr<FileMap> map = volume.spareMap;
    // The volume's own pointer counts as one; a higher count means someone still uses the map, and
    // a new one takes its place as the spare.
    if (!map || map.use_count() > 1) {
        map = std::make_shared<FileMap>();
        volume.spareMap = map;
    }
    map->address = address;
    map->readCount = 0;
    const std::uint32_t size = volume.layout->descriptorSize;
    // Clears what an earlier descriptor left in a reused map. Where the lock half is skipped,
    // those bytes stay zero, and all offsets still count from the descriptor's start.
    map->descriptor.assign(size, 0);
    // A VMFS6 descriptor's first half is its lock block: only the root's
    // (whose magic the mount checks) is fetched, of the others only the
    // metadata half.
    const std::uint32_t skip =
        volume.layout->generation == 6 && address != kRootAddress ? volume.layout->metadataOffset : 0;
    const std::uint64_t position = addSat(descriptorPosition(volume, address), skip);
    if (readThroughWindow(volume, handle, volume.descriptorWindow, volume.fdcFile, position,
                          map->descriptor.data() + skip, size - skip)) {
        map->readCount = static_cast<std::int32_t>(size - skip);
        return map;
    }
    map->readCount = readFile(volume, handle, position, volume.fdcFile, map->descriptor.data() + skip, size - skip);
    if (map->readCount < 0)
        return nullptr;
    return map;
}

// Fills entry from the field window where possible and otherwise from the whole descriptor. map is
// set only in the second case; after the first, mapOf loads the descriptor by descriptorAddress
// when the table is needed. On false, entry is unchanged and map is empty.
bool readDescriptorFields(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t address,
                          VmfsFileEntry &entry, std::shared_ptr<const FileMap> &map) {
    const Layout &layout = *volume.layout;
    map.reset();
    // The root's whole descriptor is read, lock included, as the mount reads it.
    if (layout.fieldsBytes != 0 && address != kRootAddress && layout.decodeAddress(address).type == kAddrDescriptor) {
        const std::uint64_t position = descriptorPosition(volume, address);
        std::int64_t slot = fieldSlot(volume, position);
        // Position is looked up again after filling, since the group's start and thus the slot are
        // only known then.
        if (slot < 0) {
            fillFieldWindow(volume, handle, position);
            slot = fieldSlot(volume, position);
        }
        const VmfsVolume::FieldWindow &w = volume.fieldWindow;
        // A slot in an unusable window falls through to the full read below.
        if (slot >= 0 && w.usable) {
            const std::size_t at = static_cast<std::size_t>(slot) * layout.fieldsBytes;
            decodeFields(ByteView(w.bytes.data() + at, layout.fieldsBytes), 0, entry);
            entry.descriptorAddress = address;
            return true;
        }
    }
    std::shared_ptr<const FileMap> loaded = loadFileMap(volume, handle, address);
    if (!loaded)
        return false;
    decodeDescriptor(layout, ByteView(loaded->descriptor.data(), loaded->descriptor.size()), entry);
    entry.descriptorAddress = address;
    map = std::move(loaded);
    return true;
}

// Gives the raw table: depending on the file's depth its entries are file blocks, sub-blocks or
// pointer blocks, and 0 where nothing is assigned.
std::vector<std::uint64_t> addressTable(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry) {
    const FileMap &map = mapOf(volume, handle, entry);
    std::vector<std::uint64_t> table(volume.layout->tableEntries);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = map.tableEntry(*volume.layout, i);
    return table;
}

// Drops the failed flag, so 0 may mean a hole, data in the descriptor or a failed lookup. pieceAt
// and extentAt keep failures apart from holes.
std::uint64_t resolveBlock(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset,
                           const VmfsFileEntry &entry) {
    return resolve(volume, handle, offset, entry).address;
}

// Both tests are needed, as descriptorDataRead refuses an entry that counts blocks.
bool keepsDataInDescriptor(const VmfsVolume &volume, const VmfsFileEntry &e) {
    return e.blockCount == 0 && volume.layout->depth(e.zeroLevelType) == TableDepth::InDescriptor;
}

// Reads part by part, each ending at a block boundary. A negative result is a failure; otherwise
// it is the count of the last part, not the total: 3 MiB from offset 512 KiB with 1 MiB blocks
// comes in parts of 512 KiB, 1 MiB, 1 MiB and 512 KiB and returns 512 KiB. A request past the
// file's end stops there with a log line, and returns 0 if it began there.
std::int32_t readFile(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset,
                      const VmfsFileEntry &e, void *destination, std::uint32_t length) {
    if (e.type == kTypeRawMapping) {
        PostLog(volume.log, "error", "Rdm type", kLogError);
        return -1;
    }
    if (length == 0)
        return 0;
    if (readNesting >= kMaxReadNesting) {
        PostLog(volume.log, "error", "Metafile reads nest too deep", kLogError);
        return -1;
    }
    NestingGuard nesting;
    // The result is a signed 32-bit count.
    length = std::min<std::uint32_t>(length, std::numeric_limits<std::int32_t>::max());
    auto *out = static_cast<std::uint8_t *>(destination);
    std::int64_t last = 0;
    for (;;) {
        if (offset >= e.size) {
            PostLog(volume.log, "error", "Beyond the file size", kLogError);
            return static_cast<std::int32_t>(last);
        }
        // Only wanted is cut to the file size. length keeps the full request, so the next round
        // meets the end-of-file test above.
        const std::uint64_t wanted = std::min<std::uint64_t>(length, e.size - offset);
        Lookup found = resolve(volume, handle, offset, e);
        const std::uint64_t a = found.address;
        std::int64_t count;
        if (a == 0) {
            bool tableAddressed = volume.layout->depth(e.zeroLevelType) != TableDepth::InDescriptor;
            // The older layout reads a file without blocks from its
            // descriptor; from VMFS5 on an address 0 is always a hole.
            if (found.failed || !tableAddressed || (e.blockCount == 0 && volume.layout->generation < 5))
                return descriptorDataRead(volume, handle, e, offset, out, length);
            // A hole of a thin file: no block behind this part, so it reads as zeros.
            count = static_cast<std::int64_t>(
                std::min(e.fileBlockSize - offset % e.fileBlockSize, wanted));
            // The division in count is sound because resolve fails on a block size of zero, and a
            // failed lookup has already left through the descriptor branch.
            std::memset(out, 0, static_cast<std::size_t>(count));
        } else {
            const BlockRef ref = volume.layout->decodeAddress(a);
            // The zero flag overrides the type, so a flagged block is not read whatever it is.
            std::uint32_t type = ref.toBeZeroed ? kAddrNone : ref.type;
            // Must come before the test for types of 4 and up, which would refuse the large
            // block's 7.
            if (type == v6::kAddrLargeBlock && volume.layout->generation == 6) {
                count = largeBlockRead(volume, handle, ref, offset, out, wanted);
            } else if (type >= 4) {
                PostLog(volume.log, "error", "Valid block type", kLogError);
                return -1;
            } else if (type == kAddrPointerBlock) {
                // After resolve has followed all levels, a pointer block in place of data means
                // the tree is deeper than the descriptor says.
                return -1;
            } else if (type == kAddrNone) {
                const std::uint64_t b = volume.blockSize();
                if (b == 0)
                    return -1;
                count = static_cast<std::int64_t>(std::min(b - offset % b, wanted));
                std::memset(out, 0, static_cast<std::size_t>(count));
            } else if (type == kAddrFileBlock) {
                count = fileBlockRead(volume, handle, ref, offset, out, wanted);
            } else {
                count = subBlockRead(volume, handle, ref, offset, out, wanted);
            }
        }
        // A part of zero bytes would repeat the same round for ever, so it ends the read like an
        // error.
        if (count <= 0)
            return -1;
        offset += static_cast<std::uint64_t>(count);
        out += count;
        length -= static_cast<std::uint32_t>(count);
        last = count;
        if (length == 0)
            return static_cast<std::int32_t>(count);
    }
}

// Tells whether the part at offset is data, zeros or unreadable and where that part ends, without
// reading file data. Calling it again with each returned end walks the file up to its size.
Piece pieceAt(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &e, std::uint64_t offset) {
    if (offset >= e.size)
        return {PieceKind::Zeros, e.size};
    if (e.type == kTypeRawMapping)
        return {PieceKind::Failed, e.size};
    const Layout &layout = *volume.layout;
    // Without blocks, or with data in the descriptor, the whole file is reported as one piece of
    // data, and readFile sorts out where the bytes come from.
    if (layout.depth(e.zeroLevelType) == TableDepth::InDescriptor || e.blockCount == 0)
        return {PieceKind::Data, e.size};
    const Lookup found = resolve(volume, handle, offset, e);
    if (found.failed)
        return {PieceKind::Failed, e.size};
    std::uint64_t span = e.fileBlockSize;
    PieceKind kind = PieceKind::Zeros;
    if (found.address != 0) {
        const BlockRef ref = layout.decodeAddress(found.address);
        if (!ref.toBeZeroed && ref.type != kAddrNone)
            kind = PieceKind::Data;
        else
            span = volume.blockSize();
    }
    if (span == 0)
        return {PieceKind::Failed, e.size};
    // With a span of 1 MiB, offset 2.5 MiB gives an end of 3 MiB, or the file size if that comes
    // first.
    const std::uint64_t end = addSat(offset - offset % span, span);
    return {kind, std::min(end, e.size)};
}

// Finds where the bytes at offset lie on the volume, so that fillFieldWindow and readFilePieces
// can read the device directly. Other covers everything that has to go through readFile instead:
// sub-blocks, descriptor data, raw mappings and failed lookups.
Extent extentAt(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &e, std::uint64_t offset) {
    const Layout &layout = *volume.layout;
    if (offset >= e.size || e.type == kTypeRawMapping || e.fileBlockSize == 0 ||
        layout.depth(e.zeroLevelType) == TableDepth::InDescriptor)
        return {ExtentKind::Other, e.size};
    auto endOf = [&](std::uint64_t span) { return std::min(addSat(offset - offset % span, span), e.size); };
    const Lookup found = resolve(volume, handle, offset, e);
    if (found.failed)
        return {ExtentKind::Other, endOf(e.fileBlockSize)};
    if (found.address == 0) {
        // The older layout reads a file without blocks from its descriptor.
        if (e.blockCount == 0 && layout.generation < 5)
            return {ExtentKind::Other, e.size};
        return {ExtentKind::Zeros, endOf(e.fileBlockSize)};
    }
    const BlockRef ref = layout.decodeAddress(found.address);
    const std::uint32_t type = ref.toBeZeroed ? kAddrNone : ref.type;
    const bool large = type == v6::kAddrLargeBlock && layout.generation == 6;
    // The extent of a large block runs to the end of that block, so one lookup covers up to 512
    // MiB of the file.
    const std::uint64_t b = large ? largeBlockSize(volume) : volume.blockSize();
    if (b == 0)
        return {ExtentKind::Other, endOf(e.fileBlockSize)};
    if (type == kAddrNone)
        return {ExtentKind::Zeros, endOf(b)};
    if (!large && type != kAddrFileBlock)
        return {ExtentKind::Other, endOf(e.fileBlockSize)};
    // The position belongs to offset itself, not to the start of its block; callers add their
    // distance from offset to it and must stay below the extent's end.
    const std::uint64_t position = addSat(mulSat(ref.block, b), offset % b);
    if (position == kSaturated)
        return {ExtentKind::Other, endOf(b)};
    return {ExtentKind::Volume, endOf(b), position};
}

} // namespace ks
