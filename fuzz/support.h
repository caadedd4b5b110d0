// Shared pieces of the fuzz targets: devices over memory, input cut into parts.
#pragma once

#include "base/log.h"
#include "storage/device.h"
#include "storage/memory_source.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ks::fuzz {

// An image device whose bytes are held in memory: no file, no disk.
inline Device memoryDevice(std::vector<std::uint8_t> bytes, std::string name = "fuzz.img") {
    Device device;
    device.kind = DeviceKind::ImageFile;
    device.path = device.displayName = name;
    device.serial = "vmdk";
    device.bytesPerSector = 512;
    device.sizeBytes = static_cast<std::int64_t>(bytes.size());
    device.source = std::make_shared<MemorySource>(std::move(bytes), std::move(name));
    return device;
}

// Log lines are made and dropped.
class NullLog : public LogSink {
public:
    void post(const LogRecord &) override {}
};

// The input cut at every separator line; the first part is everything
// before the first one. Several files from one input, in a form the
// fuzzer can keep apart.
inline std::vector<std::string_view> splitParts(const std::uint8_t *data, std::size_t size) {
    constexpr std::string_view kSeparator = "\n=====\n";
    const std::string_view all(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t next = all.find(kSeparator, at);
        if (next == std::string_view::npos) {
            parts.push_back(all.substr(at));
            return parts;
        }
        parts.push_back(all.substr(at, next - at));
        at = next + kSeparator.size();
    }
}

// A folder made once per process for targets whose readers open files by
// name (in /dev/shm when there is one), removed at exit.
inline const std::filesystem::path &scratchFolder() {
    namespace fs = std::filesystem;
    static const fs::path made = [] {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        std::string name = ((fs::is_directory(shm, ec) ? shm : fs::temp_directory_path()) / "keelstone-fuzz-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(scratchFolder(), ignored);
        });
        return fs::path(name);
    }();
    return made;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

} // namespace ks::fuzz
