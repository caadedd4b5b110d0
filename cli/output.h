// Tables for people and JSON for scripts. Table cells and log lines pass
// through visibleText (base/escape.h); JSON keeps the exact text.
#pragma once

#include "base/escape.h"
#include "storage/device.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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

// Prints a JSON array of objects on stdout as they come, field by field and
// without building JSON values, byte for byte as printJson prints the whole
// array; finish() closes it.
class JsonArrayWriter {
public:
    JsonArrayWriter() = default;
    JsonArrayWriter(const JsonArrayWriter &) = delete;
    JsonArrayWriter &operator=(const JsonArrayWriter &) = delete;
    ~JsonArrayWriter() { flush(); }
    void beginObject();
    void field(std::string_view key, std::string_view text);
    void field(std::string_view key, std::uint64_t number);
    void field(std::string_view key, const std::vector<std::uint64_t> &numbers);
    void endObject();
    void finish();

private:
    void flush();
    void key(std::string_view key);
    bool empty_ = true;
    bool firstField_ = true;
    std::string text_;
};

// The fields of a JSON object set one by one (the counterpart of
// JsonArrayWriter's fields, for a value that is printed whole).
struct JsonObject {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    template <class T> void field(std::string_view key, const T &v) { value[std::string(key)] = v; }
};
} // namespace ks::cli
