// VMFS logical volumes: the extents of one volume, chosen partition by
// partition, built into a device of kind 4 whose segment table readDevice
// follows.
#pragma once

#include "base/log.h"
#include "storage/device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ks {

// One chosen extent, as the extent list shows it.
struct ExtentRow {
    std::string device;          // displayName of the device holding the extent
    std::int64_t startPos = 0;   // the partition's startOffset
    std::uint32_t firstSegment = 0; // fsValueC
    std::uint32_t lastSegment = 0;  // fsValueB
    std::string uuid;            // the partition's label: the volume identifier
    std::int64_t size = 0;       // the partition's sizeBytes (volume size from the header)
    std::string fsVersion{};     // the partition's fsVersion
    bool operator==(const ExtentRow &) const = default;
};

enum class AddExtentResult {
    Added,
    NoPartition, // nothing or a device chosen: "Paramer error" is logged
    NotFound,
    NotVmfs,
    Duplicate,
    OtherVolume, // identifier differs from the rows already chosen
};

class ExtentList {
public:
    // Adds the partition partitionName of the device named deviceName (its
    // displayName). An empty partitionName stands for a device item.
    AddExtentResult add(const DeviceList &devices, const std::string &deviceName, const std::string &partitionName,
                        LogSink *log);
    const std::vector<ExtentRow> &rows() const { return rows_; }

private:
    std::vector<ExtentRow> rows_;
};

// Appends the logical volume "Logic Volume<N>" (N the device count before
// the append) with one "VMFS" partition and returns it; nullptr after logging
// "No paramer" when no extent was chosen. Segments keep the order of the rows.
// When every extent is of version 5 or 6, each 256 MiB segment goes where
// the extents' tables put it (segments that no table holds read as errors,
// with a warning); a table that cannot be read or conflicts with another
// makes every segment go by first and last segment, with a warning.
Device *buildLogicalVolume(const std::vector<ExtentRow> &rows, DeviceList &devices, LogSink *log);

} // namespace ks
