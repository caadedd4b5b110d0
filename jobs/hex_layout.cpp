/*
 * Computes what the hex viewer displays and where it scrolls, as functions of a top offset, the
 * data length and the page height. Sector separators take up display lines but no bytes, so line
 * counts and row counts differ; visibleLines lays out a page, linesToEnd counts the same lines
 * arithmetically, and maxTop and paging build on these two. They must agree on where separators
 * fall, or the last page would end in the wrong place.
 */
#include "jobs/hex_layout.h"

#include <algorithm>
#include <cstring>

namespace ks::hex {

BufferSource::BufferSource(std::vector<std::uint8_t> bytes) : length_(bytes.size()) {
    bytes_ = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.get());
}

std::size_t BufferSource::read(std::uint64_t offset, std::uint8_t *out, std::size_t n) const {
    // Checking the offset first keeps length_ - offset from wrapping. The null test covers a
    // length set on a source that holds no buffer.
    if (!bytes_ || offset >= length_)
        return 0;
    std::size_t count = std::size_t(std::min<std::uint64_t>(n, length_ - offset));
    std::memcpy(out, bytes_.get() + offset, count);
    return count;
}

Columns columnsFor(std::uint64_t length) {
    Columns columns;
    // The width follows the last offset, not the length: exactly 4 GiB ends at 0xFFFFFFFF and
    // still needs 8 digits.
    std::uint64_t last = length ? length - 1 : 0;
    while (columns.offsetDigits < 16 && (last >> (4 * columns.offsetDigits)) != 0)
        ++columns.offsetDigits;
    return columns;
}

namespace {

std::uint64_t rowsFrom(std::uint64_t top, std::uint64_t length) {
    // Rounds up, so a partial last row counts: 20 bytes from offset 0 make 2 rows.
    return top >= length ? 0 : (length - top + kRowBytes - 1) / kRowBytes;
}

// Sector boundaries strictly inside (top, length): one separator each.
std::uint64_t separatorsFrom(std::uint64_t top, std::uint64_t length) {
    if (top >= length)
        return 0;
    // Using length - 1 leaves out a boundary at the very end: 1024 bytes from 0 give 1023 / 512 -
    // 0 = 1, the one at 512.
    return (length - 1) / kSectorBytes - top / kSectorBytes;
}

} // namespace

std::vector<Line> visibleLines(std::uint64_t top, std::uint64_t length, unsigned maxLines) {
    std::vector<Line> lines;
    std::uint64_t offset = top - top % kRowBytes;
    while (lines.size() < maxLines && offset < length) {
        Line row;
        row.offset = offset;
        row.count = unsigned(std::min<std::uint64_t>(kRowBytes, length - offset));
        lines.push_back(row);
        offset += row.count;
        // Sectors are a whole number of rows, so a boundary can only fall after a full row. The
        // separator uses up a line of the page and may be its last.
        if (offset % kSectorBytes == 0 && offset < length && lines.size() < maxLines) {
            Line separator;
            separator.separator = true;
            separator.offset = offset;
            lines.push_back(separator);
        }
    }
    return lines;
}

std::uint64_t linesToEnd(std::uint64_t top, std::uint64_t length) {
    return rowsFrom(top, length) + separatorsFrom(top, length);
}

std::uint64_t maxTop(std::uint64_t length, unsigned pageLines) {
    if (length == 0 || linesToEnd(0, length) <= pageLines)
        return 0;
    // The display lines below a top shrink as the top grows: find the first
    // row whose lines to the end fit in one page.
    std::uint64_t low = 0, high = (length - 1) / kRowBytes;
    // Halves the range while high stays a row that fits, which the last row does for any page of
    // at least one line. With 1024 bytes and 20 lines the search ends at row 44, top 704, from
    // where exactly 20 rows remain.
    while (low < high) {
        std::uint64_t mid = low + (high - low) / 2;
        if (linesToEnd(mid * kRowBytes, length) <= pageLines)
            high = mid;
        else
            low = mid + 1;
    }
    return low * kRowBytes;
}

