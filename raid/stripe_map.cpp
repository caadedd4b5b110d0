#include "raid/stripe_map.h"


#include <fmt/format.h>
#include <limits>

namespace ks {

namespace {

// Missing-cell mask of one row: 1 first missing data cell, 2 second, 4 P, 8 Q.
std::uint8_t rebuildModeOfMask(unsigned mask) {
    switch (mask) {
    case 0: case 4: case 8: case 12: return 0;
    case 1: case 9: return 1;
    case 3: return 2;
    default: return 3;
    }
}

bool startsWithParity(const std::string &text) {
    return !text.empty() && (text[0] == 'P' || text[0] == 'Q');
}

int fail(Device &raid, std::string *why, std::string message) {
    raid.raidRows.clear();
    raid.raidRowBytes = 0;
    raid.raidCycleBytes = 0;
    if (why)
        *why = std::move(message);
    return 0;
}

} // namespace

int buildRaid(Device &raid, const std::vector<RaidMemberInput> &members, const LayoutTable &table,
              std::uint32_t stripeSize, std::int64_t memberStart, std::string *why) {
    raid.raidRows.clear();
    raid.raidRowBytes = 0;
    raid.raidCycleBytes = 0;
    raid.sizeBytes = 0;
    raid.bytesPerSector = 512;
    raid.stripeSize = stripeSize;
    raid.memberStart = memberStart;
    raid.raidEnd = 0;
    if (!stripeIndexOfSize(stripeSize))
        return fail(raid, why, fmt::format("stripe size {} is not 512 bytes times a power of two up to 32 MiB",
                                           stripeSize));

    std::size_t missingCount = 0;
    std::int64_t smallest = (std::int64_t{1} << 56) - 1;
    for (const RaidMemberInput &member : members) {
        if (member.missing)
            ++missingCount;
        else if (member.size < smallest)
            smallest = member.size;
    }
    if (missingCount >= 3)
        return fail(raid, why, fmt::format("{} members are missing; at most two can be", missingCount));

    const std::size_t columns = table.columns;
    const std::size_t rows = table.rows.size();
    std::uint64_t dataInRowZero = 0;
    if (rows > 0)
        for (std::size_t c = 0; c < columns; ++c)
            if (c >= table.rows[0].size() || !startsWithParity(table.rows[0][c]))
                ++dataInRowZero;
    if (dataInRowZero == 0)
        return fail(raid, why, "the first row of the layout holds no data cell");
    // Column keys (Q takes `columns`) and row keys are 16 bits wide.
    if (columns > kMaxLayoutColumns || rows > kMaxLayoutRows)
        return fail(raid, why, fmt::format("the layout of {} columns and {} rows is too large", columns, rows));

    std::int64_t size = 0;
    if (smallest < 0 || __builtin_mul_overflow(static_cast<std::int64_t>(dataInRowZero), smallest, &size))
        return fail(raid, why, fmt::format("{} data cells of {} bytes overflow the device size", dataInRowZero,
                                           smallest));
    raid.sizeBytes = size;

    if (columns > members.size())
        return fail(raid, why, fmt::format("the layout has {} columns but there are {} members", columns,
                                           members.size()));

    static const std::string kEmpty;
    for (std::size_t r = 0; r < rows; ++r) {
        RaidRow row;
        unsigned mask = 0;
        const std::vector<std::string> &cells = table.rows[r];
        for (std::size_t c = 0; c < columns; ++c) {
            const RaidMemberInput &input = members[c];
            const Cell cell = parseCell(c < cells.size() ? cells[c] : kEmpty);
            RaidMember member;
            member.path = input.path;
            member.size = input.size;
            member.missing = input.missing ? 1 : 0;
            std::uint16_t key = 0;
            switch (cell.kind) {
            case CellKind::Data:
                member.role = kRoleData;
                key = static_cast<std::uint16_t>(cell.number % dataInRowZero);
                break;
            case CellKind::P:
                member.role = kRoleP;
                key = static_cast<std::uint16_t>(columns - 1);
                break;
            case CellKind::Q:
                member.role = kRoleQ;
                key = static_cast<std::uint16_t>(columns);
                break;
            }
            if (input.missing) {
                if (cell.kind == CellKind::P)
                    mask |= 4;
                else if (cell.kind == CellKind::Q)
                    mask |= 8;
                else
                    mask |= (mask & 1) ? 2 : 1;
            }
            row.emplace(key, std::move(member));
        }
        std::uint8_t mode = rebuildModeOfMask(mask);
        if (mode == 1) {
            // XOR gives back a data stripe only when the row has a P stripe;
            // without one (striped sets, hand-made rows) the stripe is lost.
            bool hasP = false;
            for (const auto &[key, member] : row)
                hasP = hasP || member.role == kRoleP;
            if (!hasP)
                mode = 3;
        }
        raid.raidRows.emplace(RaidRowKey{static_cast<std::uint16_t>(r), mode}, std::move(row));
    }

    std::uint64_t dataCells = 0;
    std::uint64_t firstRowCells = 0;
    for (const auto &[key, row] : raid.raidRows)
        for (const auto &[column, member] : row)
            if (member.role == kRoleData) {
                ++dataCells;
                if (key.row == 0)
                    ++firstRowCells;
            }
    const std::uint64_t cycle = dataCells * stripeSize;
    const std::uint64_t rowBytes = firstRowCells * stripeSize;
    if (cycle > std::numeric_limits<std::uint32_t>::max())
        return fail(raid, why, fmt::format("one turn of the layout holds {} bytes, more than 4 GiB less one", cycle));
    raid.raidCycleBytes = static_cast<std::uint32_t>(cycle);
    raid.raidRowBytes = static_cast<std::uint32_t>(rowBytes);
    return 1;
}

bool limitRaidSize(Device &raid, std::int64_t sizeBytes) {
    if (sizeBytes <= 0 || sizeBytes > raid.sizeBytes || raid.raidRows.empty())
        return false;
    raid.sizeBytes = sizeBytes;
    raid.raidEnd = sizeBytes;
    return true;
}

} // namespace ks
