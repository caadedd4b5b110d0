// The VMFS engine on damaged volumes of the older layout and VMFS5 (the
// input's first byte picks which; see vmfs_volume.h for the rest).
#include "vmfs_builder.h"
#include "vmfs_volume.h"

namespace {

namespace build = ks::build;

ks::fuzz::BuiltBase buildVolume(int generation) {
    return ks::fuzz::buildBase([generation](const std::string &path) {
        using build::Placement;
        build::VolumeSpec spec;
        spec.generation = generation;
        spec.blockSize = 1 << 20;
        spec.bitmaps = true;
        build::Node thin = ks::fuzz::patterned("thin-flat.vmdk", 4 << 20, 7, Placement::Direct);
        thin.holes = {1};
        thin.toBeZeroed = {2};
        build::Node rdm = build::file("disk-rdm.vmdk", 10ull << 30, 0);
        rdm.type = 6;
        std::vector<build::Node> vm = {
            ks::fuzz::patterned("pointers.bin", 3 << 20, 3, Placement::PointerBlocks),
            ks::fuzz::patterned("double.bin", 2 << 20, 4, Placement::TwoLevels), thin, rdm,
            build::directory("inner", {build::file("a.vmx", 300, 5), build::file("empty.txt", 0, 6)})};
        if (generation == 5)
            vm.push_back(ks::fuzz::patterned("pb2.bin", 2 << 20, 8, Placement::Pointer2Blocks));
        spec.root = {build::file("notes.txt", 600, 1, Placement::InDescriptor),
                     build::file("small.bin", 20000, 2, Placement::SubBlocks), build::directory("vm", vm)};
        spec.rootRecords = {{"again.txt", "/notes.txt"}, {"", ""}};
        spec.deleted = {{1, 40, 9, {}, {}, true}, {2, 3, 0, {0x40001, 0, 0x20 | 0x80001}, {}, true}};
        spec.looseBlockSeeds = {21};
        const build::BuiltVolume built = build::writeVolume(path, spec);
        return std::pair{static_cast<std::int64_t>(built.partitionStart),
                         static_cast<std::int64_t>(built.partitionSize)};
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const ks::fuzz::BuiltBase older = buildVolume(3);
    static const ks::fuzz::BuiltBase vmfs5 = buildVolume(5);
    if (size == 0)
        return 0;
    return ks::fuzz::runPatched(data[0] & 1 ? vmfs5 : older, data + 1, size - 1);
}
