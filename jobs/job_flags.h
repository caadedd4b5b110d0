// The two process-wide job flags. At most one job runs at a time; the stop
// button and the stop command set jobCancel, the engine loops poll it.
#pragma once

#include <atomic>

namespace ks {

extern std::atomic<bool> jobBusy;
extern std::atomic<bool> jobCancel;

} // namespace ks
