#include "cli/output.h"

#include <algorithm>

namespace ks::cli {

nlohmann::ordered_json toJson(const Partition &p) {
    nlohmann::ordered_json j = {
        {"devicePath", p.devicePath}, {"name", p.name}, {"label", p.label}, {"fsName", p.fsName},
        {"origin", p.origin}, {"fsValueA", p.fsValueA}, {"blockSize", p.blockSize},
        {"fsValueB", p.fsValueB}, {"sectorSize", p.sectorSize}, {"fsValueC", p.fsValueC},
        {"fsOffsetA", p.fsOffsetA}, {"startOffset", p.startOffset}, {"sizeBytes", p.sizeBytes},
        {"fsOffsetB", p.fsOffsetB}, {"fsOffsetC", p.fsOffsetC},
    };
    if (!p.fsVersion.empty())
        j["fsVersion"] = p.fsVersion;
    return j;
}

nlohmann::ordered_json toJson(const Device &d, bool withPartitions) {
    nlohmann::ordered_json j = {
        {"path", d.path}, {"serial", d.serial}, {"productId", d.productId}, {"vendorId", d.vendorId},
        {"productRevision", d.productRevision}, {"displayName", d.displayName}, {"sizeBytes", d.sizeBytes},
        {"cylinders", d.cylinders}, {"tracksPerCylinder", d.tracksPerCylinder},
        {"sectorsPerTrack", d.sectorsPerTrack}, {"bytesPerSector", d.bytesPerSector}, {"mapKind", d.mapKind},
        {"kind", static_cast<int>(d.kind)},
    };
    if (withPartitions) {
        nlohmann::ordered_json parts = nlohmann::ordered_json::array();
        for (const Partition &p : d.partitions)
            parts.push_back(toJson(p));
        j["partitions"] = parts;
    } else {
        j["partitionCount"] = d.partitions.size();
    }
    return j;
}

std::string renderTable(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows) {
    std::vector<std::size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string> &row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    };
    measure(header);
    for (const auto &row : rows)
        measure(row);
    std::string out;
    auto emit = [&](const std::vector<std::string> &row) {
        std::string line;
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    };
    emit(header);
    for (const auto &row : rows)
        emit(row);
    return out;
}

std::string kindName(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::PhysicalDisk: return "disk";
    case DeviceKind::VirtualRaid: return "raid";
    case DeviceKind::ImageFile: return "image";
    case DeviceKind::LogicalVolume: return "logical volume";
    }
    return "unknown";
}

} // namespace ks::cli

#include <cstdio>

namespace ks::cli {
void printJson(const nlohmann::ordered_json &value) {
    std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", text.c_str());
}
} // namespace ks::cli
