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
    if (!d.container.empty())
        j["container"] = d.container;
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

TableLayout::TableLayout(const std::vector<std::string> &header) : widths_(header.size(), 0) { measure(header); }

void TableLayout::measure(const std::vector<std::string> &row) {
    for (std::size_t i = 0; i < row.size() && i < widths_.size(); ++i)
        widths_[i] = std::max(widths_[i], row[i].size());
}

std::string TableLayout::line(const std::vector<std::string> &row) const {
    std::string line;
    for (std::size_t i = 0; i < row.size() && i < widths_.size(); ++i) {
        line += row[i];
        if (i + 1 < row.size())
            line.append(widths_[i] - row[i].size() + 2, ' ');
    }
    line += '\n';
    return line;
}

std::string renderTable(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows) {
    TableLayout layout(header);
    for (const auto &row : rows)
        layout.measure(row);
    std::string out = layout.line(header);
    for (const auto &row : rows)
        out += layout.line(row);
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

void JsonArrayWriter::add(const nlohmann::ordered_json &element) {
    // An element one level down: its own layout, every line indented by two
    // more blanks. Strings never hold a raw newline, so each one is a line break.
    std::string text = element.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text_.assign(empty_ ? "[\n  " : ",\n  ");
    for (char c : text) {
        text_ += c;
        if (c == '\n')
            text_ += "  ";
    }
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    empty_ = false;
}

void JsonArrayWriter::finish() { std::fputs(empty_ ? "[]\n" : "\n]\n", stdout); }
} // namespace ks::cli
