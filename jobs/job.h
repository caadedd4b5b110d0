// The job convention shared by every long operation: one job at a time in
// the whole process, a start and an end line in the log, the cancel flag
// cleared when the worker starts, and the busy flag released last.
#pragma once

#include "base/log.h"
#include "jobs/job_flags.h"

#include <functional>
#include <string>

namespace ks {

inline constexpr const char *kBusyWarning = "The other threads is working,please wait...";

// Posts the busy warning (level 2, source "warning") when a job runs.
// Returns true when the caller must stop.
bool refuseWhenBusy(LogSink *sink);

// Claims the busy flag for a new job; false (and the busy warning) when
// another job holds it. Used where the check and the claim must not be split.
bool claimJob(LogSink *sink);

struct JobSteps {
    std::string source;               // log source of the start and end lines
    std::string startLine;
    std::function<void()> work;
    std::function<std::string()> endLine; // evaluated after the work
    std::function<void()> close;          // closes the progress window
};

// The worker's side: clears jobCancel, posts the start line, runs the work,
// posts the end line, closes the progress window and clears jobBusy.
void runJobSteps(LogSink *sink, const JobSteps &steps);

} // namespace ks
