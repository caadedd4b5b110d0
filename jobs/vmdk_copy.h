// Create VMDK: copies a byte range of a device (disk, image, RAID or logical
// volume) into a regular file at an offset. The copy only ever writes to the
// target file; a target that is a device, a link or one of the sources is
// refused before anything is written.
#pragma once

#include "base/log.h"
#include "jobs/job_flags.h"
#include "jobs/progress.h"
#include "storage/device.h"
#include "storage/output.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ks {

struct VmdkCopyRequest {
    std::int64_t start = 0;        // on the source device
    std::int64_t size = 0;
    std::string target;
    std::int64_t targetOffset = 0;
    // A new target is created, or emptied when it exists; otherwise the file
    // must exist and already hold targetOffset + size bytes.
    bool newTarget = true;
};

enum class VmdkCopyStatus { Copied, Cancelled, Refused, Failed };

struct VmdkCopyResult {
    VmdkCopyStatus status = VmdkCopyStatus::Failed;
    std::int64_t copied = 0; // bytes written to the target
};

// Bytes read and written per step; the cancel flag is polled between steps
// and the progress position counts them.
constexpr std::uint32_t kVmdkCopyPiece = 1u << 20;

// Why the target may not be written (empty when it may): outputProblem of a
// new target (Replace) or an existing one (Update): a device, folder or other
// special file, a symbolic link, or the same file as one of sources.
std::string vmdkTargetProblem(const std::string &target, const SourceSet &sources, bool newTarget = true);

// Copies the range. sources are the paths of every device the program reads
// (the source device's own paths are added); refusals and failures are
// logged as errors with the reason.
VmdkCopyResult copyToVmdk(Device &source, const VmdkCopyRequest &request, const SourceSet &sources,
                          const JobProgress &progress, LogSink *log, const std::atomic<bool> *cancel = &jobCancel);

// The job's end line for a result.
std::string vmdkCopyEndLine(const VmdkCopyResult &result, const std::string &target);

} // namespace ks
