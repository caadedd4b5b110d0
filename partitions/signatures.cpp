#include "partitions/signatures.h"

#include "base/format.h"
#include "partitions/lvm_header.h"

#include <limits>
#include <optional>

namespace ks {

namespace {

// On-disk numbers are multiplied in 128 bits and only stored when the result
// fits the field, so no product of two garbage values can wrap.
using Wide = __int128;

bool setI64(std::int64_t &field, Wide value) {
    if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max())
        return false;
    field = static_cast<std::int64_t>(value);
    return true;
}

bool setU32(std::uint32_t &field, Wide value) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        return false;
    field = static_cast<std::uint32_t>(value);
    return true;
}

// 2 to the power of e, or -1 (equal to no on-disk count and fitting no
// field) when e is 32 or more.
Wide power2(std::uint64_t e) { return e < 32 ? Wide(1) << e : Wide(-1); }

ByteView from(ByteView view, std::size_t offset) {
    return offset <= view.size() ? ByteView(view.data() + offset, view.size() - offset) : ByteView();
}

bool bootSignature(ByteView b) { return b.u8(510) == 0x55 && b.u8(511) == 0xAA; }

// Text up to the first NUL, at most max bytes, in the 8-bit code page.
std::string text(ByteView b, std::size_t offset, std::size_t max = SIZE_MAX) {
    std::string raw = b.cString(offset, max);
    return raw.empty() ? std::string() : AnsiToText(raw.data(), raw.size());
}

// Boot sector: bytes per sector at 11, sectors per cluster at 13, hidden
// sectors at 28, total sectors (64-bit) at 40, MFT and MFT-mirror clusters at
// 48 and 56, clusters per file record and per index record at 64 and 68.
Wide ntfsRecordBytes(std::uint8_t raw, Wide clusterBytes) {
    auto n = static_cast<std::int8_t>(raw);
    return n >= 0 ? n * clusterBytes : power2(static_cast<std::uint64_t>(-n));
}

bool ntfs(ByteView b, Partition &out) {
    if (!bootSignature(b) || b.le16(11) != 512 || b.u8(16) != 0 || b.le16(17) != 0 || b.le16(22) != 0 ||
        b.le32(28) == 0 || !b.matches(3, "NTFS"))
        return false;
    Partition p = out;
    const Wide sector = b.le16(11);
    const Wide cluster = sector * b.u8(13);
    p.fsName = "NTFS";
    if (!setU32(p.blockSize, cluster) || !setU32(p.sectorSize, sector) ||
        !setI64(p.sizeBytes, b.le64(40) * sector) || !setU32(p.fsValueA, ntfsRecordBytes(b.u8(64), cluster)) ||
        !setU32(p.fsValueB, ntfsRecordBytes(b.u8(68), cluster)) ||
        !setI64(p.fsOffsetB, p.startOffset + b.le64(48) * cluster) ||
        !setI64(p.fsOffsetC, p.startOffset + b.le64(56) * cluster))
        return false;
    out = p;
    return true;
}

// FAT boot sector: sectors per cluster at 13, reserved sectors at 14, FAT
// count at 16, root entries at 17, 16-bit total at 19, 16-bit FAT size at 22,
// 32-bit total at 32; FAT32 only: 32-bit FAT size at 36, root cluster at 44.
// Both kinds record the cluster and sector sizes, the size, one FAT's bytes
// (A), where cluster 0 would start after the FATs and any root folder
// (offset A), and the first and second FAT (offsets B and C).
bool fatLayout(ByteView b, Partition &p, Wide fatSectors, Wide totalSectors, Wide rootBytes) {
    const Wide sector = b.le16(11);
    const Wide cluster = sector * b.u8(13);
    const Wide fatBytes = sector * fatSectors;
    const Wide fats = b.u8(16);
    const Wide fat1 = p.startOffset + b.le16(14) * sector;
    p.fsValueB = b.u8(16);
    return setU32(p.blockSize, cluster) && setU32(p.sectorSize, sector) &&
           setI64(p.sizeBytes, totalSectors * sector) && setU32(p.fsValueA, fatBytes) &&
           setI64(p.fsOffsetA, fat1 + fats * fatBytes + rootBytes - 2 * cluster) && setI64(p.fsOffsetB, fat1) &&
           setI64(p.fsOffsetC, fat1 + fatBytes);
}

