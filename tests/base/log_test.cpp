/*
 * Follows log lines from the posting functions through a sink to the saved file. Collect and Fixed
 * stand in for the real sink and string table, so the tests can compare exact messages; the book
 * test then writes real files in a temporary folder.
 */
#include "base/log.h"
#include "storage/output.h"
#include "base/strings.h"
#include "temp_image.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace ks {
namespace {

class Collect : public LogSink {
public:
    void post(const LogRecord &r) override { lines.push_back(r); }
    std::vector<LogRecord> lines;
};

// Turns an id into "S" plus its number, so an expected message shows which string was asked for.
class Fixed : public StringTable {
public:
    std::string text(int id) const override { return "S" + std::to_string(id); }
};

// Eight posts leave six lines: PostLogFixed has texts for codes 0 and 1 but posts nothing for 2,
// and a null sink drops its line. The offset 5368709120 does not fit in 32 bits.
TEST(Log, PostingOperationsFormatTheirTexts) {
    Fixed table;
    setStringTable(&table);
    Collect sink;
    PostLog(&sink, "Quick Scan", "started", kLogInfo);
    PostLogName(&sink, "error", "disk0", kLogError);
    PostLogNameOffset(&sink, "error", "disk0", 5368709120, kLogError);
    PostLogPair(&sink, "Quick Scan", "1.0 MB", "2.0 GB", kLogSuccess);
    PostLogFixed(&sink, "error", 0, kLogError);
    PostLogFixed(&sink, "error", 1, kLogError);
    PostLogFixed(&sink, "error", 2, kLogError);
    PostLog(nullptr, "x", "dropped", kLogInfo);
    // The table is a local object, so it is unset before the first ASSERT, which would leave the
    // test on failure.
    setStringTable(nullptr);

    ASSERT_EQ(sink.lines.size(), 6u);
    EXPECT_EQ(sink.lines[0].message, "started");
    EXPECT_EQ(sink.lines[0].source, "Quick Scan");
    EXPECT_EQ(sink.lines[1].message, "S10074:disk0");
    EXPECT_EQ(sink.lines[1].level, kLogError);
    EXPECT_EQ(sink.lines[2].message, "S10075 disk0,5368709120");
    EXPECT_EQ(sink.lines[3].message, "S10076: 1.0 MB 2.0 GB");
    EXPECT_EQ(sink.lines[4].message, "S10080");
    EXPECT_EQ(sink.lines[5].message, "S10081");
    EXPECT_FALSE(resourceString(10074).empty()); // English default is back
}

TEST(Log, LevelColours) {
    // The inner parentheses keep the commas of the braces from splitting the macro's arguments.
    EXPECT_EQ(levelColour(0), (Rgb{0, 0, 0}));
    EXPECT_EQ(levelColour(1), (Rgb{0, 255, 0}));
    EXPECT_EQ(levelColour(2), (Rgb{200, 65, 20}));
    EXPECT_EQ(levelColour(3), (Rgb{255, 0, 0}));
    EXPECT_FALSE(levelColour(4).has_value());
}

TEST(Log, SavedFileIsUtf16WithBom) {
    EXPECT_EQ(encodeLogFile({}), std::string("\xFF\xFE", 2));

    std::vector<LogRow> rows = {{"error", "2014-01-01 00:00:00", "a\xC3\xA9", 3}, {"Quick Scan", "t", "", 0}};
    std::string bytes = encodeLogFile(rows);
    std::u16string expected = u"error\t2014-01-01 00:00:00\ta\u00e9\r\nQuick Scan\tt\t\r\n";
    ASSERT_EQ(bytes.size(), 2 + 2 * expected.size());
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
    // Low byte first, matching the FF FE mark.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(bytes[2 + 2 * i]), expected[i] & 0xFF) << i;
        EXPECT_EQ(static_cast<unsigned char>(bytes[3 + 2 * i]), expected[i] >> 8) << i;
    }
}

TEST(Log, BookKeepsLinesClearsAndSaves) {
    test::TempDir dir;
    LogBook book;
    PostLog(&book, "warning", "first", kLogWarning);
    PostLog(&book, "Analyse", "second", kLogInfo);
    ASSERT_EQ(book.size(), 2u);
    auto rows = book.rows();
    EXPECT_EQ(rows[0].message, "first");
    EXPECT_EQ(rows[0].time.size(), 19u); // YYYY-MM-DD hh:mm:ss
    std::string path = (dir / "keelstone.log").string();
    ASSERT_TRUE(saveLogFile(path, book.rows(), {}, OutputMode::New));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses stop this from being parsed as a function declaration.
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, encodeLogFile(rows));

    book.clear();
    EXPECT_EQ(book.size(), 0u);
    // New succeeded above while the path was free; now that the file exists it is refused, and
    // only Replace overwrites it.
    EXPECT_FALSE(saveLogFile(path, book.rows(), {}, OutputMode::New)); // not without the user's word
    ASSERT_TRUE(saveLogFile(path, book.rows(), {}, OutputMode::Replace));
    // An empty book saves as the BOM alone.
    EXPECT_EQ(std::filesystem::file_size(path), 2u);
    // A missing folder is not created; the save fails.
    EXPECT_FALSE(saveLogFile((dir / "missing" / "x.log").string(), book.rows(), {}, OutputMode::New));
}

} // namespace
} // namespace ks
