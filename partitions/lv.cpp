#include "partitions/lv.h"

#include "base/format.h"
#include "partitions/lvm_header.h"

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

constexpr std::int64_t kHeaderOffset = 1048576; // of the logical-volume header in the partition

// The extent table of the extent whose partition starts at start on member.
LvmExtentTable readExtentTable(Device &member, std::int64_t start) {
    LvmExtentTable table;
    OpenDevice open(member);
    if (!open.ok()) {
        table.problem = "the device cannot be opened";
        return table;
    }
    std::int64_t at = 0;
    std::vector<std::uint8_t> bytes(kLvmHeaderBytes6);
    if (__builtin_add_overflow(start, kHeaderOffset, &at) ||
        readDevice(open.handle(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), at) != bytes.size()) {
        table.problem = "its header cannot be read";
        return table;
    }
    std::optional<LvmHeader> header = decodeLvmHeader(ByteView(bytes.data(), bytes.size()));
    if (!header) {
        table.problem = "no logical-volume header";
        return table;
    }
    const std::size_t end = lvmExtentTableEnd(*header, table.problem);
    if (end == 0)
        return table;
    if (end > bytes.size()) {
        const std::size_t have = bytes.size();
        bytes.resize(end);
        const auto rest = static_cast<std::uint32_t>(end - have);
        if (readDevice(open.handle(), bytes.data() + have, rest, at + static_cast<std::int64_t>(have)) != rest) {
            table.problem = fmt::format("its table ({} bytes from the header) cannot be read", end);
            return table;
        }
    }
    return decodeLvmExtentTable(ByteView(bytes.data(), bytes.size()), *header);
}

std::string extentName(const ExtentRow &row) {
    return fmt::format("{} at {}", row.device, FormatSize(row.startPos));
}

// Versions 5 and 6: every segment placed by the used entries of the extent
// tables. Any table that cannot be read or does not fit the others leaves
// the runs empty, and the segments are placed by first and last segment.
void placeByTables(Device &volume, const std::vector<ExtentRow> &rows, std::int64_t volumeBytes, LogSink *log) {
    std::vector<LvRun> runs;
    auto fallBack = [&](const std::string &why) {
        PostLog(log, kLogCaption,
                fmt::format("{}; segments are placed by each extent's first and last segment", why), kLogWarning);
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Device *member = volume.segments[i].member;
        LvmExtentTable table = member ? readExtentTable(*member, rows[i].startPos)
                                      : LvmExtentTable{{}, "the device is not in the list"};
        if (!table.problem.empty())
            return fallBack(fmt::format("Extent table of {} not used: {}", extentName(rows[i]), table.problem));
        for (const LvmExtent &e : table.extents)
            runs.push_back({static_cast<std::int64_t>(e.logical / kLvmExtentBytes), i,
                            static_cast<std::int64_t>(e.physical)});
    }
    std::sort(runs.begin(), runs.end(), [](const LvRun &a, const LvRun &b) { return a.segment < b.segment; });
    for (std::size_t i = 1; i < runs.size(); ++i)
        if (runs[i].segment == runs[i - 1].segment)
            return fallBack(fmt::format("Segment {} is on two extents ({} and {})", runs[i].segment,
                                        extentName(rows[runs[i - 1].extent]), extentName(rows[runs[i].extent])));
    const std::int64_t segments = (volumeBytes + segmentSize - 1) / segmentSize;
    const std::int64_t missing = segments - static_cast<std::int64_t>(std::count_if(
                                                runs.begin(), runs.end(), [&](const LvRun &r) { return r.segment < segments; }));
    if (missing > 0) {
        std::int64_t first = 0;
        for (const LvRun &r : runs)
            if (r.segment == first)
                ++first;
        PostLog(log, kLogCaption,
                fmt::format("{} of the volume's {} segments are on no chosen extent (the first is segment {}, "
                            "at {}); reads there fail",
                            missing, segments, first, FormatSize(first * segmentSize)),
                kLogWarning);
    }
    volume.lvRuns = std::move(runs);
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
    // The older layout has no extent tables.
    if (std::all_of(rows.begin(), rows.end(), [](const ExtentRow &row) { return !row.fsVersion.empty(); }))
        placeByTables(volume, rows, largest, log);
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
