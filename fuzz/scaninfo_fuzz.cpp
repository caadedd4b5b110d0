// The scan-information file (.ksscn) reader over any bytes, read from a
// memory file so the reader's own open and chunked reads run.
#include "jobs/scan_info.h"

#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const int fd = ::memfd_create("fuzz.ksscn", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        ks::Device device;
        ks::LogBook log;
        ks::readScanInfo("/proc/self/fd/" + std::to_string(fd), device, &log);
    }
    ::close(fd);
    return 0;
}
