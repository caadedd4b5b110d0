/*
 * Writes bytes that could upset a terminal or a path as \xNN and copies the rest. escapeText does
 * the work in one pass over the input, with utf8Length telling it which high bytes form a real
 * character. The other public functions choose its flags, and escapeName first deals with the
 * names that need more than a byte-by-byte rule. No state outlives a call.
 */
#include "base/escape.h"

namespace ks {

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (lead byte 0x80 or
// above), or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 and above would pass U+10FFFF, so
    // they give 0 just as a stray continuation byte does.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    for (std::size_t k = 1; n && k < n; ++k)
        if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            n = 0;
    if (n == 3 || n == 4) {
        const auto c1 = static_cast<unsigned char>(text[i + 1]);
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 >= 0x90))
            n = 0;
    }
    return n;
}

} // namespace

std::string escapeText(std::string_view text, unsigned flags) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 || !(flags & kEscapeNonUtf8)) {
            if (c < 0x20 || c == 0x7F || (c == '\\' && (flags & kEscapeBackslash)) ||
                (c == '/' && (flags & kEscapeSlash)))
                escape(c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t n = utf8Length(text, i);
        // U+0080..U+009F are the C1 controls (CSI among them).
        const bool c1Control = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (n == 0 || c1Control) {
            // A malformed byte is escaped alone, so a valid character right after it survives: E2
            // 41 becomes \xe2A. A C1 control is well formed and has both bytes escaped: C2 9B
            // becomes \xc2\x9b.
            const std::size_t bad = n == 0 ? 1 : 2;
            for (std::size_t k = 0; k < bad; ++k)
                escape(static_cast<unsigned char>(text[i + k]));
            i += bad;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string escapeControl(std::string_view text) { return escapeText(text, kEscapeBackslash); }

std::string escapeName(std::string_view name) {
    if (name.empty())
        return "\\x00";
    // escapeText leaves dots alone, so these two names need their own case; "..." passes
    // unchanged.
    if (name == "." || name == "..")
        return name == "." ? "\\x2e" : "\\x2e\\x2e";
    return escapeText(name, kEscapeBackslash | kEscapeSlash);
}

std::string visibleText(std::string_view text) { return escapeText(text, kEscapeNonUtf8); }

} // namespace ks
