// Sparse extents of virtual disks, read through their grain directory and
// grain tables: the hosted sparse format ("KDMV"), the ESX snapshot format
// ("COWD", vmfsSparse) and SEsparse. A grain the extent does not hold is read
// from the parent disk (zeros without one); a grain marked zero reads zeros.
#pragma once

#include "storage/byte_source.h"

#include <memory>
#include <optional>
#include <string>

namespace ks {

// Whether the file starts with the header of one of the three formats.
bool isSparseExtent(const ByteSource &file);

// The descriptor text a hosted sparse file carries inside; nothing when the
// file has none (why stays empty) or it cannot be read (why set).
std::optional<std::string> embeddedDescriptor(const ByteSource &file, std::string *why);

// Opens a sparse extent over its file; parent gives the bytes of the same
// range of the disk below it, or is nullptr. nullptr with why set when the
// header or the grain directory is damaged or of a kind not read.
std::shared_ptr<const ByteSource> openSparseExtent(std::shared_ptr<const ByteSource> file,
                                                   std::shared_ptr<const ByteSource> parent, std::string *why);

} // namespace ks
