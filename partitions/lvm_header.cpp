#include "partitions/lvm_header.h"

#include "base/format.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace ks {

namespace {

std::array<std::uint8_t, 16> uuidAt(ByteView h, std::size_t at) {
    std::array<std::uint8_t, 16> u{};
    if (h.has(at, u.size()))
        std::memcpy(u.data(), h.data() + at, u.size());
    return u;
}

} // namespace

std::optional<LvmHeader> decodeLvmHeader(ByteView h) {
    if (!h.has(0, 8) || h.le32(0) != kLvmMagic)
        return std::nullopt;
    LvmHeader l;
    l.version = h.le32(4);
    l.minor = h.le32(8);
    if (l.version == 3) {
        if (!h.has(0, kLvmHeaderBytes3))
            return std::nullopt;
        l.descriptorOffset = 0x200;
        const std::size_t d = l.descriptorOffset;
        l.segmentCount = h.le32(d + 0x74);
        l.firstSegment = h.le32(d + 0x78);
        l.lastSegment = h.le32(d + 0x80);
        // Signed, as a u32 difference would wrap.
        if (l.lastSegment == 0 ||
            static_cast<std::int64_t>(l.lastSegment) - static_cast<std::int64_t>(l.firstSegment) + 1 !=
                static_cast<std::int64_t>(l.segmentCount))
            return std::nullopt;
    } else if (l.version == 5 || l.version == 6) {
        l.descriptorOffset = l.version == 5 ? 0x200 : 0x1000;
        if (!h.has(0, l.descriptorOffset + 0x94))
            return std::nullopt;
        const std::size_t d = l.descriptorOffset;
        l.deviceBytes = h.le64(0x5E);
        l.dataOffset = h.le64(0x7A);
        l.deviceUuid = uuidAt(h, 0x82);
        l.segmentCount = h.le32(d + 0x74);
        l.firstSegment = h.le64(d + 0x78);
        l.lastSegment = h.le64(d + 0x80);
        // Compared without wrapping: first past last is never consistent.
        if (l.firstSegment > l.lastSegment || l.segmentCount == 0 ||
            l.segmentCount - 1 > l.lastSegment - l.firstSegment)
            return std::nullopt;
        l.extentCount = h.le32(0x6A);
        l.tableCount = h.le32(0xBE);
        l.extendedMetadata = h.le64(0xC2);
        l.alignment = h.le32(0xCA);
        l.volumeIndex = h.le32(d + 0x70);
    } else {
        return std::nullopt;
    }
    const std::size_t d = l.descriptorOffset;
    l.volumeSize = h.le64(d);
    l.name = Utf8ToText(h.cString(d + 0x14).c_str());
    l.volumeUuid = uuidAt(h, d + 0x54);
    l.deviceCount = h.le32(d + 0x90);
    return l;
}

namespace {

constexpr std::uint64_t kDefaultDataOffset = 0x1100000;
constexpr std::uint32_t kMaxTables = 8;

struct TablePlace {
    std::size_t bitmap = 0;     // first bitmap, from the header start
    std::size_t bitmapSize = 0;
    std::size_t pairSize() const { return bitmapSize + kLvmTableEntries * kLvmTableEntry; }
    std::size_t entry(std::size_t i) const {
        return bitmap + i / kLvmTableEntries * pairSize() + bitmapSize + i % kLvmTableEntries * kLvmTableEntry;
    }
};

std::optional<TablePlace> tablePlace(const LvmHeader &h, std::string &problem) {
    TablePlace place;
    if (h.version == 5) {
        place = {0x80200, 1024};
    } else if (h.version == 6) {
        if (h.alignment != 4096) {
            problem = fmt::format("metadata alignment {} (only 4096 is read)", h.alignment);
            return std::nullopt;
        }
        place = {0x81000, 4096};
    } else {
        problem = fmt::format("version {} has no extent table", h.version);
        return std::nullopt;
    }
    if (h.extendedMetadata != 0) {
        problem = fmt::format("extended metadata at {:#x} is not read", h.extendedMetadata);
        return std::nullopt;
    }
    const std::uint32_t tables = std::max<std::uint32_t>(h.tableCount, 1);
    if (tables > kMaxTables) {
        problem = fmt::format("{} extent tables (at most {})", h.tableCount, kMaxTables);
        return std::nullopt;
    }
    if (h.extentCount == 0 || h.extentCount > std::uint64_t{tables} * kLvmTableEntries) {
        problem = fmt::format("{} table entries in {} table(s)", h.extentCount, tables);
        return std::nullopt;
    }
    return place;
}

} // namespace

