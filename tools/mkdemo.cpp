// Writes the demo case: a small disk image with a master boot record and two
// primary partitions (a FAT-typed one and a VMFS-typed one).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

void putLe32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void mbrEntry(std::vector<std::uint8_t> &b, int index, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    std::size_t at = 446 + 16 * index;
    b[at + 4] = type;
    putLe32(b, at + 8, first);
    putLe32(b, at + 12, count);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: keelstone-mkdemo OUTPUT.img\n");
        return 2;
    }
    const std::uint32_t sectors = 64 * 2048; // 64 MiB
    std::vector<std::uint8_t> mbr(512, 0);
    mbrEntry(mbr, 0, 0x0C, 2048, 8 * 2048);
    mbrEntry(mbr, 1, 0xFB, 10 * 2048, sectors - 10 * 2048);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(mbr.data()), static_cast<std::streamsize>(mbr.size()));
    out.seekp(static_cast<std::streamoff>(sectors) * 512 - 1);
    out.put(0);
    if (!out) {
        std::fprintf(stderr, "keelstone-mkdemo: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
