/*
 * Converts between stripe indexes, stripe sizes and their texts, names the RAID levels and parity
 * layouts, and builds and reads tables of cell texts. generateLayout checks its arguments, then
 * walks the rows with one running counter of data stripes, and rotatingRow and dualParityRow place
 * the parity cells and number the rest through a RowFiller. A cell holds "P", "Q", a decimal
 * stripe number or the placeholder "D", and parseCell turns that text back into a kind and a
 * number.
 */
#include "raid/layout.h"

#include <limits>

namespace ks {

// Sizes double from 512 bytes, so index 7 gives 512 << 7 = 65536. An index out of range gives 0,
// which is no valid size.
std::uint32_t stripeSizeOfIndex(int index) {
    if (index < 0 || index >= kStripeSizeCount)
        return 0;
    return std::uint32_t{512} << index;
}

// Only an exact size matches; 3000, for example, gives nullopt instead of the nearest stripe.
std::optional<int> stripeIndexOfSize(std::uint64_t bytes) {
    for (int k = 0; k < kStripeSizeCount; ++k)
        if (stripeSizeOfIndex(k) == bytes)
            return k;
    return std::nullopt;
}

std::string stripeSizeText(int index) {
    if (index < 0 || index >= kStripeSizeCount)
        return {};
    if (index == 0)
        return "512 B";
    // Index 1 is 1 KB and index 10 is 512 KB; from index 11 (512 << 11 = 1 MB) the unit changes
    // and the shift starts again at 0.
    if (index < 11)
        return std::to_string(1u << (index - 1)) + " KB";
    return std::to_string(1u << (index - 11)) + " MB";
}

std::string_view raidLevelName(RaidLevel level) {
    switch (level) {
    case RaidLevel::Striped: return "Striped";
    case RaidLevel::DedicatedParity: return "DedicatedParity";
    case RaidLevel::RotatingParity: return "RotatingParity";
    case RaidLevel::DualParity: return "DualParity";
    case RaidLevel::DelayedParity: return "DelayedParity";
    }
    return {};
}

std::string_view parityLayoutName(ParityLayout layout) {
    switch (layout) {
    case ParityLayout::LeftSymmetric: return "LeftSymmetric";
    case ParityLayout::LeftAsymmetric: return "LeftAsymmetric";
    case ParityLayout::RightSymmetric: return "RightSymmetric";
    case ParityLayout::RightAsymmetric: return "RightAsymmetric";
    }
    return {};
}

namespace {

// Fills one row: parity cells first, then the data cells in visiting order.
class RowFiller {
public:
    RowFiller(std::vector<std::string> &row, std::uint32_t &next) : row_(row), next_(next) {}
    void set(std::size_t column, const char *text) { row_[column] = text; }
    void visit(std::size_t from, std::size_t to) { // columns from..to-1
        for (std::size_t c = from; c < to; ++c)
            row_[c] = std::to_string(next_++);
    }

private:
    std::vector<std::string> &row_;
    // Refers to the caller's counter, so the numbering runs on from row to row although each row
    // gets its own RowFiller.
    std::uint32_t &next_;
};

// One P per row at column p; symmetric layouts start after p and wrap,
// asymmetric ones go left to right.
void rotatingRow(RowFiller &fill, std::size_t n, std::size_t parityRow, ParityLayout layout) {
    const bool left = layout == ParityLayout::LeftSymmetric || layout == ParityLayout::LeftAsymmetric;
    const bool symmetric = layout == ParityLayout::LeftSymmetric || layout == ParityLayout::RightSymmetric;
    // parityRow must be below n or the subtraction wraps. With n = 4, row 1 puts P in column 2:
    // LeftSymmetric, arriving with the counter at 3, gives 4 5 P 3 and LeftAsymmetric 3 4 P 5.
    const std::size_t p = left ? n - 1 - parityRow : parityRow;
    fill.set(p, "P");
    if (symmetric) {
        fill.visit(p + 1, n);
        fill.visit(0, p);
    } else {
        fill.visit(0, p);
        fill.visit(p + 1, n);
    }
}

void dualParityRow(RowFiller &fill, std::size_t n, std::size_t r, ParityLayout layout) {
    const bool left = layout == ParityLayout::LeftSymmetric || layout == ParityLayout::LeftAsymmetric;
    const bool symmetric = layout == ParityLayout::LeftSymmetric || layout == ParityLayout::RightSymmetric;
    // In the last row the P, Q pair wraps round the edge, Q in column 0 and P in column n - 1.
    // Handling it here also keeps n - 2 - r below from going negative.
    if (r == n - 1) {
        fill.set(0, "Q");
        if (left) {
            // The number visited under P is used up: the table's numbering
            // has a gap of one at its end.
            fill.visit(1, n);
            // Has to follow the visit, which has just written a number into this column.
            fill.set(n - 1, "P");
        } else {
            fill.set(n - 1, "P");
            fill.visit(1, n - 1);
        }
        return;
    }
    // Q sits directly right of P. For n = 4 and LeftSymmetric the rows are 0 1 P Q, then 3 P Q 2,
    // then P Q 4 5, then Q 6 7 P.
    const std::size_t q = left ? n - 1 - r : r + 1;
    const std::size_t p = left ? n - 2 - r : r;
    fill.set(p, "P");
    fill.set(q, "Q");
    if (symmetric) {
        fill.visit(q + 1, n);
        fill.visit(0, p);
    } else {
        fill.visit(0, p);
        fill.visit(q + 1, n);
    }
}

} // namespace

bool generateLayout(LayoutTable &table, std::size_t n, RaidLevel level, ParityLayout layout,
                    std::uint32_t delay) {
    if (n == 0)
        return false;
    const int levelIndex = static_cast<int>(level);
    const int layoutIndex = static_cast<int>(layout);
    if (levelIndex < 0 || levelIndex >= kRaidLevelCount || layoutIndex < 0 || layoutIndex >= kParityLayoutCount)
        return false;
    // A delay of 0 makes DelayedParity produce the same table as RotatingParity.
    const bool delayed = level == RaidLevel::DelayedParity && delay != 0;
    const std::uint64_t rowCount = delayed ? std::uint64_t{n} * delay : n;
    // The column and row limits are tested first, so the cell product is only formed from factors
    // already within bounds.
    if (n > kMaxLayoutColumns || rowCount > kMaxLayoutRows || rowCount * n > kMaxLayoutCells)
        return false;

    // Built aside and moved out at the end, so a refused request leaves the caller's table as it
    // was.
    LayoutTable made;
    made.columns = n;
    made.rows.assign(static_cast<std::size_t>(rowCount), std::vector<std::string>(n, "D"));
    // With fewer columns than this the call still succeeds, but each cell stays "D".
    const std::size_t minimum = level == RaidLevel::Striped ? 2 : 3;
    if (n >= minimum) {
        std::uint32_t next = 0;
        for (std::size_t r = 0; r < made.rows.size(); ++r) {
            RowFiller fill(made.rows[r], next);
            switch (level) {
            case RaidLevel::Striped:
                fill.visit(0, n);
                break;
            case RaidLevel::DedicatedParity:
                fill.set(n - 1, "P");
                fill.visit(0, n - 1);
                break;
            case RaidLevel::RotatingParity:
                rotatingRow(fill, n, r, layout);
                break;
            case RaidLevel::DualParity:
                dualParityRow(fill, n, r, layout);
                break;
            case RaidLevel::DelayedParity:
                // Each parity position is held for delay rows: with n = 3 and delay 2, a left
                // layout has P in columns 2, 2, 1, 1, 0, 0. The quotient stays below n because
                // there are n * delay rows.
                rotatingRow(fill, n, delayed ? r / delay : r, layout);
                break;
            }
        }
    }
    table = std::move(made);
    return true;
}

// Lenient: leading digits count and the rest is ignored, so "12x" is data stripe 12, while "D" and
// empty text are data stripe 0.
Cell parseCell(std::string_view text) {
    if (text == "P")
        return {CellKind::P, 0};
    if (text == "Q")
        return {CellKind::Q, 0};
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            break;
        value = value * 10 + static_cast<unsigned>(ch - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text;
        // larger numbers are clamped to the 32-bit maximum.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            value = std::numeric_limits<std::uint32_t>::max();
            break;
        }
    }
    return {CellKind::Data, static_cast<std::uint32_t>(value)};
}

// Stricter than parseCell: only "P", "Q" or one or two digits pass, so "D" and numbers from 100 up
// are refused even though generateLayout can write them.
bool isEditableCellText(std::string_view text) {
    if (text == "P" || text == "Q")
        return true;
    if (text.empty() || text.size() > 2)
        return false;
    for (char ch : text)
        if (ch < '0' || ch > '9')
            return false;
    return true;
}

} // namespace ks
