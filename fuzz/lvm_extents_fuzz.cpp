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

// Zeros but for the header and table bytes, so no megabytes are filled per input.
class PlacedSource : public ks::ByteSource {
public:
    PlacedSource(std::string header, std::size_t tableAt, std::string table)
        : header_(std::move(header)), tableAt_(tableAt), table_(std::move(table)) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(tableAt_ + table_.size()); }
    ks::ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        if (offset < 0 || offset >= size())
            return {};
        const auto at = static_cast<std::size_t>(offset);
        const std::size_t n = std::min<std::size_t>(out.size(), static_cast<std::size_t>(size()) - at);
        std::memset(out.data(), 0, n);
        for (const auto &[start, bytes] : {std::pair{kHeaderAt, &header_}, std::pair{tableAt_, &table_}}) {
            const std::size_t from = std::max(at, start), to = std::min(at + n, start + bytes->size());
            if (from < to)
                std::memcpy(out.data() + (from - at), bytes->data() + (from - start), to - from);
        }
        return {n, {}, {}};
    }
    std::string describe() const override { return "placed"; }

private:
    std::string header_;
    std::size_t tableAt_;
    std::string table_;
};

ks::Device extentDevice(std::string_view part, std::size_t index) {
    const std::size_t head = std::min(part.size(), kHeaderPart);
    const bool v6 = head > 4 && part[4] == 6;
    const std::size_t table = kHeaderAt + (v6 ? 0x82000 : 0x80600);
    ks::Device device;
    device.kind = ks::DeviceKind::ImageFile;
    device.path = device.displayName = "extent" + std::to_string(index);
    device.source = std::make_shared<PlacedSource>(std::string(part.substr(0, head)), table,
                                                   std::string(part.substr(head)));
    device.sizeBytes = device.source->size();
    return device;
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
