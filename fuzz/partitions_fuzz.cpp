// The partition walker and the file-system recognisers over any bytes.
#include "support.h"
#include "partitions/analyse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ks::Device device = ks::fuzz::memoryDevice({data, data + size});
    ks::OpenDevice open(device);
    if (open.ok())
        ks::analyseDevice(device, open.handle());
    return 0;
}
