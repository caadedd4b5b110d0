// Disk-image files: a raw file is read from byte 0; a container is read
// through its format.
#pragma once

#include "storage/device.h"

#include <memory>
#include <optional>
#include <string>

namespace ks {

// The full, normal form of a path as devices record it.
std::string imagePath(const std::string &path);

// A kind 2 device named path, size bytes long in 512-byte sectors, as image
// files are listed; the caller adds its source or container.
Device imageFileDevice(const std::string &path, std::int64_t sizeBytes);

// Opens an image file read-only as a kind 2 device (with a source when it is
// a container); the caller analyses it. Nothing when it cannot be opened: errno tells why the
// file itself would not open; why is set when its contents could not be
// opened as what they are.
std::optional<Device> openImage(const std::string &path, std::string *why = nullptr);

// The bytes of an image file as its content says, for readers that hold a
// source rather than a device (RAID members): a container through its
// format, anything else the file itself. nullptr with why when it cannot be
// opened.
std::shared_ptr<const ByteSource> openImageSource(const std::string &path, std::string *why = nullptr);

} // namespace ks