bool fat32(ByteView b, Partition &out) {
    if (!bootSignature(b) || b.u8(16) != 2 || b.le16(11) != 512 || b.le16(17) != 0 || b.le16(22) != 0 ||
        !b.matches(82, "FAT32"))
        return false;
    if (!(Wide(b.le16(14)) + 2 * Wide(b.le32(36)) < Wide(b.le32(32))))
        return false;
    Partition p = out;
    p.fsName = "FAT32";
    p.fsValueC = b.le32(44);
    if (!fatLayout(b, p, b.le32(36), b.le32(32), 0))
        return false;
    out = p;
    return true;
}

bool fat16(ByteView b, Partition &out) {
    if (!bootSignature(b) || b.le16(17) != 512 || b.le16(11) != 512 || !b.matches(54, "FAT16"))
        return false;
    Partition p = out;
    const Wide rootBytes = Wide(b.le16(17)) * 32;
    p.fsName = "FAT16";
    if (!setU32(p.fsValueC, rootBytes) ||
        !fatLayout(b, p, b.le16(22), b.le32(32) != 0 ? b.le32(32) : b.le16(19), rootBytes))
        return false;
    out = p;
    return true;
}

// exFAT boot sector: volume length (64-bit) at 72, FAT offset 80, FAT length
// 84, cluster-heap offset 88, root cluster 96, sector shift 108, cluster
// shift 109, FAT count 110. Bytes 11 to 63 are zero where FAT keeps its BPB.
bool exfat(ByteView b, Partition &out) {
    if (!bootSignature(b) || !b.matches(3, "EXFAT"))
        return false;
    for (std::size_t i = 11; i < 64; ++i)
        if (b.u8(i) != 0)
            return false;
    Partition p = out;
    const Wide sector = power2(b.u8(108));
    const Wide cluster = power2(b.u8(109)) * sector;
    const Wide fatBytes = Wide(b.le32(84)) * sector;
    Wide fatStart = p.startOffset + Wide(b.le32(80)) * sector;
    p.fsName = "EXFAT";
    p.fsValueB = b.u8(110);
    p.fsValueC = b.le32(96);
    if (sector < 0 || !setU32(p.blockSize, cluster) || !setU32(p.sectorSize, sector) ||
        !setI64(p.sizeBytes, b.le64(72) * sector) || !setU32(p.fsValueA, fatBytes) ||
        !setI64(p.fsOffsetA, p.startOffset + Wide(b.le32(88)) * sector - 2 * cluster) ||
        !setI64(p.fsOffsetB, fatStart) || !setI64(p.fsOffsetC, fatStart + fatBytes))
        return false;
    out = p;
    return true;
}

// Logical-volume header 1 MiB into a VMFS partition (partitions/lvm_header.h).
constexpr std::size_t kVmfsHeader = 1048576;

bool vmfs(ByteView region, Partition &out) {
    ByteView h = from(region, kVmfsHeader);
    std::optional<LvmHeader> header = decodeLvmHeader(h);
    if (!header)
        return false;
    Partition p = out;
    if (!setI64(p.sizeBytes, header->volumeSize))
        return false;
    p.fsName = "VMFS";
    p.fsVersion = vmfsVersionName(header->version);
    p.blockSize = 0;
    p.fsValueA = header->deviceCount;
    p.fsValueB = static_cast<std::uint32_t>(header->lastSegment);
    p.fsValueC = static_cast<std::uint32_t>(header->firstSegment);
    p.fsOffsetA = 0;
    p.fsOffsetB = 0;
    p.fsOffsetC = 0;
    p.label = header->name;
    out = p;
    return true;
}

