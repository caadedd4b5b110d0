#include "partitions/analyse.h"

#include <algorithm>
#include <vector>

namespace ks {

int analyseDevice(Device &device, const DeviceHandle &handle) {
    // Partition maps are not read yet: only the head of the device is checked.
    std::vector<std::uint8_t> head(4 * static_cast<std::size_t>(std::max(device.bytesPerSector, 512)));
    return readDevice(handle, head.data(), static_cast<std::uint32_t>(head.size()), 0) == 0 ? 0 : 1;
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
    device.sizeBytes = 0;
}

} // namespace ks
