/*
 * Parses a typed size without letting any step overflow: digits gather in an unsigned value, a
 * power of 1024 scales it, and the sign is applied last.
 */
#include "jobs/filter_settings.h"

#include <cctype>

namespace ks {

std::uint64_t unitMultiplier(int unitIndex) {
    // Each unit adds 10 bits, so index 3 gives 1 << 30; the range check also keeps the shift count
    // valid.
    return unitIndex >= 0 && unitIndex <= 4 ? std::uint64_t{1} << (10 * unitIndex) : 1;
}

std::int64_t sizeLimit(const std::string &text, int unitIndex) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    std::uint64_t value = 0;
    bool saturated = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        unsigned digit = static_cast<unsigned>(text[at] - '0');
        // This is value * 10 + digit > kMax, rearranged so that it cannot wrap. The flag must stay
        // set, because a smaller digit later on may pass the test again.
        if (value > (static_cast<std::uint64_t>(kMax) - digit) / 10)
            saturated = true;
        else
            value = value * 10 + digit;
    }
    std::uint64_t unit = unitMultiplier(unitIndex);
    if (saturated || value > static_cast<std::uint64_t>(kMax) / unit)
        return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
    std::int64_t bytes = static_cast<std::int64_t>(value * unit);
    return negative ? -bytes : bytes;
}

} // namespace ks
