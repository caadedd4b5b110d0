/*
 * Checks the text formatting of sizes and times and the conversion of UTF-8 and code page bytes to
 * text, by exact output. One test changes the process's time zone and puts it back.
 */
#include "base/format.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace ks {
namespace {

// The pairs one byte apart pin the unit changes: 107374182 is just under a tenth of a GB
// (107374182.4) and stays in MB, the next byte gives GB. Exactly 1024 GB is still GB.
TEST(FormatSize, BoundariesOfEachUnit) {
    const struct {
        std::int64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0.0 KB"},
        {1023, "1.0 KB"},
        {1536, "1.5 KB"},
        {100000, "97.7 KB"},
        {107374, "104.9 KB"},
        {107375, "0.1 MB"},
        {1048576, "1.0 MB"},
        {107374182, "102.4 MB"},
        {107374183, "0.1 GB"},
        {1099511627776, "1024.0 GB"},
        {1099511627777, "1.0 TB"},
        {-1, "-0.0 KB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

// 2000 has a February 29 and 2100 does not; the largest 32-bit value falls in 2106.
TEST(FormatTime, CalendarWithoutLeadingZeros) {
    const struct {
        std::uint32_t seconds;
        const char *text;
    } cases[] = {
        {0, "1970-1-1 0:0:0"},
        {951782400, "2000-2-29 0:0:0"},
        {951868800, "2000-3-1 0:0:0"},
        {4107542400u, "2100-3-1 0:0:0"},
        {4294967295u, "2106-2-7 6:28:15"},
        {1393923907, "2014-3-4 9:5:7"},
        {1704067199, "2023-12-31 23:59:59"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FormatTime(c.seconds), c.text) << c.seconds;
}

TEST(FormatLocalTime, PadsEveryFieldInLocalTime) {
    const char *old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    // POSIX counts offsets west of UTC, hence the minus. 1388530800 is 23:00 UTC on December 31
    // and so midnight here.
    setenv("TZ", "UTC-1", 1); // one hour east of UTC
    tzset();
    EXPECT_EQ(FormatLocalTime(1388530800), "2014-01-01 00:00:00");
    EXPECT_EQ(FormatLocalTime(1393920307), "2014-03-04 09:05:07");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// An overlong or surrogate form gives one U+FFFD per byte, but a sequence cut short gives a single
// one for its two bytes.
TEST(Utf8ToText, DecodesAndReplacesInvalidSequences) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"plain.vmdk", "plain.vmdk"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE6\x96\x87\xE4\xBB\xB6", "\xE6\x96\x87\xE4\xBB\xB6"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},            // stray byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong slash
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"x\xE6\x96", "x\xEF\xBF\xBD"},                // cut short at the end
    };
    for (const auto &c : cases)
        EXPECT_EQ(Utf8ToText(c.in), c.out) << c.in;
}

// A count of 0 reads up to the NUL; a count of 7 converts all seven bytes, the NUL included.
TEST(AnsiToText, CodePageAndCount) {
    EXPECT_EQ(AnsiToText("", 0), "");
    EXPECT_EQ(AnsiToText("abc\0def", 0), "abc");
    EXPECT_EQ(AnsiToText("abc\0def", 7), std::string("abc\0def", 7));
    EXPECT_EQ(AnsiToText("\xE9t\xE9", 0), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(AnsiToText("\x80", 0), "\xE2\x82\xAC"); // euro sign
}

} // namespace
} // namespace ks
