#include "partitions/lv.h"

#include <algorithm>
#include <fmt/format.h>

namespace ks {

namespace {

constexpr const char *kLogCaption = "Logic Volume";

const Device *findDevice(const DeviceList &devices, const std::string &displayName) {
    for (const Device &device : devices)
        if (device.displayName == displayName)
            return &device;
    return nullptr;
}

} // namespace

AddExtentResult ExtentList::add(const DeviceList &devices, const std::string &deviceName,
                                const std::string &partitionName, LogSink *log) {
    if (deviceName.empty() || partitionName.empty()) {
        PostLog(log, kLogCaption, "Paramer error", kLogWarning);
        return AddExtentResult::NoPartition;
    }
    const Device *device = findDevice(devices, deviceName);
    if (!device)
        return AddExtentResult::NotFound;
    auto partition = std::find_if(device->partitions.begin(), device->partitions.end(),
                                  [&](const Partition &p) { return p.name == partitionName; });
    if (partition == device->partitions.end())
        return AddExtentResult::NotFound;
    if (partition->fsName != "VMFS")
        return AddExtentResult::NotVmfs;
    ExtentRow row{device->displayName, partition->startOffset, partition->fsValueC, partition->fsValueB,
                  partition->label,    partition->sizeBytes,  partition->fsVersion};
    for (const ExtentRow &other : rows_) {
        if (other.device == row.device && other.startPos == row.startPos &&
            other.firstSegment == row.firstSegment && other.lastSegment == row.lastSegment)
            return AddExtentResult::Duplicate;
        if (other.uuid != row.uuid)
            return AddExtentResult::OtherVolume;
    }
    rows_.push_back(std::move(row));
    return AddExtentResult::Added;
}

Device *buildLogicalVolume(const std::vector<ExtentRow> &rows, DeviceList &devices, LogSink *log) {
    if (rows.empty()) {
        PostLog(log, kLogCaption, "No paramer", kLogWarning);
        return nullptr;
    }
    const std::size_t n = devices.size();
    Device volume;
    volume.path = fmt::format("Logic Volume{}", n);
    volume.serial = fmt::format("{}", n);
    volume.displayName = volume.path;
    volume.kind = DeviceKind::LogicalVolume;
    volume.bytesPerSector = 512;
    std::int64_t largest = 0;
    for (const ExtentRow &row : rows) {
        LvSegment segment;
        for (Device &device : devices)
            if (device.displayName == row.device) {
                segment.member = &device;
                break;
            }
        segment.start = row.startPos;
        segment.firstSegment = row.firstSegment;
        segment.lastSegment = row.lastSegment;
        volume.segments.push_back(segment);
        largest = std::max(largest, row.size);
    }
    Partition partition;
    partition.devicePath = volume.path;
    partition.name = "Partition0";
    partition.fsName = "VMFS";
    partition.fsVersion = rows.front().fsVersion;
    partition.sectorSize = 512;
    partition.startOffset = 0;
    partition.sizeBytes = largest;
    // The device is as large as its one volume: copies of the whole device
    // (Create VMDK) and the device view stop at its end, not at 0 bytes.
    volume.sizeBytes = largest;
    partition.fsOffsetB = 0;
    partition.fsOffsetC = -1;
    volume.partitions.push_back(partition);
    devices.push_back(std::move(volume));
    return &devices.back();
}

} // namespace ks
