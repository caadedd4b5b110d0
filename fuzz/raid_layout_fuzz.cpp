// The RAID layout file (.ksd) decoder over any bytes.
#include "raid/layout_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ks::RaidForm form;
    ks::decodeLayoutFile(std::string(reinterpret_cast<const char *>(data), size), form);
    return 0;
}
