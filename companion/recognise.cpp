/*
 * Tells which kind of Office document a file holds from bytes at a few places, and builds the
 * matching file name. recogniseFd() reads the header, follows its sector number to the directory
 * entries, and scans the zip window only when those match nothing. Its reads go through
 * readZeroFilled(), so short files and read errors reach the matchers as zeros instead of as
 * failures.
 */
#include "recognise.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace papyrid {

namespace {

// Assembled byte by byte, so alignment and host byte order do not matter: 01 02 00 00 gives 513.
std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
           | std::uint32_t(p[3]) << 24;
}

// True when the UTF-16LE text at p begins with the ASCII prefix.
bool utf16StartsWith(const std::uint8_t* p, std::string_view prefix)
{
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (p[2 * i] != std::uint8_t(prefix[i]) || p[2 * i + 1] != 0)
            return false;
    }
    return true;
}

bool asciiStartsWith(const std::uint8_t* p, std::string_view prefix)
{
    return std::memcmp(p, prefix.data(), prefix.size()) == 0;
}

// Fills the whole buffer; what lies past the end of the file stays zero.
// A read error leaves the rest zero as well.
void readZeroFilled(int fd, std::uint64_t offset, std::span<std::uint8_t> out)
{
    std::fill(out.begin(), out.end(), std::uint8_t(0));
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return less than asked, so each round continues at offset + done; 0 means the
        // end of the file.
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

}  // namespace

std::string_view extensionFor(DocKind kind)
{
    switch (kind) {
    case DocKind::Xls: return "xls";
    case DocKind::Doc: return "doc";
    case DocKind::Ppt: return "ppt";
    case DocKind::Xlsx: return "xlsx";
    case DocKind::Docx: return "docx";
    case DocKind::Pptx: return "pptx";
    case DocKind::None: break;
    }
    return {};
}

// Widened to 64 bits before adding 1, so the sector number 0xFFFFFFFF does not wrap to offset 0.
// Sector number 2 gives 3 * 512 = 1536.
std::uint64_t compoundDirectoryOffset(std::span<const std::uint8_t, kCompoundHeaderBytes> header)
{
    // 32-bit sector number: the largest offset is just under 2^41, within off_t.
    return (std::uint64_t(le32(header.data() + kCompoundDirFieldOffset)) + 1) * 512;
}

DocKind recogniseCompoundDirectory(std::span<const std::uint8_t, kCompoundDirBytes> dir)
{
    // Entry order outranks the order of the names: "Word" in entry 1 wins over "Book" in entry 3.
    for (std::size_t e = 0; e < kCompoundDirBytes / kCompoundEntryBytes; ++e) {
        const std::uint8_t* name = dir.data() + e * kCompoundEntryBytes;
        if (utf16StartsWith(name, "Work") || utf16StartsWith(name, "Book"))
            return DocKind::Xls;
        if (utf16StartsWith(name, "Word"))
            return DocKind::Doc;
        if (utf16StartsWith(name, "Powe"))
            return DocKind::Ppt;
    }
    return DocKind::None;
}

DocKind recogniseZipWindow(std::span<const std::uint8_t, kZipWindowBytes> window)
{
    static constexpr std::uint8_t kLocalHeader[4] = {0x50, 0x4B, 0x03, 0x04};
    // The longest prefix read ("word/") ends at 1535 + 30 + 5, well inside the window.
    static_assert(kZipLastHeaderPos + kZipNameOffset + 5 <= kZipWindowBytes);
    // Moves one byte at a time, as a header may start anywhere. A header with some other name does
    // not end the search.
    for (std::size_t i = 0; i <= kZipLastHeaderPos; ++i) {
        const std::uint8_t* p = window.data() + i;
        if (std::memcmp(p, kLocalHeader, 4) != 0)
            continue;
        const std::uint8_t* name = p + kZipNameOffset;
        if (asciiStartsWith(name, "xl/"))
            return DocKind::Xlsx;
        if (asciiStartsWith(name, "word/"))
            return DocKind::Docx;
        if (asciiStartsWith(name, "ppt/"))
            return DocKind::Pptx;
    }
    return DocKind::None;
}

DocKind recogniseFd(int fd)
{
    std::array<std::uint8_t, kCompoundHeaderBytes> header;
    readZeroFilled(fd, 0, header);
    std::array<std::uint8_t, kCompoundDirBytes> dir;
    readZeroFilled(fd, compoundDirectoryOffset(header), dir);
    if (const DocKind kind = recogniseCompoundDirectory(dir); kind != DocKind::None)
        return kind;

    std::array<std::uint8_t, kZipWindowBytes> window;
    readZeroFilled(fd, kZipWindowOffset, window);
    return recogniseZipWindow(window);
}

std::string renamedFileName(std::string_view fileName, std::string_view extension)
{
    std::string out;
    // "a.b.txt" with "doc" becomes "a.b.doc", "notes" becomes "notes.doc", and ".profile" becomes
    // ".doc" because its only dot comes first.
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) {
        out.assign(fileName);
        out += '.';
    } else {
        out.assign(fileName.substr(0, dot + 1));
    }
    out += extension;
    return out;
}

}  // namespace papyrid