// HFS master directory block or HFS+ volume header, 1024 bytes in.
// MDB (big-endian): allocation-block count 16-bit at 18, block size 32-bit at
// 20, first allocation block (in 512-byte sectors) at 28, volume name as a
// Pascal string of at most 27 bytes at 36, embedded signature at 124 and
// embedded start block at 126. HFS+/HFSX header: version at 2, journal-info
// block at 12, block size at 40, total blocks at 44, free blocks at 48.
bool hfs(ByteView region, Partition &out) {
    ByteView h = from(region, 1024);
    Partition p = out;
    if (h.matches(0, "BD")) {
        const std::uint32_t blockSize = h.be32(20);
        if (blockSize == 0 || blockSize % 512 != 0)
            return false;
        Wide firstBlock = Wide(h.be16(28)) * p.sectorSize;
        if (h.be16(124) == 0) {
            p.fsName = "HFS";
        } else if (h.matches(124, "H+")) {
            p.fsName = "HFSD";
            firstBlock += Wide(h.be16(126)) * blockSize;
        } else {
            return false;
        }
        p.blockSize = blockSize;
        p.sizeBytes = static_cast<std::int64_t>(h.be16(18)) * blockSize;
        p.fsOffsetA = static_cast<std::int64_t>(firstBlock);
        std::size_t length = h.u8(36);
        if (length > 27)
            length = 27;
        p.label = length > 0 && h.has(37, length) ? AnsiToText(h.data() + 37, length) : std::string();
        out = p;
        return true;
    }
    std::uint16_t version;
    if (h.matches(0, "H+")) {
        p.fsName = "HFS+";
        version = 4;
    } else if (h.matches(0, "HX")) {
        p.fsName = "HFSX";
        version = 5;
    } else {
        return false;
    }
    const std::uint32_t blockSize = h.be32(40);
    if (!(h.be32(48) < h.be32(44)) || blockSize == 0 || blockSize % 512 != 0 || blockSize >= 65536 ||
        h.be16(2) != version)
        return false;
    p.blockSize = blockSize;
    p.sizeBytes = static_cast<std::int64_t>(h.be32(44)) * blockSize;
    p.fsValueB = h.be32(12);
    p.fsOffsetA = 0;
    out = p;
    return true;
}

// ReiserFS superblock at 64 KiB: block count at 0, root block 8, journal
// first block 12, journal size 20, block size (16-bit) 44, magic 52
// ("ReIsErFs", "ReIsEr2Fs" or "ReIsEr3Fs"), label (16 bytes) at 100.
bool reiserfs(ByteView region, Partition &out) {
    ByteView s = from(region, 65536);
    if (!s.matches(52, "ReIs") ||
        !(s.matches(56, "ErFs") || ((s.matches(56, "Er2F") || s.matches(56, "Er3F")) && s.u8(60) == 's')))
        return false;
    Partition p = out;
    const Wide blockSize = s.le16(44);
    p.fsName = "ReiserFs";
    p.blockSize = s.le16(44);
    p.fsValueA = 0;
    p.fsValueB = 0;
    p.fsValueC = 0;
    p.fsOffsetC = s.le32(20);
    p.label = text(s, 100, 16);
    if (!setI64(p.sizeBytes, s.le32(0) * blockSize) || !setI64(p.fsOffsetA, p.startOffset + s.le32(8) * blockSize) ||
        !setI64(p.fsOffsetB, p.startOffset + s.le32(12) * blockSize))
        return false;
    out = p;
    return true;
}

