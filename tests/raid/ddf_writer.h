// SNIA DDF metadata written from the field layout: one container of disks
// and virtual disks, the structures of one member kept apart so a test can
// change a field before the CRCs are sealed or break one after, then
// appended after the member's data: primary header and sections, a
// secondary copy, the anchor in the last block, all in blocks of 512 or
// 4096 bytes. CRCs are computed here bit
// by bit, not by the reader's code: the CRC-32 register runs from zero and
// is stored as it ends, as controllers write it.
#pragma once

#include "disk_writer.h"
#include "temp_image.h"

#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace ks::test {

struct DdfVdSpec {
    std::string name = "vd0";
    std::uint8_t guidSeed = 1;
    std::uint32_t sequence = 1;
    std::uint8_t level = 5;
    std::uint8_t qualifier = 3;
    std::uint8_t stripShift = 7; // 64 KiB
    std::uint64_t startLba = 0;
    std::uint64_t memberBlocks = 0;
    std::uint64_t vdBlocks = 0;       // 0: what the data disks hold
    std::uint16_t blockSize = 0xFFFF; // the disk's
    std::vector<std::uint32_t> refs; // the sequence of disks
    // One basic VD of a spanned VD (the specs share guidSeed and name).
    std::uint8_t secondaryCount = 1;
    std::uint8_t secondarySequence = 0;
    std::uint8_t secondaryLevel = 0xFF;
};

struct DdfDiskSpec {
    std::uint32_t ref = 0;
    std::uint16_t state = 1; // online
};

struct DdfSetSpec {
    std::uint32_t blockBytes = 512;
    std::uint8_t containerSeed = 0x40;
    std::vector<DdfDiskSpec> disks;
    std::vector<DdfVdSpec> vds;
};

// Sizes in blocks: 15 PD and 15 VD entries, 16 element slots per config
// record (records of 2 blocks), 4 records.
struct DdfGeometry {
    static constexpr std::uint16_t kElements = 16;
    static constexpr std::uint16_t kRecordBlocks = 2;
    static constexpr std::uint16_t kRecords = 4;
    static constexpr std::uint32_t kController = 1, kPdRecords = 2, kVdRecords = 4, kConfigs = 6, kPdData = 14;
    static constexpr std::uint32_t kCopyBlocks = 16; // header and sections
    static constexpr std::uint32_t kBlocks = 2 * kCopyBlocks + 1;
};

struct DdfStructures {
    std::vector<std::uint8_t> header, controller, pdRecords, vdRecords, configs, pdData;
};

// Where config record k starts in DdfStructures::configs.
constexpr std::size_t ddfRecordAt(std::size_t k, std::size_t blockBytes = 512) {
    return k * DdfGeometry::kRecordBlocks * blockBytes;
}

// The VD's blocks: what its data disks hold.
inline std::uint64_t ddfVdBlocks(const DdfVdSpec &vd) {
    const std::uint64_t n = vd.refs.size();
    const std::uint64_t data = vd.level == 0 ? n : vd.level == 4 || vd.level == 5 ? n - 1 : vd.level == 6 ? n - 2 : 1;
    return data * vd.memberBlocks * vd.secondaryCount;
}

