/*
 * Follows the block maps of a volume's entries to learn which small blocks and sub-blocks are in
 * use, and derives free runs and deleted files from that. markUsage6 handles one entry, with
 * Marker walking its pointer blocks; volumeUsage6 sums this over the live entries, and
 * freeBlockRuns6 lists what is left. scanDeleted6 works in two steps whose order matters: it first
 * recovers descriptors and notes the sub-blocks they use, then collects the sub-blocks that
 * neither live nor recovered files claim.
 */
#include "vmfs/usage6.h"

#include "base/saturating.h"
#include "vmfs/address6.h"
#include "vmfs/addressing.h"
#include "vmfs/deleted_scan.h"
#include "vmfs/layout6.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace ks {

namespace {

// 8192 addresses of 8 bytes make a pointer block of 65536 bytes.
constexpr std::uint64_t kPointers = 8192;
constexpr std::uint32_t kPointerBytes = kPointers * 8;
// Pointer blocks read for one entry before the rest of its map is left
// out: a damaged size or table could otherwise ask for billions.
constexpr std::uint64_t kMaxPointerReads = 1u << 20;

// Numbers sub-blocks through the whole file: with 16 per cluster, resource 5 of cluster 3 is 53.
// scanDeleted6 counts in the same numbering, so the two must change together.
std::uint64_t subBlockNumber(const VmfsVolume &volume, std::uint64_t a) {
    return addSat(mulSat(v6::resourceCluster(a), volume.sbcHeader.itemsPerBitmapEntry), v6::resourceIndex(a));
}

// The 8192 addresses of a pointer block; empty when it cannot be read.
std::vector<std::uint64_t> pointerBlock(VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t a) {
    const VmfsFileEntry *file = nullptr;
    const ResourceHeader *header = nullptr;
    // The address type tells which resource file holds the block; an address of another type gives
    // an empty list and is not followed.
    switch (v6::addressType(a)) {
    case v6::kAddrSubBlock: file = &volume.sbcFile; header = &volume.sbcHeader; break;
    case v6::kAddrPointer: file = &volume.pbcFile; header = &volume.pbcHeader; break;
    case v6::kAddrPointer2: file = &volume.pb2File; header = &volume.pb2Header; break;
    default: return {};
    }
    // A smaller item cannot hold a whole pointer block, and the read would run on into its
    // neighbour.
    if (header->itemSize < kPointerBytes)
        return {};
    std::vector<std::uint8_t> bytes(kPointerBytes);
    std::uint64_t position = ItemPosition(*header, v6::resourceCluster(a), v6::resourceIndex(a));
    // Bytes that a short read does not fill stay zero, and Marker::pointers skips zero words.
    if (readFile(volume, handle, position, *file, bytes.data(), kPointerBytes) <= 0)
        return {};
    std::vector<std::uint64_t> words(kPointers);
    ByteView view(bytes.data(), bytes.size());
    for (std::uint64_t i = 0; i < kPointers; ++i)
        words[i] = view.le64(8 * i);
    return words;
}

// Made anew for each entry, so the read limit and its single warning count per entry. It holds
// references only and must not outlive the markUsage6 call.
struct Marker {
    VmfsVolume &volume;
    const DeviceHandle &handle;
    Usage6 &usage;
    const VmfsFileEntry &entry;
    std::uint64_t reads = 0;
    bool cut = false;

    void data(std::uint64_t a) {
        const std::uint32_t type = v6::addressType(a);
        if (type == v6::kAddrSmallBlock) {
            mark(v6::smallBlockNumber(a), 1);
        } else if (type == v6::kAddrLargeBlock) {
            // A large block covers 2^shift small ones: with shift 9, large block 3 is small blocks
            // 1536 to 2047. The cap of 20 bounds the shift and the marking loop when the volume's
            // value is damaged.
            std::uint64_t per = std::uint64_t{1} << std::min<std::uint16_t>(volume.info.largeBlockShift, 20);
            mark(mulSat(v6::largeBlockNumber(a), per), per);
        } else if (type == v6::kAddrSubBlock) {
            usage.subBlocks.insert(subBlockNumber(volume, a));
        }
    }
    void mark(std::uint64_t first, std::uint64_t count) {
        // Stops at the end of the bitmap, so an address past the volume marks nothing there.
        for (std::uint64_t b = first; b < first + count && b < usage.smallBlocks.size(); ++b)
            usage.smallBlocks[b] = true;
    }
    // A pointer block at a (its own place counted) and what it names, levels deep.
    void pointers(std::uint64_t a, int levels) {
        if (a == 0)
            return;
        // Noted before the limit and the read, so the sub-block counts as used even when its
        // content is never seen.
        if (v6::addressType(a) == v6::kAddrSubBlock)
            usage.subBlocks.insert(subBlockNumber(volume, a));
        // The count is shared by all levels of the walk. Once it passes the limit every further
        // call returns here, and cut keeps the warning to one line.
        if (++reads > kMaxPointerReads) {
            if (!cut)
                PostLog(volume.log, "warning",
                        fmt::format("{}: more than {} pointer blocks; the rest of its blocks are not counted",
                                    entry.name, kMaxPointerReads),
                        kLogWarning);
            cut = true;
            return;
        }
        for (std::uint64_t w : pointerBlock(volume, handle, a))
            if (w != 0) {
                // With levels 2 the words name further pointer blocks, whose own words name data.
                // A block that cannot be read gives no words, so what it names stays unmarked.
                if (levels > 1)
                    pointers(w, levels - 1);
                else
                    data(w);
            }
    }
};

} // namespace

