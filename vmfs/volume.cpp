#include "vmfs/volume.h"

#include "vmfs/addressing.h"
#include "vmfs/directory.h"
#include "vmfs/layout6.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ks {

namespace {

// A sector the engine reads headers in; anything else in the partition
// record is not a sector size it can work with.
bool usableSectorSize(std::uint32_t s) { return s >= 512 && s <= (1u << 20); }

void clearCaches(VmfsVolume &volume) {
    volume.pbcCache = {};
    volume.pb2Cache = {};
    volume.maps.clear();
    volume.descriptorWindow = {};
    volume.wordWindow = {};
    volume.fieldWindow = {};
    volume.directoryWindows.clear();
    volume.hashedDirectoryBuffer = {};
    volume.spareMap.reset();
}

} // namespace

ResourceHeader decodeResourceHeader(ByteView b) {
    ResourceHeader h;
    h.itemsPerBitmapEntry = b.le32(0);
    h.bitmapEntriesPerArea = b.le32(4);
    h.headerSize = b.le32(8);
    h.itemSize = b.le32(12);
    h.areaSize = b.le32(16);
    h.totalItems = b.le32(20);
    h.areaCount = b.le32(24);
    return h;
}

std::optional<DeviceRequest> toDeviceRequest(const VmfsVolume &volume, std::uint64_t offset, std::uint32_t length) {
    if (!volume.device || !volume.partition)
        return std::nullopt;
    const std::uint64_t s = volume.partition->sectorSize;
    if (s == 0)
        return std::nullopt;
    DeviceKind kind = volume.device->kind;
    if (kind == DeviceKind::PhysicalDisk || kind == DeviceKind::VirtualRaid || kind == DeviceKind::ImageFile) {
        if (volume.partition->startOffset < 0)
            return std::nullopt;
        std::uint64_t base = static_cast<std::uint64_t>(volume.partition->startOffset) + kVmfsLogicalBase;
        if (offset > std::numeric_limits<std::uint64_t>::max() - base)
            return std::nullopt;
        offset += base;
    }
    if (offset > std::numeric_limits<std::uint64_t>::max() - length - s)
        return std::nullopt;
    std::uint64_t start = offset - offset % s;
    std::uint64_t end = offset + length;
    if (end % s != 0)
        end += s - end % s;
    if (end - start > std::numeric_limits<std::uint32_t>::max() ||
        end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return DeviceRequest{start, static_cast<std::uint32_t>(end - start), static_cast<std::uint32_t>(offset - start)};
}

bool readLogical(const VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset, void *destination,
                 std::uint32_t n) {
    auto request = toDeviceRequest(volume, offset, n);
    if (!request)
        return false;
    auto at = static_cast<std::int64_t>(request->deviceOffset);
    if (request->skip == 0 && request->paddedLength == n)
        return readDevice(handle, destination, n, at) == n;
    // One buffer per thread for the padded reads: readDevice never comes back here.
    thread_local std::vector<std::uint8_t> padded;
    if (padded.size() < request->paddedLength)
        padded.resize(request->paddedLength);
    std::uint32_t got = readDevice(handle, padded.data(), request->paddedLength, at);
    if (got < std::uint64_t{request->skip} + n)
        return false;
    std::memcpy(destination, padded.data() + request->skip, n);
    return true;
}

void mountVolume(VmfsVolume &volume) {
    volume.entries.clear();
    clearCaches(volume);
    volume.info = {};
    volume.layout = &kLayout3;
    if (!volume.device || !volume.partition)
        return;
    Device &device = *volume.device;
    Partition &partition = *volume.partition;
    OpenDevice open(device);
    if (!open.ok()) {
        PostLogName(volume.log, "error", device.displayName, kLogError);
        return;
    }
    const DeviceHandle &handle = open.handle();

    std::uint32_t sector = partition.sectorSize;
    std::vector<std::uint8_t> record(usableSectorSize(sector) ? sector : 0);
    if (record.empty() || !readLogical(volume, handle, kFsInfoOffset, record.data(), sector)) {
        PostLogName(volume.log, "error", device.displayName, kLogError);
        return;
    }
    volume.info = decodeFsInfo(ByteView(record.data(), std::min<std::size_t>(record.size(), kFsInfoBytes)));
    // A zero block size would leave every address without a position.
    if (volume.info.magic != kFsInfoMagic || volume.info.deviceBlockSize != 512 || volume.blockSize() == 0) {
        PostLog(volume.log, "error", "fsino corrupted", kLogError);
        return;
    }
    partition.sectorSize = 512;
    volume.layout = &layoutFor(volume.info);
    const Layout &layout = *volume.layout;
    if (layout.generation == 6) {
        if (std::string why = vmfs6InfoProblem(volume.info); !why.empty()) {
            PostLog(volume.log, "error", "VMFS6 information record: " + why, kLogError);
            return;
        }
    }

    // Until the root directory names .fdc.sf, only its first block is known.
    const std::uint64_t blockSize = volume.blockSize();
    VmfsFileEntry fdc;
    fdc.size = blockSize;
    fdc.fileBlockSize = blockSize;
    fdc.blockCount = 1;
    fdc.type = kTypeMetafile;
    fdc.kind = kKindMetafile;
    fdc.zeroLevelType = 1;
    auto map = std::make_shared<FileMap>();
    map->descriptor.assign(layout.descriptorSize, 0);
    const std::uint64_t first = layout.fileBlockAddress(layout.fdcFirstBlock(volume.info));
    for (unsigned i = 0; i < layout.addressBytes; ++i)
        map->descriptor[layout.tableOffset + i] = static_cast<std::uint8_t>(first >> (8 * i));
    fdc.map = std::move(map);
    volume.fdcFile = fdc;
    std::vector<std::uint8_t> head(512);
    if (readFile(volume, handle, 0, volume.fdcFile, head.data(), 512) < 0) {
        PostLog(volume.log, "error", "fdc corrupted", kLogError);
        return;
    }
    if (!decodeResourceHeaderFor(volume, ByteView(head.data(), head.size()), ".fdc.sf", volume.fdcHeader)) {
        PostLog(volume.log, "error", "fdc corrupted", kLogError);
        return;
    }
    if (layout.generation == 6)
        loadSystemFiles6(volume, handle);

    buildRoot(volume, handle);
    takeRecordedPb2(volume, handle);
    buildMetafiles(volume);
}

std::vector<VmfsFileEntry *> topContainers(VmfsVolume &volume, std::uint64_t key) {
    std::vector<VmfsFileEntry *> found;
    auto [begin, end] = volume.entries.equal_range(key);
    for (auto it = begin; it != end; ++it)
        if (it->second.kind == kKindDirectory)
            found.push_back(&it->second);
    return found;
}

} // namespace ks
