#include "storage/file_source.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

namespace ks {

std::shared_ptr<FileSource> FileSource::open(const std::string &path, std::string *why) {
    std::string reason;
    os::Handle handle = os::openRead(path, &reason);
    if (handle == os::kNoHandle) {
        if (why)
            *why = fmt::format("{}: {}", path, reason);
        return nullptr;
    }
    // A file whose size the system does not tell (not a regular file or a
    // block device) opens as empty.
    const std::int64_t size = std::max<std::int64_t>(0, os::sizeOf(handle));
    return std::shared_ptr<FileSource>(new FileSource(handle, size, path));
}

FileSource::~FileSource() { os::close(handle_); }

ReadResult FileSource::readAt(std::span<std::byte> out, std::int64_t offset) const {
    constexpr std::size_t kPiece = 1u << 30; // os::readAt takes 32-bit lengths
    ReadResult result;
    while (result.bytes < out.size()) {
        const auto want = static_cast<std::uint32_t>(std::min(kPiece, out.size() - result.bytes));
        const std::int64_t at = offset + static_cast<std::int64_t>(result.bytes);
        const std::int64_t got = os::readAt(handle_, out.data() + result.bytes, want, at);
        if (got < 0) {
            result.error = std::errc::io_error;
            result.why = fmt::format("{}: read of {} bytes at {} failed ({})", path_, want, at, os::lastErrorText());
            return result;
        }
        result.bytes += static_cast<std::size_t>(got);
        if (static_cast<std::uint32_t>(got) < want)
            break;
    }
    return result;
}

ReadResult FileSource::readScattered(std::span<const std::span<std::byte>> pieces, std::int64_t offset) const {
    ReadResult result;
    const std::int64_t got = os::readScattered(handle_, pieces, offset);
    if (got < 0) {
        result.error = std::errc::io_error;
        result.why = fmt::format("{}: scattered read at {} failed ({})", path_, offset, os::lastErrorText());
        return result;
    }
    result.bytes = static_cast<std::size_t>(got);
    return result;
}

} // namespace ks
