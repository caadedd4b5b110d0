#include "base/escape.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(Escape, ControlCharactersSlashAndDotsBecomeVisible) {
    struct Case {
        std::string in, control, name;
    };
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

} // namespace
} // namespace ks
