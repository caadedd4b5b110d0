#include "partitions/analyse.h"

#include "partitions/maps.h"
#include "partitions/signatures.h"

#include <algorithm>
#include <limits>
#include <fmt/format.h>
#include <vector>

namespace ks {

namespace {

// A file-system boot sector rather than a master boot record: a short jump
// over a BPB (0xEB 0x48 0x90 and 0xEB 0x63 0x90 are boot-loader jumps found
// in master boot records), or a near jump followed by 512 bytes per sector.
bool looksLikeBootSector(ByteView b) {
    if (b.u8(0) == 0xEB && b.u8(2) == 0x90 && b.u8(1) != 0x48 && b.u8(1) != 0x63)
        return true;
    return b.u8(0) == 0xE9 && b.u8(11) == 0 && b.u8(12) == 2;
}

void wholeDevice(maps::Walk &walk) {
    walk.region(0, static_cast<std::uint64_t>(std::max<std::int64_t>(walk.device.sizeBytes, 0)) /
                       walk.sectorBytes());
}

} // namespace

namespace maps {

bool sectorOffset(std::uint64_t sector, std::uint64_t sectorBytes, std::int64_t &offset) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(sector, sectorBytes, &bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    offset = static_cast<std::int64_t>(bytes);
    return true;
}

void Walk::region(std::uint64_t firstSector, std::uint64_t sectorCount) {
    if (spend())
        analyseRegion(handle, device, firstSector, sectorCount, counter);
}

} // namespace maps

int analyseRegion(const DeviceHandle &handle, Device &device, std::uint64_t firstSector, std::uint64_t sectorCount,
                  int &counter) {
    if (device.bytesPerSector <= 0 || device.bytesPerSector > maps::kMaxSectorSize)
        return 0;
    const auto sectorBytes = static_cast<std::uint64_t>(device.bytesPerSector);
    Partition record;
    if (!maps::sectorOffset(firstSector, sectorBytes, record.startOffset) ||
        !maps::sectorOffset(sectorCount, sectorBytes, record.sizeBytes))
        return 0;
    // 2058 sectors reach every signature, the VMFS header 1 MiB in included
    // with the volume descriptor a version-6 header keeps 4 KiB after it.
    // Past 2048-byte sectors the extra bytes hold nothing any test looks at,
    // so the read stays at most 4 MiB whatever block size a map declares.
    // Bytes past the device's end cannot be read: a small device gets a small
    // buffer (the recognisers read zeros past its end either way).
    std::uint64_t headBytes = std::min<std::uint64_t>(sectorBytes, 2048) * 2058;
    if (device.sizeBytes > record.startOffset)
        headBytes = std::min<std::uint64_t>(headBytes, static_cast<std::uint64_t>(device.sizeBytes - record.startOffset));
    std::vector<std::uint8_t> head(headBytes, 0);
    if (readDevice(handle, head.data(), static_cast<std::uint32_t>(head.size()), record.startOffset) == 0)
        return 0;
    record.devicePath = device.path;
    record.name = fmt::format("Partition{}", counter);
    record.sectorSize = static_cast<std::uint32_t>(sectorBytes);
    record.origin = 0;
    if (recogniseFileSystem(ByteView(head.data(), head.size()), record)) {
        if (record.fsName == "NTFS" || record.fsName == "FAT32" || record.fsName == "FAT16" ||
            record.fsName == "EXFAT")
            record.label = readVolumeLabel(handle, record.fsName, record.startOffset);
    } else {
        record.fsName = "Unknown";
        recogniseGuestOnly(ByteView(head.data(), head.size()), record);
        if (record.sizeBytes <= 0)
            return 1;
    }
    device.partitions.push_back(std::move(record));
    ++counter;
    return 1;
}

int analyseDevice(Device &device, const DeviceHandle &handle) {
    if (device.bytesPerSector <= 0 || device.bytesPerSector > maps::kMaxSectorSize)
        return 0;
    std::vector<std::uint8_t> head(4 * static_cast<std::size_t>(device.bytesPerSector), 0);
    if (readDevice(handle, head.data(), static_cast<std::uint32_t>(head.size()), 0) == 0)
        return 0;
    ByteView b(head.data(), head.size());
    maps::Walk walk{handle, device};
    if (b.u8(510) == 0x55 && b.u8(511) == 0xAA) {
        if (looksLikeBootSector(b)) {
            wholeDevice(walk);
        } else {
            device.mapKind = 0;
            maps::walkMbr(walk, b);
        }
    } else if (b.matches(512, "LABELONE")) {
        // An LVM physical volume: nothing here is a file system of its own.
    } else if (b.matches(0, "ER")) {
        device.mapKind = 1;
        maps::readAppleMap(walk, b);
    } else if (b.u8(508) == 0xDA && b.u8(509) == 0xBE && b.u8(188) == 0x60 && b.u8(189) == 0x0D &&
               b.u8(190) == 0xDE && b.u8(191) == 0xEE) {
        // A Sun disk label: its slices are not read.
    } else {
        wholeDevice(walk);
    }
    return 1;
}

void clearFoundPartitions(Device &device) {
    std::erase_if(device.partitions, [](const Partition &p) { return p.origin != 0; });
}

void clearScanPartitions(Device &device) {
    std::erase_if(device.partitions, [](const Partition &p) { return p.origin == 8 || p.origin == 16; });
}

void resetDevice(Device &device) {
    clearScanPartitions(device);
    clearFoundPartitions(device);
    device.partitions.clear();
    device.raidRows.clear();
    device.raidCycleBytes = 0;
    device.raidRowBytes = 0;
    device.stripeSize = 0;
    device.memberStart = 0;
    device.raidEnd = 0;
    device.sizeBytes = 0;
}

} // namespace ks
