// The RAID detection job: detectRaid with the validator that assembles a
// candidate, checks its partition map and mounts its VMFS volumes.
#pragma once

#include "base/log.h"
#include "jobs/job_flags.h"
#include "jobs/progress.h"
#include "jobs/raid_assembly.h"
#include "raid/detect.h"

#include <atomic>
#include <string>
#include <vector>

namespace ks {

// Partition map sane (every partition inside the device), then every VMFS
// partition (or a VMFS volume at the device's start) mounted with its
// directory tree: the score grows with the entries read, errors cost.
RaidValidation validateAssembledRaid(Device &raid);

RaidDetection runRaidDetection(const std::vector<RaidMemberInput> &members, const JobProgress &progress,
                               LogSink *log, const std::atomic<bool> &cancel = jobCancel,
                               const RaidDetectOptions &options = {});

// The RAID window's parameters and member rows for a candidate: the members
// put into the candidate's column order, absent ones ticked.
std::vector<MemberRow> orderedMemberRows(const RaidCandidate &candidate, const std::vector<MemberRow> &rows);

// The end line of the job.
std::string raidDetectionEndLine(const RaidDetection &detection);

} // namespace ks
