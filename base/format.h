// The fixed text forms of sizes and times, and decoding of names read from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ks {

// Size with one decimal in KB, MB, GB or TB (there is no bytes unit).
std::string FormatSize(std::int64_t bytes);

// Seconds since 1970-01-01 as "Y-M-D h:m:s" without leading zeros, no time zone.
std::string FormatTime(std::uint32_t seconds);

// Seconds since 1970-01-01 UTC as zero-padded local time "%Y-%m-%d %H:%M:%S";
// empty when the conversion fails.
std::string FormatLocalTime(std::int64_t seconds);

// UTF-8 up to the first NUL; invalid sequences become U+FFFD.
std::string Utf8ToText(const char *utf8);

// Bytes in the 8-bit code page (Windows-1252) as UTF-8 text. A count of 0
// means up to the first zero byte.
std::string AnsiToText(const void *bytes, std::size_t count);

// UTF-8 to UTF-16 code units and back (invalid input becomes U+FFFD).
std::u16string Utf8ToUtf16(const std::string &utf8);
std::string Utf16ToUtf8(const std::u16string &utf16);

} // namespace ks
