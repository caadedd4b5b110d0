// ls, cat, cp and stat on a guest file system (a partition that is not VMFS):
// paths are the guest's own ("/Users/a/b.txt").
#pragma once

#include "cli/command.h"
#include "jobs/guest_copy.h"
#include "partitions/tsk_fs.h"

#include <optional>

#include <string>
#include <vector>

namespace ks::cli {

void guestLs(Context &context, GuestFileSystem &fs, const std::string &path, bool recursive, bool json);
void guestCat(Context &context, GuestFileSystem &fs, const std::string &path);
// The entries cp copies for these guest paths ("/" stands for the root's
// entries); nothing after reporting why.
std::optional<std::vector<GuestCopyItem>> guestCopyItems(Context &context, GuestFileSystem &fs,
                                                         const std::vector<std::string> &paths, bool recursive);
void guestStat(Context &context, GuestFileSystem &fs, const std::string &path, bool json);

} // namespace ks::cli
