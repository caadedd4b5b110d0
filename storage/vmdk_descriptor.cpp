/*
 * Reads a descriptor's text in one pass into a VmdkDescriptor. parseVmdkDescriptor cuts the text
 * into trimmed lines, hands extent lines to extentLine and keeps two of the "key=value" settings;
 * the rest is skipped. The helpers work on views into the caller's text, and what lands in the
 * result is copied into strings, so the result does not depend on that text afterwards.
 */
#include "storage/vmdk_descriptor.h"

#include <charconv>
#include <fmt/format.h>

namespace ks {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The carriage return goes too, so text with CRLF line ends parses like text with LF.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string unquote(std::string_view s) {
    s = trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return std::string(s);
}

// The number must fill the whole trimmed text: "12x", "-1", an empty text and a value beyond 64
// bits all fail. After "12x" value already holds 12, so use it only on true.
bool number(std::string_view s, std::uint64_t &value) {
    s = trim(s);
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    return error == std::errc{} && end == s.data() + s.size();
}

// ACCESS SECTORS TYPE ["FILE" [OFFSET]]
std::optional<VmdkExtentLine> extentLine(std::string_view line) {
    VmdkExtentLine e;
    std::vector<std::string_view> words;
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos)
            end = line.size();
        // The word is empty only when the line ran out before its third word.
        if (end == at)
            return std::nullopt;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    e.access = words[0];
    e.type = words[2];
    if (!number(words[1], e.sectors))
        return std::nullopt;
    std::string_view rest = trim(line.substr(at));
    // An extent may end after its type, with no file behind it; file stays empty and offset 0.
    if (rest.empty())
        return e;
    if (rest.front() != '"')
        return std::nullopt;
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    e.file = std::string(rest.substr(1, close - 1));
    rest = trim(rest.substr(close + 1));
    if (!rest.empty() && !number(rest, e.offset))
        return std::nullopt;
    return e;
}

} // namespace

std::uint64_t VmdkDescriptor::sectors() const {
    std::uint64_t total = 0;
    for (const VmdkExtentLine &e : extents)
        total += e.sectors;
    return total;
}

bool looksLikeVmdkDescriptor(std::string_view head) {
    return head.find("# Disk DescriptorFile") != std::string_view::npos ||
           (head.find("createType") != std::string_view::npos && head.find("version=") != std::string_view::npos);
}

std::optional<VmdkDescriptor> parseVmdkDescriptor(std::string_view text, std::string *why) {
    VmdkDescriptor d;
    std::size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        // For a last line without a newline this is one past the size, which ends the loop.
        start = end + 1;
        // Blank and comment lines count too, so the number in an error matches the text.
        ++lineNumber;
        if (line.empty() || line.front() == '#')
            continue;
        // A sparse file's embedded descriptor is padded with zeros.
        if (line.front() == '\0')
            break;
        const std::size_t eq = line.find('=');
        // Extents are recognised before the '=' is considered, so a file name such as "a=b.vmdk"
        // does not turn its line into a setting.
        const bool isExtent = line.starts_with("RW ") || line.starts_with("RDONLY ") || line.starts_with("NOACCESS ");
        if (isExtent) {
            auto e = extentLine(line);
            if (!e) {
                if (why)
                    *why = fmt::format("descriptor line {} is not an extent: {}", lineNumber, line);
                return std::nullopt;
            }
            d.extents.push_back(std::move(*e));
        } else if (eq != std::string_view::npos) {
            const std::string_view key = trim(line.substr(0, eq));
            if (key == "createType")
                d.createType = unquote(line.substr(eq + 1));
            else if (key == "parentFileNameHint")
                d.parentHint = unquote(line.substr(eq + 1));
        }
    }
    if (d.extents.empty()) {
        if (why)
            *why = "the descriptor names no extent";
        return std::nullopt;
    }
    return d;
}

std::string descriptorFileName(const std::string &name) {
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

} // namespace ks
