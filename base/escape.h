// Names read from a volume shown where raw bytes would do harm: a terminal
// (escape sequences, forged rows) or a mounted folder (slash, NUL).
#pragma once

#include <string>
#include <string_view>

namespace ks {

// Control characters (0x00-0x1F, 0x7F) as \xNN, and a backslash as \x5c so
// that every escape reads back one way. Other bytes stay as they are.
std::string escapeControl(std::string_view text);

// escapeControl, and "/" as \x2f: one path component. "", "." and ".."
// become "\x2e"-style forms as well, since a folder cannot hold them.
std::string escapeName(std::string_view name);

} // namespace ks
