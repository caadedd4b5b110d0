#include "partitions/signatures.h"

#include "base/format.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace ks {

namespace {

using Wide = __int128;

// Reads length bytes at a byte offset given in 128 bits; bytes past a short
// read stay zero. Empty when the offset does not fit or nothing was read.
std::vector<std::uint8_t> readAt(const DeviceHandle &handle, Wide offset, std::uint32_t length) {
    if (offset < 0 || offset > std::numeric_limits<std::int64_t>::max() || length == 0)
        return {};
    std::vector<std::uint8_t> bytes(length, 0);
    if (readDevice(handle, bytes.data(), length, static_cast<std::int64_t>(offset)) == 0)
        return {};
    return bytes;
}

// count UTF-16LE code units at offset; unpaired surrogates become U+FFFD.
std::string utf16Text(ByteView b, std::size_t offset, std::size_t count) {
    std::u16string units;
    for (std::size_t i = 0; i < count && b.has(offset + 2 * i, 2); ++i)
        units.push_back(static_cast<char16_t>(b.le16(offset + 2 * i)));
    return Utf16ToUtf8(units);
}

// Directory entries of 32 bytes: the first whose attribute byte (11) is
// volume label (0x08, or 0x28 with the archive bit) names the volume; an
// entry whose first 16 bytes are zero ends the directory.
std::string fatLabel(ByteView dir, std::size_t entries) {
    for (std::size_t i = 0; i < entries && dir.has(i * 32, 32); ++i) {
        const std::size_t e = i * 32;
        bool empty = true;
        for (std::size_t k = 0; k < 16; ++k)
            empty = empty && dir.u8(e + k) == 0;
        if (empty)
            break;
        const std::uint8_t attribute = dir.u8(e + 11);
        if (attribute == 0x08 || attribute == 0x28)
            return AnsiToText(dir.data() + e, 11);
    }
    return {};
}

std::string fat32Label(const DeviceHandle &handle, ByteView boot, std::int64_t start) {
    const std::uint32_t rootCluster = boot.le32(44);
    if (rootCluster < 2)
        return {};
    const Wide sector = Wide(boot.le16(14)) + Wide(boot.u8(16)) * boot.le32(36) +
                        Wide(rootCluster - 2) * boot.u8(13);
    auto dir = readAt(handle, start + sector * boot.le16(11), 512);
    return fatLabel(ByteView(dir.data(), dir.size()), 16);
}

std::string fat16Label(const DeviceHandle &handle, ByteView boot, std::int64_t start) {
    const Wide sector = Wide(boot.le16(14)) + Wide(boot.u8(16)) * boot.le16(22);
    // Only the first 32 entries are looked at, so only they are read.
    const std::uint32_t entries = std::min<std::uint32_t>(boot.le16(17), 32);
    auto dir = readAt(handle, start + sector * boot.le16(11), entries * 32);
    return fatLabel(ByteView(dir.data(), dir.size()), entries);
}

// $Volume is MFT record 3; with 512-byte sectors and 1024-byte records it
// lies 6 sectors after the start of the MFT. Its volume-name attribute (type
// 0x60) is resident: value length at +16, value offset at +20.
std::string ntfsLabel(const DeviceHandle &handle, ByteView boot, std::int64_t start) {
    const std::uint32_t sector = boot.le16(11);
    if (sector < 512)
        return {};
    const Wide offset = start + Wide(boot.le64(48)) * boot.u8(13) * sector + Wide(6) * sector;
    auto bytes = readAt(handle, offset, 2 * sector);
    ByteView record(bytes.data(), bytes.size());
    if (!record.matches(0, "FILE"))
        return {};
    // Update sequence: the last two bytes of each 512-byte half carry the
    // sequence value; the real bytes are kept in the array after it.
    const std::uint16_t usa = record.le16(4);
    if (usa != 0x30 && usa != 0x2A)
        return {};
    const std::uint16_t check = record.le16(usa);
    if (record.le16(510) != check || record.le16(1022) != check)
        return {};
    for (int k = 0; k < 2; ++k) {
        bytes[510 + 512 * k] = bytes[usa + 2 + 2 * k];
        bytes[511 + 512 * k] = bytes[usa + 3 + 2 * k];
    }
    std::size_t at = record.le16(20);
    while (record.has(at, 8)) {
        const std::uint32_t type = record.le32(at);
        if (type == 0xFFFFFFFF)
            break;
        const std::uint32_t length = record.le32(at + 4);
        if (type == 0x60) {
            const std::uint32_t valueLength = record.le32(at + 16);
            if (valueLength != 0) {
                const std::size_t value = at + record.le16(at + 20);
                if (!record.has(value, valueLength))
                    return {};
                return utf16Text(record, value, valueLength / 2);
            }
        }
        if (length == 0 || !record.has(at, length))
            break;
        at += length;
    }
    return {};
}

// The exFAT volume-label entry (type 0x83) of the root directory holds its
// character count at +1 and up to 11 UTF-16 characters at +2.
std::string exfatLabel(const DeviceHandle &handle, ByteView boot, std::int64_t start) {
    const unsigned sectorShift = boot.u8(108), clusterShift = boot.u8(109);
    const std::uint32_t rootCluster = boot.le32(96);
    // Sectors are 512 to 4096 bytes and clusters at most 32 MiB.
    if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25 || rootCluster < 2)
        return {};
    const Wide sector = Wide(1) << sectorShift;
    const Wide offset = start + (Wide(boot.le32(88)) + Wide(rootCluster - 2) * (Wide(1) << clusterShift)) * sector;
    auto bytes = readAt(handle, offset, static_cast<std::uint32_t>(2 * sector));
    ByteView dir(bytes.data(), bytes.size());
    for (std::size_t e = 0; dir.has(e, 32); e += 32)
        if (dir.u8(e) == 0x83)
            return utf16Text(dir, e + 2, std::min<std::size_t>(dir.u8(e + 1), 11));
    return {};
}

} // namespace

std::string readVolumeLabel(const DeviceHandle &handle, const std::string &fsName, std::int64_t startOffset) {
    auto bytes = readAt(handle, startOffset, 1024);
    if (bytes.empty())
        return {};
    ByteView boot(bytes.data(), bytes.size());
    if (fsName == "FAT32")
        return fat32Label(handle, boot, startOffset);
    if (fsName == "FAT16")
        return fat16Label(handle, boot, startOffset);
    if (fsName == "NTFS")
        return ntfsLabel(handle, boot, startOffset);
    if (fsName == "EXFAT")
        return exfatLabel(handle, boot, startOffset);
    return {};
}

} // namespace ks
