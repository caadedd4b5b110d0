// The entry filter: which entries a pass marks, and the test of one entry.
#include "vmfs/filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace ks {
namespace {

// A mounted volume's tree, written by hand:
//   Root/vm1/{vm1.vmdk, vm1-flat.vmdk, logs/vmware.log}
//   Root/deep/a/b/server-flat.vmdk, Root/vmdk, Root/empty/, Root/rdm (kind 0)
//   Metafiles/.fdc.sf
//   Extra Found Files/{ks1, ks0}, ks0 sharing key 0 with "Metafiles"
class Tree {
public:
    Tree() {
        VmfsFileEntry &root = add(kRootKey, "Root", kKindDirectory, 0, 0);
        VmfsFileEntry &vm1 = child(root, "vm1", kKindDirectory, 0, 100);
        child(vm1, "vm1.vmdk", kKindFile, 500, 200);
        child(vm1, "vm1-flat.vmdk", kKindFile, 10ull << 30, 300);
        child(child(vm1, "logs", kKindDirectory, 0, 100), "vmware.log", kKindFile, 2000, 400);
        VmfsFileEntry &deep = child(root, "deep", kKindDirectory, 0, 100);
        VmfsFileEntry &a = child(deep, "a", kKindDirectory, 0, 100);
        child(child(a, "b", kKindDirectory, 0, 100), "server-flat.vmdk", kKindFile, 4096, 500);
        child(root, "vmdk", kKindFile, 1, 600);
        // A directory's size is that of its records, never filtered.
        child(root, "empty", kKindDirectory, 1ull << 40, 100);
        child(root, "rdm", kKindOther, 10, 100);
        VmfsFileEntry &metafiles = add(kMetafilesKey, "Metafiles", kKindDirectory, 0, 0);
        child(metafiles, ".fdc.sf", kKindMetafile, 4 << 20, 700);
        VmfsFileEntry &found = add(kFoundFilesKey, "Extra Found Files", kKindDirectory, 0, 0);
        found.children.push_back(&add(5, "ks1", kKindFound, 8192, 0));
        found.children.push_back(&add(0, "ks0", kKindFound, 100, 0));
    }

    // Names of the entries whose mark is the filter's number.
    std::set<std::string> marked(std::uint32_t id) const {
        std::set<std::string> names;
        for (const auto &[key, e] : volume.entries)
            if (e.filterMark == id)
                names.insert(e.name);
        return names;
    }

    VmfsVolume volume;

private:
    VmfsFileEntry &add(std::uint64_t key, const std::string &name, std::uint8_t kind, std::uint64_t size,
                       std::uint32_t time) {
        VmfsFileEntry e;
        e.name = name;
        e.kind = kind;
        e.size = size;
        e.modifyTime = time;
        return volume.entries.insert({key, std::move(e)})->second;
    }
    VmfsFileEntry &child(VmfsFileEntry &parent, const std::string &name, std::uint8_t kind, std::uint64_t size,
                         std::uint32_t time) {
        VmfsFileEntry &e = add(next_++, name, kind, size, time);
        parent.children.push_back(&e);
        e.linked = kLinked;
        return e;
    }
    std::uint64_t next_ = 0x44;
};

FilterState everything() {
    FilterState f;
    f.maxTime = 0xFFFFFFFF;
    return f;
}

TEST(VmfsFilter, MarkingPassMarksPassingEntriesAndTheirContainers) {
    using Names = std::set<std::string>;
    const Names tree = {"Root", "vm1", "vm1.vmdk", "vm1-flat.vmdk", "logs", "vmware.log", "deep", "a", "b",
                        "server-flat.vmdk", "vmdk", "empty", "Metafiles", ".fdc.sf", "Extra Found Files", "ks1",
                        "ks0"};
    const struct {
        const char *name;
        std::function<void(FilterState &)> set;
        Names marked;
    } cases[] = {
        {"everything but the kind-0 entry", [](FilterState &) {}, tree},
        {"extension VMDK in capitals",
         [](FilterState &f) { f.nameMode = kNameExtension; f.namePattern = "VMDK"; },
         {"Root", "vm1", "vm1.vmdk", "vm1-flat.vmdk", "deep", "a", "b", "server-flat.vmdk"}},
        {"name contains Flat",
         [](FilterState &f) { f.nameMode = kNameContains; f.namePattern = "Flat"; },
         {"Root", "vm1", "vm1-flat.vmdk", "deep", "a", "b", "server-flat.vmdk"}},
        {"name equals, ignoring case",
         [](FilterState &f) { f.nameMode = kNameEquals; f.namePattern = "VMware.LOG"; },
         {"Root", "vm1", "logs", "vmware.log"}},
        {"a directory passes by its own name",
         [](FilterState &f) { f.nameMode = kNameEquals; f.namePattern = "logs"; },
         {"Root", "vm1", "logs"}},
        {"unknown name mode passes nothing", [](FilterState &f) { f.nameMode = 9; }, {}},
        {"size range never excludes directories",
         [](FilterState &f) { f.minSize = 2000; f.maxSize = 4096; },
         {"Root", "vm1", "logs", "vmware.log", "deep", "a", "b", "server-flat.vmdk", "empty"}},
        {"size bounds are inclusive",
         [](FilterState &f) { f.minSize = 8192; f.maxSize = 8192; f.categoryFlags = kFilterFound; },
         {"Extra Found Files", "ks1"}},
        {"time range compares the low 32 bits",
         [](FilterState &f) { f.minTime = (1ll << 32) + 400; f.maxTime = (7ll << 32) + 500; },
         {"Root", "vm1", "logs", "vmware.log", "deep", "a", "b", "server-flat.vmdk"}},
        {"found files only: directories are not tested",
         [](FilterState &f) { f.categoryFlags = kFilterFound; }, {"Extra Found Files", "ks1", "ks0"}},
        {"files only",
         [](FilterState &f) { f.categoryFlags = kFilterFiles; },
         {"Root", "vm1", "vm1.vmdk", "vm1-flat.vmdk", "logs", "vmware.log", "deep", "a", "b", "server-flat.vmdk",
          "vmdk", "empty", "Metafiles", ".fdc.sf"}},
        {"the kept bit alone marks nothing", [](FilterState &f) { f.categoryFlags = kFilterKept; }, {}},
    };
    // One volume for every case: each pass has a new number, so the marks of
    // the passes before it no longer count.
    Tree t;
    std::uint32_t id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FilterState f = everything();
        f.filterId = ++id;
        c.set(f);
        markEntries(t.volume, "VMFS", f);
        EXPECT_EQ(t.marked(id), c.marked);
    }
}

