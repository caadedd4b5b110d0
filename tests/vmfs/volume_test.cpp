// Mounting built volumes: the tree, the metafiles, every file read back, and
// damaged volumes.
#include "vmfs/addressing.h"
#include "vmfs/contents.h"
#include "vmfs/directory.h"
#include "vmfs_fixture.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

using test::BuiltImage;
using test::findEntry;

std::vector<std::uint8_t> readWhole(VmfsVolume &volume, const VmfsFileEntry &entry, bool &ok) {
    std::vector<std::uint8_t> bytes(entry.size);
    OpenDevice open(*volume.device);
    ok = open.ok();
    for (std::uint64_t at = 0; ok && at < entry.size; at += kCopyPiece) {
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCopyPiece, entry.size - at));
        ok = readFile(volume, open.handle(), at, entry, bytes.data() + at, n) > 0;
    }
    return bytes;
}

std::vector<std::string> childNames(const VmfsFileEntry &e) {
    std::vector<std::string> names;
    for (const VmfsFileEntry *c : e.children)
        names.push_back(c->name);
    return names;
}

struct Layout {
    std::uint64_t blockSize;
    build::Container container;
};

class EveryLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(EveryLayout, MountsTheTreeAndReadsEveryFileByteExact) {
    build::VolumeSpec spec = test::richVolume(GetParam().blockSize, GetParam().container);
    BuiltImage image(spec);
    image.mount();
    VmfsVolume &v = image.volume;
    EXPECT_EQ(v.blockSize(), GetParam().blockSize);
    EXPECT_EQ(image.log.errors(), 0) << image.log.lines.front().message;