// ext2/3/4 superblock at 1024 (little-endian): inode count 0, block count 4
// (high half at 336), free blocks 12 (high half at 344), free inodes 16,
// block-size exponent 24, blocks per group 32, inodes per group 40, magic
// 0xEF53 at 56, creator system 72, inode size 88, compatible features 92,
// incompatible features 96, volume name (16 bytes) 120, journal inode 224.
bool ext(ByteView region, Partition &out) {
    ByteView s = from(region, 1024);
    if (s.u8(56) != 0x53 || s.u8(57) != 0xEF || s.le32(72) != 0 || s.le16(88) < 128)
        return false;
    const std::uint32_t exponent = s.le32(24);
    if (exponent > 21) // 1024 << exponent no longer fits 32 bits
        return false;
    const std::uint32_t perGroup = s.le32(32), inodesPerGroup = s.le32(40);
    const std::uint64_t blocks = (std::uint64_t(s.le32(336)) << 32) | s.le32(4);
    const std::uint64_t freeBlocks = (std::uint64_t(s.le32(344)) << 32) | s.le32(12);
    if (perGroup == 0 || inodesPerGroup == 0 || s.le32(16) > s.le32(0) || !(freeBlocks < blocks) ||
        !(s.le32(336) != 0 || perGroup < blocks))
        return false;
    Partition p = out;
    const std::uint32_t blockSize = 1024u << exponent;
    if (!(s.le32(92) & 0x4))
        p.fsName = "Ext2";
    else if (s.le32(96) & 0x40)
        p.fsName = "Ext4";
    else
        p.fsName = "Ext3";
    p.blockSize = blockSize;
    p.fsValueA = s.le16(88);
    p.fsValueB = s.le32(224);
    p.fsValueC = s.le32(0);
    p.label = text(s, 120, 16);
    if (!setI64(p.sizeBytes, Wide(s.le32(4)) * blockSize) || !setI64(p.fsOffsetA, Wide(perGroup) * blockSize) ||
        !setI64(p.fsOffsetB, p.startOffset + Wide(1024 / blockSize + 1) * blockSize) ||
        !setI64(p.fsOffsetC, Wide(inodesPerGroup) * s.le16(88)))
        return false;
    out = p;
    return true;
}

// XFS superblock at 0 (big-endian): block size 4, data blocks (64-bit) 8,
// root inode (64-bit) 56, AG blocks 84, sector size 102, inode size 104,
// inodes per block 106, name (12 bytes) 108, their exponents at 121, 122 and
// 123, AG block exponent 124, directory-block exponent 192. The first AG's
// free-space and inode headers follow in sectors 1 and 2.
bool xfs(ByteView b, Partition &out) {
    if (!b.matches(0, "XFSB") || power2(b.u8(121)) != b.be16(102) || power2(b.u8(122)) != b.be16(104) ||
        power2(b.u8(123)) != b.be16(106) || b.u8(192) > 4 || !b.matches(512, "XAGF") || !b.matches(1024, "XAGI"))
        return false;
    Partition p = out;
    const Wide blockSize = b.be32(4);
    p.fsName = "Xfs";
    p.blockSize = b.be32(4);
    p.sectorSize = b.be16(102);
    p.fsValueA = b.be16(104);
    p.fsValueC = b.u8(124);
    p.fsOffsetB = b.u8(123);
    p.fsOffsetC = b.be32(84);
    p.label = text(b, 108, 12);
    if (!setI64(p.sizeBytes, b.be64(8) * blockSize) || !setU32(p.fsValueB, blockSize << b.u8(192)) ||
        !setI64(p.fsOffsetA, b.be64(56)))
        return false;
    out = p;
    return true;
}

