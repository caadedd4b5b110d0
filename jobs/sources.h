// Opening sources for the front ends: storage/ opens the device, then its
// partitions are found here.
#pragma once

#include "base/log.h"
#include "storage/device.h"
#include "storage/disks.h"

#include <string>
#include <vector>

namespace ks {

// Opens an image file (raw or a container), analyses it and appends it; 0
// when it cannot be opened, with the reason in why.
int addImage(const std::string &path, DeviceList &list, std::string *why = nullptr);

// Opens several images in order; a path already open is reported as a
// warning and a failure as an error, and the others still open.
// Returns the number of images added.
int addImages(const std::vector<std::string> &paths, DeviceList &list, LogSink *sink);

// The disk of one block-device node, analysed and appended; 0 when it cannot
// be opened.
int addDiskPath(const std::string &node, DeviceList &list, LogSink *sink);

// Every whole disk of the machine, analysed, then mounted partitions named
// after their mount points.
int addMachineDisks(DeviceList &list, LogSink *sink, EnumerationReport *report = nullptr);

} // namespace ks
