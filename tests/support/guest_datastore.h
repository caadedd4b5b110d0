// Guest disks placed into built VMFS volumes: files whose bytes are given,
// thin where whole blocks are zero, and the descriptors naming them.
#pragma once

#include "guest_disk.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace ks::test {

// A node whose content is bytes; blocks of zeros are left as thin holes.
inline build::Node bytesNode(const std::string &name, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                             std::uint64_t blockSize, bool thin) {
    build::Node n = build::file(name, bytes->size(), 0, build::Placement::PointerBlocks);
    n.content = [bytes](std::uint64_t offset, std::uint8_t *out, std::size_t count) {
        std::memcpy(out, bytes->data() + offset, count);
    };
    if (thin)
        for (std::uint64_t b = 0; b * blockSize < bytes->size(); ++b) {
            const auto first = bytes->begin() + static_cast<std::ptrdiff_t>(b * blockSize);
            const auto last = bytes->begin() + static_cast<std::ptrdiff_t>(std::min(bytes->size(), (b + 1) * blockSize));
            if (std::all_of(first, last, [](std::uint8_t v) { return v == 0; }))
                n.holes.insert(b);
        }
    return n;
}

inline build::Node textNode(const std::string &name, const std::string &text) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
    return bytesNode(name, bytes, 1 << 20, false);
}

// A descriptor with these extent lines; with parent, a snapshot link of
// linkType to it.
inline std::string vmdkDescriptor(const std::string &extents, const std::string &parent = "",
                                  const std::string &linkType = "vmfsSparse") {
    std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n";
    text += parent.empty() ? "createType=\"vmfs\"\n"
                           : "createType=\"" + linkType + "\"\nparentFileNameHint=\"" + parent + "\"\n";
    return text + "\n# Extent description\n" + extents + "\n# The Disk Data Base\nddb.virtualHWVersion = \"13\"\n";
}

// vm.vmdk and its thin flat extent vm-flat.vmdk holding disk (1 MiB blocks).
inline std::vector<build::Node> flatVirtualDisk(const std::vector<std::uint8_t> &disk) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(disk);
    return {textNode("vm.vmdk", vmdkDescriptor("RW " + std::to_string(disk.size() / 512) + " VMFS \"vm-flat.vmdk\"")),
            bytesNode("vm-flat.vmdk", bytes, 1 << 20, true)};
}

// dir/ds.img, read-only: a VMFS datastore (MBR, 1 MiB blocks) holding the
// guest disk made of files as /vm/vm.vmdk with its flat extent. Empty, with
// the tools' output in log, when a tool fails.
inline std::string writeGuestDatastore(const TempDir &dir, GuestKind kind, const std::vector<GuestFile> &files,
                                       std::string *log) {
    if (!makeGuestDisk(dir, "guest.img", kind, files, log))
        return {};
    std::ifstream in((dir / "guest.img").string(), std::ios::binary);
    std::vector<std::uint8_t> disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    build::VolumeSpec spec;
    spec.blockSize = 1 << 20;
    spec.container = build::Container::Mbr;
    spec.root = {build::directory("vm", flatVirtualDisk(disk))};
    const std::string path = (dir / "ds.img").string();
    build::writeVolume(path, spec);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read, std::filesystem::perm_options::replace);
    return path;
}

} // namespace ks::test
