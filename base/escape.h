// Text read from a volume or a disk shown where raw bytes would do harm: a
// terminal (escape sequences, forged rows) or a mounted folder (slash, NUL).
#pragma once

#include <string>
#include <string_view>

namespace ks {

// What escapeText turns into \xNN besides the C0 controls (0x00-0x1F) and
// DEL (0x7F), which it always escapes.
enum EscapeFlags : unsigned {
    kEscapeBackslash = 1, // "\" itself, so that every escape reads back one way
    kEscapeSlash = 2,     // "/", for one path component
    kEscapeNonUtf8 = 4,   // C1 controls (U+0080..U+009F) and bytes outside well-formed UTF-8
};
std::string escapeText(std::string_view text, unsigned flags);

// Control characters and the backslash escaped; other bytes stay as they are.
std::string escapeControl(std::string_view text);

// escapeControl, and "/" as \x2f: one path component. "", "." and ".."
// become "\x2e"-style forms as well, since a folder cannot hold them.
std::string escapeName(std::string_view name);

// For a terminal: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 escaped; everything else, the backslash included, kept.
std::string visibleText(std::string_view text);

} // namespace ks
