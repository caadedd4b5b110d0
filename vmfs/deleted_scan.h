// The deleted-file scan: left-over data in the free items of .sbc.sf,
// .pbc.sf and .pb2.sf, shown as found files under "Extra Found Files".
#pragma once

#include "jobs/progress.h"
#include "vmfs/volume.h"

#include <cstdint>

namespace ks {

// Bitmap entry, 1024 bytes; each area of a resource metafile starts with
// bitmapEntriesPerArea of them, then its items:
//   +0    u32 magic (0x10C00003 or 0x10C00004; anything else: ignored)
//   +512  u32 bitmap entry number (taken modulo bitmapEntriesPerArea)
//   +528  496 bytes of bits, least significant first: bit b of byte m is
//         item 8m + b of the entry; a set bit marks a free item
constexpr std::uint32_t kBitmapEntrySize = 1024;
constexpr std::uint32_t kBitmapEntryNumber = 512;
constexpr std::uint32_t kBitmapBits = 528;
constexpr std::uint32_t kBitmapBytes = 496;
constexpr std::uint32_t kBitmapMagicA = 0x10C00003;
constexpr std::uint32_t kBitmapMagicB = 0x10C00004;

// More runs than this in one metafile are not listed (a damaged header with
// tiny items could otherwise describe billions).
constexpr std::size_t kMaxFoundRuns = 262144;

// The file-block bitmap .fbb.sf marks its own entries with this magic.
constexpr std::uint32_t kFbbBitmapMagic = 0x10C00002;

inline bool isBitmapMagic(std::uint32_t magic) { return magic == kBitmapMagicA || magic == kBitmapMagicB; }

// Adds a new "Extra Found Files" container with one found file "ks<n>" per
// run of non-empty free items, numbered from 1 through the three metafiles.
// Progress counts bitmap areas of the three metafiles.
void scanDeletedFiles(VmfsVolume &volume, const JobProgress &progress = {});

// The job: the start line, the scan, the completed line (source "Scan").
void scanDeletedJob(VmfsVolume &volume, const JobProgress &progress = {});

// Calls visit(area, bitmap entry bytes) for every bitmap entry of a resource
// metafile whose magic is accepted (by default isBitmapMagic), area by area; reads the bitmap arrays in
// pieces and never past the metafile's end (or the volume's size). False when
// the header cannot describe the metafile (logged).
bool forEachBitmapEntry(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &file,
                        const ResourceHeader &header, std::uint64_t areaBytes,
                        const std::function<void(std::uint64_t area, ByteView entry)> &visit,
                        const std::function<void(std::uint64_t area)> &areaDone = {},
                        bool (*accepts)(std::uint32_t magic) = isBitmapMagic);

} // namespace ks
