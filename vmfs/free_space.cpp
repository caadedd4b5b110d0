/*
 * Finds the free blocks of a volume and copies their contents to an output file. freeBlockRuns
 * gives sorted, merged runs of block numbers, taken from the bitmaps in .fbb.sf or, for generation
 * 6, from freeBlockRuns6. extractFreeSpace then copies run after run, either packed end to end
 * with a text map that tells where each run came from, or at its own offset in a sparse image as
 * large as the volume. freeSpaceJob wraps this with the cancel flag and the log messages.
 */
#include "vmfs/free_space.h"
#include "base/saturating.h"

#include "vmfs/addressing.h"
#include "vmfs/deleted_scan.h"
#include "vmfs/usage6.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

namespace {

constexpr const char *kSource = "free space";
constexpr std::uint64_t kPiece = 2097152;


// Returns a pointer into the volume's own table, valid as long as that entry stays there; null
// when no metafile has the name.
const VmfsFileEntry *findFbb(const VmfsVolume &volume) {
    for (const auto &[key, e] : volume.entries)
        if (e.kind == kKindMetafile && e.name == ".fbb.sf")
            return &e;
    return nullptr;
}

} // namespace

// Counts whole blocks only: a tail shorter than one block is dropped. Returns 0 when the block
// size is 0 or the device or partition is not set.
std::uint64_t volumeBlockCount(const VmfsVolume &volume) {
    const std::uint64_t b = volume.blockSize();
    if (b == 0 || !volume.device || !volume.partition)
        return 0;
    std::int64_t span;
    if (volume.device->kind == DeviceKind::LogicalVolume) {
        span = volume.device->sizeBytes;
    } else {
        // A partition without a recorded size is taken to run from its start to the end of the
        // device.
        std::int64_t size = volume.partition->sizeBytes > 0 ? volume.partition->sizeBytes
                                                            : volume.device->sizeBytes - volume.partition->startOffset;
        span = size - static_cast<std::int64_t>(kVmfsLogicalBase);
    }
    // The span is signed because the subtractions above can go below zero on a tiny device; that
    // gives 0 blocks, not a huge count.
    return span > 0 ? static_cast<std::uint64_t>(span) / b : 0;
}

// Each run is a first block and a count. The caller must look at readable before the result: an
// empty list with readable true means nothing is free, with readable false that the free blocks
// are not known.
std::vector<std::pair<std::uint64_t, std::uint64_t>> freeBlockRuns(VmfsVolume &volume, const DeviceHandle &handle,
                                                                   bool &readable) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    // Stays false until the work is done, so the early returns below report failure without
    // setting it.
    readable = false;
    if (volume.layout->generation == 6) {
        // Not from the bitmaps (their VMFS6 layout is not known): the blocks
        // no file's block map names.
        readable = true;
        return freeBlockRuns6(volume, handle);
    }
    const VmfsFileEntry *fbb = findFbb(volume);
    std::uint8_t head[512] = {};
    if (!fbb || readFile(volume, handle, 0, *fbb, head, sizeof head) <= 0) {
        PostLog(volume.log, "error", "Extract: .fbb.sf cannot be read; nothing is extracted", kLogError);
        return runs;
    }
    const ResourceHeader h = decodeResourceHeader(ByteView(head, kResourceHeaderSize));
    // Besides describing an empty bitmap, a zero bitmapEntriesPerArea would divide by zero in the
    // modulo below.
    if (h.bitmapEntriesPerArea == 0 || h.itemsPerBitmapEntry == 0 || h.areaCount == 0) {
        PostLog(volume.log, "error", "Extract: .fbb.sf holds no block bitmap; nothing is extracted", kLogError);
        return runs;
    }
    const std::uint64_t blocks = volumeBlockCount(volume);
    // The header's count may exceed the bits that one entry stores; the clamp keeps the bit loop
    // inside the entry's bitmap.
    const std::uint64_t perEntry = std::min<std::uint64_t>(h.itemsPerBitmapEntry, kBitmapBytes * 8);
    std::uint64_t outside = 0;
    // The blocks live in the volume, not in .fbb.sf: an area is its bitmap only.
    bool ok = forEachBitmapEntry(
        volume, handle, *fbb, h, std::uint64_t{h.bitmapEntriesPerArea} * kBitmapEntrySize,
        [&](std::uint64_t a, ByteView entry) {
            // The modulo turns the stored entry number into a place within its area: with 100
            // entries per area, number 203 gives index 3.
            const std::uint64_t index = entry.le32(kBitmapEntryNumber) % h.bitmapEntriesPerArea;
            // Area 2 with 100 entries per area, index 3 and 200 items per entry starts at block (2
            // * 100 + 3) * 200 = 40600. The saturating steps turn an overflow into a huge number,
            // which the range test below rejects, not into a small valid one.
            const std::uint64_t first =
                mulSat(addSat(mulSat(a, h.bitmapEntriesPerArea), index), h.itemsPerBitmapEntry);
            for (std::uint64_t i = 0; i < perEntry; ++i) {
                // A set bit means a free block. Bits count from the low end of each byte, so i =
                // 10 is bit 2 of byte 1.
                if (!(entry.u8(kBitmapBits + i / 8) & (1u << (i % 8))))
                    continue;
                const std::uint64_t block = addSat(first, i);
                if (block >= blocks) {
                    ++outside;
                    continue;
                }
                // Extends the last run while blocks come in sequence, which keeps the list short
                // before the sort.
                if (!runs.empty() && runs.back().first + runs.back().second == block)
                    ++runs.back().second;
                else
                    runs.emplace_back(block, 1);
            }
        },
        {}, [](std::uint32_t magic) { return magic == kFbbBitmapMagic; });
    // A walk that broke off gives no runs at all, and readable is still false.
    if (!ok)
        return {};
    if (outside)
        PostLog(volume.log, "warning",
                fmt::format("Extract: {} free blocks in .fbb.sf lie past the volume's {} blocks; ignored", outside,
                            blocks),
                kLogWarning);
    // Bitmap entries may come out of order or twice: sort and merge.
    std::sort(runs.begin(), runs.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto &run : runs) {
        // Joins runs that touch or overlap. For {10, 5} and {12, 6}, 12 is not past 15, the end is
        // max(15, 18) = 18 and the merged run is {10, 8}, so no block is copied twice.
        if (!merged.empty() && run.first <= merged.back().first + merged.back().second) {
            std::uint64_t end = std::max(merged.back().first + merged.back().second, run.first + run.second);
            merged.back().second = end - merged.back().first;
        } else {
            merged.push_back(run);
        }
    }
    readable = true;
    return merged;
}

