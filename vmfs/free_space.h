// Free-space extraction: the file blocks .fbb.sf marks free, copied out of a
// mounted volume for carving.
#pragma once

#include "jobs/job_flags.h"
#include "jobs/progress.h"
#include "storage/output.h"
#include "vmfs/volume.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ks {

// Option byte: 0 a raw image of the volume's file-block area, free blocks at
// their own offsets and used blocks left as holes; 1 the free blocks one
// after another, with "<destination>.map" listing each run.
enum : std::uint8_t { kFreeSpaceImage = 0, kFreeSpacePacked = 1 };

struct FreeSpaceResult {
    bool extracted = false;          // the destination was written
    bool canceled = false;
    std::uint64_t freeBlocks = 0;
    std::uint64_t bytes = 0;         // free bytes copied
    std::uint64_t readErrors = 0;    // pieces that could not be read (zeros in the output)
};

// Runs of free blocks (first block, count) in block order, from the volume's
// .fbb.sf: a set bit marks a free block. Nothing (logged) when .fbb.sf is
// missing or holds no usable bitmap.
std::vector<std::pair<std::uint64_t, std::uint64_t>> freeBlockRuns(VmfsVolume &volume, const DeviceHandle &handle,
                                                                   bool &readable);

// File blocks the volume can hold.
std::uint64_t volumeBlockCount(const VmfsVolume &volume);

// Writes the free space to destination through createOutput (never onto a
// source or a device; an existing file only in Replace mode); the map of the
// packed form is staged. The cancel flag is tested before every piece of at
// most 2 MiB; a canceled extraction keeps what it wrote as
// "<destination>.partial" and writes no map.
FreeSpaceResult extractFreeSpace(VmfsVolume &volume, const std::string &destination, std::uint8_t option,
                                 const SourceSet &sources, OutputMode mode, const JobProgress &progress = {},
                                 const std::atomic<bool> *cancel = &jobCancel);

// The job (source "free space"): clears the cancel flag, the start line, the
// extraction, then the canceled or the completed line.
FreeSpaceResult freeSpaceJob(VmfsVolume &volume, const std::string &destination, std::uint8_t option,
                             const SourceSet &sources, OutputMode mode, const JobProgress &progress = {},
                             std::atomic<bool> *cancel = &jobCancel);

} // namespace ks
