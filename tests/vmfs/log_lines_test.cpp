// The exact log records of mounting, of the viewers' head read and of a
// copy-out: source, level and text, in order, and nothing else.
#include "vmfs/contents.h"
#include "vmfs_fixture.h"

#include <fstream>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::BuiltImage;
using test::findEntry;
using Damage = std::function<void(const std::string &, const build::BuiltVolume &)>;

struct Line {
    std::string source;
    std::uint8_t level;
    std::string message;
    bool operator==(const Line &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Line &l) {
    return os << "{" << l.source << ", " << int(l.level) << ", \"" << l.message << "\"}";
}

std::vector<Line> lines(const test::LogLines &log) {
    std::vector<Line> all;
    for (const LogRecord &r : log.lines)
        all.push_back({r.source, r.level, r.message});
    return all;
}

Line readFailed(const VmfsVolume &v) { return {"error", kLogError, "Failed to open or read:" + v.device->displayName}; }

build::VolumeSpec smallVolume() {
    build::VolumeSpec spec;
    spec.root = {build::file("a.txt", 10, 1, build::Placement::Direct), build::file("b.txt", 300, 2)};
    build::Node rdm = build::file("disk-rdm.vmdk", 1 << 30, 0);
    rdm.type = 6;
    spec.root.push_back(rdm);
    return spec;
}

Damage patch32(std::uint64_t logical, std::uint32_t value) {
    return [=](const std::string &path, const build::BuiltVolume &built) {
        std::vector<std::uint8_t> b(4);
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<std::uint8_t>(value >> (8 * i));
        build::patchImage(path, built.logicalBase() + logical, b);
    };
}

Damage truncateAt(std::uint64_t logical) {
    return [=](const std::string &path, const build::BuiltVolume &built) {
        std::filesystem::resize_file(path, built.logicalBase() + logical);
    };
}

TEST(VmfsLogLines, MountFailures) {
    enum Expect { kNone, kReadFailed, kFsInfo, kFdc };
    const struct {
        const char *name;
        Damage damage;
        Expect expect;
        bool root;
        bool metafiles;
    } cases[] = {
        {"sound volume", {}, kNone, true, true},
        // Removed after it was opened as a device: the mount cannot open it.
        {"image gone", {}, kReadFailed, false, false},
        {"cut before the information record", truncateAt(0x200000), kReadFailed, false, false},
        {"wrong magic", patch32(0x200000, 0x2FABF15F), kFsInfo, false, false},
        {"device block size 4096", patch32(0x200000 + 0x9D, 4096), kFsInfo, false, false},
        // The descriptor metafile's first block (block 4 with 1 MiB blocks) is
        // past the end: the block read names the device, then the mount stops.
        {"cut before the descriptors", truncateAt(0x400000), kFdc, false, false},
        {"root descriptor without its magic", patch32(0x400000 + 0x10000 + 8 * 1024, 0x10C00002), kNone, false,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BuiltImage image(smallVolume(), c.damage);
        if (std::string(c.name) == "image gone")
            std::filesystem::remove(image.path);
        image.mount();
        std::vector<Line> want;
        if (c.expect == kReadFailed)
            want = {readFailed(image.volume)};
        else if (c.expect == kFsInfo)
            want = {{"error", kLogError, "fsino corrupted"}};
        else if (c.expect == kFdc)
            want = {readFailed(image.volume), {"error", kLogError, "fdc corrupted"}};
        EXPECT_EQ(lines(image.log), want);
        EXPECT_EQ(findEntry(image.volume, "Root") != nullptr, c.root);
        EXPECT_EQ(findEntry(image.volume, "Metafiles") != nullptr, c.metafiles);
        if (!c.root && !c.metafiles) {
            EXPECT_TRUE(image.volume.entries.empty());
        }
        if (c.metafiles && !c.root) {
            EXPECT_TRUE(findEntry(image.volume, "Metafiles")->children.empty());
        }
    }
}

TEST(VmfsLogLines, EntryHead) {
    BuiltImage image(smallVolume());
    image.mount();
    ASSERT_TRUE(image.log.lines.empty());
    const VmfsFileEntry &a = *findEntry(image.volume, "Root/a.txt");

    // The device cannot be opened: one line naming it, no buffer.
    Device gone = *image.volume.device;
    gone.path = (image.dir / "gone.img").string();
    gone.displayName = gone.path;
    Device *kept = image.volume.device;
    image.volume.device = &gone;
    EXPECT_EQ(readEntryHead(image.volume, a, kEntryHeadSize), nullptr);
    EXPECT_EQ(lines(image.log), std::vector<Line>{readFailed(image.volume)});
    image.volume.device = kept;

    // A partition that is not VMFS: no buffer, no line.
    image.log.lines.clear();
    image.partition.fsName = "NTFS";
    EXPECT_EQ(readEntryHead(image.volume, a, kEntryHeadSize), nullptr);
    EXPECT_TRUE(image.log.lines.empty());
    image.partition.fsName = "VMFS";

    // A raw device mapping: a zeroed buffer and the line that refuses it.
    auto head = readEntryHead(image.volume, *findEntry(image.volume, "Root/disk-rdm.vmdk"), 4096);
    ASSERT_NE(head, nullptr);
    EXPECT_TRUE(std::all_of(head.get(), head.get() + 4096, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(lines(image.log), (std::vector<Line>{{"error", kLogError, "Rdm type"}}));
}

TEST(VmfsLogLines, CopyOut) {
    BuiltImage image(smallVolume());
    image.mount();
    test::TempDir out;
    { std::ofstream(out.path() / "a.txt") << "mine"; }
    const auto dest = out.path().string();
    CopyOutResult r = copyOut(image.volume,
                              {findEntry(image.volume, "Root/a.txt"), findEntry(image.volume, "Root/b.txt"),
                               findEntry(image.volume, "Root/disk-rdm.vmdk")},
                              out.path());
    EXPECT_EQ(r.files, 2u);
    EXPECT_EQ(r.bytes, 310u);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(lines(image.log),
              (std::vector<Line>{
                  {"warning", kLogWarning, "a.txt exists already; saved as " + dest + "/a (1).txt"},
                  {"Copy out", kLogInfo, "Copied " + dest + "/a (1).txt (10 bytes)"},
                  {"Copy out", kLogInfo, "Copied " + dest + "/b.txt (300 bytes)"},
                  {"error", kLogError, "Rdm type"},
                  {"error", kLogError,
                   "Copy: disk-rdm.vmdk failed at offset 0; the bytes before it are kept as " + dest +
                       "/disk-rdm.vmdk.partial"},
                  {"Copy out", kLogWarning, "Finished: 2 files, 310 bytes, 1 errors"},
              }));

    // A clean copy ends with a success line.
    image.log.lines.clear();
    test::TempDir clean;
    r = copyOut(image.volume, {findEntry(image.volume, "Root/b.txt")}, clean.path());
    EXPECT_EQ(lines(image.log), (std::vector<Line>{
                                    {"Copy out", kLogInfo, "Copied " + clean.path().string() + "/b.txt (300 bytes)"},
                                    {"Copy out", kLogSuccess, "Finished: 1 files, 300 bytes, 0 errors"},
                                }));
}

} // namespace
} // namespace ks
