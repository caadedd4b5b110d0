// Bounds-checked little- and big-endian field access over a byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ks {

enum class Endian { Little, Big };

// A read-only view of bytes read from a device. Every getter takes the
// offset of the field; a field that does not fit in the view reads as 0,
// so a short read can never make a decoder run past its buffer.
class ByteView {
public:
    ByteView() = default;
    ByteView(const void *data, std::size_t size)
        : data_(static_cast<const std::uint8_t *>(data)), size_(size) {}

    const std::uint8_t *data() const { return data_; }
    std::size_t size() const { return size_; }

    bool has(std::size_t offset, std::size_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }

    template <typename T>
    T get(std::size_t offset, Endian order) const {
        if (!has(offset, sizeof(T)))
            return 0;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            std::size_t index = order == Endian::Little ? sizeof(T) - 1 - i : i;
            value = static_cast<T>((value << 8) | data_[offset + index]);
        }
        return value;
    }

    std::uint8_t u8(std::size_t offset) const { return has(offset, 1) ? data_[offset] : 0; }
    std::uint16_t le16(std::size_t o) const { return get<std::uint16_t>(o, Endian::Little); }
    std::uint32_t le32(std::size_t o) const { return get<std::uint32_t>(o, Endian::Little); }
    std::uint64_t le64(std::size_t o) const { return get<std::uint64_t>(o, Endian::Little); }
    std::uint16_t be16(std::size_t o) const { return get<std::uint16_t>(o, Endian::Big); }
    std::uint32_t be32(std::size_t o) const { return get<std::uint32_t>(o, Endian::Big); }
    std::uint64_t be64(std::size_t o) const { return get<std::uint64_t>(o, Endian::Big); }

    // True when the bytes at offset equal the given text (without its NUL).
    bool matches(std::size_t offset, const char *text) const {
        std::size_t n = std::strlen(text);
        return has(offset, n) && std::memcmp(data_ + offset, text, n) == 0;
    }

    // Bytes from offset up to the first NUL or the end of the view, at most max.
    std::string cString(std::size_t offset, std::size_t max = SIZE_MAX) const {
        std::string out;
        for (std::size_t i = offset; i < size_ && out.size() < max && data_[i] != 0; ++i)
            out.push_back(static_cast<char>(data_[i]));
        return out;
    }

private:
    const std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
};

// Whether n bytes are all zero: the first byte, then the rest compared with
// themselves shifted by one (memcmp runs a word or a vector at a time).
inline bool allZero(const std::uint8_t *bytes, std::size_t n) {
    return n == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0);
}

} // namespace ks