// Everything that can be checked comes before the outputs are made: the mount, the path, the
// device and the free runs. After that, a failed read is counted and the copy goes on, while a
// failed write ends it.
FreeSpaceResult extractFreeSpace(VmfsVolume &volume, const std::string &destination, std::uint8_t option,
                                 const SourceSet &sources, OutputMode mode, const JobProgress &progress,
                                 const std::atomic<bool> *cancel) {
    FreeSpaceResult result;
    const std::uint64_t b = volume.blockSize();
    if (!volume.device || !volume.partition || b == 0) {
        PostLog(volume.log, "error", "Extract: the volume is not mounted", kLogError);
        return result;
    }
    if (destination.empty()) {
        PostLog(volume.log, "error", "Please select correct path", kLogError);
        return result;
    }
    OpenDevice open(*volume.device);
    if (!open.ok()) {
        PostLogName(volume.log, "error", volume.device->displayName, kLogError);
        return result;
    }
    bool readable = false;
    auto runs = freeBlockRuns(volume, open.handle(), readable);
    if (!readable)
        return result;
    for (const auto &run : runs)
        result.freeBlocks += run.second;

    // Any option other than kFreeSpaceImage means packed output with a map beside it.
    const bool packed = option != kFreeSpaceImage;
    const std::string mapPath = destination + ".map";
    // Both names are checked before either file is made.
    for (const std::string &path : packed ? std::vector<std::string>{destination, mapPath}
                                          : std::vector<std::string>{destination})
        if (std::string why = outputProblem(path, sources, mode); !why.empty()) {
            PostLog(volume.log, "error", fmt::format("Extract: cannot write {}: {}", path, why), kLogError);
            return result;
        }
    Output out = createOutput(destination, sources, mode);
    if (!out.ok()) {
        PostLog(volume.log, "error", fmt::format("Extract: cannot write {}: {}", destination, out.error()), kLogError);
        return result;
    }
    Output map;
    if (packed) {
        map = createOutput(mapPath, sources, mode, OutputStaging::Staged);
        if (!map.ok()) {
            PostLog(volume.log, "error", fmt::format("Extract: cannot write {}: {}", mapPath, map.error()), kLogError);
            // Packed data is of little use without its map, so the output made above is dropped
            // with it.
            out.discard();
            return result;
        }
    }
    // The raw image is as large as the volume's blocks; unwritten parts stay holes.
    if (!packed && !out.resize(mulSat(volumeBlockCount(volume), b))) {
        PostLog(volume.log, "error", fmt::format("Extract: cannot size {}: {}", destination, out.error()), kLogError);
        out.discard();
        return result;
    }
    // Set once the outputs exist, before any data is copied, so it stays true for a canceled run
    // too.
    result.extracted = true;

    std::string mapText;
    std::uint64_t mapAt = 0;
    if (packed) {
        mapText = fmt::format("# free blocks of {} on {}, block size {}\n# volume offset\tlength\tdestination offset\n",
                              volume.partition->name, volume.device->displayName, b);
        map.writeAt(mapText.data(), mapText.size(), 0);
        mapAt = mapText.size();
    }
    // Progress takes 32-bit numbers, so larger counts are divided down. For 4294967296 free blocks
    // the scale is 2 and the range 2147483648; up to 4294967295 blocks it stays 1.
    const std::uint64_t scale = result.freeBlocks > 0xFFFFFFFFu ? result.freeBlocks / 0xFFFFFFFFu + 1 : 1;
    progress.range(static_cast<std::uint32_t>(result.freeBlocks / scale));
    // A block is read whole if it fits in one piece, otherwise in several: an 8 MiB block takes
    // four reads of 2 MiB.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(kPiece, b)));
    std::uint64_t packedAt = 0, blocksDone = 0;
    for (const auto &[first, count] : runs) {
        if (packed) {
            // Written before the run is copied, while packedAt is still its start in the output.
            // With 1 MiB blocks, a first run of blocks 3 and 4 gives 3145728, 2097152 and 0, and
            // the next run starts at 2097152.
            std::string line = fmt::format("{}\t{}\t{}\n", first * b, count * b, packedAt);
            map.writeAt(line.data(), line.size(), mapAt);
            mapAt += line.size();
        }
        for (std::uint64_t block = first; block < first + count; ++block) {
            for (std::uint64_t within = 0; within < b; within += buffer.size()) {
                if (cancel && cancel->load()) {
                    result.canceled = true;
                    // Leaves only the innermost loop; the two tests of result.canceled further
                    // down end the outer ones.
                    break;
                }
                const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), b - within));
                const std::uint64_t position = block * b + within;
                if (!readLogical(volume, open.handle(), position, buffer.data(), n)) {
                    PostLogNameOffset(volume.log, "error", volume.device->displayName,
                                      static_cast<std::int64_t>(position), kLogError);
                    // The buffer may still hold bytes of an earlier piece. Zeros take their place,
                    // so packed output keeps its length and the later map offsets stay right.
                    std::memset(buffer.data(), 0, n);
                    ++result.readErrors;
                }
                // Packed output follows the running total, the image keeps each byte at its volume
                // offset.
                const std::uint64_t at = packed ? packedAt : position;
                // Zeros need no write in the raw image: it is sparse there already.
                if ((packed || !allZero(buffer.data(), n)) && !out.writeAt(buffer.data(), n, at)) {
                    PostLog(volume.log, "error", fmt::format("Extract: cannot write {}: {}", destination, out.error()),
                            kLogError);
                    return result;
                }
                packedAt += packed ? n : 0;
                result.bytes += n;
            }
            if (result.canceled)
                break;
            progress.position(static_cast<std::uint32_t>(++blocksDone / scale));
        }
        if (result.canceled)
            break;
    }
    if (result.canceled) {
        // The cancel rule: what was written is kept under a name that says so.
        std::string kept = out.keepAsPartial();
        PostLog(volume.log, "warning", fmt::format("Extract: {} holds only part of the free space", kept),
                kLogWarning);
        if (packed) {
            // The map lists runs by their full length, which the partial data may not reach, so it
            // is not kept.
            map.discard();
            PostLog(volume.log, "warning", fmt::format("Extract: {} is not written", mapPath), kLogWarning);
        }
        return result;
    }
    // The data is committed first; if that fails, the map's commit is not tried.
    if (!out.commit() || (packed && !map.commit()))
        PostLog(volume.log, "error",
                fmt::format("Extract: cannot finish {}: {}", destination, out.error().empty() ? map.error() : out.error()),
                kLogError);
    return result;
}

FreeSpaceResult freeSpaceJob(VmfsVolume &volume, const std::string &destination, std::uint8_t option,
                             const SourceSet &sources, OutputMode mode, const JobProgress &progress,
                             std::atomic<bool> *cancel) {
    if (cancel)
        cancel->store(false);
    // Device and partition may be null here: the messages then carry empty names, and
    // extractFreeSpace reports that the volume is not mounted.
    const std::string device = volume.device ? volume.device->displayName : std::string();
    const std::string partition = volume.partition ? volume.partition->name : std::string();
    PostLog(volume.log, kSource, fmt::format("Extract: {}: {} free space ,please wait...", device, partition), kLogInfo);
    FreeSpaceResult result = extractFreeSpace(volume, destination, option, sources, mode, progress, cancel);
    if (cancel && cancel->load())
        PostLog(volume.log, kSource, fmt::format("Extract: {}: {} free space is canceled", device, partition),
                kLogInfo);
    else
        PostLog(volume.log, kSource, fmt::format("Extract: {}: {} free space completed", device, partition), kLogInfo);
    return result;
}

} // namespace ks
