// Layout tables and their compilation into the stripe map.
#include "raid/layout.h"
#include "raid/stripe_map.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>

namespace ks {
namespace {

// "0 1 2 P|3 4 P 5" -> rows of cells.
LayoutTable tableOf(const std::string &text) {
    // Cells are split on white space, so an empty cell can't be written in this notation.
    LayoutTable table;
    std::stringstream rows(text);
    std::string line;
    while (std::getline(rows, line, '|')) {
        std::stringstream cells(line);
        std::vector<std::string> row;
        std::string cell;
        while (cells >> cell)
            row.push_back(cell);
        // The width is overwritten by each row and the last one wins, so rows in the text should
        // be equally long.
        table.columns = row.size();
        table.rows.push_back(row);
    }
    return table;
}

// Undoes tableOf for cells without spaces. Comparing whole tables as text lets a failed check
// print both layouts in full.
std::string textOf(const LayoutTable &table) {
    std::string out;
    for (const auto &row : table.rows) {
        if (!out.empty())
            out += '|';
        for (std::size_t c = 0; c < row.size(); ++c)
            out += (c ? " " : "") + row[c];
    }
    return out;
}

TEST(LayoutTable, GeneratedTablesMatchTheReferenceExamples) {
    // Each expected text has one row per '|' and one cell per member. In the symmetric layouts
    // numbering starts right after the parity and wraps: row 1 of the first RAID 5 case is "5 6 7
    // P 4". The asymmetric ones number from the left and skip the parity, giving "4 5 6 P 7".
    // Delayed parity makes members times delay rows: 4 members with delay 2 give 8, and P stays
    // two rows in each column.
    const struct {
        int members;
        RaidLevel level;
        ParityLayout layout;
        std::uint32_t delay;
        const char *expected;
    } cases[] = {
        {5, RaidLevel::Striped, ParityLayout::LeftSymmetric, 16,
         "0 1 2 3 4|5 6 7 8 9|10 11 12 13 14|15 16 17 18 19|20 21 22 23 24"},
        {5, RaidLevel::DedicatedParity, ParityLayout::RightAsymmetric, 16,
         "0 1 2 3 P|4 5 6 7 P|8 9 10 11 P|12 13 14 15 P|16 17 18 19 P"},
        {5, RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 16,
         "0 1 2 3 P|5 6 7 P 4|10 11 P 8 9|15 P 12 13 14|P 16 17 18 19"},
        {5, RaidLevel::RotatingParity, ParityLayout::LeftAsymmetric, 16,
         "0 1 2 3 P|4 5 6 P 7|8 9 P 10 11|12 P 13 14 15|P 16 17 18 19"},
        {5, RaidLevel::RotatingParity, ParityLayout::RightSymmetric, 16,
         "P 0 1 2 3|7 P 4 5 6|10 11 P 8 9|13 14 15 P 12|16 17 18 19 P"},
        {5, RaidLevel::RotatingParity, ParityLayout::RightAsymmetric, 16,
         "P 0 1 2 3|4 P 5 6 7|8 9 P 10 11|12 13 14 P 15|16 17 18 19 P"},
        {5, RaidLevel::DualParity, ParityLayout::LeftSymmetric, 16,
         "0 1 2 P Q|4 5 P Q 3|8 P Q 6 7|P Q 9 10 11|Q 12 13 14 P"},
        {5, RaidLevel::DualParity, ParityLayout::LeftAsymmetric, 16,
         "0 1 2 P Q|3 4 P Q 5|6 P Q 7 8|P Q 9 10 11|Q 12 13 14 P"},
        {5, RaidLevel::DualParity, ParityLayout::RightSymmetric, 16,
         "P Q 0 1 2|5 P Q 3 4|7 8 P Q 6|9 10 11 P Q|Q 12 13 14 P"},
        {5, RaidLevel::DualParity, ParityLayout::RightAsymmetric, 16,
         "P Q 0 1 2|3 P Q 4 5|6 7 P Q 8|9 10 11 P Q|Q 12 13 14 P"},
        {4, RaidLevel::DelayedParity, ParityLayout::LeftSymmetric, 2,
         "0 1 2 P|3 4 5 P|7 8 P 6|10 11 P 9|14 P 12 13|17 P 15 16|P 18 19 20|P 21 22 23"},
        {4, RaidLevel::DelayedParity, ParityLayout::LeftAsymmetric, 2,
         "0 1 2 P|3 4 5 P|6 7 P 8|9 10 P 11|12 P 13 14|15 P 16 17|P 18 19 20|P 21 22 23"},
        {4, RaidLevel::DelayedParity, ParityLayout::RightSymmetric, 2,
         "P 0 1 2|P 3 4 5|8 P 6 7|11 P 9 10|13 14 P 12|16 17 P 15|18 19 20 P|21 22 23 P"},
        {4, RaidLevel::DelayedParity, ParityLayout::RightAsymmetric, 2,
         "P 0 1 2|P 3 4 5|6 P 7 8|9 P 10 11|12 13 P 14|15 16 P 17|18 19 20 P|21 22 23 P"},
        // Delay 0 and every level other than 4 give one row per member.
        {3, RaidLevel::DelayedParity, ParityLayout::LeftSymmetric, 0, "0 1 P|3 P 2|P 4 5"},
        // Below the level's minimum every cell stays "D".
        {2, RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 16, "D D|D D"},
        {1, RaidLevel::Striped, ParityLayout::LeftSymmetric, 16, "D"},
        {2, RaidLevel::DelayedParity, ParityLayout::LeftSymmetric, 2, "D D|D D|D D|D D"},
        {2, RaidLevel::Striped, ParityLayout::LeftSymmetric, 16, "0 1|2 3"},
    };
    for (const auto &c : cases) {
        LayoutTable table;
        ASSERT_TRUE(generateLayout(table, c.members, c.level, c.layout, c.delay));
        EXPECT_EQ(textOf(table), c.expected)
            << raidLevelName(c.level) << " " << parityLayoutName(c.layout) << " n=" << c.members;
        // The column count follows the members even when there are too few of them and the cells
        // stay "D".
        EXPECT_EQ(table.columns, static_cast<std::size_t>(c.members));
    }
}

TEST(LayoutTable, NoMembersOrOversizedTablesLeaveTheTableAsItWas) {
    LayoutTable table = tableOf("1 2|P 3");
    // A copy taken before the refused calls shows that none of them changed a cell or the column
    // count.
    const LayoutTable before = table;
    EXPECT_FALSE(generateLayout(table, 0, RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 16));
    // Five members times this delay asks for 20000000000 rows, which is more than 32 bits can
    // hold.
    EXPECT_FALSE(generateLayout(table, 5, RaidLevel::DelayedParity, ParityLayout::LeftSymmetric, 4000000000u));
    // One past the widest table allowed.
    EXPECT_FALSE(generateLayout(table, kMaxLayoutColumns + 1, RaidLevel::Striped, ParityLayout::LeftSymmetric, 0));
    EXPECT_EQ(table, before);
}

TEST(LayoutTable, CellTextsAndStripeSizes) {
    EXPECT_EQ(parseCell("P").kind, CellKind::P);
    EXPECT_EQ(parseCell("Q").kind, CellKind::Q);
    // Whatever is not exactly "P" or "Q" is a data cell. Its leading digits give the number, so
    // "5x" is 5 and text without digits is 0. A value too large for 32 bits stops at 4294967295
    // instead of wrapping.
    const struct {
        const char *text;
        std::uint32_t number;
    } data[] = {{"D", 0}, {"", 0}, {"17", 17}, {"5x", 5}, {"PP", 0}, {"p", 0}, {"99999999999", 4294967295u}};
    for (const auto &d : data) {
        Cell cell = parseCell(d.text);
        EXPECT_EQ(cell.kind, CellKind::Data) << d.text;
        EXPECT_EQ(cell.number, d.number) << d.text;
    }
    // Editing is stricter than parsing: one or two digits, or a capital P or Q. Thus "1a" is
    // refused here, though parseCell would take such text.
    for (const char *ok : {"0", "42", "P", "Q"})
        EXPECT_TRUE(isEditableCellText(ok)) << ok;
    for (const char *bad : {"", "123", "PQ", "q", "D", "1a", " 1"})
        EXPECT_FALSE(isEditableCellText(bad)) << bad;

    // Each index doubles the size, starting from 512: index 7 gives 512 << 7 = 65536. An index
    // outside 0 to 16 gives 0, which callers can tell from a real size.
    EXPECT_EQ(stripeSizeOfIndex(0), 512u);
    EXPECT_EQ(stripeSizeOfIndex(kDefaultStripeIndex), 65536u);
    EXPECT_EQ(stripeSizeOfIndex(16), 32u << 20);
    EXPECT_EQ(stripeSizeOfIndex(17), 0u);
    EXPECT_EQ(stripeSizeOfIndex(-1), 0u);
    // The reverse lookup finds 512 << 11 = 1 MiB. A size that is not in the series, such as 3000,
    // has no index at all.
    EXPECT_EQ(stripeIndexOfSize(1 << 20), 11);
    EXPECT_FALSE(stripeIndexOfSize(3000));
    EXPECT_EQ(stripeSizeText(0), "512 B");
    EXPECT_EQ(stripeSizeText(7), "64 KB");
    // Indexes 10 and 11 lie on either side of the change of unit from KB to MB.
    EXPECT_EQ(stripeSizeText(10), "512 KB");
    EXPECT_EQ(stripeSizeText(11), "1 MB");
    EXPECT_EQ(stripeSizeText(16), "32 MB");
}

// Member i gets the path "m" plus i and a size of size + i. The sizes differ, so a wrong choice of
// the smallest member shows up, and member 0 is the smallest unless it is missing. Indexes in
// missing must be below n, because they are used unchecked.
std::vector<RaidMemberInput> membersOf(std::size_t n, std::vector<std::size_t> missing = {},
                                      std::int64_t size = 1000000) {
    std::vector<RaidMemberInput> members;
    for (std::size_t i = 0; i < n; ++i)
        members.push_back({"m" + std::to_string(i), size + static_cast<std::int64_t>(i), false});
    for (std::size_t m : missing)
        members[m].missing = true;
    return members;
}

// Row text in reading order: "key:column role" is hard to read, so each row
// is written as the member paths in key order, parity marked.
std::string readingOrder(const Device &raid) {
    std::string out;
    for (const auto &[key, row] : raid.raidRows) {
        if (!out.empty())
            out += '|';
        bool first = true;
        // Walks the entries by key, not by column, so parity comes after the data wherever it sits
        // in the table row.
        for (const auto &[column, member] : row) {
            out += first ? "" : " ";
            out += member.role == kRoleP ? "P" : member.role == kRoleQ ? "Q" : "";
            // Drops the leading "m" that membersOf puts in front of the index.
            out += member.path.substr(1);
            first = false;
        }
    }
    return out;
}

// The rebuild mode is part of each row's key, so reading the keys in order gives one mode per
// table row.
std::vector<int> rebuildModes(const Device &raid) {
    std::vector<int> modes;
    for (const auto &[key, row] : raid.raidRows)
        modes.push_back(key.rebuildMode);
    return modes;
}

TEST(StripeMap, RotatingParityMapAndAddressing) {
    LayoutTable table;
    generateLayout(table, 5, RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 16);
    Device raid;
    // The last argument is where data starts on each member. A value other than 0 makes the test
    // notice if it is lost.
    ASSERT_EQ(buildRaid(raid, membersOf(5), table, 65536, 4096), 1);
    // Four data cells of 65536 bytes; the parity cell adds nothing to the row's logical size.
    EXPECT_EQ(raid.raidRowBytes, 262144u);
    // Five rows of 262144 bytes, after which the layout repeats.
    EXPECT_EQ(raid.raidCycleBytes, 1310720u);
    EXPECT_EQ(raid.stripeSize, 65536u);
    EXPECT_EQ(raid.memberStart, 4096);
    EXPECT_EQ(raid.bytesPerSector, 512);
    // Four data cells per row times the smallest member, m0 with 1000000 bytes; the others are a
    // few bytes larger.
    EXPECT_EQ(raid.sizeBytes, 4 * 1000000);
    // Data cells by number, then P under key members-1.
    EXPECT_EQ(readingOrder(raid), "0 1 2 3 P4|4 0 1 2 P3|3 4 0 1 P2|2 3 4 0 P1|1 2 3 4 P0");
    // Offset 300000: row 1, key (300000 - 262144) / 65536 = 0, which is column 4.
    const std::uint64_t o = 300000;
    // Reduces the offset to one cycle first, because the map holds the rows of a single cycle
    // only.
    const auto row = (o % raid.raidCycleBytes) / raid.raidRowBytes;
    const auto key = static_cast<std::uint16_t>((o % raid.raidCycleBytes) % raid.raidRowBytes / raid.stripeSize);
    EXPECT_EQ(row, 1u);
    // The key needs the rebuild mode as well as the row, and it is 0 because no member is missing.
    // Row 1 is "5 6 7 P 4", so its lowest number, 4, gets key 0 and lies on m4.
    EXPECT_EQ(raid.raidRows.at(RaidRowKey{1, 0}).at(key).path, "m4");
    // 300000 - 4 * 65536 = 37856 bytes into the stripe.
    EXPECT_EQ(o % raid.stripeSize, 37856u);
    // The position on the member uses the row counted from the start of the set, not within the
    // cycle, since each row moves every member on by one stripe. Here row 1 gives 1 * 65536 +
    // 4096.
    EXPECT_EQ(static_cast<std::int64_t>(o / raid.raidRowBytes) * raid.stripeSize + raid.memberStart, 65536 + 4096);
}

TEST(StripeMap, RebuildModesFollowTheMissingCellsOfEachRow) {
    // Mode 0 means no data cell is missing, even if parity is; 1 means one data cell is missing
    // and P is present; 2 means two data cells are missing; 3 covers a missing data cell together
    // with P, or no parity at all. In Raid5Member2, member 2 holds P in row 2, so only that row
    // has mode 0. In the RAID 6 masks, bits 1 and 2 stand for data, 4 for P and 8 for Q: mask 5 is
    // data plus P, giving mode 3.
    const struct {
        const char *name;
        RaidLevel level;
        std::size_t members;
        std::vector<std::size_t> missing;
        std::vector<int> modes;
    } cases[] = {
        {"Raid5Member2", RaidLevel::RotatingParity, 5, {2}, {1, 1, 0, 1, 1}},
        {"Raid5None", RaidLevel::RotatingParity, 5, {}, {0, 0, 0, 0, 0}},
        {"Raid4ParityMember", RaidLevel::DedicatedParity, 4, {3}, {0, 0, 0, 0}},
        // Masks 3, 3, 5, 12, 9.
        {"Raid6Members0And1", RaidLevel::DualParity, 5, {0, 1}, {2, 2, 3, 0, 1}},
        // Two missing data members of a single-parity row cannot be rebuilt.
        {"Raid5TwoMissing", RaidLevel::RotatingParity, 4, {0, 1}, {2, 2, 3, 3}},
        // A striped set has no parity: its missing stripes are lost, not XORed.
        {"Raid0Member1", RaidLevel::Striped, 3, {1}, {3, 3, 3}},
    };
    for (const auto &c : cases) {
        LayoutTable table;
        generateLayout(table, c.members, c.level, ParityLayout::LeftSymmetric, 16);
        Device raid;
        ASSERT_EQ(buildRaid(raid, membersOf(c.members, c.missing), table, 512, 0), 1) << c.name;
        EXPECT_EQ(rebuildModes(raid), c.modes) << c.name;
        // A missing member stays in the map with its flag set rather than being left out, so each
        // cell is checked against the list, in both directions.
        for (const auto &[key, row] : raid.raidRows)
            for (const auto &[column, member] : row)
                EXPECT_EQ(member.missing != 0,
                          std::find(c.missing.begin(), c.missing.end(), std::stoul(member.path.substr(1))) !=
                              c.missing.end());
    }
}

TEST(StripeMap, HandEditedCells) {
    // Duplicate 5 in row 1 keeps the leftmost cell; Q sorts after P.
    Device raid;
    ASSERT_EQ(buildRaid(raid, membersOf(4), tableOf("0 1 P Q|5 5 P Q"), 4096, 0), 1);
    EXPECT_EQ(readingOrder(raid), "0 1 P2 Q3|0 P2 Q3");
    // The row size comes from row 0, which has two data cells, although row 1 keeps only one.
    EXPECT_EQ(raid.raidRowBytes, 2u * 4096);
    // The cycle adds up the cells really kept: two from row 0 and one from row 1.
    EXPECT_EQ(raid.raidCycleBytes, 3u * 4096);

    // Every cell "D": one data cell (number 0) per row.
    LayoutTable ds;
    // Two members are too few for rotating parity, so this makes the table "D D|D D".
    generateLayout(ds, 2, RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 16);
    ASSERT_EQ(buildRaid(raid, membersOf(2, {}, 700), ds, 512, 0), 1);
    // Both "D" cells count towards the size, 2 * 700, even though they share number 0 and only one
    // is kept in the map.
    EXPECT_EQ(raid.sizeBytes, 2 * 700);
    EXPECT_EQ(raid.raidRowBytes, 512u);
    // Two rows with one kept cell each, so 2 * 512.
    EXPECT_EQ(raid.raidCycleBytes, 1024u);
    EXPECT_EQ(readingOrder(raid), "0|0");
}

TEST(StripeMap, SizeUsesTheSmallestPresentMember) {
    auto members = membersOf(4);
    members[1].size = 10;
    // The missing member is the smallest with 10 bytes. If its size counted, the volume would
    // shrink to 3 * 10 bytes.
    members[1].missing = true;
    members[2].size = 500;
    LayoutTable table;
    generateLayout(table, 4, RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 16);
    Device raid;
    ASSERT_EQ(buildRaid(raid, members, table, 512, 0), 1);
    // Three data cells per row times the 500 bytes of member 2, the smallest one present.
    EXPECT_EQ(raid.sizeBytes, 3 * 500);
}

TEST(StripeMap, FailuresLeaveAnEmptyMap) {
    LayoutTable five;
    generateLayout(five, 5, RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 16);
    LayoutTable bigDelay;
    generateLayout(bigDelay, 5, RaidLevel::DelayedParity, ParityLayout::LeftSymmetric, 16);
    // sizeAfter shows how far a build got: 0 when it is refused early, the computed size when the
    // refusal comes later. The maps must be empty in either case.
    const struct {
        const char *name;
        std::vector<RaidMemberInput> members;
        LayoutTable table;
        std::uint32_t stripe;
        std::int64_t sizeAfter;
    } cases[] = {
        {"ThreeMissing", membersOf(5, {0, 1, 4}), five, 512, 0},
        {"RowZeroWithoutData", membersOf(3), tableOf("P Q P|0 1 2"), 512, 0},
        {"NoRows", membersOf(3), LayoutTable{3, {}}, 512, 0},
        // Size is set before the member count is found short.
        {"MoreColumnsThanMembers", membersOf(4, {}, 1000), five, 512, 4 * 1000},
        {"StripeNotAPowerOfTwo", membersOf(5), five, 3000, 0},
        // 80 rows x 4 data cells x 32 MiB does not fit the 32-bit cycle.
        {"CycleOver4GiB", membersOf(5), bigDelay, 32u << 20, 4 * 1000000},
    };
    for (const auto &c : cases) {
        Device raid;
        // No case expects 77, so a size left untouched by the build would be noticed.
        raid.sizeBytes = 77;
        std::string why;
        EXPECT_EQ(buildRaid(raid, c.members, c.table, c.stripe, 0, &why), 0) << c.name;
        // Each refusal must also give a reason.
        EXPECT_FALSE(why.empty()) << c.name;
        // A reader must never see a half-built map, so rows and both row sizes are back to empty,
        // whatever the size says.
        EXPECT_TRUE(raid.raidRows.empty()) << c.name;
        EXPECT_EQ(raid.raidRowBytes, 0u) << c.name;
        EXPECT_EQ(raid.raidCycleBytes, 0u) << c.name;
        EXPECT_EQ(raid.sizeBytes, c.sizeAfter) << c.name;
    }
}

} // namespace
} // namespace ks
