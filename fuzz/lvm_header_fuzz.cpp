// The logical-volume header decoder of VMFS partitions.
#include "partitions/lvm_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (auto header = ks::decodeLvmHeader(ks::ByteView(data, size)))
        ks::vmfsVersionName(header->version);
    return 0;
}
