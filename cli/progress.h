// A progress bar on stderr, drawn only when stderr is a terminal.
#pragma once

#include "jobs/progress.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace ks::cli {

class ProgressBar {
public:
    // With a unit name ("pieces", "items") the bar shows counts; without one,
    // bytes per second.
    explicit ProgressBar(std::string unit = {});
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void update(std::uint64_t done, std::uint64_t total);

    // A JobProgress that drives this bar: a range, then positions in it.
    JobProgress jobProgress();

private:
    bool shown_;
    bool drawn_ = false;
    std::string unit_;
    std::uint64_t range_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

} // namespace ks::cli
