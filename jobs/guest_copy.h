// Copy-out of guest files and folders, with the rules of the VMFS copy-out.
#pragma once

#include "partitions/tsk_fs.h"
#include "vmfs/copy_tree.h"

namespace ks {

// Copies the entries (folders with everything below them, deleted names
// after live ones) into destination; every file and a summary are logged to
// the file system's log.
CopyOutResult copyGuestOut(GuestFileSystem &fs, const std::vector<GuestEntry> &entries,
                           const std::filesystem::path &destination, const CopyProgress &progress = {},
                           const std::atomic<bool> *cancel = &jobCancel);

} // namespace ks
