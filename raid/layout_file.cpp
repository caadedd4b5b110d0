#include "raid/layout_file.h"

#include "base/format.h"

#include <algorithm>
#include <filesystem>
#include "storage/platform.h"

#include <fstream>
#include <optional>
#include <string_view>

namespace ks {

namespace {

std::string toUtf16Bytes(const std::string &utf8) {
    std::string bytes;
    for (char16_t unit : Utf8ToUtf16(utf8)) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

void appendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// UTF-16 little-endian to UTF-8; a trailing odd byte is dropped and unpaired
// surrogates become U+FFFD.
std::string fromUtf16Bytes(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size() / 2);
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unitAt(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            const char16_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low < 0xE000) {
                appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, (u >= 0xD800 && u < 0xE000) ? char32_t{0xFFFD} : char32_t{u});
    }
    return out;
}

// Digits only, at most max.
std::optional<std::size_t> parseIndex(std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    std::size_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

// Takes the text before the next tab and moves past the tab.
bool nextField(std::string_view &rest, std::string_view &field) {
    const std::size_t tab = rest.find('\t');
    if (tab == std::string_view::npos)
        return false;
    field = rest.substr(0, tab);
    rest.remove_prefix(tab + 1);
    return true;
}

} // namespace

std::string encodeLayoutFile(const RaidForm &form) {
    std::string text = std::to_string(form.table.columns) + '\t' + std::to_string(form.level) + '\t' +
                       std::to_string(form.parityLayout) + '\t' + std::to_string(form.stripeIndex) + '\t' +
                       form.memberStart + '\t' + form.parityDelay + "\t;";
    for (const auto &row : form.table.rows) {
        for (std::size_t c = 0; c < form.table.columns; ++c) {
            if (c < row.size())
                text += row[c];
            text += '\t';
        }
        text += ';';
    }
    return toUtf16Bytes(text);
}

bool saveLayoutFile(const std::string &path, const RaidForm &form, const SourceSet &sources, OutputMode mode,
                    std::string *why) {
    if (form.table.columns == 0) {
        if (why)
            *why = "the table has no columns";
        return false;
    }
    return writeSmallFile(path, encodeLayoutFile(form), sources, mode, why);
}

bool decodeLayoutFile(const std::string &bytes, RaidForm &form) {
    const std::string text = fromUtf16Bytes(bytes);
    const std::size_t end = text.find(';');
    if (end == std::string::npos || end == 0)
        return false;
    std::string_view header(text.data(), end);
    std::string_view field;

    if (!nextField(header, field))
        return false;
    const auto columns = parseIndex(field, kMaxLayoutColumns);
    if (!columns)
        return false;
    if (!nextField(header, field))
        return false;
    const auto level = parseIndex(field, kRaidLevelCount - 1);
    if (!level)
        return false;
    form.level = static_cast<int>(*level);
    if (!nextField(header, field))
        return false;
    const auto layout = parseIndex(field, kParityLayoutCount - 1);
    if (!layout)
        return false;
    form.parityLayout = static_cast<int>(*layout);
    if (!nextField(header, field))
        return false;
    const auto stripe = parseIndex(field, kStripeSizeCount - 1);
    if (!stripe)
        return false;
    form.stripeIndex = static_cast<int>(*stripe);
    if (!nextField(header, field))
        return false;
    form.memberStart = std::string(field);
    if (!nextField(header, field))
        return false;
    form.parityDelay = std::string(field);

    LayoutTable &table = form.table;
    if (*columns != 0)
        table.columns = *columns;
    table.rows.clear();
    std::string_view rest(text);
    rest.remove_prefix(end + 1);
    // One record per row. A record with fewer tabs than columns leaves the
    // rest of its row empty: cells never run on into the next record.
    while (rest.find('\t') != std::string_view::npos) {
        if (table.rows.size() >= kMaxLayoutRows || (table.rows.size() + 1) * table.columns > kMaxLayoutCells)
            break;
        const std::size_t close = rest.find(';');
        std::string_view record = rest.substr(0, close);
        std::vector<std::string> &row = table.rows.emplace_back(table.columns);
        const std::size_t wanted = std::max<std::size_t>(*columns, 1);
        for (std::size_t c = 0; c < wanted && c < row.size(); ++c) {
            if (!nextField(record, field))
                break;
            row[c] = std::string(field);
        }
        if (close == std::string_view::npos)
            break;
        rest.remove_prefix(close + 1);
    }
    return true;
}

bool loadLayoutFile(const std::string &path, RaidForm &form, std::string *why) {
    std::string bytes, problem;
    if (!os::readSmallFile(path, kMaxLayoutFileBytes, bytes, problem) || bytes.empty()) {
        if (why)
            *why = problem.empty() ? "the file is empty" : problem;
        return false;
    }
    if (!decodeLayoutFile(bytes, form)) {
        if (why)
            *why = "it holds no complete RAID layout";
        return false;
    }
    return true;
}

} // namespace ks
