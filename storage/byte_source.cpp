#include "storage/byte_source.h"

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
    return result;
}

} // namespace ks
