// The quick scan: finds VMFS volumes that no partition map describes by
// testing every sector of a device (or of one partition's range) for a
// logical-volume header.
#pragma once

#include "base/bytes.h"
#include "base/log.h"
#include "jobs/progress.h"
#include "partitions/lvm_header.h"
#include "storage/device.h"

namespace ks {

// Logical-volume header, 1 MiB into a VMFS partition: partitions/lvm_header.h.
constexpr std::uint32_t kVmfsHeaderMagic = kLvmMagic;
constexpr std::int64_t kVmfsHeaderOffset = 0x100000;
// Bytes from a header start that every version's fields fit in.
constexpr std::size_t kVmfsHeaderSpan = kLvmHeaderBytes6;

bool isVmfsVolumeHeader(const ByteView &header);

// The volume size of a found header: for version 3 the u64 one sector after
// the header start, for versions 5 and 6 the volume descriptor's.
std::uint64_t foundVolumeSize(const LvmHeader &header, const ByteView &bytes, std::size_t sector);

// Reads the logical-volume header of a volume starting at start; false when
// it cannot be read or is none. bytes keeps what was read, for
// foundVolumeSize.
bool readVolumeHeader(const DeviceHandle &handle, std::int64_t start, std::size_t sector, LvmHeader &header,
                      std::vector<std::uint8_t> &bytes, bool *readFailed = nullptr);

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
