#include "storage/image.h"

#include "partitions/analyse.h"

#include <filesystem>
#include <algorithm>
#include <fmt/format.h>

namespace ks {

int openImage(const std::string &path, DeviceList &list) {
    std::string full = std::filesystem::absolute(path).lexically_normal().string();
    os::Handle open = os::openRead(full);
    if (open == os::kNoHandle)
        return 0;
    Device device;
    device.kind = DeviceKind::ImageFile;
    device.path = full;
    device.displayName = full;
    device.serial = "vmdk";
    device.bytesPerSector = 512;
    device.sizeBytes = std::max<std::int64_t>(0, os::sizeOf(open));
    DeviceHandle handle{open, &device};
    analyseDevice(device, handle);
    os::close(open);
    list.push_back(std::move(device));
    return 1;
}

int openImages(const std::vector<std::string> &paths, DeviceList &list, LogSink *sink) {
    int added = 0;
    for (const std::string &path : paths) {
        std::string full = std::filesystem::absolute(path).lexically_normal().string();
        bool known = false;
        for (const Device &device : list)
            known = known || device.displayName == full;
        if (known) {
            PostLog(sink, "warning", "This file is already opened", kLogWarning);
            continue;
        }
        if (openImage(full, list))
            ++added;
        else
            PostLog(sink, "error", fmt::format("Open: {} failed", full), kLogError);
    }
    return added;
}

} // namespace ks
