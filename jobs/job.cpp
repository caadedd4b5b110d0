/*
 * Keeps jobs to one at a time: claimJob takes jobBusy for a new job, and runJobSteps gives it back
 * once the work, the end line and the close step are done.
 */
#include "jobs/job.h"

namespace ks {

bool refuseWhenBusy(LogSink *sink) {
    if (!jobBusy.load())
        return false;
    PostLog(sink, "warning", kBusyWarning, kLogWarning);
    return true;
}

bool claimJob(LogSink *sink) {
    bool expected = false;
    if (jobBusy.compare_exchange_strong(expected, true))
        return true;
    PostLog(sink, "warning", kBusyWarning, kLogWarning);
    return false;
}

void runJobSteps(LogSink *sink, const JobSteps &steps) {
    jobCancel.store(false);
    PostLog(sink, steps.source, steps.startLine, kLogInfo);
    if (steps.work)
        steps.work();
    PostLog(sink, steps.source, steps.endLine ? steps.endLine() : std::string(), kLogInfo);
    if (steps.close)
        steps.close();
    // Last, so no new job can claim the flag while close runs.
    jobBusy.store(false);
}

} // namespace ks
