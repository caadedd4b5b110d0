#include "base/strings.h"
#include "jobs/hex_device.h"
#include "jobs/hex_layout.h"
#include "jobs/hex_picture.h"
#include "jobs/sources.h"
#include "temp_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ks {
namespace {

using namespace hex;

TEST(HexLines, SectorSeparatorsAndShortRows) {
    // Rows around the first sector boundary: 0x1F0 is followed by a separator,
    // then the row at 0x200.
    auto lines = visibleLines(0x1E0, 2097152, 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_FALSE(lines[0].separator);
    EXPECT_EQ(lines[0].offset, 0x1E0u);
    EXPECT_EQ(lines[1].offset, 0x1F0u);
    EXPECT_TRUE(lines[2].separator);
    EXPECT_FALSE(lines[3].separator);
    EXPECT_EQ(lines[3].offset, 0x200u);

    // 100 bytes: seven rows, the last holding 4 bytes, and no separator.
    lines = visibleLines(0, 100, 50);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines.back().count, 4u);
    for (const Line &line : lines)
        EXPECT_FALSE(line.separator);

    // Exactly one sector: no separator after the last row.
    lines = visibleLines(0, 512, 50);
    EXPECT_EQ(lines.size(), 32u);
    EXPECT_EQ(linesToEnd(0, 512), 32u);
    EXPECT_EQ(linesToEnd(0, 513), 34u); // 33 rows and one separator
    // A top that is not row-aligned starts at its row.
    EXPECT_EQ(visibleLines(0x25, 100, 1).at(0).offset, 0x20u);
}

TEST(HexLines, ColumnTexts) {
    const std::uint8_t bytes[] = {0x00, 0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xFF};
    EXPECT_EQ(hexText(bytes, 8), "00 1F 20 41 7E 7F 80 FF " + std::string(24, ' '));
    EXPECT_EQ(hexText(bytes, 8).size(), 48u);
    EXPECT_EQ(textText(bytes, 8), ".. A~...");
    EXPECT_EQ(offsetText(0x1F0, 8), "000001F0");
    EXPECT_EQ(offsetText(0x123456789ull, 9), "123456789");

    // The offset column widens only for data that reach past 4 GiB.
    EXPECT_EQ(columnsFor(2097152).offsetDigits, 8u);
    EXPECT_EQ(columnsFor(0x100000000ull).offsetDigits, 8u);
    EXPECT_EQ(columnsFor(0x100000001ull).offsetDigits, 9u);
    EXPECT_EQ(columnsFor(0x100000001ull).textStart(), 10u + 48u);
}

TEST(HexLines, HitTestByCell) {
    Columns columns; // offsets of 8 digits: hex from cell 9, text from 57
    Line full{false, 0x200, 16};
    Line shortRow{false, 0x60, 4};
    Line separator{true, 0x200, 0};
    const struct {
        const Line *line;
        unsigned cell;
        bool hits;
        std::uint64_t offset;
        Area area;
    } cases[] = {
        {&full, 0, true, 0x200, Area::Offset},
        {&full, 7, true, 0x200, Area::Offset},
        {&full, 8, true, 0x200, Area::HexHigh}, // the blank in front of byte 0
        {&full, 9, true, 0x200, Area::HexHigh},
        {&full, 10, true, 0x200, Area::HexLow},
        {&full, 11, true, 0x201, Area::HexHigh},
        {&full, 55, true, 0x20F, Area::HexLow},
        {&full, 56, false, 0, Area::Offset}, // gap before the text
        {&full, 57, true, 0x200, Area::Text},
        {&full, 72, true, 0x20F, Area::Text},
        {&full, 73, false, 0, Area::Offset},
        {&shortRow, 19, true, 0x63, Area::HexLow},
        {&shortRow, 20, false, 0, Area::Offset}, // past the row's fourth byte
        {&shortRow, 60, true, 0x63, Area::Text},
        {&shortRow, 61, false, 0, Area::Offset},
        {&separator, 20, false, 0, Area::Offset},
    };
    for (const auto &c : cases) {
        auto hit = hitCell(*c.line, c.cell, columns);
        ASSERT_EQ(hit.has_value(), c.hits) << "cell " << c.cell;
        if (hit) {
            EXPECT_EQ(hit->offset, c.offset) << "cell " << c.cell;
            EXPECT_EQ(hit->area, c.area) << "cell " << c.cell;
        }
    }
}

TEST(HexLines, ScrollingStaysInRangeAndShowsTheLastRow) {
    const std::uint64_t length = 2097152;
    const unsigned page = 30;
    std::uint64_t last = maxTop(length, page);
    // The last page holds the last row, separators included.
    auto lines = visibleLines(last, length, page);
    EXPECT_EQ(lines.back().offset, length - 16);
    EXPECT_EQ(linesToEnd(last, length), page);
    EXPECT_GT(linesToEnd(last - 16, length), page);

    // Line down stops at the last page, line up at 0.
    std::uint64_t top = last - 32;
    top = lineDown(top, length, page);
    top = lineDown(top, length, page);
    EXPECT_EQ(top, last);
    EXPECT_EQ(lineDown(top, length, page), last);
    EXPECT_EQ(lineUp(16), 0u);
    EXPECT_EQ(lineUp(0), 0u);

    // A page moves by the rows it shows: the next page's first row follows
    // the last row of this one.
    lines = visibleLines(0, length, page);
    std::uint64_t next = pageDown(0, length, page);
    EXPECT_EQ(next, lines.back().offset + 16);
    EXPECT_EQ(pageUp(next, length, page), 0u);
    EXPECT_EQ(pageDown(last - 16, length, page), last);
    EXPECT_EQ(pageUp(16, length, page), 0u);

    // Data that fit on one page do not scroll.
    EXPECT_EQ(maxTop(100, page), 0u);
    EXPECT_EQ(pageLines(page, 100), 7u);
    EXPECT_EQ(pageLines(page, length), page);
    EXPECT_EQ(lineDown(0, 100, 7), 0u);
}

TEST(HexLines, SelectionEitherWay) {
    Selection s;
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(s.contains(0));
    s.start = 40;
    s.end = 20;
    EXPECT_EQ(s.first(), 20u);
    EXPECT_EQ(s.last(), 40u);
    EXPECT_TRUE(s.contains(20));
    EXPECT_TRUE(s.contains(40));
    EXPECT_FALSE(s.contains(41));
}

TEST(DeviceWindow, SectorFieldAndOffset) {
    const struct {
        const char *text;
        std::optional<std::int64_t> sector;
    } fields[] = {
        {"3", 3},         {"  -2", -2},  {"+12abc", 12}, {"", 0}, {"x", 0},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
    };
    for (const auto &f : fields)
        EXPECT_EQ(parseSector(f.text), f.sector) << f.text;

    EXPECT_EQ(sectorOffset(3, 1048576), 1050112);
    EXPECT_EQ(sectorOffset(0, 0), 0);
    EXPECT_EQ(sectorOffset(10485760, 0), 5368709120); // past 4 GiB
    EXPECT_EQ(sectorOffset(-1, 0), std::nullopt);
    EXPECT_EQ(sectorOffset(-1, 1048576), 1048064);
    EXPECT_EQ(sectorOffset(INT64_MAX / 256, 0), std::nullopt);
}

TEST(DeviceWindow, ReadsPastFourGiBAndLogsFailures) {
    test::TempDir dir;
    // A sparse 6 GiB image with marks at 5 GiB and in its last sector.
    const std::int64_t size = 6ll << 30, mark = 5ll << 30;
    std::string path = (dir / "big.img").string();
    {
        std::ofstream out(path, std::ios::binary);
        out.seekp(mark);
        out.write("FIVE-GiB", 8);
        out.seekp(size - 512);
        out.write("LAST", 4);
        out.seekp(size - 1);
        out.put('\0');
    }
    DeviceList list;
    ASSERT_EQ(addImage(path, list), 1);
    Device &device = list.back();
    LogBook log;
    std::vector<std::uint8_t> window(kDeviceWindowBytes, 0xEE);

    WindowResult r = readWindow(device, *sectorOffset(mark / 512, 0), window.data(), &log);
    EXPECT_EQ(r.status, WindowRead::Done);
    EXPECT_EQ(r.bytes, kDeviceWindowBytes);
    EXPECT_EQ(std::string(window.begin(), window.begin() + 8), "FIVE-GiB");
    EXPECT_EQ(log.size(), 0u);

    // The last sector: one sector comes back, the rest is left alone.
    r = readWindow(device, size - 512, window.data(), &log);
    EXPECT_EQ(r.status, WindowRead::Short);
    EXPECT_EQ(r.bytes, 512u);
    EXPECT_EQ(std::string(window.begin(), window.begin() + 4), "LAST");
    EXPECT_EQ(window[512], 0u); // still from the previous read

    // Past the end: logged with the device's name and the offset.
    r = readWindow(device, size + 512, window.data(), &log);
    EXPECT_EQ(r.status, WindowRead::ReadFailed);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.rows()[0].source, "error");
    EXPECT_EQ(log.rows()[0].level, kLogError);
    EXPECT_NE(log.rows()[0].message.find(std::to_string(size + 512)), std::string::npos);
    EXPECT_NE(log.rows()[0].message.find(device.displayName), std::string::npos);

