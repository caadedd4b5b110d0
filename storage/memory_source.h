// A byte source over a buffer: devices for tests that need no files.
#pragma once

#include "storage/byte_source.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ks {

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes, std::string name = "memory")
        : bytes_(std::move(bytes)), name_(std::move(name)) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        if (offset < 0 || offset >= size())
            return {};
        const auto n = std::min<std::size_t>(out.size(), bytes_.size() - static_cast<std::size_t>(offset));
        std::memcpy(out.data(), bytes_.data() + offset, n);
        return {n, {}, {}};
    }
    std::string describe() const override { return name_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::string name_;
};

} // namespace ks
