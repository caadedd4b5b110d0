// File-system recognition from the first bytes of a region, and the volume
// labels that need further reads.
#pragma once

#include "base/bytes.h"
#include "storage/region.h"
#include "storage/device.h"

#include <cstdint>
#include <string>

namespace ks {

// Runs the signature tests in their fixed order on the head of a region (its
// first 2050 sectors). The first test that matches names the file system and
// fills the geometry fields of record; startOffset and sectorSize must already
// hold the region's values. Returns false, leaving record as it was, when
// nothing matches. A match whose numbers do not fit the record's fields is
// treated as no match.
bool recogniseFileSystem(ByteView region, Partition &record);

// The VxFS test alone: superblock at byte 1024 of the view.
bool recogniseVxfs(ByteView region, Partition &record);

// A file system the tests above do not name but the guest reader reads,
// named for display beside an "Unknown" record: "UFS1", "UFS2", "ISO9660"
// (with the volume name as label). False, leaving record as it was, when
// there is none.
bool recogniseGuestOnly(ByteView region, Partition &record);

// Volume label of an "NTFS", "FAT32", "FAT16" or "EXFAT" volume starting at
// startOffset; empty when the name is another one or a read or check fails.
std::string readVolumeLabel(const DeviceHandle &handle, const std::string &fsName, std::int64_t startOffset);

} // namespace ks
