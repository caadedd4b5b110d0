#include "raid_fixture.h"

#include <stdexcept>

namespace ks::test {

Device stripeToMembers(const TempDir &dir, const std::string &name, const HandLayout &layout,
                       std::uint32_t stripe, std::int64_t memberStart, const std::vector<std::uint8_t> &logical) {
    int dataPerRow = 0;
    for (int cell : layout.rows.at(0))
        dataPerRow += cell >= 0;
    const std::size_t rowBytes = std::size_t(stripe) * dataPerRow;
    const std::size_t logicalRows = (logical.size() + rowBytes - 1) / rowBytes;
    std::vector<std::vector<std::uint8_t>> members(layout.members,
                                                   std::vector<std::uint8_t>(memberStart + logicalRows * stripe));
    for (std::size_t r = 0; r < logicalRows; ++r) {
        const auto &row = layout.rows[r % layout.rows.size()];
        std::size_t at = memberStart + r * stripe;
        std::vector<std::uint8_t> parity(stripe, 0);
        int parityMember = -1;
        for (int m = 0; m < layout.members; ++m) {
            if (row[m] == kParityP) {
                parityMember = m;
                continue;
            }
            for (std::uint32_t i = 0; i < stripe; ++i) {
                std::size_t source = r * rowBytes + std::size_t(row[m]) * stripe + i;
                std::uint8_t byte = source < logical.size() ? logical[source] : 0;
                members[m][at + i] = byte;
                parity[i] ^= byte;
            }
        }
        if (parityMember >= 0)
            std::copy(parity.begin(), parity.end(), members[parityMember].begin() + static_cast<std::ptrdiff_t>(at));
    }

    Device raid;
    raid.kind = DeviceKind::VirtualRaid;
    raid.path = "Virtual Raid";
    raid.displayName = "Virtual Raid 0";
    raid.stripeSize = stripe;
    raid.memberStart = memberStart;
    raid.raidRowBytes = static_cast<std::uint32_t>(rowBytes);
    raid.raidCycleBytes = static_cast<std::uint32_t>(rowBytes * layout.rows.size());
    raid.sizeBytes = static_cast<std::int64_t>(logical.size());
    std::vector<std::string> paths;
    for (int m = 0; m < layout.members; ++m)
        paths.push_back(writeReadOnly(dir / (name + "-member" + std::to_string(m)), members[m]));
    for (std::size_t r = 0; r < layout.rows.size(); ++r) {
        RaidRow row;
        for (int m = 0; m < layout.members; ++m) {
            RaidMember member;
            member.path = paths[m];
            member.size = static_cast<std::int64_t>(members[m].size());
            int cell = layout.rows[r][m];
            member.role = cell == kParityP ? kRoleP : kRoleData;
            auto key = static_cast<std::uint16_t>(cell == kParityP ? layout.members - 1 : cell);
            if (!row.emplace(key, member).second)
                throw std::invalid_argument("layout row names a column twice");
        }
        raid.raidRows.emplace(RaidRowKey{static_cast<std::uint16_t>(r), 0}, row);
    }
    return raid;
}

void markMissing(Device &raid, const std::string &memberPath) {
    RaidRows rows;
    for (const auto &[oldKey, oldRow] : raid.raidRows) {
        RaidRowKey key = oldKey;
        RaidRow row = oldRow;
        std::uint8_t mode = 0;
        for (auto &[column, member] : row)
            if (member.path == memberPath) {
                member.missing = 1;
                mode = member.role == kRoleData ? 1 : 0;
            }
        key.rebuildMode = mode;
        rows.emplace(key, row);
    }
    raid.raidRows = rows;
}

} // namespace ks::test
