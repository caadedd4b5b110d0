// The engine's own entry points on a VMFS6 volume, as the desktop program
// uses them: the mounted tree, the viewers' head read, copy-out.
#include "vmfs6_fixture.h"

#include "jobs/sources.h"
#include "vmfs/contents.h"
#include "vmfs/paths.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace ks {
namespace {

// Mounts the single partition of a GPT image and checks reads against the bytes the image's
// description predicts. Each listed file is looked up by path and its head compared, then one
// folder is copied out and one copied file compared in full. The volume keeps pointers into the
// device list, so the list must stay alive and unchanged while the volume is used.
TEST(Vmfs6Core, HeadReadsAndCopyOutThroughTheEngine) {
    test::Vmfs6Image image(test::V6Layout::Gpt, {}, false);
    DeviceList devices;
    ASSERT_GE(addImage(image.paths[0], devices), 0);
    Device &device = devices.back();
    ASSERT_EQ(device.partitions.size(), 1u);
    VmfsVolume volume;
    volume.device = &device;
    volume.partition = &device.partitions.front();
    mountVolume(volume);
    ASSERT_EQ(volume.layout->generation, 6);
    ASSERT_FALSE(topContainers(volume, kRootKey).empty());
    ASSERT_FALSE(topContainers(volume, kMetafilesKey).empty());

    // Resident, sub-block, small-block, large-block and pointer-block files.
    for (const char *path : {"/notes.txt", "/sub.bin", "/thin.bin", "/vm1/disk-flat.vmdk", "/vm1/pointers.bin",
                             "/vm1/double.bin", "/vm1/deeper/empty.txt"}) {
        SCOPED_TRACE(path);
        // Engine paths start at Root without a leading slash: /notes.txt is looked up as
        // Root/notes.txt.
        VmfsFileEntry *entry = findEntryByPath(volume, std::string("Root") + path);
        ASSERT_NE(entry, nullptr);
        const build::Node &node = *test::specNode(image.spec, path);
        auto head = readEntryHead(volume, *entry, kEntryHeadSize, nullptr);
        ASSERT_TRUE(head);
        // A file shorter than the head is compared over its own size: empty.txt gives n = 0, yet
        // its read must still return a buffer.
        const std::uint64_t n = std::min<std::uint64_t>(kEntryHeadSize, node.size);
        std::string want = test::expectedContent(node, image.built.files.at(path), 0, n);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(head.get()), static_cast<std::size_t>(n)), want);
    }

    test::TempDir out;
    VmfsFileEntry *vm1 = findEntryByPath(volume, "Root/vm1/deeper");
    ASSERT_NE(vm1, nullptr);
    CopyOutResult r = copyOut(volume, {vm1}, out.path(), {}, nullptr);
    // empty.txt and one.bin; the folder itself is not counted.
    EXPECT_EQ(r.files, 2u);
    EXPECT_EQ(r.errors, 0u);
    std::ifstream in(out / "deeper/one.bin", std::ios::binary);
    std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const build::Node &one = *test::specNode(image.spec, "/vm1/deeper/one.bin");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 1 MiB strings.
    EXPECT_TRUE(got == test::expectedContent(one, image.built.files.at("/vm1/deeper/one.bin")));
}

} // namespace
} // namespace ks
