// Compiling a layout table and a member list into the stripe map of a RAID
// device, which readDevice then follows.
#pragma once

#include "base/log.h"
#include "raid/layout.h"
#include "storage/device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ks {

// Member i is column i of the table.
struct RaidMemberInput {
    std::string path;
    std::int64_t size = 0;
    bool missing = false;
};

// Fills the stripe map, stripeSize, memberStart, bytesPerSector and
// sizeBytes of raid; the caller empties the device first (resetDevice).
// Returns 1 on success. On failure raidRows is empty and both byte counts
// are 0, and why (when given) says what was wrong.
int buildRaid(Device &raid, const std::vector<RaidMemberInput> &members, const LayoutTable &table,
              std::uint32_t stripeSize, std::int64_t memberStart, std::string *why = nullptr);

// Ends a built RAID at the size its metadata states, so nothing past the
// set's end (unused space at the members' ends) reads as part of it. False,
// the RAID unchanged, when the size is not above 0 or more than the members
// hold.
bool limitRaidSize(Device &raid, std::int64_t sizeBytes);

} // namespace ks