std::size_t lvmExtentTableEnd(const LvmHeader &header, std::string &problem) {
    std::optional<TablePlace> place = tablePlace(header, problem);
    return place ? place->entry(header.extentCount - 1) + kLvmTableEntry : 0;
}

LvmExtentTable decodeLvmExtentTable(ByteView h, const LvmHeader &decoded) {
    LvmExtentTable table;
    std::optional<TablePlace> place = tablePlace(decoded, table.problem);
    if (!place)
        return table;
    if (!h.has(0, place->entry(decoded.extentCount - 1) + kLvmTableEntry)) {
        table.problem = fmt::format("the table ends past the {} bytes read", h.size());
        return table;
    }
    const std::uint64_t dataStart = decoded.dataOffset ? decoded.dataOffset : kDefaultDataOffset;
    auto fail = [&](std::uint32_t i, const std::string &what) {
        table.problem = fmt::format("entry {}: {}", i, what);
        table.extents.clear();
        return table;
    };
    for (std::uint32_t i = 0; i < decoded.extentCount; ++i) {
        const std::size_t at = place->entry(i);
        const std::uint8_t used = h.u8(at);
        if (used == 0)
            continue;
        if (used != 1)
            return fail(i, fmt::format("used flag {}", used));
        if (h.le32(at + 0x05) != decoded.volumeIndex)
            continue; // another volume's extent
        const std::uint64_t physical = h.le64(at + 0x09), logical = h.le64(at + 0x11), length = h.le64(at + 0x19);
        if (length != kLvmExtentBytes)
            return fail(i, fmt::format("length {} (extents are {} bytes)", length, kLvmExtentBytes));
        if (logical % kLvmExtentBytes != 0)
            return fail(i, fmt::format("logical offset {:#x} is not a multiple of the extent size", logical));
        if (decoded.volumeSize != 0 && logical >= decoded.volumeSize)
            return fail(i, fmt::format("logical offset {:#x} is past the volume's {} bytes", logical,
                                       decoded.volumeSize));
        if (physical < dataStart)
            return fail(i, fmt::format("physical offset {:#x} is inside the header (data from {:#x})", physical,
                                       dataStart));
        if (decoded.deviceBytes != 0 && (physical > decoded.deviceBytes || decoded.deviceBytes - physical < length))
            return fail(i, fmt::format("physical offset {:#x} runs past the partition's {} bytes", physical,
                                       decoded.deviceBytes));
        table.extents.push_back({logical, physical});
    }
    if (table.extents.size() != decoded.segmentCount) {
        table.problem = fmt::format("{} used entries, the volume descriptor counts {}", table.extents.size(),
                                    decoded.segmentCount);
        table.extents.clear();
        return table;
    }
    // Extents are all one length: equal offsets are the only overlaps.
    auto sameOffsets = [&](auto key, const char *what) {
        std::sort(table.extents.begin(), table.extents.end(),
                  [&](const LvmExtent &a, const LvmExtent &b) { return key(a) < key(b); });
        for (std::size_t i = 1; i < table.extents.size(); ++i)
            if (key(table.extents[i]) - key(table.extents[i - 1]) < kLvmExtentBytes) {
                table.problem = fmt::format("two entries at {} offset {:#x}", what, key(table.extents[i]));
                return true;
            }
        return false;
    };
    if (sameOffsets([](const LvmExtent &e) { return e.physical; }, "physical") ||
        sameOffsets([](const LvmExtent &e) { return e.logical; }, "logical"))
        table.extents.clear();
    return table;
}

std::string vmfsVersionName(std::uint32_t lvmVersion) {
    return lvmVersion == 5 || lvmVersion == 6 ? "VMFS" + std::to_string(lvmVersion) : std::string();
}

} // namespace ks