void markUsage6(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry, Usage6 &usage) {
    const TableDepth depth = volume.layout->depth(entry.zeroLevelType);
    // Entries of these kinds leave usage as it is, since no address table is read for them.
    if (depth == TableDepth::InDescriptor || depth == TableDepth::Unknown || entry.type == kTypeRawMapping)
        return;
    Marker marker{volume, handle, usage, entry};
    for (std::uint64_t a : addressTable(volume, handle, entry)) {
        if (a == 0)
            continue;
        if (depth == TableDepth::Direct)
            marker.data(a);
        else
            marker.pointers(a, depth == TableDepth::Double ? 2 : 1);
    }
}

// With no block size or no device, smallBlocks stays empty and block marks are dropped, while
// sub-blocks are still collected.
Usage6 volumeUsage6(VmfsVolume &volume, const DeviceHandle &handle) {
    Usage6 usage;
    const std::uint64_t b = volume.blockSize();
    if (b && volume.device) {
        // Negative sizes become 0 before the cast, which would otherwise turn them into huge ones.
        std::uint64_t span = volume.device->kind == DeviceKind::LogicalVolume
                                 ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, volume.device->sizeBytes))
                                 : static_cast<std::uint64_t>(std::max<std::int64_t>(0, volume.partition->sizeBytes));
        // One flag for each whole block; a partial block at the end is left out. The cap of 2^34
        // flags bounds the memory a damaged size can ask for.
        usage.smallBlocks.assign(static_cast<std::size_t>(std::min<std::uint64_t>(span / b, 1ull << 34)), false);
    }
    // Recovered files are passed over, so their blocks still count as free. Entries with
    // descriptor address 0 are passed over too.
    for (const auto &[key, e] : volume.entries)
        if (e.descriptorAddress != 0 && e.kind != kKindFound)
            markUsage6(volume, handle, e, usage);
    // Metafiles installed before the root was read are in use too.
    for (const VmfsFileEntry *m : {&volume.fdcFile, &volume.sbcFile, &volume.pbcFile, &volume.pb2File})
        if (m->descriptorAddress != 0)
            markUsage6(volume, handle, *m, usage);
    return usage;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> freeBlockRuns6(VmfsVolume &volume, const DeviceHandle &handle) {
    Usage6 usage = volumeUsage6(volume, handle);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (std::uint64_t block = 0; block < usage.smallBlocks.size(); ++block) {
        if (usage.smallBlocks[block])
            continue;
        // Blocks are visited in rising order, so only the last run can grow. If 1, 2 and 4 are
        // free, the runs are (1, 2) and (4, 1).
        if (!runs.empty() && runs.back().first + runs.back().second == block)
            ++runs.back().second;
        else
            runs.emplace_back(block, 1);
    }
    return runs;
}