    // A device that cannot be opened.
    Device gone = device;
    gone.path = (dir / "missing.img").string();
    r = readWindow(gone, 0, window.data(), &log);
    EXPECT_EQ(r.status, WindowRead::OpenFailed);
    EXPECT_EQ(log.size(), 2u);
}

// A container's read failure reaches the line that reports it with the
// container's reason, once: a later failure elsewhere gets none of it, and a
// window that is short only because the device ends logs nothing.
TEST(DeviceWindow, ContainerReadFailureIsLoggedWithItsReason) {
    if (test::runCommand("command -v qemu-img >/dev/null") != 0)
        GTEST_SKIP() << "no qemu-img";
    test::TempDir dir;
    const std::size_t size = 4 << 20, cluster = 64 << 10;
    test::writeReadOnly(dir / "raw.img", test::patternBytes(size, 3));
    ASSERT_EQ(test::runCommand("qemu-img convert -O qcow2 " + (dir / "raw.img").string() + " " +
                               (dir / "whole.qcow2").string()),
              0);
    std::ifstream in(dir / "whole.qcow2", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    bytes.resize(bytes.size() - cluster / 2); // the last cluster is cut in half
    DeviceList list;
    ASSERT_EQ(addImage(test::writeReadOnly(dir / "cut.qcow2", bytes), list), 1);
    ASSERT_EQ(addImage((dir / "raw.img").string(), list), 1);
    Device &container = list.front(), &raw = list.back();
    LogBook log;
    std::vector<std::uint8_t> window(kDeviceWindowBytes);

    // A window from one cluster before the cut one: the bytes before the
    // failure come back, and the line names where it failed.
    const std::int64_t last = static_cast<std::int64_t>(size - cluster / 2);
    EXPECT_EQ(readWindow(container, last - static_cast<std::int64_t>(cluster), window.data(), &log).status,
              WindowRead::Short);
    ASSERT_EQ(log.size(), 1u);
    const std::string line = log.rows()[0].message;
    EXPECT_EQ(line.rfind(resourceString(10075) + " " + container.displayName + "," + std::to_string(last) + ": ", 0), 0u)
        << line;
    EXPECT_NE(line.find("cluster 63 lies outside its file"), std::string::npos) << line;

    EXPECT_EQ(readWindow(raw, static_cast<std::int64_t>(size - 512), window.data(), &log).status, WindowRead::Short);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(readWindow(raw, size + 512, window.data(), &log).status, WindowRead::ReadFailed);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log.rows()[1].message,
              resourceString(10075) + " " + raw.displayName + "," + std::to_string(size + 512));
}

TEST(PictureTypes, NamesFormatsAndPlacement) {
    EXPECT_EQ(picture::typeOfName("archive.tar.gz"), "tar.gz");
    EXPECT_EQ(picture::typeOfName("photo.JPG"), "JPG");
    EXPECT_EQ(picture::typeOfName("README"), "");
    const struct {
        const char *type;
        int code;
        const char *name;
    } types[] = {
        {"jpeg", 3, "JPEG"}, {"JPG", 0, ""}, {"ico", 5, "ICO"}, {"emf", 10, "EMF"},
        {"j2c", 12, "JPC"},  {"ras", 15, "SUN"}, {"tar.gz", 0, ""}, {"", 0, ""},
    };
    for (const auto &t : types) {
        picture::Format f = picture::formatOfType(t.type);
        EXPECT_EQ(f.code, t.code) << t.type;
        EXPECT_STREQ(f.name, t.name) << t.type;
    }
    auto at = picture::placement(100, 50, 300, 200);
    EXPECT_EQ(at.x, 100);
    EXPECT_EQ(at.y, 75);
    at = picture::placement(400, 50, 300, 200);
    EXPECT_EQ(at.x, 0);
    EXPECT_EQ(at.y, 75);
}

} // namespace
} // namespace ks
