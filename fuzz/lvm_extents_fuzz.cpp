// Logical volumes of version 5 and 6 built from extents whose headers and
// extent tables come from the input, then read. The input holds one part per
// extent (at most three, see splitParts): a part's first 0x1100 bytes are
// the header 1 MiB into the extent, the rest its extent table (placed for
// the version the header names), so a small input reaches every entry field.
#include "partitions/lv.h"
#include "partitions/lvm_header.h"
#include "support.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kHeaderAt = 1 << 20;
constexpr std::size_t kHeaderPart = 0x1100;

ks::Device extentDevice(std::string_view part, std::size_t index) {
    const std::size_t head = std::min(part.size(), kHeaderPart);
    const bool v6 = head > 4 && part[4] == 6;
    const std::size_t table = kHeaderAt + (v6 ? 0x82000 : 0x80600);
    std::vector<std::uint8_t> bytes(table + (part.size() - head));
    std::memcpy(bytes.data() + kHeaderAt, part.data(), head);
    std::memcpy(bytes.data() + table, part.data() + head, part.size() - head);
    return ks::fuzz::memoryDevice(std::move(bytes), "extent" + std::to_string(index));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string_view> parts = ks::fuzz::splitParts(data, size);
    if (parts.size() > 3)
        parts.resize(3);
    ks::DeviceList devices;
    std::vector<ks::ExtentRow> rows;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        devices.push_back(extentDevice(parts[i], i));
        const std::string_view head = parts[i].substr(0, kHeaderPart);
        auto header = ks::decodeLvmHeader(ks::ByteView(head.data(), head.size()));
        ks::ExtentRow row;
        row.device = devices.back().displayName;
        if (header) {
            row.firstSegment = static_cast<std::uint32_t>(header->firstSegment);
            row.lastSegment = static_cast<std::uint32_t>(header->lastSegment);
            row.size = static_cast<std::int64_t>(std::min<std::uint64_t>(header->volumeSize, 1ull << 50));
            row.fsVersion = ks::vmfsVersionName(header->version);
        }
        rows.push_back(row);
    }
    ks::fuzz::NullLog log;
    ks::Device *volume = ks::buildLogicalVolume(rows, devices, &log);
    if (!volume)
        return 0;
    ks::OpenDevice open(*volume);
    if (!open.ok())
        return 0;
    std::uint8_t buffer[512];
    for (std::int64_t segment = 0; segment < 4; ++segment)
        ks::readDevice(open.handle(), buffer, sizeof buffer, segment * ks::segmentSize + ks::segmentSize - 256);
    return 0;
}
