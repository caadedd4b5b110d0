// Batch mode: Papyrid --cli FOLDER [--dry-run]
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace papyrid {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNoFolder = 1;
inline constexpr int kExitUsage = 2;

// `args` are the words after "--cli". Prints one line per file: the full
// path before renaming, a tab, then "成功" or "失败".
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace papyrid
