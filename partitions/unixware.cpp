// UnixWare slice table inside a partition of type 0x63.
//
// Sector 29 of the partition holds the disk information, the table follows
// in the same read (little-endian):
//   +4    0xCA5E600D (disk information sanity)
//   +36   bytes per sector
//   +40   first sector of the slices' address space
//   +156  0x600DDEEE (table sanity)
//   +216  16 slices of 12 bytes: tag (16-bit) +0, first sector +4, sectors +8
#include "partitions/maps.h"

#include "partitions/signatures.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace ks::maps {

namespace {

const char *tagLabel(std::uint16_t tag) {
    static const char *const labels[] = {"",    "boot",  "root",  "swap", "user", "disk",
                                         "sector", "other", "track", "stand", "var", "home",
                                         "dump", "alternate", "public", "private"};
    return tag < std::size(labels) ? labels[tag] : "";
}

// A slice holding VxFS becomes "VXFS"; the superblock lies 1 KiB in. Eight
// sectors are read, but never more than the 4 KiB that hold the fields.
void sliceVxfs(const DeviceHandle &handle, Partition &slice) {
    const std::uint64_t length = std::min<std::uint64_t>(8ull * slice.sectorSize, 4096);
    if (length == 0)
        return;
    std::vector<std::uint8_t> bytes(length, 0);
    if (readDevice(handle, bytes.data(), static_cast<std::uint32_t>(length), slice.startOffset) == 0)
        return;
    if (!recogniseVxfs(ByteView(bytes.data(), bytes.size()), slice))
        slice.fsName = "unix";
}

void append(Walk &walk, Partition record) {
    record.name = fmt::format("Partition{}", walk.counter);
    walk.device.partitions.push_back(std::move(record));
    ++walk.counter;
}

} // namespace

void readUnixWareSlices(Walk &walk, std::uint64_t firstSector, std::uint64_t sectorCount) {
    const std::uint64_t sectorBytes = walk.sectorBytes();
    Partition base;
    std::int64_t tableOffset = 0;
    if (!walk.spend() || !sectorOffset(firstSector + 29, sectorBytes, tableOffset) ||
        !sectorOffset(firstSector, sectorBytes, base.startOffset) ||
        !sectorOffset(sectorCount, sectorBytes, base.sizeBytes))
        return;
    std::vector<std::uint8_t> bytes(2 * sectorBytes, 0);
    if (readDevice(walk.handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), tableOffset) == 0)
        return;
    ByteView t(bytes.data(), bytes.size());
    base.devicePath = walk.device.path;
    base.fsName = "unix";
    base.sectorSize = static_cast<std::uint32_t>(sectorBytes);
    base.origin = 0;
    if (t.le32(4) != 0xCA5E600D || t.le32(156) != 0x600DDEEE) {
        append(walk, base);
        return;
    }
    const std::uint64_t sliceSector = t.le32(36), logicalStart = t.le32(40);
    for (int i = 0; i < 16; ++i) {
        const std::size_t at = 216 + 12 * static_cast<std::size_t>(i);
        const std::uint16_t tag = t.le16(at);
        if (tag == 0)
            continue;
        Partition slice = base;
        slice.label = tagLabel(tag);
        slice.sectorSize = static_cast<std::uint32_t>(sliceSector);
        // A slice whose position or size does not fit a 64-bit offset is left out.
        if (!sectorOffset(logicalStart + t.le32(at + 4), sliceSector, slice.startOffset) ||
            !sectorOffset(t.le32(at + 8), sliceSector, slice.sizeBytes))
            continue;
        sliceVxfs(walk.handle, slice);
        append(walk, slice);
    }
}

} // namespace ks::maps
