// Copy-out of guest files and folders through the one tree copier: the rules
// of the VMFS copy-out (new names only, safe names, cancel, summary), sparse
// output, hashes and damage maps.
#pragma once

#include "partitions/tsk_fs.h"
#include "vmfs/copy_tree.h"

#include <string>
#include <vector>

namespace ks {

// A guest entry to copy, with its guest path for the copy report.
struct GuestCopyItem {
    GuestEntry entry;
    std::string path; // "/Users/a"; empty: "/" and the entry's name
};

// Copies the entries (folders with everything below them, deleted names
// after live ones) into destination; every file and a summary are logged to
// the file system's log. The guest reader cannot tell where a file is empty,
// so a sparse copy (options.dense unset) leaves out the runs of zero bytes
// it reads, in 4 KiB blocks.
CopyOutResult copyGuestOut(GuestFileSystem &fs, const std::vector<GuestCopyItem> &items,
                           const std::filesystem::path &destination, const CopyProgress &progress = {},
                           const std::atomic<bool> *cancel = &jobCancel, const CopyOptions &options = {});
CopyOutResult copyGuestOut(GuestFileSystem &fs, const std::vector<GuestEntry> &entries,
                           const std::filesystem::path &destination, const CopyProgress &progress = {},
                           const std::atomic<bool> *cancel = &jobCancel, const CopyOptions &options = {});

} // namespace ks
