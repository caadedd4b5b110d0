// The device view's window onto a device: the sector typed by the user, the
// byte offset it stands for, and the read of one 2 MiB window.
#pragma once

#include "base/log.h"
#include "storage/device.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace ks::hex {

inline constexpr std::uint32_t kDeviceWindowBytes = 2097152;

// The sector field: leading blanks and a sign allowed, digits up to the first
// other character, no digits read as 0. Nothing when the number does not fit
// in 64 bits.
std::optional<std::int64_t> parseSector(std::string_view text);

// Byte offset of a sector counted from a base (the partition's start, or 0):
// base + sector * 512. Nothing when it is negative or does not fit.
std::optional<std::int64_t> sectorOffset(std::int64_t sector, std::int64_t base);
// The byte offset a refused sector stands for, for its log line: negative
// before the start, held at the 64-bit limits when it does not fit.
std::int64_t sectorOffsetForLog(std::int64_t sector, std::int64_t base);

enum class WindowRead { Done, Short, ReadFailed, OpenFailed };

struct WindowResult {
    WindowRead status = WindowRead::OpenFailed;
    std::uint32_t bytes = 0; // bytes delivered at the offset
};

// Reads one window (up to kDeviceWindowBytes) at a byte offset into out. An
// open failure is logged with the device's name, a failed read with the name
// and the offset where it failed, and the source's reason when it gave one
// (source "error", level 3). Near the device's end fewer bytes
// come back (Short); out is left as it was beyond them.
WindowResult readWindow(Device &device, std::int64_t offset, std::uint8_t *out, LogSink *sink);

} // namespace ks::hex
