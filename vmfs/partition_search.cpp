/*
 * Looks through a byte range of a device for VMFS logical-volume headers and records a partition
 * for each new one. quickScan settles the range, removes the results of the last search and calls
 * searchVmfsPartitions, which reads piece by piece and hands each buffer to testPiece. Results go
 * straight into device.partitions with origin 8, the mark by which clearSearchResults finds them
 * again. readVolumeHeader is the separate way in for a caller that already knows where a volume
 * starts.
 */
#include "vmfs/partition_search.h"

#include "base/format.h"
#include "jobs/job_flags.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <vector>

namespace ks {

namespace {

// Must be a multiple of the sector size, because testPiece visits only n / sector whole sectors.
// With 512-byte sectors a piece has 4096 header positions.
constexpr std::int64_t kPiece = 2 * 1024 * 1024;

// Looks at records of every origin, including those pushed earlier in the same search. Start and
// size must both match, so a header with the same start but another size still gives a new record.
bool alreadyKnown(const Device &device, const Partition &found) {
    for (const Partition &p : device.partitions)
        if (p.startOffset == found.startOffset && p.sizeBytes == found.sizeBytes && p.fsValueA == found.fsValueA &&
            p.fsName == "VMFS")
            return true;
    return false;
}

// Bytes read past a piece so that a header in its last sector is seen with
// all its fields: at least one sector, and a version-6 header's span.
std::size_t tailBytes(std::size_t sector) {
    // Rounds the span up to whole sectors: a span of 1000 bytes would take 1024 with 512-byte
    // sectors.
    return std::max(sector, (kVmfsHeaderSpan + sector - 1) / sector * sector);
}

// bytes must hold n + tailBytes(sector) bytes, and base is the device offset of its first byte.
// counter and added run on from piece to piece, so the caller passes the same two variables each
// time.
void testPiece(Device &device, const std::uint8_t *bytes, std::size_t n, std::int64_t base, LogSink *log,
               int &counter, int &added) {
    const std::size_t sector = static_cast<std::size_t>(device.bytesPerSector);
    const std::size_t tail = tailBytes(sector);
    for (std::size_t s = 0; s < n / sector; ++s) {
        const std::uint8_t *at = bytes + s * sector;
        // Magic first: almost every sector fails here.
        if (at[0] != 0x0D || at[1] != 0xD0 || at[2] != 0x01 || at[3] != 0xC0)
            continue;
        // The view runs to the end of the tail, not of the piece. Even the last sector of the
        // piece therefore has its own bytes and the whole tail in view.
        ByteView header(at, n + tail - s * sector);
        std::optional<LvmHeader> decoded = decodeLvmHeader(header);
        if (!decoded)
            continue;
        Partition found;
        found.devicePath = device.path;
        found.name = fmt::format("Partition{}", counter);
        found.fsName = "VMFS";
        found.fsVersion = vmfsVersionName(decoded->version);
        found.origin = 8;
        found.sectorSize = static_cast<std::uint32_t>(device.bytesPerSector);
        // The header lies 1 MiB into its volume, so that distance is taken off again: sector 2048
        // of 512 bytes in the piece at 0 gives start 0.
        found.startOffset = base + static_cast<std::int64_t>(s * sector) - kVmfsHeaderOffset;
        // Needs the raw view too, since a version-3 size lies one sector past the header start;
        // the tail of at least one sector keeps it in reach.
        found.sizeBytes = static_cast<std::int64_t>(foundVolumeSize(*decoded, header, sector));
        if (alreadyKnown(device, found))
            continue;
        device.partitions.push_back(found);
        PostLogPair(log, "Quick Scan", FormatSize(found.startOffset), FormatSize(found.sizeBytes), kLogSuccess);
        // Raised only for records really added, so the names of one search are numbered without
        // gaps.
        ++counter;
        ++added;
    }
}

} // namespace

bool isVmfsVolumeHeader(const ByteView &h) { return decodeLvmHeader(h).has_value(); }

// bytes must begin at the header start and, for version 3, reach 8 bytes past the first sector.
std::uint64_t foundVolumeSize(const LvmHeader &header, const ByteView &bytes, std::size_t sector) {
    return header.version == 3 ? bytes.le64(sector) : header.volumeSize;
}

bool readVolumeHeader(const DeviceHandle &handle, std::int64_t start, std::size_t sector, LvmHeader &header,
                      std::vector<std::uint8_t> &bytes, bool *readFailed) {
    // Two sectors at least, so that foundVolumeSize can take the version-3 size from the second
    // one.
    bytes.assign(std::max(2 * sector, (kVmfsHeaderSpan + sector - 1) / sector * sector), 0);
    const bool read = readDevice(handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), start + kVmfsHeaderOffset) > 0;
    // Lets the caller tell a failed read from bytes that hold no header, as both return false.
    if (readFailed)
        *readFailed = !read;
    if (!read) {
        std::fill(bytes.begin(), bytes.end(), 0);
        return false;
    }
    std::optional<LvmHeader> decoded = decodeLvmHeader(ByteView(bytes.data(), bytes.size()));
    if (!decoded)
        return false;
    // Written only on success; on every false return the caller's header keeps its old value.
    header = *decoded;
    return true;
}

