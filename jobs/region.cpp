/*
 * Turns typed texts into a byte range and adds that range to a device as a partition. regionRange
 * reads the numbers with parseLeadingNumber, applies the units and checks the range against the
 * device size. createRegion does not repeat that check, so its caller must pass an accepted range.
 */
#include "jobs/region.h"

#include "base/format.h"
#include "vmfs/partition_search.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <fmt/format.h>
#include <vector>

namespace ks {

// regionRange uses the list positions as indexes into this table, so the order here must match the
// dialog's lists.
const RegionUnit kRegionUnits[6] = {
    {"Bytes", 1}, {"KB", 1024}, {"MB", 1048576}, {"GB", 1073741824}, {"TB", 1099511627776ull}, {"Sectors", 0},
};

std::int64_t parseLeadingNumber(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    // Takes one sign only: "--5" gives 0, because the second '-' is not a digit.
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    std::uint64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Below this bound value * 10 + 9 still fits in INT64_MAX, so neither the next step nor
        // the negation at the end can overflow.
        if (value > (static_cast<std::uint64_t>(INT64_MAX) - 9) / 10)
            return negative ? INT64_MIN : INT64_MAX; // saturate like the C library
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

std::optional<RegionRange> regionRange(const std::string &startText, int startUnit, const std::string &sizeText,
                                       int sizeUnit, std::int64_t deviceSize, std::int32_t bytesPerSector) {
    if (startUnit < 0 || startUnit > 5 || sizeUnit < 0 || sizeUnit > 5 || bytesPerSector <= 0)
        return std::nullopt;
    auto factor = [&](int unit) {
        return kRegionUnits[unit].factor ? kRegionUnits[unit].factor : static_cast<std::uint64_t>(bytesPerSector);
    };
    std::int64_t startValue = parseLeadingNumber(startText);
    std::int64_t sizeValue = parseLeadingNumber(sizeText);
    // Negative values must be refused before the casts below, which would make them huge. A start
    // of 0 is fine.
    if (startValue < 0 || sizeValue <= 0)
        return std::nullopt;
    RegionRange range;
    std::uint64_t end;
    // Each builtin returns true on overflow. A start of 1 MB and a size of 2 MB give 1048576 and
    // 2097152, with the end at 3145728.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(startValue), factor(startUnit), &range.start) ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(sizeValue), factor(sizeUnit), &range.size) ||
        __builtin_add_overflow(range.start, range.size, &end))
        return std::nullopt;
    if (end >= static_cast<std::uint64_t>(deviceSize))
        return std::nullopt;
    return range;
}

std::string regionInfoLine(std::int64_t deviceSize, std::int32_t bytesPerSector) {
    // Whole sectors only: 1000 bytes at 512 give 1.
    std::uint64_t sectors = bytesPerSector > 0 ? static_cast<std::uint64_t>(deviceSize) / bytesPerSector : 0;
    return fmt::format("size: {}({} sectors)", FormatSize(deviceSize), sectors);
}

int createRegion(Device &device, std::uint64_t start, std::uint64_t size, LogSink *log) {
    OpenDevice open(device);
    if (!open.ok()) {
        PostLogName(log, "error", device.displayName, kLogError);
        return 0;
    }
    const auto sector = static_cast<std::size_t>(device.bytesPerSector > 0 ? device.bytesPerSector : 512);
    Partition region;
    region.devicePath = device.path;
    // The number counts every partition, not just regions: on a device with two partitions the
    // first region is "Region3".
    region.name = fmt::format("Region{} On {}", device.partitions.size() + 1, device.displayName);
    region.label = "Region";
    region.fsName = "Unknown";
    // encodeScanInfo leaves out partitions with origin 0, so a region is not saved with them.
    region.origin = 0;
    region.sectorSize = static_cast<std::uint32_t>(sector);
    region.startOffset = static_cast<std::int64_t>(start);
    region.sizeBytes = static_cast<std::int64_t>(size);
    region.fsOffsetB = 0;

    std::vector<std::uint8_t> bytes;
    LvmHeader header;
    bool readFailed = false;
    // A header found here replaces the typed size with the volume's own. A failed read only adds a
    // log line; the region is still appended.
    if (readVolumeHeader(open.handle(), static_cast<std::int64_t>(start), sector, header, bytes, &readFailed)) {
        region.fsName = "VMFS";
        region.fsVersion = vmfsVersionName(header.version);
        region.sizeBytes = static_cast<std::int64_t>(foundVolumeSize(header, ByteView(bytes.data(), bytes.size()), sector));
    } else if (readFailed) {
        PostLogNameOffset(log, "error", device.displayName, static_cast<std::int64_t>(start) + kVmfsHeaderOffset,
                          kLogError);
    }
    device.partitions.push_back(region);
    return 1;
}

// The pointer leads into device.partitions, so adding a region afterwards can invalidate it.
const Partition *findPartition(const Device &device, const std::string &name) {
    if (name.empty())
        return nullptr;
    // Full names are tried on all partitions first, so a region's short form cannot hide a
    // partition with exactly that name.
    for (const Partition &p : device.partitions)
        if (p.name == name)
            return &p;
    const std::string regionName = fmt::format("{} On {}", name, device.displayName);
    for (const Partition &p : device.partitions)
        if (p.label == "Region" && p.name == regionName)
            return &p;
    return nullptr;
}

} // namespace ks
