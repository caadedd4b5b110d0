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

std::string kindName(DeviceKind kind);

} // namespace ks::cli

namespace ks::cli {
// Prints JSON on stdout; text that is not valid UTF-8 is replaced, never fatal.
void printJson(const nlohmann::ordered_json &value);
} // namespace ks::cli
