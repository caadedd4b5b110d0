// A set of byte ranges [first, end) asked whether a range touches any of
// them: the metadata of a container file that no data may overlap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace ks {

class ByteRanges {
public:
    void add(std::uint64_t first, std::uint64_t end) {
        if (first < end)
            ranges_.emplace_back(first, end);
    }
    // Sorts and merges; called once after the last add.
    void finish() {
        std::sort(ranges_.begin(), ranges_.end());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
        for (const auto &r : ranges_)
            if (!merged.empty() && r.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        ranges_.swap(merged);
    }
    bool overlaps(std::uint64_t first, std::uint64_t end) const {
        auto it = std::upper_bound(ranges_.begin(), ranges_.end(),
                                   std::make_pair(first, std::numeric_limits<std::uint64_t>::max()));
        if (it != ranges_.begin() && std::prev(it)->second > first)
            return true;
        return it != ranges_.end() && it->first < end;
    }
    bool empty() const { return ranges_.empty(); }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

} // namespace ks