inline std::vector<std::uint8_t> ddfGuid(std::uint8_t seed) {
    std::vector<std::uint8_t> g(24);
    for (std::size_t i = 0; i < g.size(); ++i)
        g[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return g;
}

inline void putBytes(std::vector<std::uint8_t> &b, std::size_t at, const std::vector<std::uint8_t> &bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// The structures of the member whose own reference is ownRef.
inline DdfStructures ddfStructures(const DdfSetSpec &set, std::uint32_t ownRef) {
    using G = DdfGeometry;
    const std::size_t bb = set.blockBytes;
    DdfStructures s;
    s.header.assign(bb, 0xFF);
    putBe32(s.header, 0x00, 0xDE11DE11);
    putBytes(s.header, 0x08, ddfGuid(set.containerSeed));
    putText(s.header, 0x20, "01.02.00");
    putBe32(s.header, 0x28, 5);  // sequence
    putBe32(s.header, 0x2C, 0x1000);
    s.header[0x30] = 0;          // closed
    s.header[0x31] = 0;
    s.header[0x32] = 0;
    putBe32(s.header, 0x74, 0);
    putBe16(s.header, 0x80, 15);
    putBe16(s.header, 0x82, 15);
    putBe16(s.header, 0x84, G::kRecords);
    putBe16(s.header, 0x86, G::kRecordBlocks);
    putBe16(s.header, 0x88, G::kElements);
    const std::uint32_t sections[][2] = {{G::kController, 1},
                                         {G::kPdRecords, 2},
                                         {G::kVdRecords, 2},
                                         {G::kConfigs, G::kRecords * G::kRecordBlocks},
                                         {G::kPdData, 1}};
    for (std::size_t k = 0; k < 5; ++k) {
        putBe32(s.header, 0xC0 + 8 * k, sections[k][0]);
        putBe32(s.header, 0xC4 + 8 * k, sections[k][1]);
    }
    for (std::size_t k = 5; k < 8; ++k) {
        putBe32(s.header, 0xC0 + 8 * k, 0xFFFFFFFF);
        putBe32(s.header, 0xC4 + 8 * k, 0);
    }

    s.controller.assign(bb, 0xFF);
    putBe32(s.controller, 0, 0xAD111111);

    s.pdRecords.assign(2 * bb, 0xFF);
    putBe32(s.pdRecords, 0, 0x22222222);
    putBe16(s.pdRecords, 8, static_cast<std::uint16_t>(set.disks.size()));
    putBe16(s.pdRecords, 0x0A, 15);
    for (std::size_t i = 0; i < set.disks.size(); ++i) {
        const std::size_t at = 64 * (i + 1);
        putBytes(s.pdRecords, at, ddfGuid(static_cast<std::uint8_t>(0x80 + set.disks[i].ref)));
        putBe32(s.pdRecords, at + 0x18, set.disks[i].ref);
        putBe16(s.pdRecords, at + 0x1C, 0x0302); // SATA, active in a VD
        putBe16(s.pdRecords, at + 0x1E, set.disks[i].state);
    }

    s.vdRecords.assign(2 * bb, 0xFF);
    putBe32(s.vdRecords, 0, 0xDDDDDDDD);
    putBe16(s.vdRecords, 0x0A, 15);
    std::size_t listed = 0;
    for (std::size_t i = 0; i < set.vds.size(); ++i) {
        if (set.vds[i].secondarySequence != 0)
            continue; // listed once, with its first basic VD
        const std::size_t at = 64 * ++listed;
        putBytes(s.vdRecords, at, ddfGuid(set.vds[i].guidSeed));
        putBe16(s.vdRecords, at + 0x18, static_cast<std::uint16_t>(listed - 1));
        s.vdRecords[at + 0x20] = 0; // optimal
        std::vector<std::uint8_t> name(16, ' ');
        std::copy(set.vds[i].name.begin(), set.vds[i].name.end(), name.begin());
        putBytes(s.vdRecords, at + 0x30, name);
    }
    putBe16(s.vdRecords, 8, static_cast<std::uint16_t>(listed));

    // This member's records: every VD it belongs to.
    s.configs.assign(std::size_t{G::kRecords} * G::kRecordBlocks * bb, 0xFF);
    std::size_t k = 0;
    for (const DdfVdSpec &vd : set.vds) {
        bool member = false;
        for (std::uint32_t r : vd.refs)
            member = member || r == ownRef;
        if (!member)
            continue;
        std::vector<std::uint8_t> rec(ddfRecordAt(1, bb), 0xFF);
        putBe32(rec, 0, 0xEEEEEEEE);
        putBytes(rec, 0x08, ddfGuid(vd.guidSeed));
        putBe32(rec, 0x20, 0x2000);
        putBe32(rec, 0x24, vd.sequence);
        putBe16(rec, 0x40, static_cast<std::uint16_t>(vd.refs.size()));
        rec[0x42] = vd.stripShift;
        rec[0x43] = vd.level;
        rec[0x44] = vd.qualifier;
        rec[0x45] = vd.secondaryCount;
        rec[0x46] = vd.secondarySequence;
        rec[0x47] = vd.secondaryLevel;
        putBe64(rec, 0x48, vd.memberBlocks);
        putBe64(rec, 0x50, vd.vdBlocks ? vd.vdBlocks : ddfVdBlocks(vd));
        putBe16(rec, 0x58, vd.blockSize);
        for (std::size_t e = 0; e < G::kElements; ++e) {
            putBe32(rec, 0x200 + 4 * e, e < vd.refs.size() ? vd.refs[e] : 0xFFFFFFFF);
            putBe64(rec, 0x200 + 4 * G::kElements + 8 * e, e < vd.refs.size() ? vd.startLba : 0);
        }
        putBytes(s.configs, ddfRecordAt(k++, bb), rec);
    }

    s.pdData.assign(bb, 0xFF);
    putBe32(s.pdData, 0, 0x33333333);
    putBytes(s.pdData, 0x08, ddfGuid(static_cast<std::uint8_t>(0x80 + ownRef)));
    putBe32(s.pdData, 0x20, ownRef);
    s.pdData[0x24] = 0;
    s.pdData[0x25] = 0;
    return s;
}

// inverted: the zlib/Ethernet form instead (the build tools' CRC-32).
inline void putCrc(std::vector<std::uint8_t> &b, std::size_t at = 0, std::size_t n = 0, bool inverted = false) {
    if (n == 0)
        n = b.size() - at;
    putBe32(b, at + 4, 0xFFFFFFFF);
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= b[at + i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    putBe32(b, at + 4, inverted ? build::disk::crc32(b.data() + at, n) : crc);
}

// Seals every CRC but the headers' (they differ per copy and are sealed
// when written).
inline void sealDdf(DdfStructures &s) {
    const std::size_t record = ddfRecordAt(1, s.controller.size());
    putCrc(s.controller);
    putCrc(s.pdRecords);
    putCrc(s.vdRecords);
    putCrc(s.pdData);
    for (std::size_t at = 0; at < s.configs.size(); at += record)
        if (s.configs[at] == 0xEE)
            putCrc(s.configs, at, record);
}

// Where the disk the metadata was written for ends against the image:
// tailBytes more after its last block (padding, a host-protected area the
// controller did not see), or cutBlocks of its last blocks missing.
struct DdfEnd {
    std::uint64_t tailBytes = 0;
    std::uint64_t cutBlocks = 0;
};

// Writes the metadata after a member's first dataBytes (over any written
// there before), the anchor in the new last block; returns the primary
// header's LBA. headerHook changes each header copy (type 0 anchor,
// 1 primary, 2 secondary) after its CRC is sealed, to damage it.
template <typename Hook>
std::uint64_t appendDdf(const std::string &path, std::uint64_t dataBytes, DdfStructures s, Hook headerHook,
                        DdfEnd end = {}) {
    using G = DdfGeometry;
    const std::uint64_t bb = s.header.size();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    const std::uint64_t primary = (dataBytes + bb - 1) / bb + 8;
    const std::uint64_t secondary = primary + G::kCopyBlocks;
    const std::uint64_t anchor = secondary + G::kCopyBlocks;
    auto put = [&](std::uint64_t lba, const std::vector<std::uint8_t> &bytes) {
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(lba * bb)) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write " + path);
    };
    putBe64(s.header, 0x60, primary);
    putBe64(s.header, 0x68, secondary);
    for (std::uint8_t type = 0; type < 3; ++type) {
        std::vector<std::uint8_t> h = s.header;
        h[0x70] = type;
        putCrc(h);
        headerHook(type, h);
        const std::uint64_t at = type == 0 ? anchor : type == 1 ? primary : secondary;
        put(at, h);
        if (type == 0)
            continue;
        put(at + G::kController, s.controller);
        put(at + G::kPdRecords, s.pdRecords);
        put(at + G::kVdRecords, s.vdRecords);
        put(at + G::kConfigs, s.configs);
        put(at + G::kPdData, s.pdData);
    }
    const bool sized = ::ftruncate(fd, static_cast<off_t>((anchor + 1 - end.cutBlocks) * bb + end.tailBytes)) == 0;
    ::close(fd);
    if (!sized)
        throw std::runtime_error("cannot size " + path);
    return primary;
}

inline std::uint64_t appendDdf(const std::string &path, std::uint64_t dataBytes, DdfStructures s) {
    return appendDdf(path, dataBytes, std::move(s), [](std::uint8_t, std::vector<std::uint8_t> &) {});
}

} // namespace ks::test
