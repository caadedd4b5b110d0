// Tables for people and JSON for scripts.
#pragma once

#include "storage/device.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ks::cli {

nlohmann::ordered_json toJson(const Partition &partition);
nlohmann::ordered_json toJson(const Device &device, bool withPartitions);

// Left-aligned columns separated by two blanks; widths follow the contents.
std::string renderTable(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows);

// The same table without keeping its rows: every row is measured first, then
// each line is made and written in turn.
class TableLayout {
public:
    explicit TableLayout(const std::vector<std::string> &header);
    void measure(const std::vector<std::string> &row);
    // One line of the table, newline included.
    std::string line(const std::vector<std::string> &row) const;

private:
    std::vector<std::size_t> widths_;
};

std::string kindName(DeviceKind kind);

} // namespace ks::cli

namespace ks::cli {
// Prints JSON on stdout; text that is not valid UTF-8 is replaced, never fatal.
void printJson(const nlohmann::ordered_json &value);

// Prints a JSON array on stdout element by element, byte for byte as
// printJson prints the whole array; finish() closes it.
class JsonArrayWriter {
public:
    JsonArrayWriter() = default;
    JsonArrayWriter(const JsonArrayWriter &) = delete;
    JsonArrayWriter &operator=(const JsonArrayWriter &) = delete;
    void add(const nlohmann::ordered_json &element);
    void finish();

private:
    bool empty_ = true;
    std::string text_;
};
} // namespace ks::cli
