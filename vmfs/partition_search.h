// The quick scan: finds VMFS volumes that no partition map describes by
// testing every sector of a device (or of one partition's range) for a
// logical-volume header.
#pragma once

#include "base/bytes.h"
#include "base/log.h"
#include "jobs/progress.h"
#include "storage/device.h"

namespace ks {

// Logical-volume header, 1 MiB into a VMFS partition (little-endian):
//   +0x000 u32 magic 0xC001D00D     +0x004 u32 version (3)
//   +0x274 u32 segment count        +0x278 u32 first segment
//   +0x280 u32 last segment (not 0; last - first + 1 == count)
// The volume size (u64) starts one sector after the header.
constexpr std::uint32_t kVmfsHeaderMagic = 0xC001D00D;
constexpr std::int64_t kVmfsHeaderOffset = 0x100000;

bool isVmfsVolumeHeader(const ByteView &header);

// Removes the results of an earlier search (origin 8) from the device.
void clearSearchResults(Device &device);

// Searches [start, start + size) of the device in 2 MiB pieces (plus one
// sector for headers in a piece's last sector), appending one origin-8 record
// per new header. Stops between pieces when jobCancel is set. Returns the
// number of records added, or -1 when the device cannot be opened.
int searchVmfsPartitions(Device &device, std::int64_t start, std::int64_t size, LogSink *log,
                         const JobProgress &progress);

// The whole search job: clears earlier results, searches the partition's
// range (or the whole device), with the start and completed lines.
int quickScan(Device &device, const Partition *partition, LogSink *log, const JobProgress &progress);

} // namespace ks
