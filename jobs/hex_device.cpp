/*
 * Takes the device view from typed sector to bytes on screen. The text is parsed to a signed
 * number, turned into a byte offset with overflow checks, and then used to read one window; a
 * separate clamped calculation supplies an offset for the log where the strict one gives nothing.
 * The read opens the device for that single call and reports its outcome through status, byte
 * count and log.
 */
#include "jobs/hex_device.h"

#include <cctype>
#include <limits>

namespace ks::hex {

std::optional<std::int64_t> parseSector(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::uint64_t value = 0;
    // The negative range reaches one further than the positive, so a final 8 in
    // 9223372036854775808 is accepted only behind a minus sign.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        unsigned digit = unsigned(text[i] - '0');
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    // The magnitude 2^63 has no positive signed counterpart to negate, so that case returns the
    // minimum directly.
    if (negative)
        return value == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
    return std::int64_t(value);
}

std::optional<std::int64_t> sectorOffset(std::int64_t sector, std::int64_t base) {
    std::int64_t bytes = 0, offset = 0;
    // The builtins return true on overflow, and || stops before a bad product is used. A negative
    // sector is fine while the base covers it: sector -1 with base 1048576 gives 1048064.
    if (__builtin_mul_overflow(sector, std::int64_t(512), &bytes) || __builtin_add_overflow(bytes, base, &offset) ||
        offset < 0)
        return std::nullopt;
    return offset;
}

std::int64_t sectorOffsetForLog(std::int64_t sector, std::int64_t base) {
    // 128 bits hold any 64-bit sector times 512 plus a base, so the exact result can be compared
    // with the limits afterwards.
    __int128 offset = __int128(sector) * 512 + base;
    if (offset > std::numeric_limits<std::int64_t>::max())
        return std::numeric_limits<std::int64_t>::max();
    if (offset < std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(offset);
}

WindowResult readWindow(Device &device, std::int64_t offset, std::uint8_t *out, LogSink *sink) {
    WindowResult result;
    OpenDevice open(device);
    // The result still has its initial values here, OpenFailed and 0 bytes.
    if (!open.ok()) {
        PostLogName(sink, "error", device.displayName, kLogError);
        return result;
    }
    // out must have room for the full kDeviceWindowBytes, even when the device may end sooner.
    result.bytes = readDevice(open.handle(), out, kDeviceWindowBytes, offset);
    // Receiving nothing is ReadFailed whatever the cause, so Short always means at least one byte
    // was delivered.
    if (result.bytes == 0) {
        PostLogNameOffset(sink, "error", device.displayName, offset, kLogError);
        result.status = WindowRead::ReadFailed;
    } else {
        result.status = result.bytes < kDeviceWindowBytes ? WindowRead::Short : WindowRead::Done;
        // Short because a read failed, not because the device ends: the
        // bytes before the failure are shown, and the failure logged where
        // it happened.
        if (readFailureNoted())
            PostLogNameOffset(sink, "error", device.displayName, offset + result.bytes, kLogError);
    }
    return result;
}

} // namespace ks::hex