void scanDeleted6(VmfsVolume &volume, const DeviceHandle &handle, VmfsFileEntry &container, std::uint64_t &serial,
                  const JobProgress &progress) {
    const Layout &layout = *volume.layout;
    const ResourceHeader &fdc = volume.fdcHeader;
    const ResourceHeader &sbc = volume.sbcHeader;
    // Unlike volumeUsage6 this keeps recovered entries too, so a repeated scan does not add the
    // same descriptor again.
    std::unordered_set<std::uint32_t> live;
    for (const auto &[key, e] : volume.entries)
        if (e.descriptorAddress != 0)
            live.insert(e.descriptorAddress);
    // An address of 0 does no harm here: the addresses compared below always have bit 2 set.
    for (const VmfsFileEntry *m : {&volume.fdcFile, &volume.sbcFile, &volume.pbcFile, &volume.pb2File})
        live.insert(m->descriptorAddress);

    const std::uint64_t perCluster = fdc.itemsPerBitmapEntry;
    // The cluster number has 16 bits in a descriptor address, from bit 6 to bit 21. The cap of
    // 0x10000 keeps it from running into the resource number above.
    const std::uint64_t clusters =
        std::min<std::uint64_t>(mulSat(fdc.areaCount, fdc.bitmapEntriesPerArea), 0x10000);
    // Sub-blocks: as many as the file holds, and no more than its header
    // describes (areas x bitmap entries x items per entry).
    const std::uint64_t subBlocks =
        sbc.itemSize ? std::min<std::uint64_t>(volume.sbcFile.size / sbc.itemSize,
                                               mulSat(mulSat(sbc.areaCount, sbc.bitmapEntriesPerArea),
                                                      sbc.itemsPerBitmapEntry))
                     : 0;
    const std::uint64_t units = clusters + subBlocks;
    // Progress takes 32-bit values, so larger totals are scaled down: 10,000,000,000 units give
    // scale 3 and a range of 3,333,333,333.
    const std::uint64_t scale = units > 0xFFFFFFFFu ? units / 0xFFFFFFFFu + 1 : 1;
    progress.range(static_cast<std::uint32_t>(units / scale));
    std::uint64_t done = 0;

    // Serial 1 gives the name ks1 and the key 0, which parentAddress repeats. The child pointer is
    // taken from the inserted element, because found itself has been moved from.
    auto add = [&](VmfsFileEntry found) {
        found.kind = kKindFound;
        found.name = fmt::format("ks{}", serial);
        found.parentAddress = static_cast<std::uint32_t>(serial - 1);
        auto inserted = volume.entries.insert({serial - 1, std::move(found)});
        container.children.push_back(&inserted->second);
        ++serial;
    };

    // Descriptors: a cluster of them at a time. Of each descriptor no live
    // entry has, the scan needs its magic (first sector) and its fields; the
    // rest (the table) is read again by markUsage6. Those pieces alone are
    // read while the whole cluster lies on the volume and reads to its end;
    // else the cluster is read whole, which logs what it finds.
    Usage6 foundUse;
    // The resource number starts at bit 22 of a 32-bit address, which leaves 10 bits and hence at
    // most 1024 per cluster. The item size must equal the descriptor size because slots are
    // stepped through by the latter.
    if (perCluster > 0 && perCluster <= 1024 && fdc.itemSize == layout.descriptorSize) {
        const std::uint64_t clusterBytes = perCluster * layout.descriptorSize;
        const std::uint32_t sector = volume.partition ? volume.partition->sectorSize : 0;
        const std::uint32_t fieldsAt = layout.metadataOffset, fieldsBytes = layout.fieldsBytes;
        // The first sector must hold the 4-byte magic, and the fields must start behind it and end
        // inside the descriptor. With no partition the sector is 0 and clusters are read whole.
        const bool piecewise = sector >= 4 && fieldsBytes >= 0x48 && fieldsAt >= sector &&
                               fieldsAt + fieldsBytes <= layout.descriptorSize;
        const std::uint32_t slotBytes = sector + fieldsBytes;
        std::vector<std::uint8_t> bytes(clusterBytes);
        std::vector<std::uint8_t> parts(piecewise ? perCluster * slotBytes : 0);
        std::vector<FilePiece> pieces;
        std::vector<std::uint64_t> wanted;
        FilePieceBatch batch;
        // Both ways of reading end here, with fields starting at the metadata offset. Cluster 2,
        // resource 3 has the address 4 + 128 + 12582912 = 12583044.
        auto visit = [&](std::uint64_t c, std::uint64_t r, std::uint32_t magic, ByteView fields) {
            const auto address = static_cast<std::uint32_t>(4 | c << 6 | r << 22);
            if (magic != kDescriptorMagic)
                return;
            VmfsFileEntry e;
            decodeFields(fields, 0, e);
            // A descriptor must carry the address of the slot it lies in; this rejects stray or
            // damaged content that merely has the right magic.
            if (e.address != address || (e.type != kTypeFile && e.type != kTypeDirectory))
                return;
            e.descriptorAddress = address;
            e.kind = kKindFound;
            // Comes before add, which moves e away. The usage goes into foundUse because
            // volumeUsage6 does not count recovered files.
            markUsage6(volume, handle, e, foundUse);
            add(std::move(e));
        };
        // Must build the address exactly as visit does, or live descriptors would be taken for
        // deleted ones.
        auto isLive = [&](std::uint64_t c, std::uint64_t r) {
            return live.count(static_cast<std::uint32_t>(4 | c << 6 | r << 22)) != 0;
        };
        for (std::uint64_t c = 0; c < clusters; ++c) {
            progress.position(static_cast<std::uint32_t>(++done / scale));
            const std::uint64_t position = ItemPosition(fdc, c, 0);
            // Also keeps the subtractions from the file size below from wrapping.
            if (position >= volume.fdcFile.size)
                break;
            if (piecewise && clusterBytes <= volume.fdcFile.size - position) {
                pieces.clear();
                wanted.clear();
                for (std::uint64_t r = 0; r < perCluster; ++r) {
                    if (isLive(c, r))
                        continue;
                    // Slots are packed by place in wanted, not by resource number: if only
                    // resources 1 and 3 are wanted, they use slots 0 and 1, and wanted leads back
                    // to their numbers.
                    std::uint8_t *at = parts.data() + wanted.size() * slotBytes;
                    const std::uint64_t slot = position + r * layout.descriptorSize;
                    pieces.push_back({slot, std::span(at, sector)});
                    pieces.push_back({slot + fieldsAt, std::span(at + sector, fieldsBytes)});
                    wanted.push_back(r);
                }
                if (readFilePieces(volume, handle, volume.fdcFile, position, position + clusterBytes, pieces,
                                   batch)) {
                    for (std::size_t i = 0; i < wanted.size(); ++i) {
                        const std::uint8_t *at = parts.data() + i * slotBytes;
                        visit(c, wanted[i], ByteView(at, sector).le32(0), ByteView(at + sector, fieldsBytes));
                    }
                    continue;
                }
            }
            // Removes the previous cluster's bytes, which a short read would otherwise leave to be
            // taken for this one's descriptors.
            std::fill(bytes.begin(), bytes.end(), 0);
            auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), volume.fdcFile.size - position));
            if (readFile(volume, handle, position, volume.fdcFile, bytes.data(), n) <= 0)
                continue;
            for (std::uint64_t r = 0; r < perCluster; ++r) {
                if (isLive(c, r))
                    continue;
                ByteView d(bytes.data() + r * layout.descriptorSize, layout.descriptorSize);
                visit(c, r, d.le32(0), ByteView(d.data() + layout.metadataOffset, layout.descriptorSize - layout.metadataOffset));
            }
        }
    } else {
        PostLog(volume.log, "error",
                fmt::format(".fdc.sf: {} descriptors of {} bytes per cluster; descriptors not scanned", perCluster,
                            fdc.itemSize),
                kLogError);
    }

    // Sub-blocks no live or found file uses that still hold data.
    Usage6 use = volumeUsage6(volume, handle);
    std::vector<std::uint8_t> item(sbc.itemSize);
    // File position and length in bytes, not sub-block numbers; length 0 means no run is open.
    std::pair<std::uint64_t, std::uint64_t> run{0, 0};
    // Turns the open run into a found entry and closes it; with no open run it does nothing, so it
    // can be called at every break.
    auto flush = [&] {
        if (run.second == 0)
            return;
        VmfsFileEntry found;
        found.source = 1;
        found.runPosition = run.first;
        found.runLength = run.second;
        found.size = run.second;
        add(std::move(found));
        run = {0, 0};
    };
    const std::uint64_t perSubCluster = sbc.itemsPerBitmapEntry;
    for (std::uint64_t k = 0; k < subBlocks && perSubCluster; ++k) {
        progress.position(static_cast<std::uint32_t>(++done / scale));
        // Undoes the numbering of subBlockNumber: with 16 per cluster, 53 is cluster 3, resource
        // 5.
        const std::uint64_t position = ItemPosition(sbc, k / perSubCluster, k % perSubCluster);
        // A used sub-block, or one not wholly inside the file, ends the run, so a found file never
        // spans it.
        if (use.subBlocks.count(k) || foundUse.subBlocks.count(k) || position >= volume.sbcFile.size ||
            sbc.itemSize > volume.sbcFile.size - position) {
            flush();
            continue;
        }
        // The read result is not looked at: if nothing is read, the zeros remain and the sub-block
        // counts as empty.
        std::fill(item.begin(), item.end(), 0);
        readFile(volume, handle, position, volume.sbcFile, item.data(), sbc.itemSize);
        if (allZero(item.data(), item.size())) {
            flush();
            continue;
        }
        // Neighbouring numbers are not enough, the positions must touch as well. Items of 0x10000
        // bytes at 0x100000 and 0x110000 join into one run of 0x20000.
        if (run.second != 0 && run.first + run.second == position)
            run.second += sbc.itemSize;
        else {
            flush();
            run = {position, sbc.itemSize};
        }
    }
    // Saves a run that reaches the last sub-block, since no break follows it in the loop.
    flush();
}

} // namespace ks
