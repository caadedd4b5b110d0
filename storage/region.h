// One region or volume of a device, as found by a partition map, a file-system
// signature, a scan or the user.
#pragma once

#include <cstdint>
#include <string>

namespace ks {

struct Partition {
    std::string devicePath;
    std::string name;
    std::string label;
    std::string fsName;
    // The generation where the signature names one beside fsName ("VMFS5",
    // "VMFS6"), or beside "Unknown" a file system only the guest reader
    // knows ("ISO9660", "UFS1"); empty for the older VMFS and every other one.
    std::string fsVersion;
    std::uint8_t reserved = 0;
    std::uint8_t origin = 0;      // 0 map or signature; 8 quick scan; others set by their makers
    std::uint32_t fsValueA = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t fsValueB = 0;
    std::uint32_t sectorSize = 0;
    std::uint32_t fsValueC = 0;
    std::int64_t fsOffsetA = 0;
    std::int64_t startOffset = 0;
    std::int64_t sizeBytes = 0;
    std::int64_t fsOffsetB = -1;
    std::int64_t fsOffsetC = -1;
};

// The file-system name shown to the user: the generation where there is one.
inline const std::string &fsDisplayName(const Partition &p) { return p.fsVersion.empty() ? p.fsName : p.fsVersion; }

} // namespace ks
