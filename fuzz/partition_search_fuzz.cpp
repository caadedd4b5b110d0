// The search for VMFS volumes no partition map describes: every sector of
// the device is tested for a logical-volume header, and each one found
// becomes a partition record sized from its header.
#include "support.h"
#include "vmfs/partition_search.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ks::Device device = ks::fuzz::memoryDevice({data, data + size});
    ks::quickScan(device, nullptr, nullptr, {});
    if (!device.partitions.empty())
        ks::quickScan(device, &device.partitions.front(), nullptr, {});
    return 0;
}
