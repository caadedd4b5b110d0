// Apple partition map.
//
// Block 0, the driver descriptor (big-endian): "ER" at 0, block size (16-bit)
// at 2, device size in blocks (32-bit) at 4. From block 1 on, one map entry
// per block: "PM" at 0, entries in the map at 4, first block at 8, block
// count at 12, type text (32 bytes, NUL-terminated) at 48.
#include "partitions/maps.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ks::maps {

namespace {

// Map blocks read at once.
constexpr std::uint64_t kChunkEntries = 64;

bool isHfsType(const std::string &type) {
    return type == "Apple_HFS" || type == "Apple_HFSX" || type == "Apple_HFS+";
}

} // namespace

void readAppleMap(Walk &walk, ByteView head) {
    const std::uint32_t blockSize = head.be16(2);
    if (blockSize == 0 || blockSize % 512 != 0)
        return;
    walk.device.bytesPerSector = static_cast<std::int32_t>(blockSize);
    walk.device.sizeBytes = static_cast<std::int64_t>(head.be32(4)) * blockSize;

    // The first entry lies one block in; with blocks of 2048 bytes and more
    // it is past the bytes read first and is fetched on its own.
    std::vector<std::uint8_t> own;
    ByteView first;
    if (head.has(blockSize, 16)) {
        first = ByteView(head.data() + blockSize, head.size() - blockSize);
    } else {
        own.assign(blockSize, 0);
        if (readDevice(walk.handle, own.data(), blockSize, blockSize) == 0)
            return;
        first = ByteView(own.data(), own.size());
    }
    if (!first.matches(0, "PM"))
        return;
    const std::uint64_t entries = first.be32(4), mapStart = first.be32(8);
    walk.counter = static_cast<int>(walk.device.partitions.size());

    // Every map entry carries "PM": the first block without it ends the map,
    // so a garbage entry count cannot make the walk read the whole device.
    std::vector<std::uint8_t> chunk(kChunkEntries * blockSize);
    for (std::uint64_t done = 0; done < entries;) {
        const std::uint64_t n = std::min(kChunkEntries, entries - done);
        std::int64_t offset = 0;
        if (!walk.spend() || !sectorOffset(mapStart + done, blockSize, offset))
            return;
        std::fill(chunk.begin(), chunk.end(), 0);
        const std::uint32_t got =
            readDevice(walk.handle, chunk.data(), static_cast<std::uint32_t>(n * blockSize), offset);
        if (got == 0)
            return;
        for (std::uint64_t i = 0; i < n; ++i) {
            ByteView e(chunk.data() + i * blockSize, blockSize);
            if (!e.matches(0, "PM"))
                return;
            if (isHfsType(e.cString(48, 32)))
                walk.region(e.be32(8), e.be32(12));
        }
        done += n;
    }
}

} // namespace ks::maps
