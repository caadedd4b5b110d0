// Working out a RAID's parameters from its members' bytes: level, parity
// layout, stripe size, member start, parity delay, member order and which
// member is absent. Metadata decides where there is any (md superblocks);
// otherwise the members' contents are read from their start, a window at a
// time, and every layout the RAID window can generate is scored against
// them: parity consistency, where the parity stripe sits in each row, how
// logical stripes join up, and the partition map and VMFS headers the
// assembled device shows. The best candidates are assembled and handed to
// a validator (the caller's: jobs/ mounts the VMFS volume).
#pragma once

#include "base/log.h"
#include "jobs/progress.h"
#include "raid/layout_file.h"
#include "raid/stripe_map.h"
#include "storage/device.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ks {

// Certain: metadata, or the only candidate whose assembly validated.
// Probable: validated, but another candidate validated as well.
// Weak: consistent with the members' contents but not validated.
enum class RaidCertainty { Certain, Probable, Weak };
std::string_view raidCertaintyName(RaidCertainty certainty);

struct RaidCandidate {
    RaidForm form;            // level, layout, stripe index, start and delay texts, table
    std::vector<int> order;   // order[column] = index of the member as given; -1 absent
    int absentColumn = -1;
    bool fromMetadata = false;
    // The set's size as the metadata states it (DDF); 0: the members decide.
    std::int64_t sizeBytes = 0;
    bool validated = false;
    RaidCertainty certainty = RaidCertainty::Weak;
    double score = 0;
    std::vector<std::string> evidence;
};

struct RaidDetection {
    std::vector<RaidCandidate> candidates; // best first; empty: no RAID found
    std::vector<std::string> notes;        // what was looked at and why nothing was found
    std::uint64_t bytesRead = 0;
    std::uint64_t window = 0;              // bytes of each member looked at
    bool canceled = false;
};

// What the validator makes of an assembled candidate: score grows with
// what reads sanely (partition map, volume header, directory tree).
struct RaidValidation {
    int score = 0;
    bool volumeReads = false; // a file system mounted and its tree read
    std::string evidence;
};
// Called with the assembled RAID (built, not open); it opens, analyses and
// reads it as it likes.
using RaidValidator = std::function<RaidValidation(Device &raid)>;

struct RaidDetectOptions {
    std::uint64_t firstWindow = std::uint64_t{64} << 20;
    std::uint64_t maxWindow = std::uint64_t{1} << 30;
    std::size_t validations = 12; // candidates assembled per round
};

// members: one slot per member of the set, in any order; missing = absent.
// Members are opened read-only through readDevice. Progress runs over 1000.
RaidDetection detectRaid(const std::vector<RaidMemberInput> &members, const RaidValidator &validate,
                         const RaidDetectOptions &options, const JobProgress &progress, LogSink *log,
                         const std::atomic<bool> &cancel);

// The members in the candidate's column order (absent ones marked missing),
// ready for buildRaid with candidate.form.table (and limitRaidSize with
// candidate.sizeBytes where set).
std::vector<RaidMemberInput> candidateMembers(const RaidCandidate &candidate,
                                              const std::vector<RaidMemberInput> &members);

// One line: "RotatingParity LeftSymmetric 64 KB start 0 order 2,0,1,-"; the
// order (members by column, as given) only when asked for.
std::string describeCandidate(const RaidCandidate &candidate, bool withOrder = true);

} // namespace ks
