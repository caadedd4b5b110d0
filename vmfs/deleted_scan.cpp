/*
 * Finds left-over data in a volume's metafiles and lists it as found-file entries.
 * forEachBitmapEntry walks the bitmap areas of a metafile, scanDeletedFiles turns set bits into
 * item positions, and Scanner keeps the items that hold data and joins neighbours into runs. Each
 * run becomes one entry in volume.entries, listed under a single container. The positions and runs
 * are gathered in scanItems and scanRuns on the volume itself, so two scans of one volume must not
 * overlap. Generation 6 volumes go to scanDeleted6 instead.
 */
#include "vmfs/deleted_scan.h"
#include "base/saturating.h"

#include "jobs/job_flags.h"
#include "vmfs/addressing.h"
#include "vmfs/usage6.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>

namespace ks {

namespace {

// Items are read, and bitmap arrays walked, in pieces of at most 2 MiB.
constexpr std::uint32_t kPiece = 2097152;
// A whole number of entries, so no entry is split between two pieces.
constexpr std::uint32_t kEntriesPerPiece = kPiece / kBitmapEntrySize;
// Positions collected before their runs are formed; keeps memory flat on
// metafiles with many free items. Runs come out the same: items stay in order.
constexpr std::size_t kItemBatch = 65536;


// No metafile extends past the volume: its bytes beyond that cannot exist.
std::uint64_t readableEnd(const VmfsVolume &volume, const VmfsFileEntry &file) {
    // A partition size of zero or less sets no limit, and the metafile's own size stands.
    std::uint64_t end = file.size;
    if (volume.partition && volume.partition->sizeBytes > 0)
        end = std::min<std::uint64_t>(end, static_cast<std::uint64_t>(volume.partition->sizeBytes));
    return end;
}

// Areas whose bitmap array starts inside the metafile.
std::uint64_t visitedAreas(const VmfsVolume &volume, const VmfsFileEntry &file, const ResourceHeader &h) {
    // An area size of 0 would otherwise be a divisor below.
    if (h.bitmapEntriesPerArea == 0 || h.areaSize == 0)
        return 0;
    std::uint64_t end = readableEnd(volume, file);
    if (end <= h.headerSize)
        return 0;
    // Rounds up, so an area that is only partly inside still counts. With a header of 1000 bytes,
    // areas of 500 and an end at 2100, (1100 + 499) / 500 gives 3: the third starts at 2000.
    return std::min<std::uint64_t>(h.areaCount, (end - h.headerSize + h.areaSize - 1) / h.areaSize);
}

// Shared by all metafiles of one scan so that the buffer is reused. runsFull is reset for each
// metafile, which gives one warning for each.
struct Scanner {
    VmfsVolume &volume;
    const DeviceHandle &handle;
    std::vector<std::uint8_t> buffer;
    bool runsFull = false;

    // Whether any 8-byte word of the item is non-zero; reads stop at the first.
    bool holdsData(const VmfsFileEntry &file, std::uint64_t position, std::uint64_t size) {
        for (std::uint64_t at = 0; at < size; at += kPiece) {
            auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, size - at));
            // Rounded up to whole 8-byte words: 13 bytes become 16.
            std::size_t padded = (n + 7u) & ~std::size_t{7};
            if (buffer.size() < padded)
                buffer.resize(padded); // grown to the item size at most: a 2 MiB piece only for big items
            // The buffer still holds the previous item. Clearing it makes the padding, and bytes a
            // read does not deliver, count as empty.
            std::memset(buffer.data(), 0, padded);
            readFile(volume, handle, addSat(position, at), file, buffer.data(), n);
            for (std::size_t w = 0; w < padded; w += 8) {
                std::uint64_t word;
                std::memcpy(&word, buffer.data() + w, 8);
                if (word != 0)
                    return true;
            }
        }
        return false;
    }

    // Turns the collected positions into runs and empties the batch. A position is compared with
    // the last run only, so positions have to arrive in ascending order to be joined.
    void collectRuns(const VmfsFileEntry &file, std::uint64_t itemSize) {
        for (std::uint64_t p : volume.scanItems) {
            if (!holdsData(file, p, itemSize))
                continue;
            auto &runs = volume.scanRuns;
            // With items of 512 bytes, positions 4096, 4608 and 8192 give the runs (4096, 1024)
            // and (8192, 512). Because this test comes before the limit, the last run can still
            // grow once the list is full.
            if (!runs.empty() && p - runs.back().first == runs.back().second) {
                runs.back().second += itemSize;
            } else if (runs.size() < kMaxFoundRuns) {
                runs.emplace_back(p, itemSize);
            } else if (!runsFull) {
                runsFull = true;
                PostLog(volume.log, "warning",
                        fmt::format("{}: more than {} runs of left-over data; the rest are not listed", file.name,
                                    kMaxFoundRuns),
                        kLogWarning);
            }
        }
        // Only the positions go; the runs stay, so one can continue into the next batch or area.
        volume.scanItems.clear();
    }
};

