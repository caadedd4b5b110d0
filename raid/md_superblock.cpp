#include "raid/md_superblock.h"

#include "base/bytes.h"

#include <vector>

namespace ks {

namespace {

constexpr std::size_t kSuperblockBytes = 4096;
constexpr std::uint32_t kMaxRaidDisks = 1024;

bool plausible(const MdSuperblock &sb) {
    const bool known = sb.level == -1 || sb.level == 0 || sb.level == 1 || sb.level == 4 || sb.level == 5 ||
                       sb.level == 6 || sb.level == 10;
    return known && sb.raidDisks >= 1 && sb.raidDisks <= kMaxRaidDisks && sb.dataOffset >= 0 &&
           (sb.role < 0 || static_cast<std::uint32_t>(sb.role) < sb.raidDisks);
}

bool readAt(const DeviceHandle &member, std::int64_t offset, std::vector<std::uint8_t> &out,
            std::uint64_t *bytesRead) {
    out.assign(kSuperblockBytes, 0);
    if (offset < 0)
        return false;
    const std::uint32_t got = readDevice(member, out.data(), kSuperblockBytes, offset);
    if (bytesRead)
        *bytesRead += got;
    return got == kSuperblockBytes;
}

} // namespace

std::int64_t md090Offset(std::int64_t size) {
    const std::int64_t sectors = size / 512;
    return ((sectors & ~std::int64_t{127}) - 128) * 512;
}

std::int64_t md10Offset(std::int64_t size) {
    const std::int64_t sectors = size / 512;
    return ((sectors - 16) & ~std::int64_t{7}) * 512;
}

std::optional<MdSuperblock> decodeMd090(const std::uint8_t *bytes, std::size_t size) {
    const ByteView v(bytes, size);
    if (size < kSuperblockBytes || v.le32(0) != kMdMagic || v.le32(4) != 0 || v.le32(8) != 90)
        return std::nullopt;
    MdSuperblock sb;
    sb.version = "0.90";
    sb.level = static_cast<std::int32_t>(v.le32(7 * 4));
    sb.raidDisks = v.le32(10 * 4);
    sb.layout = v.le32(64 * 4);
    sb.chunkBytes = v.le32(65 * 4);
    const std::uint32_t state = v.le32(996 * 4);
    const std::uint32_t raidDisk = v.le32(995 * 4);
    sb.role = (state & 1u) == 0 && raidDisk < sb.raidDisks ? static_cast<std::int32_t>(raidDisk) : -1;
    for (int w = 0; w < 4; ++w) {
        const std::uint32_t word = v.le32((w == 0 ? 5 : 12 + w) * 4);
        for (int b = 0; b < 4; ++b)
            sb.arrayId[static_cast<std::size_t>(w * 4 + b)] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    if (!plausible(sb))
        return std::nullopt;
    return sb;
}

std::optional<MdSuperblock> decodeMd1(const std::uint8_t *bytes, std::size_t size, const std::string &version) {
    const ByteView v(bytes, size);
    if (size < kSuperblockBytes || v.le32(0) != kMdMagic || v.le32(4) != 1)
        return std::nullopt;
    MdSuperblock sb;
    sb.version = version;
    sb.level = static_cast<std::int32_t>(v.le32(0x48));
    sb.layout = v.le32(0x4C);
    const std::uint32_t chunkSectors = v.le32(0x58);
    if (chunkSectors > (std::uint32_t{1} << 22))
        return std::nullopt;
    sb.chunkBytes = chunkSectors * 512;
    sb.raidDisks = v.le32(0x5C);
    const std::uint64_t dataOffset = v.le64(0x80);
    if (dataOffset > (std::uint64_t{1} << 50))
        return std::nullopt;
    sb.dataOffset = static_cast<std::int64_t>(dataOffset * 512);
    sb.superblockOffset = static_cast<std::int64_t>(v.le64(0x90) * 512);
    for (std::size_t i = 0; i < 16; ++i)
        sb.arrayId[i] = v.u8(0x10 + i);
    const std::uint32_t devNumber = v.le32(0xA0);
    const std::uint32_t maxDev = v.le32(0xDC);
    // Roles above 0xFFFD mean spare or faulty.
    if (devNumber < maxDev && v.has(0x100 + 2 * std::size_t{devNumber}, 2)) {
        const std::uint16_t role = v.le16(0x100 + 2 * std::size_t{devNumber});
        sb.role = role < 0xFFFE ? role : -1;
    }
    if (!plausible(sb))
        return std::nullopt;
    return sb;
}

std::optional<MdSuperblock> probeMdSuperblock(const DeviceHandle &member, std::int64_t size,
                                              std::uint64_t *bytesRead) {
    std::vector<std::uint8_t> buffer;
    struct Place {
        const char *version;
        std::int64_t offset;
    };
    const Place places[] = {{"1.2", 4096}, {"1.1", 0}, {"1.0", md10Offset(size)}};
    for (const Place &place : places) {
        if (place.offset < 0 || place.offset + static_cast<std::int64_t>(kSuperblockBytes) > size)
            continue;
        if (!readAt(member, place.offset, buffer, bytesRead))
            continue;
        if (auto sb = decodeMd1(buffer.data(), buffer.size(), place.version)) {
            sb->superblockOffset = place.offset;
            return sb;
        }
    }
    const std::int64_t old = md090Offset(size);
    if (old >= 0 && readAt(member, old, buffer, bytesRead))
        if (auto sb = decodeMd090(buffer.data(), buffer.size())) {
            sb->superblockOffset = old;
            return sb;
        }
    return std::nullopt;
}

} // namespace ks
