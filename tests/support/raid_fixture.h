// Stripes logical bytes over member files by a hand-written layout and builds
// the matching stripe map, so reader tests need no layout compiler.
#pragma once

#include "storage/device.h"
#include "temp_image.h"

#include <string>
#include <vector>

namespace ks::test {

constexpr int kParityP = -1;

// rows[r][m]: what member m holds in layout row r: a data index or kParityP.
struct HandLayout {
    int members = 0;
    std::vector<std::vector<int>> rows;
};

// Writes one read-only file per member under dir and returns the RAID device.
// Data members hold the logical bytes; P is the XOR of the row's data.
Device stripeToMembers(const TempDir &dir, const std::string &name, const HandLayout &layout,
                       std::uint32_t stripe, std::int64_t memberStart, const std::vector<std::uint8_t> &logical);

// Marks member m missing in every row and sets each row's rebuild mode: 1
// where it held data, 0 where it held parity.
void markMissing(Device &raid, const std::string &memberPath);

} // namespace ks::test
