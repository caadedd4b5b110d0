// Partition-map analysis of a device and the removal of found records.
#pragma once

#include "storage/device.h"

namespace ks {

// Runs the whole analysis on an open handle; 0 when the first read fails.
int analyseDevice(Device &device, const DeviceHandle &handle);

// Removes every record whose origin is not 0.
void clearFoundPartitions(Device &device);
// Removes every record whose origin is 8 or 16.
void clearScanPartitions(Device &device);
// Empties the partition list and the RAID layout before a layout is rebuilt.
void resetDevice(Device &device);

} // namespace ks
