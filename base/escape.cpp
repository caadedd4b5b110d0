#include "base/escape.h"

#include <fmt/format.h>

namespace ks {

namespace {

bool needsEscape(unsigned char c, bool slash) { return c < 0x20 || c == 0x7F || c == '\\' || (slash && c == '/'); }

std::string escape(std::string_view text, bool slash) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needsEscape(c, slash))
            out += fmt::format("\\x{:02x}", c);
        else
            out += ch;
    }
    return out;
}

} // namespace

std::string escapeControl(std::string_view text) { return escape(text, false); }

std::string escapeName(std::string_view name) {
    if (name.empty())
        return "\\x00";
    if (name == "." || name == "..")
        return name == "." ? "\\x2e" : "\\x2e\\x2e";
    return escape(name, true);
}

} // namespace ks
