// The parts of the hex viewer that need no window: where its bytes come from,
// how rows and sector separators follow each other, the text of each column,
// hit testing by character cell and the scrolling rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks::hex {

// Where the viewer's bytes come from. Offsets are 64-bit even though the
// viewers show 2 MiB windows today.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Copies up to n bytes at offset; returns the count copied.
    virtual std::size_t read(std::uint64_t offset, std::uint8_t *out, std::size_t n) const = 0;
};

// Bytes held in memory; the source owns them.
class BufferSource : public ByteSource {
public:
    BufferSource() = default;
    BufferSource(std::unique_ptr<std::uint8_t[]> bytes, std::uint64_t length)
        : bytes_(std::move(bytes)), length_(bytes_ ? length : 0) {}
    explicit BufferSource(std::vector<std::uint8_t> bytes);

    std::uint64_t size() const override { return length_; }
    std::size_t read(std::uint64_t offset, std::uint8_t *out, std::size_t n) const override;
    const std::uint8_t *data() const { return bytes_.get(); }
    std::uint8_t *data() { return bytes_.get(); }
    // Sets how many of the held bytes are shown (at most what is held).
    void setLength(std::uint64_t length) { length_ = length; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::uint64_t length_ = 0;
};

inline constexpr unsigned kRowBytes = 16;
inline constexpr unsigned kSectorBytes = 512;

// Character cells of the columns: "OOOOOOOO " then "HH " per byte, then the
// text; the offset column widens past 8 digits for offsets of 4 GiB and more.
struct Columns {
    unsigned offsetDigits = 8;
    unsigned hexStart() const { return offsetDigits + 1; }
    unsigned textStart() const { return hexStart() + 3 * kRowBytes; }
    unsigned textEnd() const { return textStart() + kRowBytes; }
};
Columns columnsFor(std::uint64_t length);

// One line of the display: a row of up to 16 bytes or a separator between
// two sectors.
struct Line {
    bool separator = false;
    std::uint64_t offset = 0; // a row's first byte; for a separator, the next row's
    unsigned count = 0;       // bytes in the row
};

// The lines shown from a row-aligned top offset, at most maxLines of them.
// A separator follows each row that ends a 512-byte sector, except the last.
std::vector<Line> visibleLines(std::uint64_t top, std::uint64_t length, unsigned maxLines);

// Display lines (rows and separators) from top to the end of the data.
std::uint64_t linesToEnd(std::uint64_t top, std::uint64_t length);

// The highest top offset: the last page ends with the last row.
std::uint64_t maxTop(std::uint64_t length, unsigned pageLines);

// Lines per page for a height in lines; short data use fewer.
unsigned pageLines(unsigned fitting, std::uint64_t length);

// Scrolling; every result is row-aligned and within 0..maxTop.
std::uint64_t lineUp(std::uint64_t top);
std::uint64_t lineDown(std::uint64_t top, std::uint64_t length, unsigned pageLines);
// Pages move by the rows the page shows, so that no row is skipped.
std::uint64_t pageUp(std::uint64_t top, std::uint64_t length, unsigned pageLines);
std::uint64_t pageDown(std::uint64_t top, std::uint64_t length, unsigned pageLines);

// Column texts.
std::string offsetText(std::uint64_t offset, unsigned digits);
// "HH " per byte, padded with blanks to 16 bytes.
std::string hexText(const std::uint8_t *bytes, unsigned count);
// Printable ASCII (32..126) as itself, every other byte as ".".
char textChar(std::uint8_t byte);
std::string textText(const std::uint8_t *bytes, unsigned count);

enum class Area { Offset, HexHigh, HexLow, Text };

struct Hit {
    std::uint64_t offset = 0;
    Area area = Area::Offset;
};

// The byte under character cell `cell` of a line; nothing for separators,
// gaps and cells past a short row.
std::optional<Hit> hitCell(const Line &line, unsigned cell, const Columns &columns);

// A marked range: both ends included, in either order.
struct Selection {
    std::int64_t start = -1;
    std::int64_t end = -1;
    bool empty() const { return start < 0 || end < 0; }
    std::uint64_t first() const { return std::uint64_t(start < end ? start : end); }
    std::uint64_t last() const { return std::uint64_t(start < end ? end : start); }
    bool contains(std::uint64_t offset) const { return !empty() && offset >= first() && offset <= last(); }
};

} // namespace ks::hex
