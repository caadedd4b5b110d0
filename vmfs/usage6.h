// What the live files of a VMFS6 volume use, worked out from their block
// maps (the layout of VMFS6 allocation bitmaps is not known): the free-space
// extraction takes the small file blocks no file uses, the deleted-file scan
// the descriptors and sub-blocks no file uses.
#pragma once

#include "jobs/progress.h"
#include "vmfs/volume.h"

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ks {

struct Usage6 {
    std::vector<bool> smallBlocks;              // by small-block number, over the volume
    std::unordered_set<std::uint64_t> subBlocks; // sub-block numbers: cluster * per-cluster + resource
};

// Marks every block, sub-block and pointer block the entry's block map names.
void markUsage6(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry, Usage6 &usage);

// Usage of every directory, file and metafile of the mounted volume.
Usage6 volumeUsage6(VmfsVolume &volume, const DeviceHandle &handle);

// Runs (first block, count) of small file blocks no entry uses.
std::vector<std::pair<std::uint64_t, std::uint64_t>> freeBlockRuns6(VmfsVolume &volume, const DeviceHandle &handle);

// The deleted-file scan of a VMFS6 volume: descriptors in .fdc.sf that no
// directory names but that still describe a file ("ks<n>", read through
// their own block maps), then runs of sub-blocks no file uses that still
// hold data ("ks<n>", read from .sbc.sf). Found files go into container,
// numbered from serial on.
void scanDeleted6(VmfsVolume &volume, const DeviceHandle &handle, VmfsFileEntry &container, std::uint64_t &serial,
                  const JobProgress &progress);

} // namespace ks
