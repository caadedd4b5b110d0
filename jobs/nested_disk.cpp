#include "jobs/nested_disk.h"

#include "partitions/analyse.h"
#include "vmfs/volume_disk.h"

namespace ks {

std::string nestedDiskName(const Device &outer, const Partition &partition, const std::string &volumePath) {
    return outer.displayName + "@" + partition.name + "!" + volumePath;
}

std::optional<Device> openNestedDisk(std::shared_ptr<VmfsVolume> volume, const std::string &volumePath,
                                     const std::string &name, std::string &why) {
    std::optional<Device> device = openVolumeFile(std::move(volume), volumePath, name, why);
    if (!device)
        return std::nullopt;
    OpenDevice open(*device);
    analyseDevice(*device, open.handle());
    return device;
}

} // namespace ks
