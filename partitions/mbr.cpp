// Master boot record, extended boot records and the GUID partition table.
#include "partitions/maps.h"

#include <array>
#include <cstring>
#include <vector>

namespace ks::maps {

namespace {

// One 16-byte slot of a boot record's table at 446: type at +4, first
// sector at +8, sector count at +12 (little-endian).
struct Entry {
    std::uint8_t type = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

Entry entryAt(ByteView record, int index) {
    const std::size_t at = 446 + 16 * static_cast<std::size_t>(index);
    return {record.u8(at + 4), record.le32(at + 8), record.le32(at + 12)};
}

bool unused(const Entry &e) { return e.type == 0 || e.count == 0; }
bool extended(const Entry &e) { return e.type == 0x05 || e.type == 0x0F; }

void dispatch(Walk &walk, std::uint64_t base, const Entry &e) {
    const std::uint64_t first = base + e.first;
    switch (e.type) {
    case 0xEE:
        walk.device.mapKind = 2;
        readGpt(walk, first);
        break;
    case 0x82: // Linux swap
    case 0x88:
    case 0x8E: // Linux LVM
    case 0xA5: // BSD
    case 0xA6:
    case 0xA9:
    case 0xBF: // Solaris
        break;
    case 0x63:
        readUnixWareSlices(walk, first, e.count);
        break;
    default:
        walk.region(first, e.count);
    }
}

// The extended chain, depth first in entry order. Links are relative to the
// chain base (the first sector of the primary extended entry); the other
// entries are relative to the EBR that holds them. Each EBR is read once,
// so a link back to an earlier one ends that branch.
void walkExtended(Walk &walk, std::uint64_t firstEbr, std::uint64_t chainBase) {
    struct Frame {
        std::uint64_t sector;
        std::array<std::uint8_t, 512> bytes;
        int next;
    };
    std::vector<Frame> stack;
    const std::uint64_t sectorBytes = walk.sectorBytes();
    auto enter = [&](std::uint64_t sector) {
        if (walk.visitedEbrs.size() >= kMaxExtendedRecords || !walk.visitedEbrs.insert(sector).second)
            return;
        std::int64_t offset = 0;
        if (!sectorOffset(sector, sectorBytes, offset))
            return;
        std::vector<std::uint8_t> buffer(sectorBytes, 0);
        if (readDevice(walk.handle, buffer.data(), static_cast<std::uint32_t>(buffer.size()), offset) == 0)
            return;
        if (buffer.size() < 512 || buffer[510] != 0x55 || buffer[511] != 0xAA)
            return;
        Frame frame{sector, {}, 0};
        std::memcpy(frame.bytes.data(), buffer.data(), frame.bytes.size());
        stack.push_back(frame);
    };
    enter(firstEbr);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == 4) {
            stack.pop_back();
            continue;
        }
        const Entry e = entryAt(ByteView(top.bytes.data(), top.bytes.size()), top.next++);
        const std::uint64_t here = top.sector;
        if (unused(e))
            continue;
        if (extended(e))
            enter(chainBase + e.first);
        else
            dispatch(walk, here, e);
    }
}

} // namespace

void walkMbr(Walk &walk, ByteView mbr) {
    for (int i = 0; i < 4; ++i) {
        const Entry e = entryAt(mbr, i);
        if (unused(e))
            continue;
        if (extended(e))
            walkExtended(walk, e.first, e.first);
        else
            dispatch(walk, 0, e);
    }
}

// GPT header: entry-array sector (64-bit) at 72, entry count at 80, entry
// size at 84. Each entry holds its first and last sector (64-bit) at 32 and
// 40. Signature, checksums and type identifiers are not looked at.
void readGpt(Walk &walk, std::uint64_t headerSector) {
    const std::uint64_t sectorBytes = walk.sectorBytes();
    std::int64_t offset = 0;
    if (!walk.spend() || !sectorOffset(headerSector, sectorBytes, offset))
        return;
    std::vector<std::uint8_t> header(sectorBytes, 0);
    if (readDevice(walk.handle, header.data(), static_cast<std::uint32_t>(header.size()), offset) == 0)
        return;
    ByteView h(header.data(), header.size());
    const std::uint32_t count = h.le32(80), entrySize = h.le32(84);
    // The entry must hold the two sector numbers; no real table uses
    // entries larger than a 4 KiB sector.
    if (count == 0 || count > 128 || entrySize < 48 || entrySize > 4096)
        return;
    if (!sectorOffset(h.le64(72), sectorBytes, offset))
        return;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(count) * entrySize, 0);
    if (readDevice(walk.handle, table.data(), static_cast<std::uint32_t>(table.size()), offset) == 0)
        return;
    ByteView t(table.data(), table.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * entrySize;
        const std::uint64_t first = t.le64(at + 32), last = t.le64(at + 40);
        if (last <= first || last - first == UINT64_MAX)
            continue;
        walk.region(first, last - first + 1);
    }
}

} // namespace ks::maps
