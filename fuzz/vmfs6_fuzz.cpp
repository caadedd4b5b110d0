// The VMFS engine on damaged VMFS6 volumes (see vmfs_volume.h).
#include "vmfs6_builder.h"
#include "vmfs_volume.h"

namespace {

namespace build = ks::build;

ks::fuzz::BuiltBase buildVolume() {
    return ks::fuzz::buildBase([](const std::string &path) {
        using build::Placement;
        build::Vmfs6Spec spec;
        build::Node thin = ks::fuzz::patterned("thin.bin", 3 << 20, 7, Placement::Direct);
        thin.holes = {1};
        build::Node lazy = ks::fuzz::patterned("lazy.bin", 2 << 20, 6, Placement::Direct);
        lazy.toBeZeroed = {0};
        std::vector<build::Node> many;
        for (int i = 0; i < 12; ++i)
            many.push_back(build::file("entry" + std::to_string(i) + ".txt", 100 + 37 * i, 100 + i));
        spec.root = {build::file("notes.txt", 1000, 1), ks::fuzz::patterned("sub.bin", 100000, 2, Placement::Auto), thin, lazy,
                     build::directory("vm1", {ks::fuzz::patterned("pointers.bin", 3 << 20, 8, Placement::PointerBlocks),
                                              ks::fuzz::patterned("double.bin", 2 << 20, 9, Placement::TwoLevels),
                                              ks::fuzz::patterned("disk-flat.vmdk", 3 << 20, 10, Placement::Auto),
                                              build::directory("deeper", {build::file("empty.txt", 0, 5)})}),
                     build::directory("many", many)};
        spec.largeBlockFiles.insert("/vm1/disk-flat.vmdk");
        spec.deletedFiles = {build::file("gone.txt", 2000, 30), ks::fuzz::patterned("gone.bin", 2 << 20, 31, Placement::Direct)};
        spec.looseSubBlockSeeds = {41};
        const build::BuiltVolume6 built = build::writeVolume6({path}, spec);
        return std::pair{static_cast<std::int64_t>(built.extents[0].partitionStart),
                         static_cast<std::int64_t>(built.extents[0].partitionSize)};
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const ks::fuzz::BuiltBase base = buildVolume();
    return ks::fuzz::runPatched(base, data, size);
}
