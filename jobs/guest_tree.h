// What a guest tab shows of a guest file system, free of any window: the
// texts of a file row and the statistics of folders and files.
#pragma once

#include "jobs/volume_tree.h"
#include "partitions/tsk_fs.h"

#include <string>
#include <vector>

namespace ks {

// A guest time (seconds since 1970) as the file lists show times; empty
// when it is unset or out of range.
std::string guestTimeText(std::int64_t seconds);

// The row of a guest entry; deleted names are red, as found files are.
FileRow guestFileRow(const GuestEntry &entry, const std::string &reference);

// Folders (with everything below them, each folder once) and files counted
// as the statistics count them; deleted names count too.
EntryCount countGuestEntries(GuestFileSystem &fs, const std::vector<GuestEntry> &entries);

} // namespace ks
