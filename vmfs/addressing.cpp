#include "vmfs/addressing.h"
#include "base/saturating.h"

#include <algorithm>
#include <cstring>
#include <limits>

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
struct NestingGuard {
    NestingGuard() { ++readNesting; }
    ~NestingGuard() { --readNesting; }
};

// The outcome of a block lookup: the address, or a failure that must not be
// mistaken for a hole.
struct Lookup {
    std::uint32_t address = 0;
    bool failed = false;
};

// Word index of a pointer block, read through a one-block cache.
Lookup pointerWord(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &file,
                   const ResourceHeader &header, VmfsVolume::PointerCache &cache, std::uint32_t a,
                   std::uint64_t index) {
    std::uint32_t itemSize = header.itemSize;
    if (itemSize < 4 || itemSize > kMaxPointerBlock || index >= itemSize / 4)
        return {0, true};
    std::uint64_t position = ItemPosition(header, resourceEntry(a), resourceItem(a));
    if (cache.file != &file || cache.position != position || cache.bytes.size() != itemSize) {
        // Read into a fresh buffer: a damaged metafile may send this read
        // through the same cache again.
        std::vector<std::uint8_t> bytes(itemSize, 0);
        cache.file = nullptr;
        if (readFile(volume, handle, position, file, bytes.data(), itemSize) < 0)
            return {0, true};
        cache.bytes = std::move(bytes);
        cache.file = &file;
        cache.position = position;
    }
    return {ByteView(cache.bytes.data(), cache.bytes.size()).le32(static_cast<std::size_t>(index) * 4), false};
}

// Pointer-block lookup: an address that is not a pointer block (or carries
// the zero flag) is the answer itself.
Lookup pointerLookup(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t a, std::uint64_t i) {
    if ((a & kAddrToBeZeroed) || addressType(a) != kAddrPointerBlock)
        return {a, false};
    return pointerWord(volume, handle, volume.pbcFile, volume.pbcHeader, volume.pbcCache, a, i);
}

Lookup secondLevelLookup(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t a, std::uint64_t j) {
    return pointerWord(volume, handle, volume.pb2File, volume.pb2Header, volume.pb2Cache, a, j);
}

Lookup resolve(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset, const VmfsFileEntry &e) {
    const std::uint64_t b = e.fileBlockSize;
    if (b == 0) {
        PostLog(volume.log, "error", "Inode block size is zero", kLogError);
        return {0, true};
    }
    const std::uint32_t z = e.zeroLevelType;
    if (z == 1 || z == 2) {
        std::uint64_t i = offset / b;
        if (i >= 256) {
            PostLog(volume.log, "error", "Beyond the inode indexs", kLogError);
            return {0, true};
        }
        return {e.addressTable[i], false};
    }
    if (z == 0 || z == 4)
        return {0, false};
    const std::uint64_t p = volume.pbcHeader.itemSize / 4;
    if (z == 3) {
        std::uint64_t span = mulSat(p, b);
        if (span == 0)
            return {0, true};
        std::uint64_t q = offset / span;
        if (q >= 256) {
            PostLog(volume.log, "error", "Beyond the inode indexs", kLogError);
            return {0, true};
        }
        return pointerLookup(volume, handle, e.addressTable[q], (offset % span) / b);
    }
    // Two pointer levels: table -> .pb2.sf -> .pbc.sf -> file block.
    const std::uint64_t q2 = volume.pb2Header.itemSize / 4;
    std::uint64_t inner = mulSat(b, p);
    std::uint64_t outer = mulSat(inner, q2);
    if (inner == 0 || outer == 0)
        return {0, true};
    std::uint64_t q = offset / outer;
    if (q >= 256) {
        PostLog(volume.log, "error", "Beyond the inode indexs", kLogError);
        return {0, true};
    }
    std::uint64_t j = (offset % outer) / inner;
    std::uint64_t i = (offset % inner) / b;
    // No second-level block here: a hole, not item 0 of .pb2.sf.
    if (e.addressTable[q] == 0)
        return {0, false};
    Lookup level2 = secondLevelLookup(volume, handle, e.addressTable[q], j);
    if (level2.failed)
        return level2;
    return pointerLookup(volume, handle, level2.address, i);
}

std::int64_t fileBlockRead(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t a, std::uint64_t offset,
                           std::uint8_t *destination, std::uint64_t n) {
    const std::uint64_t b = volume.blockSize();
    if (b == 0)
        return -1;
    std::uint64_t p = offset % b;
    n = std::min(n, b - p);
    std::uint64_t position = addSat(mulSat(fileBlockNumber(a), b), p);
    if (position == kSaturated || !readLogical(volume, handle, position, destination, static_cast<std::uint32_t>(n))) {
        PostLogName(volume.log, "error", volume.device ? volume.device->displayName : "", kLogError);
        return -1;
    }
    return static_cast<std::int64_t>(n);
}