unsigned pageLines(unsigned fitting, std::uint64_t length) {
    std::uint64_t all = linesToEnd(0, length);
    return unsigned(std::min<std::uint64_t>(fitting, all));
}

namespace {

std::uint64_t rowsShown(std::uint64_t top, std::uint64_t length, unsigned pageLines) {
    std::uint64_t rows = 0;
    for (const Line &line : visibleLines(top, length, pageLines))
        rows += line.separator ? 0 : 1;
    // At least one row, so that paging moves even when no row fits on the page.
    return std::max<std::uint64_t>(rows, 1);
}

} // namespace

std::uint64_t lineUp(std::uint64_t top) { return top >= kRowBytes ? top - kRowBytes : 0; }

std::uint64_t lineDown(std::uint64_t top, std::uint64_t length, unsigned pageLines) {
    return std::min(top + kRowBytes, maxTop(length, pageLines));
}

std::uint64_t pageUp(std::uint64_t top, std::uint64_t length, unsigned pageLines) {
    // The rows a page shows when it ends where this one begins.
    std::uint64_t step = rowsShown(top > kRowBytes * pageLines ? top - kRowBytes * pageLines : 0, length, pageLines);
    // Separators shorten the step. With 20 lines and top 640, the trial page starts at 320 and
    // shows 19 rows and the separator at 512, so the new top is 640 - 304 = 336, and that page
    // ends right before 640.
    std::uint64_t bytes = step * kRowBytes;
    return top > bytes ? top - bytes : 0;
}

std::uint64_t pageDown(std::uint64_t top, std::uint64_t length, unsigned pageLines) {
    // The next page starts at the first row not yet shown: from 320 with 20 lines, 19 rows are
    // visible and the new top is 624, unless maxTop is lower.
    std::uint64_t next = top + rowsShown(top, length, pageLines) * kRowBytes;
    return std::min(next, maxTop(length, pageLines));
}

std::string offsetText(std::uint64_t offset, unsigned digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(digits, '0');
    // Fills from the right, lowest four bits first, so 0x1A0 in 8 digits is "000001A0". Digits
    // beyond the width are dropped; columnsFor gives a width that fits.
    for (unsigned i = 0; i < digits; ++i)
        text[digits - 1 - i] = kDigits[(offset >> (4 * i)) & 0xF];
    return text;
}

std::string hexText(const std::uint8_t *bytes, unsigned count) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Starting from blanks keeps a short row as wide as a full one, so the text column stays
    // aligned.
    std::string text(3 * kRowBytes, ' ');
    for (unsigned i = 0; i < count && i < kRowBytes; ++i) {
        text[3 * i] = kDigits[bytes[i] >> 4];
        text[3 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return text;
}

char textChar(std::uint8_t byte) { return byte >= 32 && byte <= 126 ? char(byte) : '.'; }

std::string textText(const std::uint8_t *bytes, unsigned count) {
    std::string text;
    for (unsigned i = 0; i < count && i < kRowBytes; ++i)
        text += textChar(bytes[i]);
    return text;
}

std::optional<Hit> hitCell(const Line &line, unsigned cell, const Columns &columns) {
    if (line.separator || line.count == 0)
        return std::nullopt;
    // The blank in front of a byte's two digits belongs to that byte, so the
    // groups of three start one cell before the hex column.
    unsigned groups = columns.hexStart() - 1;
    if (cell < groups)
        return Hit{line.offset, Area::Offset};
    // With 8 offset digits groups is 8: cells 8 and 9 hit the high digit of byte 0 and cell 10 its
    // low digit. In a full row cell 56 is the gap before the text, which starts at 57, and hits
    // nothing.
    if (cell < groups + 3 * line.count) {
        unsigned j = (cell - groups) / 3;
        Area area = (cell - groups) % 3 == 2 ? Area::HexLow : Area::HexHigh;
        return Hit{line.offset + j, area};
    }
    if (cell >= columns.textStart() && cell < columns.textStart() + line.count)
        return Hit{line.offset + (cell - columns.textStart()), Area::Text};
    return std::nullopt;
}

} // namespace ks::hex
