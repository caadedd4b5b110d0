/*
 * Defines the two job flags, both false at program start.
 */
#include "jobs/job_flags.h"

namespace ks {

std::atomic<bool> jobBusy{false};
std::atomic<bool> jobCancel{false};

} // namespace ks
