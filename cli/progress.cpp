/*
 * Draws a one-line progress display on stderr that rewrites itself in place. All drawing happens
 * in update(), called directly or through the callbacks from jobProgress(), which store a range
 * and then report positions in it.
 */
#include "cli/progress.h"

#include "base/format.h"
#include "storage/platform.h"
#include "vmfs/contents.h"

#include <cstdio>

namespace ks::cli {

ProgressBar::ProgressBar(std::string unit)
    : shown_(os::isTerminal(2)), unit_(std::move(unit)), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    if (drawn_)
        std::fputc('\n', stderr);
}

void ProgressBar::update(std::uint64_t done, std::uint64_t total) {
    if (!shown_ || total == 0)
        return;
    auto now = std::chrono::steady_clock::now();
    // The first draw and the final one skip the 100 ms limit, so the bar appears at once and ends
    // full.
    if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(100))
        return;
    last_ = now;
    auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
    if (done > total)
        done = total;
    double fraction = static_cast<double>(done) / static_cast<double>(total);
    // Rounds down: 45 of 60 is 0.75, giving 22 of 30 marks and 75%.
    int filled = static_cast<int>(fraction * 30);
    std::string rate;
    if (unit_.empty()) {
        // Within the first millisecond ms is 0, which must not become a divisor.
        double perSecond = ms ? static_cast<double>(done) / (static_cast<double>(ms) / 1000.0) : 0.0;
        rate = FormatSize(static_cast<std::int64_t>(perSecond)) + "/s";
    } else {
        rate = std::to_string(done) + "/" + std::to_string(total) + " " + unit_;
    }
    std::fprintf(stderr, "\r[%-30s] %3d%%  %s  %s", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 static_cast<int>(fraction * 100), rate.c_str(), formatRemaining(done, total, ms).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

JobProgress ProgressBar::jobProgress() {
    JobProgress progress;
    // Both callbacks hold this, so the bar must outlive the JobProgress.
    progress.setRange = [this](std::uint32_t count) {
        range_ = count;
        update(0, range_);
    };
    progress.setPosition = [this](std::uint32_t at) { update(at, range_); };
    return progress;
}

} // namespace ks::cli
