// Entries by path as the trees show them: a top-level container name
// ("Root", "Metafiles", "Extra Found Files") then names below it.
#pragma once

#include "vmfs/volume.h"

#include <string>
#include <vector>

namespace ks {

// The non-empty names between slashes.
std::vector<std::string> splitVolumePath(const std::string &path);

// The entry a path names ("/Root/vm/disk.vmdk" or "Root/vm"); the first
// match wins where names repeat. nullptr when nothing matches or the path
// names no entry ("/").
VmfsFileEntry *findEntryByPath(VmfsVolume &volume, const std::string &path);

} // namespace ks