void clearSearchResults(Device &device) {
    // Erasing moves the remaining records, so pointers into device.partitions must not be used
    // afterwards.
    std::erase_if(device.partitions, [](const Partition &p) { return p.origin == 8; });
}

int searchVmfsPartitions(Device &device, std::int64_t start, std::int64_t size, LogSink *log,
                         const JobProgress &progress) {
    OpenDevice open(device);
    if (!open.ok()) {
        PostLogName(log, "error", device.displayName, kLogError);
        return -1;
    }
    // Checked before the sector size is used as a divisor and before the range is turned into
    // buffer sizes.
    if (device.bytesPerSector <= 0 || start < 0 || size < 0)
        return 0;
    const std::size_t sector = static_cast<std::size_t>(device.bytesPerSector);
    // Numbering goes on from the records already listed: with three present the first find is
    // Partition3.
    int counter = static_cast<int>(device.partitions.size());
    int added = 0;
    // A range of 5 MiB gives two pieces and a remainder of 1 MiB.
    const std::int64_t pieces = size / kPiece;
    const std::int64_t remainder = size % kPiece;
    // A device smaller than one piece gets a buffer of its own size.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(pieces > 0 ? kPiece : remainder) + tailBytes(sector));
    progress.range(static_cast<std::uint32_t>(pieces));
    for (std::int64_t k = 0; k < pieces && !jobCancel.load(); ++k) {
        progress.position(static_cast<std::uint32_t>(k));
        const std::int64_t at = start + k * kPiece;
        std::fill(buffer.begin() + kPiece, buffer.end(), 0);
        // Reads the tail as well, which is the start of the next piece. testPiece is given kPiece
        // as its length, so headers starting in the tail are tested once, with the next piece.
        std::uint32_t got = readDevice(open.handle(), buffer.data(), static_cast<std::uint32_t>(buffer.size()), at);
        if (got == 0) {
            PostLogNameOffset(log, "error", device.displayName, at, kLogError);
            continue;
        }
        // A short read at the device end leaves zeros behind the bytes read.
        if (got < buffer.size())
            std::fill(buffer.begin() + got, buffer.end(), 0);
        testPiece(device, buffer.data(), kPiece, at, log, counter, added);
    }
    if (remainder != 0 && !jobCancel.load()) {
        const std::int64_t at = start + pieces * kPiece;
        // Clears the whole buffer, since testPiece also looks at the tail behind the remainder,
        // where bytes of the last full piece would otherwise still lie.
        std::fill(buffer.begin(), buffer.end(), 0);
        std::uint32_t got = readDevice(open.handle(), buffer.data(), static_cast<std::uint32_t>(remainder), at);
        if (got == 0)
            PostLogNameOffset(log, "error", device.displayName, at, kLogError);
        else
            testPiece(device, buffer.data(), static_cast<std::size_t>(remainder), at, log, counter, added);
    }
    return added;
}

int quickScan(Device &device, const Partition *partition, LogSink *log, const JobProgress &progress) {
    // Take the range before earlier results go: the selected partition may
    // be one of them.
    std::int64_t start = partition ? partition->startOffset : 0;
    std::int64_t size = partition ? partition->sizeBytes : device.sizeBytes;
    // Searched only where the device has bytes: one line instead of one
    // read error for every piece past the end.
    if (start < 0 || size < 0 || start > device.sizeBytes) {
        PostLog(log, "error",
                fmt::format("Quick scan: the range {}+{} lies outside {} ({} bytes)", start, size, device.displayName,
                            device.sizeBytes),
                kLogError);
        return -1;
    }
    // Compares with the space left instead of adding start and size, which could overflow. On a
    // device of 100 bytes, start 80 and size 50 become size 20.
    if (size > device.sizeBytes - start) {
        PostLog(log, "warning",
                fmt::format("Quick scan: the range {}+{} passes the end of {} ({} bytes); searched up to the end", start,
                            size, device.displayName, device.sizeBytes),
                kLogWarning);
        size = device.sizeBytes - start;
    }
    // Done only once the range is accepted, so a rejected range keeps the earlier results.
    // partition may dangle from here on.
    clearSearchResults(device);
    PostLog(log, "Quick Scan", fmt::format("Quick scan: {},please wait...", device.displayName), kLogInfo);
    int added = searchVmfsPartitions(device, start, size, log, progress);
    PostLog(log, "Quick Scan", fmt::format("Quick scan: {} completed", device.displayName), kLogInfo);
    return added;
}

} // namespace ks
