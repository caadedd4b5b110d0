// Partition-map analysis of a device and the removal of found records.
#pragma once

#include "storage/device.h"

#include <cstdint>

namespace ks {

// Runs the whole analysis on an open handle; 0 when the first read fails.
int analyseDevice(Device &device, const DeviceHandle &handle);

// Reads the head of the region of count sectors at firstSector, names its
// file system and appends one record named after counter, which then
// advances. A region nothing recognises is kept only when its size is not 0.
// Returns 0, adding nothing, when the region cannot be read.
int analyseRegion(const DeviceHandle &handle, Device &device, std::uint64_t firstSector, std::uint64_t sectorCount,
                  int &counter);

// Removes every record whose origin is not 0.
void clearFoundPartitions(Device &device);
// Removes every record whose origin is 8 or 16.
void clearScanPartitions(Device &device);
// Empties the partition list and the RAID layout before a layout is rebuilt.
void resetDevice(Device &device);

} // namespace ks
