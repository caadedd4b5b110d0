// The text descriptor of virtual disks.
#include "storage/vmdk_descriptor.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    ks::looksLikeVmdkDescriptor(text);
    std::string why;
    if (auto descriptor = ks::parseVmdkDescriptor(text, &why)) {
        descriptor->sectors();
        ks::descriptorFileName(descriptor->parentHint);
        for (const ks::VmdkExtentLine &extent : descriptor->extents)
            ks::descriptorFileName(extent.file);
    }
    return 0;
}
