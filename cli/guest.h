// ls, cat, cp and stat on a guest file system (a partition that is not VMFS):
// paths are the guest's own ("/Users/a/b.txt").
#pragma once

#include "cli/command.h"
#include "partitions/tsk_fs.h"

#include <string>
#include <vector>

namespace ks::cli {

void guestLs(Context &context, GuestFileSystem &fs, const std::string &path, bool recursive, bool json);
void guestCat(Context &context, GuestFileSystem &fs, const std::string &path);
void guestCp(Context &context, GuestFileSystem &fs, const std::vector<std::string> &paths,
             const std::string &destination, bool recursive);
void guestStat(Context &context, GuestFileSystem &fs, const std::string &path, bool json);

} // namespace ks::cli