// The most data a run can stand for, counting every 4-byte word as an address, zero words
// included. For source 2 each word addresses one block: a run of 4096 bytes with 1 MiB blocks
// gives 1024 blocks, or 1 GiB. In the default case each word addresses a pbc item that is itself
// full of words; with items of 4096 bytes the same run gives 1 TiB.
std::uint64_t foundSize(const VmfsVolume &volume, int source, std::uint64_t runLength) {
    const std::uint64_t b = volume.blockSize();
    switch (source) {
    case 1: return runLength;
    case 2: return mulSat(runLength / 4, b);
    default: return mulSat(mulSat(volume.pbcHeader.itemSize / 4, runLength / 4), b);
    }
}

} // namespace

// Passes each entry whose first word is accepted to visit, area by area. False means the header
// was refused; a cancel returns true like a full walk, but without areaDone for the area it
// interrupted.
bool forEachBitmapEntry(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &file,
                        const ResourceHeader &h, std::uint64_t areaBytes,
                        const std::function<void(std::uint64_t area, ByteView entry)> &visit,
                        const std::function<void(std::uint64_t area)> &areaDone,
                        bool (*accepts)(std::uint32_t magic)) {
    // Also means visit is never called with a count of 0, by which scanDeletedFiles divides.
    if (h.bitmapEntriesPerArea == 0)
        return true;
    // Areas that overlap cannot hold what the header says they hold.
    if (h.areaSize < areaBytes) {
        PostLog(volume.log, "error",
                fmt::format("{}: resource header damaged (area size {} below the {} bytes of its bitmap and items)",
                            file.name, h.areaSize, areaBytes),
                kLogError);
        return false;
    }
    const std::uint64_t end = readableEnd(volume, file);
    const std::uint64_t areas = visitedAreas(volume, file, h);
    std::vector<std::uint8_t> array;
    for (std::uint64_t a = 0; a < areas; ++a) {
        const std::uint64_t start = std::uint64_t{h.headerSize} + a * h.areaSize;
        for (std::uint64_t first = 0; first < h.bitmapEntriesPerArea; first += kEntriesPerPiece) {
            // A stop request (Ctrl-C) ends the scan between pieces with what was found.
            if (jobCancel.load())
                return true;
            std::uint64_t at = start + first * kBitmapEntrySize;
            // The array runs past the readable end; the rest of it is left out, but areaDone is
            // still called for this area.
            if (at >= end)
                break;
            auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kEntriesPerPiece, h.bitmapEntriesPerArea - first));
            // Zeroed for each piece, so that bytes past the end or not read do not show the
            // previous piece's entries again.
            array.assign(std::size_t{count} * kBitmapEntrySize, 0);
            auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(array.size(), end - at));
            readFile(volume, handle, at, file, array.data(), n);
            for (std::uint32_t j = 0; j < count; ++j) {
                // A view into array, which the next piece overwrites; visit has to copy what it
                // wants to keep.
                ByteView entry(array.data() + std::size_t{j} * kBitmapEntrySize, kBitmapEntrySize);
                if (accepts(entry.le32(0)))
                    visit(a, entry);
            }
        }
        if (areaDone)
            areaDone(a);
    }
    return true;
}

