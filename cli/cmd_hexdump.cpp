// keelstone hexdump
#include "cli/command.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fmt/format.h>
#include <vector>

namespace ks::cli {

namespace {

// Prints a byte range of a disk or image as lines of an offset, up to 16 hex bytes and the same
// bytes as text. The command callback opens the source, turns a sector or byte offset into a start
// position, then reads pieces of up to 1 MiB into one reused buffer and hands each piece to
// dumpLine in 16-byte steps. The position moves by what a read returned, not by what was asked.
void dumpLine(std::int64_t offset, const std::uint8_t *bytes, std::size_t n) {
    std::string line = fmt::format("{:016x}  ", offset);
    // Runs over 16 columns even for a short line, so the text column stays aligned: with n = 4,
    // twelve blanks of three characters fill the rest.
    for (std::size_t i = 0; i < 16; ++i) {
        line += i < n ? fmt::format("{:02x} ", bytes[i]) : "   ";
        if (i == 7)
            line += ' ';
    }
    line += " |";
    for (std::size_t i = 0; i < n; ++i)
        line += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
    line += "|\n";
    std::fputs(line.c_str(), stdout);
}

const CommandRegistration hexdump(30, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("hexdump", "Show bytes of a disk or image in hex");
    struct Options {
        std::string source;
        std::int64_t offset = 0;
        std::int64_t sector = -1;
        std::int64_t length = 512;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("SOURCE", o->source, "Image file or disk device node")->required();
    auto *offset = cmd->add_option("--offset", o->offset, "Byte offset to start at")->check(CLI::NonNegativeNumber);
    cmd->add_option("--sector", o->sector, "Sector to start at")->check(CLI::NonNegativeNumber)->excludes(offset);
    cmd->add_option("--length", o->length, "Number of bytes to show (default 512)")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 30));
    cmd->callback([&context, o] {
        Device *device = openSource(context, o->source);
        if (!device)
            return;
        // Dividing the limit keeps the product below from overflowing; max(1, ...) avoids a
        // division by zero when the sector size is 0. The default of -1 passes.
        if (o->sector > INT64_MAX / std::max(1, device->bytesPerSector)) {
            std::fprintf(stderr, "hexdump: sector %lld lies past any offset a device can have\n",
                         static_cast<long long>(o->sector));
            context.exitCode = kExitUsage;
            return;
        }
        // A negative sector means --sector was not given, so an explicit sector 0 still takes
        // precedence over the offset.
        std::int64_t start = o->sector >= 0 ? o->sector * device->bytesPerSector : o->offset;
        OpenDevice open(*device);
        if (!open.ok()) {
            context.fail(fmt::format("Open: {} failed", device->displayName));
            return;
        }
        constexpr std::uint32_t chunk = 1 << 20;
        std::vector<std::uint8_t> buffer(chunk);
        std::int64_t remaining = o->length;
        std::int64_t at = start;
        while (remaining > 0) {
            auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, chunk));
            std::uint32_t got = readDevice(open.handle(), buffer.data(), want, at);
            // Nothing read at the very start is an error; after some output it is just the end of
            // the device, and the exit code stays as it was.
            if (got == 0) {
                if (at == start) {
                    PostLogNameOffset(&context.log, "error", device->displayName, at, kLogError);
                    context.exitCode = kExitError;
                } else {
                    PostLog(&context.log, "warning", fmt::format("End of {} at offset {}", device->displayName, at),
                            kLogWarning);
                }
                return;
            }
            for (std::uint32_t i = 0; i < got; i += 16)
                dumpLine(at + i, buffer.data() + i, std::min<std::uint32_t>(16, got - i));
            at += got;
            remaining -= got;
        }
    });
});

} // namespace

} // namespace ks::cli
