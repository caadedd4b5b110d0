// Content recognition of Office documents and the rename rule.
// Plain C++ and POSIX: no Qt, so the walk runs the same under the window,
// the command line and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace papyrid {

enum class DocKind { None, Xls, Doc, Ppt, Xlsx, Docx, Pptx };

// The extension the content calls for; empty for DocKind::None.
std::string_view extensionFor(DocKind kind);

// Compound file: the directory sector starts at (first directory sector + 1)
// * 512; the header holds that sector number at offset 48.
inline constexpr std::size_t kCompoundHeaderBytes = 1024;
inline constexpr std::size_t kCompoundDirFieldOffset = 48;
inline constexpr std::size_t kCompoundDirBytes = 1024;   // eight 128-byte entries
inline constexpr std::size_t kCompoundEntryBytes = 128;

// Zipped XML: a window of the file searched for local file headers.
inline constexpr std::uint64_t kZipWindowOffset = 512;
inline constexpr std::size_t kZipWindowBytes = 2048;
inline constexpr std::size_t kZipLastHeaderPos = 1535;
inline constexpr std::size_t kZipNameOffset = 30;   // file name inside a local header

// Byte offset of the directory sector named by the header's 32-bit field.
std::uint64_t compoundDirectoryOffset(std::span<const std::uint8_t, kCompoundHeaderBytes> header);

// Entries 0 to 7 in order, per entry "Work"/"Book", then "Word", then "Powe"
// as the first four UTF-16LE characters of the entry name.
DocKind recogniseCompoundDirectory(std::span<const std::uint8_t, kCompoundDirBytes> dir);

// Positions 0 to 1535 in increasing order; at each PK\3\4 the name decides:
// "xl/", then "word/", then "ppt/".
DocKind recogniseZipWindow(std::span<const std::uint8_t, kZipWindowBytes> window);

// Reads through a file descriptor with pread; bytes past the end count as zero.
// Compound tests first, the zip window only when they found nothing.
DocKind recogniseFd(int fd);

// The file name with its extension replaced: everything up to and including
// the last '.', then the extension; a name without '.' gets '.' + extension.
// Takes a bare file name, so dots in the folders above never count.
std::string renamedFileName(std::string_view fileName, std::string_view extension);

}  // namespace papyrid