std::int64_t subBlockRead(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t a, std::uint64_t offset,
                          std::uint8_t *destination, std::uint64_t n) {
    const std::uint32_t s = volume.sbcHeader.itemSize;
    if (s == 0)
        return -1;
    std::uint32_t d = static_cast<std::uint32_t>(offset % s);
    n = std::min<std::uint64_t>(n, s - d);
    std::uint64_t position = addSat(ItemPosition(volume.sbcHeader, resourceEntry(a), resourceItem(a)), d);
    // A sub-block must lie wholly inside .sbc.sf, or part of it would be left unread.
    if (position > volume.sbcFile.size || n > volume.sbcFile.size - position)
        return -1;
    if (readFile(volume, handle, position, volume.sbcFile, destination, static_cast<std::uint32_t>(n)) < 0)
        return -1;
    return static_cast<std::int64_t>(n);
}

std::int32_t descriptorDataRead(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &e,
                                std::uint64_t offset, std::uint8_t *destination, std::uint32_t length) {
    if (e.blockCount != 0 || e.size == 0)
        return -1;
    std::uint8_t descriptor[kDescriptorSize] = {};
    std::int32_t got = readFile(volume, handle, descriptorPosition(volume, e.address), volume.fdcFile, descriptor,
                                kDescriptorSize);
    if (got >= 0 && offset <= 1024 && std::uint64_t{length} <= 1024 - offset) {
        std::memcpy(destination, descriptor + 1024 + offset, length);
        return got;
    }
    PostLog(volume.log, "error", "Indata error", kLogError);
    return -1;
}

} // namespace

std::uint64_t ItemPosition(const ResourceHeader &h, std::uint64_t entry, std::uint64_t item) {
    std::uint64_t n = addSat(mulSat(entry, h.itemsPerBitmapEntry), item);
    std::uint64_t perArea = std::uint64_t{h.bitmapEntriesPerArea} * h.itemsPerBitmapEntry;
    if (perArea == 0)
        return 0;
    std::uint64_t position = h.headerSize;
    position = addSat(position, mulSat(n / perArea, h.areaSize));
    position = addSat(position, std::uint64_t{h.bitmapEntriesPerArea} * 1024);
    position = addSat(position, mulSat(n % perArea, h.itemSize));
    return position;
}

std::uint64_t descriptorPosition(const VmfsVolume &volume, std::uint32_t address) {
    return ItemPosition(volume.fdcHeader, descriptorEntry(address), descriptorItem(address));
}

void decodeDescriptor(ByteView d, VmfsFileEntry &e) {
    std::uint32_t type = d.le32(0x20C);
    if (type == kTypeDirectory)
        e.kind = kKindDirectory;
    else if (type == kTypeFile)
        e.kind = kKindFile;
    else if (type == kTypeMetafile)
        e.kind = kKindMetafile;
    e.mode = d.le32(0x240);
    e.blockCount = d.le64(0x224);
    e.fileBlockSize = d.le64(0x21C);
    e.size = d.le64(0x214);
    e.type = type;
    e.zeroLevelType = d.le32(0x244);
    e.modifyTime = d.le32(0x22C);
    e.changeTime = d.le32(0x230);
    e.address = d.le32(0x200);
    for (std::size_t i = 0; i < e.addressTable.size(); ++i)
        e.addressTable[i] = d.le32(0x400 + 4 * i);
}

int readDescriptor(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t address, VmfsFileEntry &entry) {
    if (addressType(address) != kAddrDescriptor)
        return -1;
    std::uint8_t descriptor[kDescriptorSize] = {};
    if (readFile(volume, handle, descriptorPosition(volume, address), volume.fdcFile, descriptor, kDescriptorSize) < 0)
        return -1;
    decodeDescriptor(ByteView(descriptor, kDescriptorSize), entry);
    return 0;
}

std::uint32_t resolveBlock(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset,
                           const VmfsFileEntry &entry) {
    return resolve(volume, handle, offset, entry).address;
}

bool keepsDataInDescriptor(const VmfsFileEntry &e) {
    return e.blockCount == 0 && (e.zeroLevelType == 0 || e.zeroLevelType == 4);
}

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
        const std::uint64_t wanted = std::min<std::uint64_t>(length, e.size - offset);
        Lookup found = resolve(volume, handle, offset, e);
        std::uint32_t a = found.address;
        std::int64_t count;
        if (a == 0) {
            bool tableAddressed = e.zeroLevelType != 0 && e.zeroLevelType != 4;
            if (found.failed || !tableAddressed || e.blockCount == 0)
                return descriptorDataRead(volume, handle, e, offset, out, length);
            // A hole of a thin file: no block behind this part, so it reads as zeros.
            count = static_cast<std::int64_t>(
                std::min(e.fileBlockSize - offset % e.fileBlockSize, wanted));
            std::memset(out, 0, static_cast<std::size_t>(count));
        } else {
            std::uint32_t type = (a & kAddrToBeZeroed) ? kAddrNone : addressType(a);
            if (type >= 4) {
                PostLog(volume.log, "error", "Valid block type", kLogError);
                return -1;
            }
            if (type == kAddrPointerBlock)
                return -1;
            if (type == kAddrNone) {
                const std::uint64_t b = volume.blockSize();
                if (b == 0)
                    return -1;
                count = static_cast<std::int64_t>(std::min(b - offset % b, wanted));
                std::memset(out, 0, static_cast<std::size_t>(count));
            } else if (type == kAddrFileBlock) {
                count = fileBlockRead(volume, handle, a, offset, out, wanted);
            } else {
                count = subBlockRead(volume, handle, a, offset, out, wanted);
            }
        }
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

} // namespace ks
