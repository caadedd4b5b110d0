// Unsigned 64-bit arithmetic that sticks at the maximum instead of wrapping,
// for offsets and sizes computed from on-disk numbers.
#pragma once

#include <cstdint>
#include <limits>

namespace ks {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t mulSat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

inline std::uint64_t addSat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

} // namespace ks
