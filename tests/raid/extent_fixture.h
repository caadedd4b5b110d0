// VMFS extents on sparse images, for logical-volume tests.
#pragma once

#include "storage/device.h"
#include "temp_image.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ks::test {

// Writes image files that look like a disk holding one VMFS extent, so volume tests need no real
// storage. An ExtentSpec describes the extent; extentImage turns it into an MBR sector, a volume
// header and the marker texts, then stretches the file to the partition's end and returns its
// path. kMiB is how far into the partition the header sits.
constexpr std::int64_t kMiB = 1 << 20;

struct ExtentSpec {
    std::string uuid;
    std::uint32_t firstSegment = 0;
    std::uint32_t lastSegment = 0;
    std::int64_t volumeSize = 0;
    std::uint32_t startSector = 2048;
    std::vector<std::pair<std::int64_t, std::string>> markers; // logical-volume offset, text
};

// A sparse image: an MBR with one partition of type 0xFB and the VMFS
// logical-volume header 1 MiB into it; markers are written where the extent
// holds their logical-volume offsets.
inline std::string extentImage(const std::filesystem::path &path, const ExtentSpec &e) {
    const std::int64_t start = std::int64_t{e.startSector} * 512;
    // lastSegment is inclusive: segments 0 to 9 make ten.
    const std::int64_t dataBytes = std::int64_t{e.lastSegment - e.firstSegment + 1} * segmentSize;
    const std::int64_t partitionBytes = lvmDataOffset + dataBytes;
    std::vector<std::uint8_t> mbr(512);
    mbr[446 + 4] = 0xFB;
    test::putLe32(mbr, 446 + 8, e.startSector);
    test::putLe32(mbr, 446 + 12, static_cast<std::uint32_t>(partitionBytes / 512));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::vector<std::uint8_t> header(0x300);
    test::putLe32(header, 0, 0xC001D00D);
    test::putLe32(header, 4, 3);
    test::putLe64(header, 0x200, static_cast<std::uint64_t>(e.volumeSize));
    test::putText(header, 0x214, e.uuid);
    test::putLe32(header, 0x274, e.lastSegment - e.firstSegment + 1);
    test::putLe32(header, 0x278, e.firstSegment);
    test::putLe32(header, 0x280, e.lastSegment);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(mbr.data()), 512);
        out.seekp(start + kMiB);
        out.write(reinterpret_cast<const char *>(header.data()), static_cast<std::streamsize>(header.size()));
        for (const auto &[lvOffset, text] : e.markers) {
            // Rebases a volume offset onto this extent. With firstSegment 10, offset 19 *
            // segmentSize + 5 lands 9 * segmentSize + 5 past lvmDataOffset; an offset below
            // firstSegment would land before the data.
            out.seekp(start + lvmDataOffset + (lvOffset - std::int64_t{e.firstSegment} * segmentSize));
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
    }
    // Runs after the stream has closed, and would cut off a marker lying beyond the last segment.
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(start + partitionBytes));
    std::filesystem::permissions(path, std::filesystem::perms::owner_read, std::filesystem::perm_options::replace);
    return path.string();
}

} // namespace ks::test
