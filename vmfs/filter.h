// The entry filter: a marking pass that stamps the current filter number on
// every entry that passes and on every container above one.
#pragma once

#include "vmfs/volume.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ks {

enum : std::uint8_t {
    kFilterFound = 0x08, // found files take part
    kFilterFiles = 0x10, // directories, files and metafiles take part
    kFilterKept = 0x20,  // kept, not tested
};

enum : std::uint8_t {
    kNameAny = 0,
    kNameExtension = 1,
    kNameEquals = 2,
    kNameContains = 3,
};

struct FilterState {
    std::uint32_t filterId = 0;
    std::uint8_t categoryFlags = 255;
    std::uint64_t minSize = 0;
    std::uint64_t maxSize = UINT64_MAX;
    std::int64_t minTime = 0; // only the low 32 bits are compared
    std::int64_t maxTime = 0;
    std::uint8_t nameMode = kNameAny;
    std::string namePattern;
};

// Whether an entry passes the size, time and name tests.
bool passesFilter(const FilterState &filter, const VmfsFileEntry &entry);

// Marks the volume's containers and entries; does nothing unless fsName is "VMFS".
void markEntries(VmfsVolume &volume, std::string_view fsName, const FilterState &filter);

} // namespace ks
