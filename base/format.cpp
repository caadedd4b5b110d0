/*
 * Turns sizes and times into text and converts names between UTF-8, UTF-16 and Windows-1252. The
 * conversions meet in single code points: nextCodePoint takes them out of UTF-8 and appendUtf8
 * writes them back, while the UTF-16 functions split and join surrogate pairs themselves.
 * Malformed input never stops a conversion; it leaves U+FFFD in the result and decoding goes on.
 * The functions share only a constant table.
 */
#include "base/format.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace ks {

namespace {

std::string oneDecimal(double value, const char *unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f%s", value, unit);
    return buffer;
}

// Both century cases occur within 32-bit seconds, which reach into 2106: 2000 is a leap year, 2100
// is not.
bool isLeap(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Writes one to four bytes, six bits in each continuation byte: U+20AC becomes E2 82 AC.
// Surrogates are not checked for here, so callers must replace them with U+FFFD first.
void appendUtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one code point starting at s[i] (i < n) and advances i. Malformed,
// overlong, surrogate and out-of-range sequences give U+FFFD and consume the
// longest valid prefix (at least one byte).
char32_t nextCodePoint(const unsigned char *s, std::size_t n, std::size_t &i) {
    unsigned char lead = s[i];
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1; cp = lead & 0x1F; min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2; cp = lead & 0x0F; min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3; cp = lead & 0x07; min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        // The byte that breaks the sequence is not consumed, so E2 41 gives U+FFFD and then "A".
        // The test of j comes first because the input may end inside a sequence.
        if (j >= n || (s[j] & 0xC0) != 0x80) {
            i = j;
            return 0xFFFD;
        }
        cp = (cp << 6) | (s[j] & 0x3F);
        // Reject overlong forms, surrogates and values above U+10FFFF early,
        // at the second byte, so the next byte starts a new sequence.
        if (k == 0) {
            bool bad = (lead == 0xE0 && s[j] < 0xA0) || (lead == 0xED && s[j] >= 0xA0) ||
                       (lead == 0xF0 && s[j] < 0x90) || (lead == 0xF4 && s[j] >= 0x90);
            if (bad) {
                // j still points at the second byte, which is then decoded on its own: ED A0 80, a
                // surrogate, gives three U+FFFD.
                i = j;
                return 0xFFFD;
            }
        }
    }
    i = j;
    return cp < min ? 0xFFFD : cp;
}

// Windows-1252 0x80..0x9F; the five unassigned bytes map to the C1 controls.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

} // namespace

std::string FormatSize(std::int64_t bytes) {
    double c = static_cast<double>(bytes);
    double k = c * 0.0009765625;
    double m = k * 0.0009765625;
    double g = m * 0.0009765625;
    // The unit changes at fractions of a GB, not at 1024 of the smaller unit. Below 0.0001 GB
    // (about 105 KB) the size is in KB, then in MB up to 0.1 GB (102.4 MB): 100 KB gives "100.0
    // KB", 512 KB gives "0.5 MB" and 200 MB gives "0.2 GB".
    if (g < 0.1 && g > 0.0001)
        return oneDecimal(m, " MB");
    if (g < 0.0001)
        return oneDecimal(k, " KB");
    if (g / 1024 > 1)
        return oneDecimal(g / 1024, " TB");
    return oneDecimal(g, " GB");
}

std::string FormatTime(std::uint32_t seconds) {
    std::uint32_t days = seconds / 86400;
    std::uint32_t rest = seconds % 86400;
    unsigned year = 1970;
    for (;;) {
        std::uint32_t length = isLeap(year) ? 366 : 365;
        if (days < length)
            break;
        days -= length;
        ++year;
    }
    // Per-call table: February depends on the year found.
    const unsigned monthDays[12] = {31, isLeap(year) ? 29u : 28u, 31, 30, 31, 30,
                                    31, 31, 30, 31, 30, 31};
    unsigned month = 1;
    // days is now the zero-based day of the year, hence the + 1 when printing. 951782400 is day
    // 11016; the years up to 2000 take 10957 and January 31, which leaves 28 and prints "2000-2-29
    // 0:0:0".
    while (month < 12 && days >= monthDays[month - 1]) {
        days -= monthDays[month - 1];
        ++month;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%u-%u-%u %u:%u:%u", year, month, days + 1,
                  rest / 3600, (rest % 3600) / 60, rest % 60);
    return buffer;
}

std::string FormatLocalTime(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local))
        return {};
    char buffer[128];
    // strftime returns 0 when the text does not fit, which makes the result empty.
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

std::string Utf8ToText(const char *utf8) {
    if (!utf8)
        return {};
    const auto *s = reinterpret_cast<const unsigned char *>(utf8);
    std::size_t n = std::strlen(utf8);
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;)
        appendUtf8(out, nextCodePoint(s, n, i));
    return out;
}

std::string AnsiToText(const void *bytes, std::size_t count) {
    if (!bytes)
        return {};
    const auto *s = static_cast<const unsigned char *>(bytes);
    // With a count of 0 the buffer must hold a zero byte, so an empty field must not be passed as
    // 0. With any other count, zero bytes are kept as text.
    if (count == 0)
        count = std::strlen(static_cast<const char *>(bytes));
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char b = s[i];
        // Outside the table a byte is its own code point: 0x80 becomes U+20AC, 0xE9 stays U+00E9.
        char32_t cp = (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : b;
        appendUtf8(out, cp);
    }
    return out;
}

std::u16string Utf8ToUtf16(const std::string &utf8) {
    const auto *s = reinterpret_cast<const unsigned char *>(utf8.data());
    std::size_t n = utf8.size();
    std::u16string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        char32_t cp = nextCodePoint(s, n, i);
        if (cp >= 0x10000) {
            // The 20 bits left after the subtraction are split in two halves: U+1F600 leaves
            // 0xF600 and becomes D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string &utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t unit = utf16[i];
        // A high surrogate counts only with a low one right after it; alone, or at the end, it
        // becomes U+FFFD and the next unit is read afresh.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

} // namespace ks