// JFS2 superblock at 32 KiB (big-endian): magic "J2FS", version 4, label at
// 30, size in physical blocks (64-bit) 56, block size 64 and its exponent 68,
// physical block size 72 and its exponent 76, the value at 84, and two
// extent descriptors at 96 and 104 (24-bit length, then a 40-bit address
// whose high byte comes first).
bool jfs(ByteView region, Partition &out) {
    ByteView s = from(region, 32768);
    if (!s.matches(0, "J2FS") || s.be32(4) > 10)
        return false;
    const std::uint32_t physical = s.be32(72), blockSize = s.be32(64);
    if (physical == 0 || physical % 512 != 0 || Wide(physical) != power2(s.be32(76)) || blockSize == 0 ||
        Wide(blockSize) != power2(s.be32(68)) || s.be64(56) < blockSize)
        return false;
    auto length24 = [&](std::size_t at) { return (std::uint32_t(s.u8(at)) << 16) | (s.u8(at + 1) << 8) | s.u8(at + 2); };
    auto address40 = [&](std::size_t at) { return (std::int64_t(s.u8(at)) << 32) | s.be32(at + 1); };
    Partition p = out;
    p.fsName = "JFS";
    p.blockSize = blockSize;
    p.sectorSize = physical;
    p.fsValueB = length24(96);
    p.fsValueC = length24(104);
    p.fsOffsetA = s.be32(84);
    p.fsOffsetB = address40(99);
    p.fsOffsetC = address40(107);
    p.label = text(s, 30);
    if (!setI64(p.sizeBytes, s.be64(56) * Wide(physical)))
        return false;
    out = p;
    return true;
}

} // namespace

// VxFS superblock (little-endian): magic 0xA501FCF5 at 0, version 4, block
// size 32, block count 36, and the values at 368, 376 and 388.
bool recogniseVxfs(ByteView region, Partition &out) {
    ByteView s = from(region, 1024);
    if (s.le32(0) != 0xA501FCF5 || s.le32(32) % 512 != 0 || s.le32(4) == 0)
        return false;
    Partition p = out;
    const Wide blockSize = s.le32(32);
    p.fsName = "VXFS";
    p.blockSize = s.le32(32);
    p.fsValueA = s.le32(388);
    if (!setI64(p.sizeBytes, s.le32(36) * blockSize) || !setU32(p.fsValueB, s.le32(376) * blockSize) ||
        !setI64(p.fsOffsetC, p.startOffset + s.le32(368) * blockSize))
        return false;
    out = p;
    return true;
}

// UFS superblock magic at 1372 in either byte order: UFS1 with the
// superblock at 8192, UFS2 at 65536.
bool ufsMagic(ByteView region, std::size_t superblock, std::uint32_t magic) {
    const ByteView s = from(region, superblock);
    return s.has(1372, 4) && (s.le32(1372) == magic || s.be32(1372) == magic);
}

// ISO 9660 volume descriptors, 2048 bytes each from byte 32768: type (0 boot
// record, 1 primary, 2 supplementary, 255 end of the set), "CD001", version 1.
// The primary one holds the volume name at 40 (32 bytes, space-padded).
bool recogniseGuestOnly(ByteView region, Partition &record) {
    if (ufsMagic(region, 8192, 0x00011954) || ufsMagic(region, 65536, 0x19540119)) {
        record.fsVersion = ufsMagic(region, 8192, 0x00011954) ? "UFS1" : "UFS2";
        return true;
    }
    for (std::size_t at = 32768; region.has(at, 2048); at += 2048) {
        const ByteView d = from(region, at);
        if (!d.matches(1, "CD001") || d.u8(6) != 1 || d.u8(0) == 255)
            return false;
        if (d.u8(0) != 1)
            continue;
        std::string name = text(d, 40, 32);
        name.erase(name.find_last_not_of(' ') + 1);
        record.fsVersion = "ISO9660";
        record.label = name;
        return true;
    }
    return false;
}

bool recogniseFileSystem(ByteView region, Partition &record) {
    return ntfs(region, record) || fat32(region, record) || fat16(region, record) || exfat(region, record) ||
           vmfs(region, record) || hfs(region, record) || reiserfs(region, record) || ext(region, record) ||
           xfs(region, record) || recogniseVxfs(region, record) || jfs(region, record);
}

} // namespace ks
