// Small disk images built byte by byte for the cases no tool can make.
#pragma once

#include "jobs/sources.h"
#include "temp_image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ks::test {

struct Disk {
    std::vector<std::uint8_t> bytes;

    explicit Disk(std::size_t size) : bytes(size, 0) {}

    std::size_t sector(std::uint64_t n) const { return static_cast<std::size_t>(n * 512); }

    void bootSignature(std::uint64_t sectorNumber) {
        bytes[sector(sectorNumber) + 510] = 0x55;
        bytes[sector(sectorNumber) + 511] = 0xAA;
    }

    // Slot index (0-3) of the boot record at sectorNumber.
    void entry(std::uint64_t sectorNumber, int index, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
        std::size_t at = sector(sectorNumber) + 446 + 16 * static_cast<std::size_t>(index);
        bytes[at + 4] = type;
        putLe32(bytes, at + 8, first);
        putLe32(bytes, at + 12, count);
        bootSignature(sectorNumber);
    }

    // A minimal FAT16 boot sector: 512-byte sectors, one sector per cluster,
    // one reserved sector, two FATs of one sector, 512 root entries, so the
    // root directory starts at sector 3.
    void fat16(std::uint64_t sectorNumber, std::uint32_t totalSectors) {
        std::size_t at = sector(sectorNumber);
        bytes[at] = 0xEB;
        bytes[at + 1] = 0x3C;
        bytes[at + 2] = 0x90;
        putLe16(bytes, at + 11, 512);
        bytes[at + 13] = 1;
        putLe16(bytes, at + 14, 1);
        bytes[at + 16] = 2;
        putLe16(bytes, at + 17, 512);
        putLe16(bytes, at + 19, static_cast<std::uint16_t>(totalSectors));
        putLe16(bytes, at + 22, 1);
        putText(bytes, at + 54, "FAT16   ");
        bootSignature(sectorNumber);
    }

    // A FAT directory entry: 11 name bytes and the attribute byte.
    void dirEntry(std::size_t at, const std::string &name11, std::uint8_t attribute) {
        putText(bytes, at, name11);
        bytes[at + 11] = attribute;
    }

    // Writes the image read-only and opens it as an image device.
    const Device &open(const TempDir &dir, const std::string &name, DeviceList &list) const {
        std::string path = writeReadOnly(dir / name, bytes);
        addImage(path, list);
        return list.back();
    }
};

} // namespace ks::test
