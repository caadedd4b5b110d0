// Disk-image files: raw sectors from byte 0 of the file.
#pragma once

#include "base/log.h"
#include "storage/device.h"

#include <string>
#include <vector>

namespace ks {

// Opens an image file read-only, analyses it and appends it as a kind 2
// device; 0 when the file cannot be opened.
int openImage(const std::string &path, DeviceList &list);

// Opens several images in order; a path already open is reported as a
// warning and a failure as an error, and the others still open.
// Returns the number of images added.
int openImages(const std::vector<std::string> &paths, DeviceList &list, LogSink *sink);

} // namespace ks
