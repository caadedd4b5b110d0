#include "storage/byte_source.h"

#include "base/log.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace ks {

ReadResult readChecked(const ByteSource &source, std::span<std::byte> out, std::int64_t offset) {
    ReadResult refused;
    refused.error = std::errc::invalid_argument;
    if (out.empty() || out.data() == nullptr) {
        refused.why = fmt::format("{}: empty read at {}", source.describe(), offset);
        return refused;
    }
    if (offset < 0 || out.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset)) {
        refused.why = fmt::format("{}: read of {} bytes at {} is out of range", source.describe(), out.size(), offset);
        return refused;
    }
    const std::int64_t size = source.size();
    if (offset >= size)
        return {};
    const auto fits = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, static_cast<std::int64_t>(out.size())));
    ReadResult result = source.readAt(out.first(fits), offset);
    result.bytes = std::min(result.bytes, fits);
    // Kept for the log line of whoever reports the failure; the outermost
    // source's reason, noted last, is the one kept.
    if (!result.ok())
        noteReadFailure(result.why);
    return result;
}

ReadResult ByteSource::readScattered(std::span<const std::span<std::byte>> pieces, std::int64_t offset) const {
    ReadResult result;
    for (std::span<std::byte> piece : pieces) {
        if (piece.empty())
            continue;
        ReadResult got = readChecked(*this, piece, offset + static_cast<std::int64_t>(result.bytes));
        result.bytes += got.bytes;
        if (!got.ok()) {
            result.error = got.error;
            result.why = std::move(got.why);
            return result;
        }
        if (got.bytes < piece.size())
            break;
    }
    return result;
}

} // namespace ks
