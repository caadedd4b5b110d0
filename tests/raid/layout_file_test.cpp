// The ".ksd" layout file: round trips and damaged files.
#include "raid/layout_file.h"
#include "raid/stripe_map.h"
#include "temp_image.h"

#include <fstream>
#include <gtest/gtest.h>

namespace ks {
namespace {

// Plain text as the file holds it, in UTF-16 little-endian.
std::string utf16(const std::string &ascii) {
    // A zero high byte after each char is right only for ASCII; other text would need real
    // conversion.
    std::string bytes;
    for (char ch : ascii) {
        bytes.push_back(ch);
        bytes.push_back('\0');
    }
    return bytes;
}

void writeBytes(const std::filesystem::path &path, const std::string &bytes) {
    // The temporary stream dies at the end of the statement, which flushes and closes the file, so
    // a test can load it at once.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Serves both as input to encode and as the earlier state of a form, against which failed or
// partial loads are compared.
RaidForm sampleForm() {
    RaidForm form;
    form.level = 2;
    form.parityLayout = 0;
    form.stripeIndex = 7;
    form.memberStart = "0";
    form.parityDelay = "16";
    form.table = {3, {{"0", "1", "P"}, {"3", "P", "2"}, {"P", "4", "5"}}};
    return form;
}

TEST(LayoutFile, BytesAreTabSeparatedUtf16WithoutMark) {
    // The header runs columns, level, parity layout, stripe index, member start, parity delay,
    // each followed by a tab. A semicolon closes the header and each row, so row one reads 0, 1,
    // P, semicolon.
    EXPECT_EQ(encodeLayoutFile(sampleForm()),
              utf16("3\t2\t0\t7\t0\t16\t;0\t1\tP\t;3\tP\t2\t;P\t4\t5\t;"));
}

TEST(LayoutFile, SaveAndLoadGiveBackTheForm) {
    test::TempDir dir;
    RaidForm saved;
    saved.level = 4;
    saved.parityLayout = 3;
    saved.stripeIndex = 16;
    saved.memberStart = "-1048576";
    saved.parityDelay = "abc"; // kept as typed
    // Five members give a table of five rows and five columns, so the cells edited by hand below
    // exist.
    ASSERT_TRUE(generateLayout(saved.table, 5, RaidLevel::RotatingParity, ParityLayout::RightAsymmetric, 0));
    saved.table.rows[2][1] = "Q";
    // Covers both UTF-16 forms: the first character takes two UTF-8 bytes and one UTF-16 unit, the
    // second takes four bytes and a surrogate pair.
    saved.table.rows[4][0] = "\xC3\xA9\xF0\x9F\x98\x80"; // non-ASCII cell text survives
    const auto path = dir / "layout.ksd";
    ASSERT_TRUE(saveLayoutFile(path.string(), saved, {}, OutputMode::New));
    RaidForm loaded;
    // Starts from a table of another shape, so any column or row left over from before the load
    // would break the comparison.
    loaded.table = {2, {{"x", "y"}}};
    ASSERT_TRUE(loadLayoutFile(path.string(), loaded));
    EXPECT_EQ(loaded, saved);

    // Saving again replaces the file only when asked to.
    std::string why;
    // The path exists now, so New must refuse and give its reason through the last argument.
    EXPECT_FALSE(saveLayoutFile(path.string(), sampleForm(), {}, OutputMode::New, &why));
    EXPECT_EQ(why, "it exists already");
    ASSERT_TRUE(saveLayoutFile(path.string(), sampleForm(), {}, OutputMode::Replace));
    ASSERT_TRUE(loadLayoutFile(path.string(), loaded));
    EXPECT_EQ(loaded, sampleForm());
}

TEST(LayoutFile, NothingIsSavedWithoutColumnsOrWhereNoFileCanBeMade) {
    test::TempDir dir;
    RaidForm empty;
    EXPECT_FALSE(saveLayoutFile((dir / "empty.ksd").string(), empty, {}, OutputMode::New));
    // The refusal must come before the file is created, or an empty one would stay behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.ksd"));
    // Saving does not create missing parent directories.
    EXPECT_FALSE(saveLayoutFile((dir / "no" / "such" / "dir.ksd").string(), sampleForm(), {}, OutputMode::New));
}

TEST(LayoutFile, DamagedFilesLoadOnlyWhatIsWhole) {
    const RaidForm before = sampleForm();
    // Gives the earlier form with only the header fields changed. The table stays as it was, which
    // is what a file that breaks off inside its header must leave.
    auto withHeader = [&](int level, int layout, int stripe, const char *start, const char *delay) {
        RaidForm f = before;
        f.level = level;
        f.parityLayout = layout;
        f.stripeIndex = stripe;
        f.memberStart = start;
        f.parityDelay = delay;
        return f;
    };
    // The expected form is checked even when decoding fails, because fields read before the damage
    // are kept. A field counts only once its tab is seen: in "4, 1, 2;" level 1 is taken, but the
    // 2 ends at the semicolon, so the parity layout stays 0. A bad column count or level leaves
    // the whole form alone.
    const struct {
        const char *name;
        std::string text;
        bool complete;
        RaidForm expected;
    } cases[] = {
        {"Empty", "", false, before},
        {"NoSemicolon", "4\t1\t2\t3\t9\t9\t", false, before},
        {"SemicolonFirst", ";4\t1\t2\t3\t9\t9\t;", false, before},
        {"HeaderEndsAfterLevel", "4\t1\t2;0\t1\t;", false, withHeader(1, 0, 7, "0", "16")},
        {"HeaderWithoutDelayTab", "4\t1\t2\t3\t512\t8;0\t;", false, withHeader(1, 2, 3, "512", "16")},
        {"ColumnsNotANumber", "x\t1\t2\t3\t0\t0\t;0\t;", false, before},
        {"TooManyColumns", "99999\t1\t2\t3\t0\t0\t;0\t;", false, before},
        {"LevelOutOfRange", "4\t7\t2\t3\t0\t0\t;0\t;", false, before},
        {"LayoutOutOfRange", "4\t1\t4\t3\t0\t0\t;0\t;", false, withHeader(1, 0, 7, "0", "16")},
        {"StripeOutOfRange", "4\t1\t2\t17\t0\t0\t;0\t;", false, withHeader(1, 2, 7, "0", "16")},
        {"NegativeLevel", "4\t-1\t2\t3\t0\t0\t;", false, before},
        {"NoRows", "2\t0\t0\t0\t0\t0\t;", true, [&] {
             RaidForm f = withHeader(0, 0, 0, "0", "0");
             // A file without rows is complete and replaces the old rows with none.
             f.table = {2, {}};
             return f;
         }()},
        {"ShortRowAndMissingFinalSemicolon", "3\t0\t0\t0\t0\t0\t;1\t;2\t3\t4\t;5\t6\t", true, [&] {
             RaidForm f = withHeader(0, 0, 0, "0", "0");
             // Short rows are padded with empty cells to three columns, and the last row counts
             // without its semicolon.
             f.table = {3, {{"1", "", ""}, {"2", "3", "4"}, {"5", "6", ""}}};
             return f;
         }()},
        {"ExtraCellsAreSkipped", "2\t0\t0\t0\t0\t0\t;1\t2\t3\t4\t;5\t6\t;", true, [&] {
             RaidForm f = withHeader(0, 0, 0, "0", "0");
             // Cells 3 and 4 exceed the two columns and are dropped; the next row starts after the
             // semicolon, not after the second cell.
             f.table = {2, {{"1", "2"}, {"5", "6"}}};
             return f;
         }()},
        {"ZeroColumnsKeepsTheColumns", "0\t0\t0\t0\t0\t0\t;7\t8\t;", true, [&] {
             RaidForm f = withHeader(0, 0, 0, "0", "0");
             // A count of 0 leaves the form's three columns in force. Of the row 7, 8 only the
             // first cell is kept, and the rest are empty.
             f.table = {3, {{"7", "", ""}}};
             return f;
         }()},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case keeps one case's partial load out of the next.
        RaidForm form = before;
        EXPECT_EQ(decodeLayoutFile(utf16(c.text), form), c.complete) << c.name;
        EXPECT_EQ(form, c.expected) << c.name;
    }
}

TEST(LayoutFile, HostileFilesStayBounded) {
    test::TempDir dir;
    RaidForm form = sampleForm();
    // Many one-cell rows under the widest table: stops at the cell cap.
    std::string text = "1024\t0\t0\t0\t0\t0\t;";
    for (int i = 0; i < 5000; ++i)
        text += "1\t;";
    // Stopping at the cap still counts as a complete load.
    ASSERT_TRUE(decodeLayoutFile(utf16(text), form));
    EXPECT_EQ(form.table.columns, 1024u);
    // Each one-cell row is padded to 1024 cells, so the cap is used up at 1024 cells a row, not
    // one.
    EXPECT_EQ(form.table.rows.size(), kMaxLayoutCells / 1024);

    // An odd byte count and unpaired surrogates decode without harm.
    std::string odd = utf16("1\t0\t0\t0\t0\t0\t;") + std::string("\x00\xD8\t\x00;\x00\x41", 7);
    form = sampleForm();
    ASSERT_TRUE(decodeLayoutFile(odd, form));
    // The single byte 0x41 after the last semicolon is half a unit and must not start a second
    // row.
    ASSERT_EQ(form.table.rows.size(), 1u);
    // These bytes are U+FFFD in UTF-8, put in place of the lone surrogate 0xD800.
    EXPECT_EQ(form.table.rows[0][0], "\xEF\xBF\xBD");

    // Missing, empty and oversized files change nothing.
    form = sampleForm();
    EXPECT_FALSE(loadLayoutFile((dir / "absent.ksd").string(), form));
    writeBytes(dir / "empty.ksd", "");
    EXPECT_FALSE(loadLayoutFile((dir / "empty.ksd").string(), form));
    {
        std::ofstream big(dir / "big.ksd", std::ios::binary);
        // Seeking to the limit and writing one byte makes the file exactly one byte too long.
        big.seekp(static_cast<std::streamoff>(kMaxLayoutFileBytes));
        big.put('\0');
    }
    EXPECT_FALSE(loadLayoutFile((dir / "big.ksd").string(), form));
    // A directory given as the path must fail like a missing file.
    EXPECT_FALSE(loadLayoutFile(dir.path().string(), form));
    EXPECT_EQ(form, sampleForm());
}

TEST(LayoutFile, LoadedLayoutBuildsOnlyWithMembers) {
    RaidForm form;
    ASSERT_TRUE(decodeLayoutFile(encodeLayoutFile(sampleForm()), form));
    Device raid;
    // The table alone is not enough: with no members the build returns 0.
    EXPECT_EQ(buildRaid(raid, {}, form.table, stripeSizeOfIndex(form.stripeIndex), 0), 0);
    std::vector<RaidMemberInput> members{{"a", 4096, false}, {"b", 4096, false}, {"c", 4096, false}};
    EXPECT_EQ(buildRaid(raid, members, form.table, stripeSizeOfIndex(form.stripeIndex), 0), 1);
    // Row 0 is "0 1 P", so it has two data cells, and stripe index 7 means 65536 bytes each.
    EXPECT_EQ(raid.raidRowBytes, 2u * 65536);
}

} // namespace
} // namespace ks