TEST(VmfsFilter, OnlyVmfsVolumesAreMarked) {
    Tree t;
    FilterState f = everything();
    f.filterId = 3;
    markEntries(t.volume, "NTFS", f);
    EXPECT_TRUE(t.marked(3).empty());
    // Number 0 is the mark every new entry carries: all of them show.
    EXPECT_EQ(t.marked(0).size(), t.volume.entries.size());
}

TEST(VmfsFilter, EntryTest) {
    const struct {
        std::uint8_t mode;
        const char *pattern;
        const char *name;
        bool passes;
    } names[] = {
        {kNameAny, "ignored", "anything", true},
        {kNameExtension, "VMDK", "server.vmdk", true},
        {kNameExtension, "vmdk", "archive.tar.VMDK", true},
        {kNameExtension, "VMDK", "vmdk", false},
        {kNameExtension, "vmdk", "disk.vmdk.bak", false},
        {kNameExtension, "vmdk", ".vmdk", true},
        {kNameEquals, "Server.VMX", "server.vmx", true},
        {kNameEquals, "server.vmx", "server.vmx~", false},
        {kNameContains, "Flat", "server-flat.vmdk", true},
        {kNameContains, "flat-", "server-flat.vmdk", false},
        {kNameContains, "", "x", true},
        {4, "", "x", false},
    };
    for (const auto &c : names) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
        FilterState f = everything();
        f.nameMode = c.mode;
        f.namePattern = c.pattern;
        VmfsFileEntry e;
        e.kind = kKindFile;
        e.name = c.name;
        EXPECT_EQ(passesFilter(f, e), c.passes);
    }

    FilterState f = everything();
    f.minSize = 10;
    f.maxSize = 20;
    f.minTime = 1000;
    f.maxTime = 2000;
    const struct {
        std::uint8_t kind;
        std::uint64_t size;
        std::uint32_t time;
        bool passes;
    } bounds[] = {
        {kKindFile, 10, 1000, true},  {kKindFile, 20, 2000, true},     {kKindFile, 9, 1500, false},
        {kKindFile, 21, 1500, false}, {kKindFile, 15, 999, false},     {kKindFile, 15, 2001, false},
        {kKindFound, 21, 1500, false}, {kKindDirectory, 0, 1500, true}, {kKindDirectory, 1ull << 40, 1500, true},
        {kKindDirectory, 15, 2001, false},
    };
    for (const auto &c : bounds) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.size) + " " + std::to_string(c.time));
        VmfsFileEntry e;
        e.kind = c.kind;
        e.size = c.size;
        e.modifyTime = c.time;
        EXPECT_EQ(passesFilter(f, e), c.passes);
    }
}

} // namespace
} // namespace ks
