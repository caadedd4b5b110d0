// The partition-map walkers behind analyseDevice.
#pragma once

#include "base/bytes.h"
#include "storage/device.h"

#include <cstdint>
#include <set>

namespace ks::maps {

// Sector sizes above this are not believed (Apple block sizes are 16-bit).
constexpr std::int64_t kMaxSectorSize = 65536;
// Bounds on what a crafted map can make one analysis do.
constexpr std::size_t kMaxExtendedRecords = 1024;
constexpr int kMaxRegions = 4096;

// State of one analyseDevice run.
struct Walk {
    const DeviceHandle &handle;
    Device &device;
    int counter = 0;
    int regionsLeft = kMaxRegions;
    std::set<std::uint64_t> visitedEbrs{};

    std::uint64_t sectorBytes() const { return static_cast<std::uint64_t>(device.bytesPerSector); }
    // Hands a region to analyseRegion while the budget lasts.
    void region(std::uint64_t firstSector, std::uint64_t sectorCount);
    // Takes one unit of the budget for work that is not analyseRegion.
    bool spend() { return regionsLeft-- > 0; }
};

// Byte offset of a sector; false when it does not fit a signed 64-bit offset.
bool sectorOffset(std::uint64_t sector, std::uint64_t sectorBytes, std::int64_t &offset);

void walkMbr(Walk &walk, ByteView mbr);
void readGpt(Walk &walk, std::uint64_t headerSector);
void readAppleMap(Walk &walk, ByteView head);
void readUnixWareSlices(Walk &walk, std::uint64_t firstSector, std::uint64_t sectorCount);

} // namespace ks::maps
