// RAID layout tables: one column per member, one row per stripe row of one
// repetition of the layout. A cell holds a data-stripe number, "P" or "Q".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

enum class RaidLevel : int {
    Striped = 0,
    DedicatedParity = 1,
    RotatingParity = 2,
    DualParity = 3,
    DelayedParity = 4,
};
constexpr int kRaidLevelCount = 5;

enum class ParityLayout : int {
    LeftSymmetric = 0,
    LeftAsymmetric = 1,
    RightSymmetric = 2,
    RightAsymmetric = 3,
};
constexpr int kParityLayoutCount = 4;

// Stripe sizes are 512 << index for index 0..16 (512 bytes to 32 MiB).
constexpr int kStripeSizeCount = 17;
constexpr int kDefaultStripeIndex = 7; // 64 KiB
std::uint32_t stripeSizeOfIndex(int index); // 0 outside 0..16
std::optional<int> stripeIndexOfSize(std::uint64_t bytes);
// "512 B", "1 KB" ... "32 MB"; empty outside 0..16.
std::string stripeSizeText(int index);

std::string_view raidLevelName(RaidLevel level);
std::string_view parityLayoutName(ParityLayout layout);

// Row keys and column keys of the stripe map are 16 bits wide; the cell cap
// keeps a table (generated or loaded) to a bounded allocation.
constexpr std::size_t kMaxLayoutColumns = 1024;
constexpr std::size_t kMaxLayoutRows = 65536;
constexpr std::size_t kMaxLayoutCells = std::size_t{1} << 20;

struct LayoutTable {
    std::size_t columns = 0;
    std::vector<std::vector<std::string>> rows; // each row holds `columns` cells
    bool operator==(const LayoutTable &) const = default;
};

// Generates the standard table for n members. n == 0 leaves the table as it
// is; below the level's minimum member count every cell stays "D". The delay
// matters only for level 4 (n x delay rows; 0 means n rows). Returns false,
// leaving the table unchanged, when the table would pass the size caps.
bool generateLayout(LayoutTable &table, std::size_t members, RaidLevel level, ParityLayout layout,
                    std::uint32_t delay);

enum class CellKind { Data, P, Q };

struct Cell {
    CellKind kind = CellKind::Data;
    std::uint32_t number = 0; // data only
};

// Exactly "P" or "Q" are parity; anything else is a data number read as an
// unsigned decimal from its leading digits (no digits reads 0).
Cell parseCell(std::string_view text);

// What the table editor accepts in a cell: one or two digits, "P" or "Q".
bool isEditableCellText(std::string_view text);

} // namespace ks
