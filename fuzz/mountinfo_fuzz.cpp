// Lines of /proc/self/mountinfo: each line of the input taken apart.
#include "storage/platform.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        ks::os::parseMountInfoLine(text.substr(at, end - at));
        at = end + 1;
    }
    return 0;
}
