// Evidence containers as images are opened: the sniffing of the first and
// last bytes, the opening through the format's library (segments, extents,
// parents) and reads through our wrapper. The libraries open files by name,
// so the input's parts (split at "\n=====\n") are written into a folder made
// once per process: the first as "disk.E01", the others as "1.vmdk",
// "2.vmdk", ... for the extents and parents it names.
#include "storage/containers/container.h"
#include "storage/image.h"
#include "support.h"

#include <array>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// The container libraries lose small blocks on error paths of their own
// (libewf a chunk buffer when a damaged chunk fails to read, libvmdk a
// half-built descriptor, libewf its segment tables), with our handles closed
// and freed as they ask. Blocks allocated inside the libraries are not
// reported here; leaks of our own allocations still fail the run.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libewf.so\nleak:libvmdk.so\nleak:libvhdi.so\nleak:libqcow.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const fs::path &dir = ks::fuzz::scratchFolder();
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, ec))
        fs::remove(entry.path(), ec);
    const std::vector<std::string_view> parts = ks::fuzz::splitParts(data, size);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::ofstream out(dir / (k == 0 ? std::string("disk.E01") : std::to_string(k) + ".vmdk"), std::ios::binary);
        out.write(parts[k].data(), static_cast<std::streamsize>(parts[k].size()));
    }
    std::string why;
    std::optional<ks::Device> device = ks::openImage((dir / "disk.E01").string(), &why);
    if (!device || !device->source)
        return 0;
    auto container = std::dynamic_pointer_cast<const ks::ContainerSource>(device->source);
    if (container) {
        container->format();
        container->storedHashes();
    }
    const std::int64_t length = device->source->size();
    std::array<std::byte, 8192> buffer;
    for (int k = 0; k <= 4; ++k) {
        const std::int64_t at = length / 4 * k - (k == 4 ? 4096 : 0);
        ks::readChecked(*device->source, buffer, std::max<std::int64_t>(at, 0));
    }
    if (container)
        container->damagedRanges();
    return 0;
}
