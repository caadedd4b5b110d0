// Damaged images: mutated and truncated copies of valid maps and file-system
// heads must be analysed to an end, without crashing or reading without limit.
#include "builders.h"
#include "partitions/analyse.h"

#include <chrono>
#include <gtest/gtest.h>
#include <random>

namespace ks {
namespace {

using test::Disk;
using test::putBe16;
using test::putBe32;
using test::putLe16;
using test::putLe32;
using test::putLe64;
using test::putText;

// One image that carries every map and head at once, so mutations can turn
// any of them into any other: MBR with a chain, a GPT entry, a UnixWare
// partition, FAT and NTFS boot sectors, and the places the signature tests
// look at.
Disk seedImage() {
    Disk d(2 << 20);
    d.entry(0, 0, 0x05, 100, 1000);
    d.entry(0, 1, 0xEE, 1, 200);
    d.entry(0, 2, 0x63, 400, 1000);
    d.entry(0, 3, 0x07, 1200, 800);
    d.entry(100, 0, 0x0B, 10, 50);
    d.entry(100, 1, 0x05, 200, 100);
    d.entry(300, 0, 0x06, 10, 50);
    putText(d.bytes, 512, "EFI PART");
    putLe64(d.bytes, 512 + 72, 2);
    putLe32(d.bytes, 512 + 80, 4);
    putLe32(d.bytes, 512 + 84, 128);
    putLe64(d.bytes, 1024 + 32, 600);
    putLe64(d.bytes, 1024 + 40, 700);
    std::size_t t = d.sector(429);
    putLe32(d.bytes, t + 4, 0xCA5E600D);
    putLe32(d.bytes, t + 36, 512);
    putLe32(d.bytes, t + 40, 400);
    putLe32(d.bytes, t + 156, 0x600DDEEE);
    putLe16(d.bytes, t + 216, 2);
    putLe32(d.bytes, t + 220, 8);
    putLe32(d.bytes, t + 224, 100);
    d.fat16(110, 50);
    std::size_t n = d.sector(1200);
    putText(d.bytes, n + 3, "NTFS    ");
    putLe16(d.bytes, n + 11, 512);
    d.bytes[n + 13] = 8;
    putLe32(d.bytes, n + 28, 1200);
    putLe64(d.bytes, n + 40, 800);
    putLe64(d.bytes, n + 48, 4);
    d.bytes[n + 64] = 0xF6;
    d.bootSignature(1200);
    putText(d.bytes, n + 4 * 4096 + 3 * 1024, "FILE");
    std::size_t h = d.sector(600) + 1024;
    putText(d.bytes, h, "H+");
    putBe16(d.bytes, h + 2, 4);
    putBe32(d.bytes, h + 40, 4096);
    putBe32(d.bytes, h + 44, 100);
    return d;
}

// Fields that steer the walks: counts, sizes, links and magic numbers.
const std::size_t kHotSpots[] = {0, 1, 2, 450, 454, 458, 466, 470, 474, 482, 486, 490, 498, 502,
                                 510, 512, 514, 516, 520, 584, 592, 596, 1056, 1064, 100 * 512 + 454,
                                 100 * 512 + 470, 100 * 512 + 474, 429 * 512 + 36, 429 * 512 + 220,
                                 429 * 512 + 224, 1200 * 512 + 13, 1200 * 512 + 48, 1200 * 512 + 64};

TEST(DamagedImages, AreAnalysedToAnEnd) {
    const Disk seed = seedImage();
    std::mt19937 random(20240611);
    test::TempDir dir;
    for (int round = 0; round < 300; ++round) {
        Disk d = seed;
        const int mutations = 1 + static_cast<int>(random() % 24);
        for (int m = 0; m < mutations; ++m) {
            std::size_t at = random() % 3 == 0 ? kHotSpots[random() % std::size(kHotSpots)] + random() % 4
                                                : random() % (d.bytes.size() / 4);
            d.bytes[at] = static_cast<std::uint8_t>(random());
        }
        // A third of the images are cut short anywhere in their first MiB.
        if (round % 3 == 0)
            d.bytes.resize(random() % (1 << 20));
        // Some become an Apple map with random block size and entry count.
        if (round % 7 == 0) {
            putText(d.bytes, 0, "ER");
            if (d.bytes.size() > 4)
                putBe16(d.bytes, 2, static_cast<std::uint16_t>(random()));
            if (d.bytes.size() > 1024 + 16) {
                putText(d.bytes, 512 * (1 + random() % 2), "PM");
                putBe32(d.bytes, 512 + 4, random());
            }
        }
        const std::string name = "damaged" + std::to_string(round) + ".img";
        DeviceList list;
        const Device &device = d.open(dir, name, list);
        SCOPED_TRACE(name);
        EXPECT_LE(device.partitions.size(), 4096u);
        EXPECT_GT(device.bytesPerSector, 0);
        for (const Partition &p : device.partitions) {
            EXPECT_GE(p.startOffset, 0);
            EXPECT_GE(p.sizeBytes, 0);
            EXPECT_FALSE(p.fsName.empty());
        }
        std::filesystem::remove(dir / name);
    }
}

// Random bytes everywhere, at sizes around the places the analysis reads.
TEST(DamagedImages, GarbageOfAnySizeIsAnalysed) {
    std::mt19937 random(7);
    test::TempDir dir;
    for (std::size_t size : {0, 1, 511, 512, 2047, 2048, 4096, 65536 + 61, 1048576 + 700}) {
        for (int round = 0; round < 4; ++round) {
            Disk d(size);
            for (auto &b : d.bytes)
                b = static_cast<std::uint8_t>(random());
            if (size >= 512 && round % 2 == 0)
                d.bootSignature(0);
            DeviceList list;
            const std::string name = "garbage" + std::to_string(size) + "-" + std::to_string(round) + ".img";
            const Device &device = d.open(dir, name, list);
            EXPECT_LE(device.partitions.size(), 4096u) << name;
        }
    }
}

} // namespace
} // namespace ks
