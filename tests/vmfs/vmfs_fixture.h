// A built VMFS image opened as a device, with the partition the builder put it in.
#pragma once

#include "vmfs/paths.h"
#include "jobs/sources.h"
#include "temp_image.h"
#include "vmfs/volume.h"
#include "vmfs_builder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ks::test {

// Collects log lines for assertions.
class LogLines : public LogSink {
public:
    void post(const LogRecord &record) override { lines.push_back(record); }
    int count(const std::string &message) const {
        int n = 0;
        for (const LogRecord &r : lines)
            n += r.message == message;
        return n;
    }
    int errors() const {
        int n = 0;
        for (const LogRecord &r : lines)
            n += r.level == kLogError;
        return n;
    }
    bool contains(const std::string &part) const {
        for (const LogRecord &r : lines)
            if (r.message.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::vector<LogRecord> lines;
};

struct BuiltImage {
    TempDir dir;
    std::string path;
    build::BuiltVolume built;
    DeviceList devices;
    Partition partition;
    LogLines log;
    VmfsVolume volume;

    // Writes the image; damage, when given, patches it before it turns read-only.
    explicit BuiltImage(const build::VolumeSpec &spec,
                        const std::function<void(const std::string &, const build::BuiltVolume &)> &damage = {}) {
        path = (dir / "volume.img").string();
        built = build::writeVolume(path, spec);
        if (damage)
            damage(path, built);
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read,
                                     std::filesystem::perm_options::replace);
        addImage(path, devices);
        partition.name = "Partition1";
        partition.fsName = "VMFS";
        partition.sectorSize = 512;
        partition.startOffset = static_cast<std::int64_t>(built.partitionStart);
        partition.sizeBytes = static_cast<std::int64_t>(built.partitionSize);
        volume.log = &log;
        volume.device = &devices.back();
        volume.partition = &partition;
    }

    void mount() { mountVolume(volume); }
};

// The entry at a path of names below a top-level container ("Root/a/b").
inline VmfsFileEntry *findEntry(VmfsVolume &volume, const std::string &path) {
    return findEntryByPath(volume, path);
}

} // namespace ks::test

namespace ks::test {

// A volume with every way of keeping data: in the descriptor, in sub-blocks,
// direct, one and two pointer levels, blocks to be zeroed, thin holes, a raw
// device mapping, nested folders and a name listed twice.
inline build::VolumeSpec richVolume(std::uint64_t blockSize, build::Container container) {
    using build::Placement;
    const std::uint64_t b = blockSize;
    build::VolumeSpec spec;
    spec.blockSize = b;
    spec.container = container;
    build::Node zeroed = build::file("zeroed.bin", 2 * b + b / 2, 6, Placement::Direct);
    zeroed.toBeZeroed = {1};
    build::Node thin = build::file("thin-flat.vmdk", 4 * b, 7, Placement::Direct);
    thin.holes = {1, 2};
    build::Node rdm = build::file("disk-rdm.vmdk", 10ull << 30, 0);
    rdm.type = 6;
    build::Node vmx = build::file("vm1.vmx", 0, 0);
    const std::string vmxText = "displayName = \"vm1\"\nmemSize = \"4096\"\nscsi0:0.fileName = \"vm1.vmdk\"\n";
    vmx.size = vmxText.size();
    vmx.content = [vmxText](std::uint64_t offset, std::uint8_t *out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(vmxText[offset + i]);
    };
    vmx.modifyTime = 1650000000;
    spec.root = {
        build::file("small.txt", 300, 1),
        build::file("empty.txt", 0, 2),
        build::file("sub.bin", 5000, 3),
        build::file("subs.bin", 20000, 4, Placement::SubBlocks),
        build::file("direct.bin", b + b / 2, 5),
        zeroed,
        thin,
        build::file("pointer.bin", 3 * b + 123, 8, Placement::PointerBlocks),
        build::file("two-level.bin", 3 * b + 77, 9, Placement::TwoLevels),
        rdm,
        build::directory("vm1", {vmx, build::file("vm1-flat.vmdk", 2 * b, 10),
                                 build::directory("logs", {build::file("vm.log", 4000, 11)})}),
        build::directory("deep", {build::directory("a", {build::directory("b", {build::file("leaf.txt", 100, 12)})})}),
    };
    spec.rootRecords = {{"alias.bin", "/direct.bin"}};
    return spec;
}

// The node a path names in a spec ("vm1/logs/vm.log"); record aliases follow their target.
inline const build::Node *specNode(const build::VolumeSpec &spec, const std::string &path) {
    const std::vector<build::Node> *level = &spec.root;
    const build::Node *found = nullptr;
    std::size_t start = 0;
    std::string rest = path;
    for (const build::Record &r : spec.rootRecords)
        if (path == r.name)
            rest = r.target.substr(1);
    while (start < rest.size()) {
        std::size_t slash = rest.find('/', start);
        if (slash == std::string::npos)
            slash = rest.size();
        std::string name = rest.substr(start, slash - start);
        found = nullptr;
        for (const build::Node &n : *level)
            if (n.name == name)
                found = &n;
        if (!found)
            return nullptr;
        level = &found->children;
        start = slash + 1;
    }
    return found;
}

// Every file path of the rich volume below Root, and whether it can be read.
inline std::vector<std::string> richFiles() {
    return {"small.txt", "empty.txt", "sub.bin", "subs.bin", "direct.bin", "zeroed.bin", "thin-flat.vmdk",
            "pointer.bin", "two-level.bin", "vm1/vm1.vmx", "vm1/vm1-flat.vmdk", "vm1/logs/vm.log",
            "deep/a/b/leaf.txt", "alias.bin"};
}

inline std::vector<std::uint8_t> expectedFile(const build::VolumeSpec &spec, const std::string &path) {
    const build::Node *node = specNode(spec, path);
    std::vector<std::uint8_t> bytes(node ? node->size : 0);
    if (node)
        build::expectedBytes(*node, spec.blockSize, 0, bytes.data(), bytes.size());
    return bytes;
}

} // namespace ks::test
