// Progress of a long job as numbers: a range, then positions within it. The
// window (or the terminal) turns them into a bar; either callback may be empty.
#pragma once

#include <cstdint>
#include <functional>

namespace ks {

struct JobProgress {
    std::function<void(std::uint32_t count)> setRange;
    std::function<void(std::uint32_t position)> setPosition;

    void range(std::uint32_t count) const {
        if (setRange)
            setRange(count);
    }
    void position(std::uint32_t at) const {
        if (setPosition)
            setPosition(at);
    }
};

} // namespace ks
