// The criteria the settings panel hands to a volume tab's filter pass (the
// category bits are those of vmfs/filter.h), and the conversion of its size
// fields.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace ks {

struct FilterSettings {
    std::uint8_t categoryFlags = 0xFF;
    std::uint64_t minSize = 0;
    std::uint64_t maxSize = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t minTime = 0;
    std::uint64_t maxTime = std::numeric_limits<std::uint64_t>::max();
    std::uint8_t nameMode = 0;
    std::string namePattern;
};

// Multiplier of the unit lists "Bytes", "KB", "MB", "GB", "TB" (index 0..4);
// 1 for any other index.
std::uint64_t unitMultiplier(int unitIndex);

// A size field: leading blanks, an optional sign and decimal digits (text
// without digits gives 0), times the unit's multiplier. Results that do not
// fit a signed 64-bit count stop at its limits.
std::int64_t sizeLimit(const std::string &text, int unitIndex);

} // namespace ks
