/*
 * Judges a candidate RAID by trying to use it: the assembled device must open, hold a plausible
 * partition map and, for a high score, let its VMFS volumes mount. runRaidDetection hands this
 * check to detectRaid as a callback. The other two functions turn the result into member rows and
 * a log line.
 */
#include "jobs/raid_detection.h"

#include "partitions/analyse.h"
#include "vmfs/volume.h"

#include <fmt/format.h>

namespace ks {

namespace {

std::size_t errorLines(const LogBook &book) {
    std::size_t errors = 0;
    for (const LogRow &row : book.rows())
        errors += row.level >= kLogError;
    return errors;
}

} // namespace

RaidValidation validateAssembledRaid(Device &raid) {
    RaidValidation v;
    {
        // The scope ends this OpenDevice before the mounting below, which is given only the device
        // pointer.
        OpenDevice open(raid);
        if (!open.ok())
            return v;
        if (analyseDevice(raid, open.handle()) != 1)
            return v;
    }
    std::vector<Partition *> vmfs;
    int sane = 0;
    for (Partition &p : raid.partitions) {
        // The start is checked first and the size compared with what remains after it, so no sum
        // of start and size can overflow.
        if (p.startOffset < 0 || p.sizeBytes < 0 || p.startOffset > raid.sizeBytes ||
            p.sizeBytes > raid.sizeBytes - p.startOffset)
            return v; // a partition past the device's end: the map is not this RAID's
        ++sane;
        // These pointers hold only while raid.partitions is not resized.
        if (p.fsName == "VMFS")
            vmfs.push_back(&p);
    }
    v.score = sane;
    // Declared outside the branch because vmfs keeps its address through the mount loop.
    Partition standalone;
    if (vmfs.empty()) {
        standalone.devicePath = raid.path;
        standalone.name = "Partition0";
        standalone.fsName = "VMFS";
        standalone.sectorSize = 512;
        standalone.sizeBytes = raid.sizeBytes;
        vmfs.push_back(&standalone);
    }
    std::size_t entries = 0, errors = 0, mounted = 0;
    for (Partition *p : vmfs) {
        LogBook book;
        VmfsVolume volume;
        // A log of its own for each volume lets its errors be counted without reaching the job's
        // log.
        volume.log = &book;
        volume.device = &raid;
        volume.partition = p;
        mountVolume(volume);
        errors += errorLines(book);
        if (!volume.entries.empty()) {
            ++mounted;
            entries += volume.entries.size();
        }
    }
    if (mounted == 0) {
        v.evidence = sane ? fmt::format("partition map with {} partitions; no VMFS volume mounts", sane)
                          : std::string("no partition map, no VMFS volume");
        return v;
    }
    // Two partitions, 300 entries and 4 errors give 2 + 10 + 300 - 20 = 292. The entries are
    // capped before the cast, so a huge tree cannot overflow the int.
    v.score += 10 + static_cast<int>(std::min<std::size_t>(entries, 100000)) - 5 * static_cast<int>(errors);
    v.volumeReads = errors == 0;
    v.evidence = fmt::format("VMFS volume mounts: {} entries read{}", entries,
                             errors ? fmt::format(", {} errors", errors) : std::string());
    return v;
}

RaidDetection runRaidDetection(const std::vector<RaidMemberInput> &members, const JobProgress &progress,
                               LogSink *log, const std::atomic<bool> &cancel, const RaidDetectOptions &options) {
    return detectRaid(members, validateAssembledRaid, options, progress, log, cancel);
}

std::vector<MemberRow> orderedMemberRows(const RaidCandidate &candidate, const std::vector<MemberRow> &rows) {
    std::vector<MemberRow> out;
    std::vector<bool> used(rows.size(), false);
    for (int slot : candidate.order) {
        if (slot >= 0 && static_cast<std::size_t>(slot) < rows.size()) {
            out.push_back(rows[static_cast<std::size_t>(slot)]);
            // The candidate uses this member, so an earlier tick no longer counts.
            out.back().missing = false;
            used[static_cast<std::size_t>(slot)] = true;
            continue;
        }
        // The absent member: a ticked row the user gave, else an empty one.
        MemberRow absent;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!used[i] && rows[i].missing) {
                absent = rows[i];
                // Lets a second absent column take the next ticked row.
                used[i] = true;
                break;
            }
        absent.missing = true;
        out.push_back(absent);
    }
    return out;
}

std::string raidDetectionEndLine(const RaidDetection &detection) {
    // Tested first, so a canceled run says so even if it already has candidates.
    if (detection.canceled)
        return "RAID detection canceled";
    if (detection.candidates.empty())
        return "no RAID found";
    const RaidCandidate &best = detection.candidates.front();
    return fmt::format("RAID detected ({}): {}", raidCertaintyName(best.certainty), describeCandidate(best));
}

} // namespace ks