void scanDeletedFiles(VmfsVolume &volume, const JobProgress &progress) {
    volume.scanItems.clear();
    volume.scanRuns.clear();
    if (!volume.device)
        return;
    OpenDevice open(*volume.device);
    if (!open.ok()) {
        PostLogName(volume.log, "error", volume.device->displayName, kLogError);
        return;
    }
    const DeviceHandle &handle = open.handle();

    VmfsFileEntry container;
    container.kind = kKindDirectory;
    container.name = "Extra Found Files";
    // Names count from 1 and keys from 0: ks1 is stored under key 0. The count runs on across the
    // metafiles, so their order below decides the numbers.
    std::uint64_t serial = 1;
    if (volume.layout->generation == 6) {
        scanDeleted6(volume, handle, container, serial, progress);
        volume.entries.insert({kFoundFilesKey, std::move(container)});
        return;
    }

    struct Source {
        const VmfsFileEntry &file;
        const ResourceHeader &header;
        int source;
    };
    const Source sources[] = {{volume.sbcFile, volume.sbcHeader, 1},
                              {volume.pbcFile, volume.pbcHeader, 2},
                              {volume.pb2File, volume.pb2Header, 3}};
    std::uint64_t totalAreas = 0;
    for (const Source &s : sources)
        totalAreas += visitedAreas(volume, s.file, s.header);
    // Progress takes 32-bit counts, so larger totals are divided down. For 10,000,000,000 areas
    // the scale is 2 + 1 = 3 and the range 3,333,333,333.
    const auto scale = static_cast<std::uint64_t>(totalAreas > 0xFFFFFFFFu ? totalAreas / 0xFFFFFFFFu + 1 : 1);
    progress.range(static_cast<std::uint32_t>(totalAreas / scale));
    std::uint64_t areasDone = 0;

    Scanner scanner{volume, handle, {}};
    for (const Source &s : sources) {
        const ResourceHeader &h = s.header;
        scanner.runsFull = false;
        const std::uint64_t S = h.itemSize;
        // Keeps the bit loop inside the entry's bitmap even when the header claims more items than
        // it has bits.
        const std::uint64_t perEntry = std::min<std::uint64_t>(h.itemsPerBitmapEntry, kBitmapBytes * 8);
        // What the bitmap array and its items need. It saturates instead of wrapping, so absurd
        // header values come out too large and fail the area size check.
        const std::uint64_t areaBytes = addSat(std::uint64_t{h.bitmapEntriesPerArea} * kBitmapEntrySize,
                                               mulSat(mulSat(h.bitmapEntriesPerArea, h.itemsPerBitmapEntry), S));
        // Items of size 0 hold nothing to find.
        if (S != 0) {
            forEachBitmapEntry(
                volume, handle, s.file, h, areaBytes,
                [&](std::uint64_t a, ByteView entry) {
                    const std::uint64_t items = std::uint64_t{h.headerSize} + a * h.areaSize +
                                                std::uint64_t{h.bitmapEntriesPerArea} * kBitmapEntrySize;
                    // The number comes from the entry itself; the remainder keeps it inside this
                    // area. With 200 entries per area, number 405 gives index 5.
                    const std::uint64_t index = entry.le32(kBitmapEntryNumber) % h.bitmapEntriesPerArea;
                    // Uses the header's item count, not the capped one, to keep the spacing. For
                    // index 5, 200 items per entry and items of 4096 bytes, bit 3 lies 4,096,000 +
                    // 12,288 bytes after the start of the items.
                    const std::uint64_t base = items + index * h.itemsPerBitmapEntry * S;
                    for (std::uint64_t i = 0; i < perEntry; ++i)
                        if (entry.u8(kBitmapBits + i / 8) & (1u << (i % 8)))
                            volume.scanItems.push_back(base + i * S);
                    if (volume.scanItems.size() >= kItemBatch)
                        scanner.collectRuns(s.file, S);
                },
                [&](std::uint64_t) {
                    scanner.collectRuns(s.file, S);
                    progress.position(static_cast<std::uint32_t>(++areasDone / scale));
                });
        }
        // After a cancel, takes in the positions of the interrupted area; after a full walk the
        // batch is already empty.
        scanner.collectRuns(s.file, S);
        for (const auto &[position, length] : volume.scanRuns) {
            VmfsFileEntry found;
            found.kind = kKindFound;
            found.source = static_cast<std::uint8_t>(s.source);
            found.name = fmt::format("ks{}", serial);
            found.parentAddress = static_cast<std::uint32_t>(serial - 1);
            found.runPosition = position;
            found.runLength = length;
            found.size = foundSize(volume, s.source, length);
            auto inserted = volume.entries.insert({serial - 1, std::move(found)});
            // The container points at the entry inside volume.entries, so entries must not be
            // moved or erased while it lists them.
            container.children.push_back(&inserted->second);
            ++serial;
        }
        // Positions are relative to their metafile, so runs left here could be joined with, or
        // listed again for, the next one.
        volume.scanRuns.clear();
    }
    // Moved in last, once its children are complete; it is added even when nothing was found.
    volume.entries.insert({kFoundFilesKey, std::move(container)});
}

// Frames the scan with a start and an end line in the log. Without a partition the name in them is
// blank.
void scanDeletedJob(VmfsVolume &volume, const JobProgress &progress) {
    const std::string name = volume.partition ? volume.partition->name : std::string();
    PostLog(volume.log, "Scan", fmt::format("Scan delete file: {},please wait...", name), kLogInfo);
    scanDeletedFiles(volume, progress);
    PostLog(volume.log, "Scan", fmt::format("Scan delete file: {} completed", name), kLogInfo);
}

} // namespace ks
