// VMFS6 volumes from the writer in tools/: one description with every layout
// (resident data, sub-blocks, small and large file blocks, one and two
// pointer levels, holes, a folder of many entries, an empty folder), written
// bare, in GPT or over two extents (segments in runs or interleaved), and the
// bytes each file must read back as.
#pragma once

#include "temp_image.h"
#include "vmfs6_builder.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <functional>
#include <string>
#include <vector>

namespace ks::test {

enum class V6Layout { Bare, Gpt, TwoExtents, Interleaved };

// Sparse content for the large-block file: 64 KiB of pattern at the start of
// every 8 MiB, zeros between, so the image stays small.
inline void sparseLargeContent(std::uint64_t offset, std::uint8_t *out, std::size_t n) {
    constexpr std::uint64_t kStride = 8 << 20, kFilled = 65536;
    std::fill(out, out + n, 0);
    for (std::uint64_t region = offset / kStride * kStride; region < offset + n; region += kStride)
        for (std::uint64_t o = std::max(region, offset); o < std::min(region + kFilled, offset + n); ++o)
            out[o - offset] = build::patternByte(o, 77);
}

// wideLarge: the large-block file spans two large blocks (512 MiB and 64 KiB,
// mostly holes in the image); otherwise it takes 3 MiB of one.
inline build::Vmfs6Spec sampleVmfs6Spec(V6Layout layout, bool wideLarge = true) {
    using namespace build;
    Vmfs6Spec s;
    s.container = layout == V6Layout::Gpt ? Container::Gpt : Container::Standalone;
    Node holes = file("thin.bin", 3 * (1 << 20) + 777, 7, Placement::Direct);
    holes.holes.insert(1);
    Node lazy = file("lazy.bin", 2 * (1 << 20) + 100, 6, Placement::Direct);
    lazy.toBeZeroed.insert(0);
    Node large = file("disk-flat.vmdk", wideLarge ? (512ull << 20) + 65536 : 3ull << 20, 77);
    large.content = sparseLargeContent;
    std::vector<Node> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(file("entry" + std::to_string(i) + ".txt", 100 + 37 * i, 100 + i));
    s.largeBlockFiles.insert("/vm1/disk-flat.vmdk");
    s.root = {file("notes.txt", 1000, 1),
              file("sub.bin", 100000, 2),
              holes,
              lazy,
              directory("vm1", {file("pointers.bin", 5 * (1 << 20) + 5, 8, Placement::PointerBlocks),
                                file("double.bin", 2 * (1 << 20) + 9, 9, Placement::TwoLevels), large,
                                file("vm1.vmx", 3584, 3), file("vm1.log", 3585, 4),
                                directory("deeper", {file("empty.txt", 0, 5), file("one.bin", 1 << 20, 11)})}),
              directory("many", many),
              directory("empty", {})};
    if (layout == V6Layout::TwoExtents) {
        // Small blocks from 250 MiB on: files cross the first extent's end.
        s.dataStartBlock = 250;
        s.extentSegments = {1, 5};
    }
    if (layout == V6Layout::Interleaved) {
        // Segments 0, 2, 4 on the first extent, 1, 3, 5 on the second: small
        // blocks cross from segment 0 to 1, the large-block file covers 2 to 4.
        s.dataStartBlock = 250;
        s.extentSegments = {3, 3};
        s.interleaveSegments = true;
    }
    return s;
}

// The node of the description at a path ("/vm1/vm1.vmx").
inline const build::Node *specNode(const build::Vmfs6Spec &spec, const std::string &path) {
    const std::vector<build::Node> *level = &spec.root;
    const build::Node *found = nullptr;
    std::size_t at = 1;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        found = nullptr;
        for (const build::Node &n : *level)
            if (n.name == name)
                found = &n;
        if (!found || slash == std::string::npos)
            return found;
        level = &found->children;
        at = slash + 1;
    }
    return found;
}

// Every file of the description with its path.
inline void forEachSpecFile(const std::vector<build::Node> &nodes, const std::string &parent,
                            const std::function<void(const std::string &, const build::Node &)> &visit) {
    for (const build::Node &n : nodes) {
        std::string path = parent + "/" + n.name;
        if (n.type == 2)
            forEachSpecFile(n.children, path, visit);
        else
            visit(path, n);
    }
}

// The bytes a file of the built volume must read back as.
// The bytes [offset, offset + n) of a file must read back as; holes and
// to-be-zeroed blocks read as zeros.
inline std::string expectedContent(const build::Node &node, const build::BuiltFile6 &built, std::uint64_t offset = 0,
                                   std::uint64_t n = ~std::uint64_t{0}) {
    offset = std::min(offset, node.size);
    n = std::min(n, node.size - offset);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    auto *out = reinterpret_cast<std::uint8_t *>(bytes.data());
    if (node.content)
        node.content(offset, out, bytes.size());
    else
        for (std::size_t i = 0; i < bytes.size(); ++i)
            out[i] = build::patternByte(offset + i, node.seed);
    for (const std::set<std::uint64_t> *blocks : {&node.holes, &node.toBeZeroed})
        for (std::uint64_t b : *blocks) {
            std::uint64_t from = std::clamp(b * built.fileBlockSize, offset, offset + n);
            std::uint64_t to = std::clamp(b * built.fileBlockSize + built.fileBlockSize, offset, offset + n);
            std::fill(out + (from - offset), out + (to - offset), 0);
        }
    return bytes;
}

// A written volume: its images, read-only.
struct Vmfs6Image {
    TempDir dir;
    build::Vmfs6Spec spec;
    build::BuiltVolume6 built;
    std::vector<std::string> paths;

    explicit Vmfs6Image(V6Layout layout,
                        const std::function<void(const std::vector<std::string> &, const build::BuiltVolume6 &)>
                            &damage = {},
                        bool wideLarge = true)
        : spec(sampleVmfs6Spec(layout, wideLarge)) {
        paths.push_back((dir / "vmfs6-a.img").string());
        if (layout == V6Layout::TwoExtents || layout == V6Layout::Interleaved)
            paths.push_back((dir / "vmfs6-b.img").string());
        built = build::writeVolume6(paths, spec);
        if (damage)
            damage(paths, built);
        for (const std::string &p : paths)
            std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::group_read,
                                         std::filesystem::perm_options::replace);
    }
    std::string joined() const {
        std::string text;
        for (const std::string &p : paths)
            text += (text.empty() ? "" : " ") + p;
        return text;
    }
};

} // namespace ks::test
