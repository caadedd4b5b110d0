// Regions: byte ranges of a device entered by hand, kept as partitions.
#pragma once

#include "base/log.h"
#include "storage/device.h"

#include <optional>
#include <string>

namespace ks {

// Units of the region dialog's two lists, in their order.
struct RegionUnit {
    const char *text;
    std::uint64_t factor; // 0 stands for the device's sector size
};
extern const RegionUnit kRegionUnits[6];

// A number as the dialog reads it: an optional sign and the leading digits
// ("12abc" is 12, text without digits is 0).
std::int64_t parseLeadingNumber(const std::string &text);

// Start and size in bytes from the typed values and their unit indexes, when
// the range is accepted: size not 0 and start + size strictly below the
// device size. A product or sum that does not fit in 64 bits is refused.
struct RegionRange {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};
std::optional<RegionRange> regionRange(const std::string &startText, int startUnit, const std::string &sizeText,
                                       int sizeUnit, std::int64_t deviceSize, std::int32_t bytesPerSector);

// The dialog's information line: "size: <size text>(<sectors> sectors)".
std::string regionInfoLine(std::int64_t deviceSize, std::int32_t bytesPerSector);

// Appends the region to the device's partitions ("VMFS" with the header's
// volume size when a VMFS header lies 1 MiB into the range). Returns 1, or 0
// when the device cannot be opened (after a log line for the device).
int createRegion(Device &device, std::uint64_t start, std::uint64_t size, LogSink *log);

// The device's partition of that name; a region also answers to its short
// name without " On <device>" ("Region2"). nullptr when there is none.
const Partition *findPartition(const Device &device, const std::string &name);
inline Partition *findPartition(Device &device, const std::string &name) {
    return const_cast<Partition *>(findPartition(static_cast<const Device &>(device), name));
}

} // namespace ks
