#include "jobs/sources.h"

#include "partitions/analyse.h"
#include "storage/image.h"

#include <fmt/format.h>
#include <iterator>

namespace ks {

namespace {

void analyse(Device &device) {
    OpenDevice open(device);
    if (open.ok())
        analyseDevice(device, open.handle());
}

// Disks are analysed as if their size were unknown, as the enumeration always
// did: a disk without a map then shows only a file system that brings its
// own size.
void analyseDisks(DeviceList &list, DeviceList::iterator first) {
    for (auto it = first; it != list.end(); ++it) {
        const std::int64_t size = it->sizeBytes;
        it->sizeBytes = 0;
        analyse(*it);
        it->sizeBytes = size;
    }
}

} // namespace

int addImage(const std::string &path, DeviceList &list, std::string *why) {
    std::optional<Device> device = openImage(path, why);
    if (!device)
        return 0;
    analyse(*device);
    list.push_back(std::move(*device));
    return 1;
}

int addImages(const std::vector<std::string> &paths, DeviceList &list, LogSink *sink) {
    int added = 0;
    for (const std::string &path : paths) {
        const std::string full = imagePath(path);
        bool known = false;
        for (const Device &device : list)
            known = known || device.displayName == full;
        if (known) {
            PostLog(sink, "warning", "This file is already opened", kLogWarning);
            continue;
        }
        std::string why;
        if (addImage(full, list, &why)) {
            ++added;
        } else {
            PostLog(sink, "error", fmt::format("Open: {} failed", full), kLogError);
            if (!why.empty())
                PostLog(sink, "error", why, kLogError);
        }
    }
    return added;
}

int addDiskPath(const std::string &node, DeviceList &list, LogSink *sink) {
    const std::size_t before = list.size();
    if (!openDiskPath(node, list, sink))
        return 0;
    analyseDisks(list, std::next(list.begin(), static_cast<std::ptrdiff_t>(before)));
    return 1;
}

int addMachineDisks(DeviceList &list, LogSink *sink, EnumerationReport *report) {
    const std::size_t before = list.size();
    const int result = enumerateDisks(list, sink, report);
    analyseDisks(list, std::next(list.begin(), static_cast<std::ptrdiff_t>(before)));
    applyMountNames(list, os::listMountedPartitions());
    return result;
}

} // namespace ks
