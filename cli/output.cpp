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

namespace {

bool plainAscii(std::string_view text) {
    for (char ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7F)
            return false;
    return true;
}

} // namespace

void TableLayout::measure(const std::vector<std::string> &row) {
    for (std::size_t i = 0; i < row.size() && i < widths_.size(); ++i)
        widths_[i] = std::max(widths_[i], plainAscii(row[i]) ? row[i].size() : visibleText(row[i]).size());
}

std::string TableLayout::line(const std::vector<std::string> &row) const {
    std::string line;
    for (std::size_t i = 0; i < row.size() && i < widths_.size(); ++i) {
        const std::string cell = visibleText(row[i]);
        line += cell;
        if (i + 1 < row.size())
            line.append(widths_[i] - std::min(widths_[i], cell.size()) + 2, ' ');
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
#include <fmt/format.h>

namespace ks::cli {
void printJson(const nlohmann::ordered_json &value) {
    std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", text.c_str());
}

namespace {

// Text as the JSON dump writes it: printable ASCII as it is, anything else
// through the library's own escaping.
void appendJsonText(std::string &out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += nlohmann::ordered_json(std::string(text))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

void JsonArrayWriter::beginObject() {
    text_ += empty_ ? "[\n  {" : ",\n  {";
    empty_ = false;
    firstField_ = true;
}

void JsonArrayWriter::key(std::string_view key) {
    text_ += firstField_ ? std::string_view("\n    \"") : std::string_view(",\n    \"");
    text_ += key;
    text_ += std::string_view("\": ");
    firstField_ = false;
}

void JsonArrayWriter::field(std::string_view name, std::string_view text) {
    key(name);
    appendJsonText(text_, text);
}

void JsonArrayWriter::field(std::string_view name, std::uint64_t number) {
    key(name);
    text_ += fmt::format_int(number).c_str();
}

void JsonArrayWriter::field(std::string_view name, const std::vector<std::uint64_t> &numbers) {
    key(name);
    if (numbers.empty()) {
        text_ += "[]";
        return;
    }
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        text_ += i == 0 ? "[\n      " : ",\n      ";
        text_ += fmt::format_int(numbers[i]).c_str();
    }
    text_ += "\n    ]";
}

void JsonArrayWriter::endObject() {
    text_ += firstField_ ? "}" : "\n  }";
    if (text_.size() >= 65536)
        flush();
}

void JsonArrayWriter::flush() {
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    text_.clear();
}

void JsonArrayWriter::finish() {
    text_ += empty_ ? "[]\n" : "\n]\n";
    flush();
}

} // namespace ks::cli
