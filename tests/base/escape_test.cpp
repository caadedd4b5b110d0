/*
 * Checks the three escaping functions against tables of raw input and expected text, comparing
 * whole strings byte for byte.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(Escape, ControlCharactersSlashAndDotsBecomeVisible) {
    struct Case {
        std::string in, control, name;
    };
    // escapeName adds to escapeControl the slash, the names "." and "..", and the empty name,
    // which becomes \x00. Both escape the backslash, so a typed "\x1b" stays distinct from an
    // escaped control byte. The NUL case gives its length, as a plain literal would end at the
    // NUL.
    const Case cases[] = {
        {"plain name.vmdk", "plain name.vmdk", "plain name.vmdk"},
        {"red\x1b[31m", "red\\x1b[31m", "red\\x1b[31m"},
        {"bell\a\nrow", "bell\\x07\\x0arow", "bell\\x07\\x0arow"},
        {"a/b", "a/b", "a\\x2fb"},
        {"back\\slash", "back\\x5cslash", "back\\x5cslash"},
        {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"\xe4\xb8\xad.txt", "\xe4\xb8\xad.txt", "\xe4\xb8\xad.txt"},
        {".", ".", "\\x2e"},
        {"..", "..", "\\x2e\\x2e"},
        {"", "", "\\x00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escapeControl(c.in), c.control);
        EXPECT_EQ(escapeName(c.in), c.name);
    }
}

TEST(Escape, VisibleTextKeepsWellFormedUtf8AndEscapesTheRest) {
    struct Case {
        std::string in, out;
    };
    // Bytes of a malformed sequence are escaped one by one. The literal is split after \x9b
    // because a hex escape would swallow the following "2".
    const Case cases[] = {
        {"back\\slash a/b", "back\\slash a/b"},                    // kept for a terminal
        {"esc\x1b[2J del\x7f", "esc\\x1b[2J del\\x7f"},
        {"csi\xc2\x9b" "2J nbsp\xc2\xa0", "csi\\xc2\\x9b2J nbsp\xc2\xa0"}, // C1 escaped, U+00A0 kept
        {"\xe4\xb8\xad \xf0\x9f\x98\x80", "\xe4\xb8\xad \xf0\x9f\x98\x80"},
        {"lone\xff", "lone\\xff"},
        {"cut\xe4\xb8", "cut\\xe4\\xb8"},                          // sequence cut short at the end
        {"overlong\xc0\xaf \xe0\x80\xaf", "overlong\\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"past\xf4\x90\x80\x80", "past\\xf4\\x90\\x80\\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(visibleText(c.in), c.out);
    }
}

} // namespace
} // namespace ks