    VmfsFileEntry *root = findEntry(v, "Root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->parentAddress, kRootAddress);
    EXPECT_EQ(childNames(*root),
              (std::vector<std::string>{"small.txt", "empty.txt", "sub.bin", "subs.bin", "direct.bin", "zeroed.bin",
                                        "thin-flat.vmdk", "pointer.bin", "two-level.bin", "disk-rdm.vmdk", "vm1",
                                        "deep", "alias.bin"}));
    VmfsFileEntry *metafiles = findEntry(v, "Metafiles");
    ASSERT_NE(metafiles, nullptr);
    EXPECT_EQ(childNames(*metafiles), (std::vector<std::string>{".fdc.sf", ".sbc.sf", ".pbc.sf", ".pb2.sf",
                                                                ".fbb.sf", ".vh.sf"}));
    for (const VmfsFileEntry *m : metafiles->children)
        EXPECT_EQ(m->kind, kKindMetafile);

    for (const std::string &path : test::richFiles()) {
        SCOPED_TRACE(path);
        VmfsFileEntry *e = findEntry(v, "Root/" + path);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, kKindFile);
        bool ok = false;
        std::vector<std::uint8_t> bytes = readWhole(v, *e, ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(bytes == test::expectedFile(spec, path));
    }
    EXPECT_EQ(image.log.errors(), 0);

    VmfsFileEntry *vm1 = findEntry(v, "Root/vm1");
    ASSERT_NE(vm1, nullptr);
    EXPECT_EQ(vm1->kind, kKindDirectory);
    EXPECT_EQ(vm1->parentAddress, kRootAddress);
    EXPECT_EQ(findEntry(v, "Root/vm1/vm1.vmx")->modifyTime, 1650000000u);
    VmfsFileEntry *rdm = findEntry(v, "Root/disk-rdm.vmdk");
    ASSERT_NE(rdm, nullptr);
    EXPECT_EQ(rdm->kind, kKindOther);
    EXPECT_EQ(rdm->type, 6u);
}

INSTANTIATE_TEST_SUITE_P(Vmfs, EveryLayout,
                         ::testing::Values(Layout{1 << 20, build::Container::Standalone},
                                           Layout{1 << 20, build::Container::Mbr},
                                           Layout{1 << 20, build::Container::Gpt},
                                           Layout{8 << 20, build::Container::Standalone},
                                           Layout{8 << 20, build::Container::Mbr},
                                           Layout{8 << 20, build::Container::Gpt}));

TEST(VmfsTree, NameListedTwiceGivesTwoEntriesWithOneKey) {
    BuiltImage image(test::richVolume(1 << 20, build::Container::Standalone));
    image.mount();
    std::uint32_t address = image.built.files.at("/direct.bin").address;
    auto [begin, end] = image.volume.entries.equal_range(address);
    std::vector<std::string> names;
    for (auto it = begin; it != end; ++it)
        names.push_back(it->second.name);
    EXPECT_EQ(names, (std::vector<std::string>{"direct.bin", "alias.bin"}));
}

TEST(VmfsTree, DirectoryPiecesAndFreeRecords) {
    // "big": 152 records with "." and "..", one whole piece of 100 and a rest.
    std::vector<build::Node> many;
    for (int i = 0; i < 150; ++i)
        many.push_back(build::file("f" + std::to_string(i), 10, static_cast<std::uint32_t>(i)));
    // "holed": records 0..19 are ".", ".." and 18 files, record 20 is free,
    // records 21..99 are hidden by it, records of the second piece appear.
    std::vector<build::Node> few;
    for (int i = 0; i < 18; ++i)
        few.push_back(build::file("h" + std::to_string(i), 10, 1));
    build::Node holed = build::directory("holed", few);
    holed.records.push_back({"", ""});
    for (int r = 21; r < 110; ++r)
        holed.records.push_back({(r < 100 ? "hidden" : "shown") + std::to_string(r), "/holed/h0"});
    build::VolumeSpec spec;
    spec.root = {build::directory("big", many), holed};
    BuiltImage image(spec);
    image.mount();
    EXPECT_EQ(findEntry(image.volume, "Root/big")->children.size(), 150u);
    std::vector<std::string> names = childNames(*findEntry(image.volume, "Root/holed"));
    ASSERT_EQ(names.size(), 28u);
    EXPECT_EQ(names[17], "h17");
    EXPECT_EQ(names[18], "shown100");
    EXPECT_EQ(names[27], "shown109");
}

TEST(VmfsTree, DirectoryWindowsServeOnlyTheirOwnDirectory) {
    // Two siblings of the same size listed at the same level, each with a
    // subdirectory listed between its pieces, then a truncated image that
    // cuts the last directory in its second piece.
    auto folder = [](const std::string &tag) {
        std::vector<build::Node> files;
        files.push_back(build::directory(tag + "sub", {build::file(tag + "inner", 10, 1)}));
        for (int i = 0; i < 230; ++i)
            files.push_back(build::file(tag + std::to_string(1000 + i), 10, 1));
        return build::directory(tag, files);
    };
    build::VolumeSpec spec;
    spec.root = {folder("a"), folder("b")};
    for (bool truncated : {false, true}) {
        SCOPED_TRACE(truncated);
        BuiltImage image(spec, [&](const std::string &path, const build::BuiltVolume &built) {
            if (!truncated)
                return;
            std::vector<std::uint8_t> table(4);
            std::FILE *f = std::fopen(path.c_str(), "rb");
            ASSERT_TRUE(f);
            std::fseek(f, static_cast<long>(built.files.at("/b").descriptorOffset + 0x400), SEEK_SET);
            ASSERT_EQ(std::fread(table.data(), 1, 4, f), 4u);
            std::fclose(f);
            const std::uint32_t address = table[0] | table[1] << 8 | table[2] << 16 | std::uint32_t{table[3]} << 24;
            std::filesystem::resize_file(path, built.logicalBase() + (address >> 6) * spec.blockSize + 20000);
        });
        image.mount();
        for (const char *tag : {"a", "b"}) {
            std::vector<std::string> names = childNames(*findEntry(image.volume, std::string("Root/") + tag));
            if (truncated && tag == std::string("b")) {
                // The first piece: "bsub" and 97 files; the rest is not on the image.
                ASSERT_EQ(names.size(), 98u);
                EXPECT_EQ(image.log.errors(), 2);
            } else {
                ASSERT_EQ(names.size(), 231u);
                EXPECT_EQ(names[230], tag + std::to_string(1229));
            }
            EXPECT_EQ(names[0], tag + std::string("sub"));
            EXPECT_EQ(names[97], tag + std::to_string(1096));
        }
        if (!truncated) {
            EXPECT_EQ(image.log.errors(), 0);
        }
    }
}

TEST(VmfsTree, MetafileInSubdirectoryGoesToMetafiles) {
    build::VolumeSpec spec;
    build::Node sub = build::directory("sub", {build::file("x", 10, 1)});
    sub.records.push_back({".fbb.sf", "/.fbb.sf"});
    spec.root = {sub};
    BuiltImage image(spec);
    image.mount();
    EXPECT_EQ(childNames(*findEntry(image.volume, "Root/sub")), std::vector<std::string>{"x"});
    // Both ".fbb.sf" entries are metafiles that no directory links, so
    // "Metafiles" takes both.
    EXPECT_EQ(image.volume.entries.count(image.built.files.at("/.fbb.sf").address), 2u);
    EXPECT_EQ(findEntry(image.volume, "Metafiles")->children.size(), 7u);
}

TEST(VmfsTree, NameOfExactly128BytesIsTakenWhole) {
    const std::string name(128, 'n');
    build::VolumeSpec spec;
    spec.root = {build::file(name, 10, 1), build::file("after", 10, 2)};
    BuiltImage image(spec);
    image.mount();
    EXPECT_EQ(childNames(*findEntry(image.volume, "Root")), (std::vector<std::string>{name, "after"}));
}

// Damaged volumes: each yields its log lines, never a crash or a hang.
TEST(VmfsDamage, CyclesDepthAndRepeatedDirectories) {
    build::VolumeSpec spec;
    build::Node a = build::directory("a", {build::directory("b", {})});
    a.children[0].records.push_back({"up", "/a"});     // b names its parent a
    a.children[0].records.push_back({"top", "/"});     // and the root
    build::Node again = build::directory("again", {});
    again.records.push_back({"a-again", "/a"});        // a second listing of a
    spec.root = {a, again};
    BuiltImage image(spec);
    image.mount();
    EXPECT_TRUE(image.log.contains("/Root/a/b/up: directory names one of its ancestors, not followed"));
    EXPECT_TRUE(image.log.contains("/Root/a/b/top: directory names one of its ancestors, not followed"));
    EXPECT_TRUE(image.log.contains("/Root/again/a-again: directory already listed elsewhere"));
    VmfsFileEntry *b = findEntry(image.volume, "Root/a/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(childNames(*b), (std::vector<std::string>{"up", "top"}));
    EXPECT_TRUE(findEntry(image.volume, "Root/a/b/up")->children.empty());

    // 300 nested folders: the descent stops at the limit with one line.
    build::Node chain = build::directory("d299", {});
    for (int i = 298; i >= 0; --i)
        chain = build::directory("d" + std::to_string(i), {chain});
    build::VolumeSpec deepSpec;
    deepSpec.root = {chain};
    BuiltImage deep(deepSpec);
    deep.mount();
    int depthLines = 0;
    for (const LogRecord &r : deep.log.lines)
        depthLines += r.message.find("nested deeper than 256") != std::string::npos;
    EXPECT_EQ(depthLines, 1);
}

TEST(VmfsDamage, MountFailuresAndTheirLines) {
    auto patch32 = [](std::uint64_t logical, std::uint32_t value) {
        return [=](const std::string &path, const build::BuiltVolume &built) {
            std::vector<std::uint8_t> b(4);
            for (int i = 0; i < 4; ++i)
                b[i] = static_cast<std::uint8_t>(value >> (8 * i));
            build::patchImage(path, built.logicalBase() + logical, b);
        };
    };
    auto truncateAt = [](std::uint64_t logical) {
        return [=](const std::string &path, const build::BuiltVolume &built) {
            std::filesystem::resize_file(path, built.logicalBase() + logical);
        };
    };
    const struct {
        const char *name;
        std::function<void(const std::string &, const build::BuiltVolume &)> damage;
        std::string line;
        bool root;
        bool metafiles;
    } cases[] = {
        {"wrong magic", patch32(0x200000, 0x12345678), "fsino corrupted", false, false},
        {"device block size 4096", patch32(0x200000 + 0x9D, 4096), "fsino corrupted", false, false},
        {"block size zero", patch32(0x200000 + 0xA1, 0), "fsino corrupted", false, false},
        {"cut before the record", truncateAt(0x100000), ":", false, false},
        {"cut before the descriptors", truncateAt(0x300000), "fdc corrupted", false, false},
        {"root without magic", patch32(0x400000 + 0x10000 + 8 * 1024, 0), "", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BuiltImage image(test::richVolume(1 << 20, build::Container::Mbr), c.damage);
        image.mount();
        if (!c.line.empty()) {
            EXPECT_TRUE(image.log.contains(c.line));
        }
        EXPECT_EQ(findEntry(image.volume, "Root") != nullptr, c.root);
        EXPECT_EQ(findEntry(image.volume, "Metafiles") != nullptr, c.metafiles);
        if (c.metafiles) {
            EXPECT_TRUE(findEntry(image.volume, "Metafiles")->children.empty());
        }
    }
}

TEST(VmfsDamage, GarbageDescriptorsAndTruncationNeverCrash) {
    // Every descriptor after the metafiles' overwritten with bytes that look
    // like addresses and sizes; and the same volume cut in its data blocks.
    auto garbage = [](const std::string &path, const build::BuiltVolume &built) {
        std::uint32_t x = 12345;
        for (const auto &[name, file] : built.files) {
            if (name == "/" || name.rfind("/.", 0) == 0)
                continue;
            std::vector<std::uint8_t> bytes(2048);
            for (auto &byte : bytes) {
                x = x * 1103515245 + 12345;
                byte = static_cast<std::uint8_t>(x >> 16);
            }
            // Keep a few types that send the reader down its paths.
            bytes[0x20C] = static_cast<std::uint8_t>(2 + (x >> 8) % 5);
            bytes[0x244] = static_cast<std::uint8_t>((x >> 12) % 7);
            build::patchImage(path, file.descriptorOffset, bytes);
        }
    };
    BuiltImage image(test::richVolume(1 << 20, build::Container::Standalone), garbage);
    image.mount();
    ASSERT_NE(findEntry(image.volume, "Root"), nullptr);
    for (auto &[key, entry] : image.volume.entries) {
        if (entry.kind == kKindDirectory)
            continue;
        auto head = readEntryHead(image.volume, entry, 65536);
        EXPECT_NE(head, nullptr);
    }

    BuiltImage cut(test::richVolume(1 << 20, build::Container::Standalone),
                   [](const std::string &path, const build::BuiltVolume &built) {
                       std::filesystem::resize_file(path, built.logicalBase() + 0x1000000);
                   });
    cut.mount();
    ASSERT_NE(findEntry(cut.volume, "Root"), nullptr);
    bool ok = true;
    readWhole(cut.volume, *findEntry(cut.volume, "Root/pointer.bin"), ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(cut.log.contains(":" + cut.volume.device->displayName));
}

} // namespace
} // namespace ks
