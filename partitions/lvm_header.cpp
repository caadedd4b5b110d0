#include "partitions/lvm_header.h"

#include "base/format.h"

#include <cstring>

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
        if (l.firstSegment > l.lastSegment || l.lastSegment - l.firstSegment + 1 != l.segmentCount)
            return std::nullopt;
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

std::string vmfsVersionName(std::uint32_t lvmVersion) {
    return lvmVersion == 5 || lvmVersion == 6 ? "VMFS" + std::to_string(lvmVersion) : std::string();
}

} // namespace ks
