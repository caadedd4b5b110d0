// Virtual disks assembled from their descriptor: descriptor text, hosted
// sparse, COWD and SEsparse extents, flat extents and parent links. The
// input is a small folder: its parts (split at "\n=====\n") are the files
// "disk.vmdk", "1.vmdk", "2.vmdk", ... that descriptors may name.
#include "storage/extent_chain.h"
#include "storage/vmdk_descriptor.h"
#include "support.h"

#include <array>
#include <map>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<std::string_view> parts = ks::fuzz::splitParts(data, size);
    std::map<std::string, std::shared_ptr<const ks::ByteSource>> files;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string name = k == 0 ? "disk.vmdk" : std::to_string(k) + ".vmdk";
        files[name] = std::make_shared<ks::MemorySource>(ks::fuzz::bytesOf(parts[k]), name);
    }
    const ks::ExtentOpener open = [&](const std::string &name, std::string *why) {
        auto found = files.find(ks::descriptorFileName(name));
        if (found == files.end()) {
            *why = "no such file";
            return std::shared_ptr<const ks::ByteSource>();
        }
        return found->second;
    };
    std::string why;
    std::shared_ptr<const ks::ByteSource> disk = ks::openVirtualDisk("disk.vmdk", open, &why);
    if (!disk)
        return 0;
    // The start, the end and a few places between; a disk may claim far more
    // bytes than its files hold, so the reads are spread, not exhaustive.
    const std::int64_t length = disk->size();
    std::array<std::byte, 8192> buffer;
    for (int k = 0; k <= 8; ++k) {
        const std::int64_t at = length / 8 * k - (k == 8 ? 4096 : 0);
        ks::readChecked(*disk, buffer, std::max<std::int64_t>(at, 0));
    }
    return 0;
}
