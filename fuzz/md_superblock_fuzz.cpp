// md superblocks (0.90 and 1.x) and DDF metadata: the decoders on the
// input itself, then the probes over a member that holds the input at its
// start (1.1, 1.2) and one that holds it at its end (0.90, 1.0, DDF).
#include "raid/ddf_metadata.h"
#include "raid/md_superblock.h"
#include "support.h"

#include <algorithm>

namespace {

void probe(std::vector<std::uint8_t> bytes) {
    ks::Device device = ks::fuzz::memoryDevice(std::move(bytes));
    ks::OpenDevice open(device);
    if (!open.ok())
        return;
    ks::probeMdSuperblock(open.handle(), device.sizeBytes);
    ks::probeDdf(open.handle(), device.sizeBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ks::decodeMd090(data, size);
    for (const char *version : {"1.0", "1.1", "1.2"})
        ks::decodeMd1(data, size, version);
    probe({data, data + size});
    // 0.90 sits in the last 64 KiB-aligned 64 KiB, 1.0 8 KiB before the end:
    // a member of 192 KiB with the input laid over its last 64 KiB reaches both.
    constexpr std::size_t kMember = 192 << 10, kTail = 64 << 10;
    std::vector<std::uint8_t> member(kMember, 0);
    std::copy_n(data, std::min(size, kTail), member.begin() + (kMember - kTail));
    probe(std::move(member));
    return 0;
}
