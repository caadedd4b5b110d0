// A datastore image converted into every container format by the real tools
// reads back byte for byte, with the same partitions, tree and files.
#include "jobs/sources.h"
#include "storage/containers/container.h"
#include "storage/file_source.h"
#include "storage/output.h"
#include "temp_image.h"
#include "vmfs_builder.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace ks {
namespace {

int run(const std::string &arguments, std::string *out) {
    return test::runCommand(std::string(KEELSTONE_CLI_PATH) + " " + arguments + " 2>&1", out);
}

bool haveTool(const std::string &name) { return test::runCommand("command -v " + name + " >/dev/null") == 0; }

struct Format {
    const char *name;
    const char *tool;
    const char *command; // {raw} and {out} are replaced; {dir} is the folder
    const char *opened;  // the file to open, in {dir}
    const char *container;
    ContainerFormat format;
};

const Format kFormats[] = {
    {"VmdkMonolithicSparse", "qemu-img", "qemu-img convert -O vmdk -o subformat=monolithicSparse {raw} {dir}/ms.vmdk",
     "ms.vmdk", "VMDK monolithicSparse", ContainerFormat::Vmdk},
    {"VmdkStreamOptimized", "qemu-img", "qemu-img convert -O vmdk -o subformat=streamOptimized {raw} {dir}/so.vmdk",
     "so.vmdk", "VMDK streamOptimized", ContainerFormat::Vmdk},
    {"VmdkSplitSparse", "qemu-img", "qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse {raw} {dir}/tg.vmdk",
     "tg.vmdk", "VMDK twoGbMaxExtentSparse", ContainerFormat::Vmdk},
    {"VhdFixed", "qemu-img", "qemu-img convert -O vpc -o subformat=fixed,force_size=on {raw} {dir}/fixed.vhd", "fixed.vhd",
     "VHD fixed", ContainerFormat::Vhd},
    {"VhdDynamic", "qemu-img", "qemu-img convert -O vpc -o subformat=dynamic,force_size=on {raw} {dir}/dynamic.vhd", "dynamic.vhd",
     "VHD dynamic", ContainerFormat::Vhd},
    {"Vhdx", "qemu-img", "qemu-img convert -O vhdx {raw} {dir}/disk.vhdx", "disk.vhdx", "VHDX dynamic",
     ContainerFormat::Vhdx},
    {"Qcow2", "qemu-img", "qemu-img convert -O qcow2 {raw} {dir}/plain.qcow2", "plain.qcow2", "QCOW3",
     ContainerFormat::Qcow},
    {"Qcow2Compressed", "qemu-img", "qemu-img convert -c -O qcow2 {raw} {dir}/packed.qcow2", "packed.qcow2", "QCOW3",
     ContainerFormat::Qcow},
    {"Qcow2OverBackingFile", "qemu-img",
     "qemu-img convert -O qcow2 {raw} {dir}/base.qcow2 && "
     "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 {dir}/child.qcow2",
     "child.qcow2", "QCOW3", ContainerFormat::Qcow},
    {"EwfSplit", "ewfacquire", "ewfacquire -u -q -c deflate:fast -d sha1 -S 1MiB -t {dir}/evidence {raw} </dev/null",
     "evidence.E01", "EWF", ContainerFormat::Ewf},
};

const Format *formatNamed(const std::string &name) {
    for (const Format &f : kFormats)
        if (name == f.name)
            return &f;
    return nullptr;
}

std::string substitute(std::string text, const std::string &key, const std::string &value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

// One datastore image for the whole suite: an MBR partition holding a small
// tree, with a file of a few MiB so that EWF needs several 1 MiB segments.
class Containers : public ::testing::TestWithParam<Format> {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        build::VolumeSpec spec;
        spec.container = build::Container::Mbr;
        spec.root = {build::directory("vm1", {build::file("vm1.vmx", 900, 3), build::file("vm1-flat.vmdk", 3 << 20, 4),
                                              build::file("vmware.log", 70000, 5)}),
                     build::file("notes.txt", 5000, 6)};
        raw_ = (*dir_ / "datastore.img").string();
        build::writeVolume(raw_, spec);
    }
    static void TearDownTestSuite() {
        folders_.clear();
        delete dir_;
        dir_ = nullptr;
    }
    // Converts the image once per format, into a folder of its own; the path
    // of the file to open, empty when the tool is missing.
    static std::string convert(const Format &f) {
        if (!haveTool(f.tool))
            return {};
        auto &folder = folders_[f.name];
        if (!folder) {
            folder = std::make_unique<test::TempDir>();
            std::string command = substitute(substitute(f.command, "{raw}", raw_), "{dir}", folder->path().string());
            EXPECT_EQ(test::runCommand("cd " + folder->path().string() + " && " + command + " >/dev/null"), 0) << command;
        }
        return (*folder / f.opened).string();
    }
    // Converts a table row into path; why it cannot run here (its tool or
    // library is missing), empty when it can.
    static std::string missing(const Format &f, std::string &path) {
        path = convert(f);
        if (path.empty())
            return std::string(f.tool) + " is not installed";
        if (!containerSupported(f.format))
            return std::string("built without the library for ") + containerName(f.format);
        return {};
    }
    // The converted set of a table row; empty when its tool or library is missing.
    static std::string convertedSet(const Format *f) {
        EXPECT_TRUE(f);
        if (!f || !containerSupported(f->format))
            return {};
        return convert(*f);
    }
    static test::TempDir *dir_;
    static std::string raw_;
    static std::map<std::string, std::unique_ptr<test::TempDir>> folders_;
};

test::TempDir *Containers::dir_ = nullptr;
std::string Containers::raw_;
std::map<std::string, std::unique_ptr<test::TempDir>> Containers::folders_;

TEST_P(Containers, ReadsBackTheRawImageByteForByte) {
    const Format &f = GetParam();
    std::string path;
    if (const std::string why = missing(f, path); !why.empty())
        GTEST_SKIP() << why;
    DeviceList list;
    std::string why;
    ASSERT_EQ(addImage(path, list, &why), 1) << why;
    const Device &device = list.back();
    EXPECT_EQ(device.container.rfind(f.container, 0), 0u) << device.container;
    auto raw = FileSource::open(raw_);
    ASSERT_TRUE(raw);
    ASSERT_EQ(device.sizeBytes, raw->size());
    ASSERT_TRUE(device.source);

    std::vector<std::uint8_t> want(1 << 20), got(1 << 20);
    DeviceHandle handle{os::kNoHandle, const_cast<Device *>(&device)};
    for (std::int64_t at = 0; at < raw->size(); at += static_cast<std::int64_t>(want.size())) {
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(want.size(), raw->size() - at));
        ASSERT_EQ(readChecked(*raw, std::as_writable_bytes(std::span(want)).first(n), at).bytes, n);
        ASSERT_EQ(readDevice(handle, got.data(), n, at), n) << "at " << at;
        ASSERT_TRUE(std::equal(want.begin(), want.begin() + n, got.begin())) << "bytes differ in the MiB at " << at;
    }
    // A read across the end is cut at the media size.
    EXPECT_EQ(readDevice(handle, got.data(), 4096, raw->size() - 100), 100u);
}

TEST_P(Containers, ShowsTheSamePartitionsTreeAndFiles) {
    const Format &f = GetParam();
    std::string path;
    if (const std::string why = missing(f, path); !why.empty())
        GTEST_SKIP() << why;
    std::string fromRaw, fromContainer;
    auto body = [](const std::string &text) { return text.substr(text.find('\n') + 1); };
    ASSERT_EQ(run("parts " + raw_, &fromRaw), 0) << fromRaw;
    ASSERT_EQ(run("parts " + path, &fromContainer), 0) << fromContainer;
    EXPECT_NE(fromContainer.find("container " + std::string(f.container)), std::string::npos) << fromContainer;
    EXPECT_EQ(body(fromContainer), body(fromRaw));
    EXPECT_NE(fromRaw.find("VMFS"), std::string::npos);

    ASSERT_EQ(run("ls -R " + raw_ + " /Root", &fromRaw), 0);
    ASSERT_EQ(run("ls -R " + path + " /Root", &fromContainer), 0);
    EXPECT_EQ(fromContainer, fromRaw);
    for (const char *file : {"/Root/vm1/vm1.vmx", "/Root/vm1/vm1-flat.vmdk", "/Root/notes.txt"}) {
        ASSERT_EQ(run("cat " + raw_ + " " + file + " | sha256sum", &fromRaw), 0);
        ASSERT_EQ(run("cat " + path + " " + file + " | sha256sum", &fromContainer), 0);
        EXPECT_EQ(fromContainer, fromRaw) << file;
    }
}

// Sets of several files, and one file of each that is not the first.
struct SetFile {
    const char *format;
    const char *file;
};
const SetFile kSetFiles[] = {
    {"EwfSplit", "evidence.E03"},
    {"VmdkSplitSparse", "tg-s001.vmdk"},
    {"Qcow2OverBackingFile", "base.qcow2"},
};

// A set with a file gone: opening fails, and the reason names the file.
TEST_F(Containers, MissingSegmentExtentOrParentIsNamed) {
    for (const SetFile &c : kSetFiles) {
        SCOPED_TRACE(c.format);
        const Format *f = formatNamed(c.format);
        const std::string path = convertedSet(f);
        if (path.empty())
            continue;
        test::TempDir copy;
        for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            if (entry.path().filename() != c.file)
                std::filesystem::copy_file(entry.path(), copy / entry.path().filename().string());
        DeviceList list;
        std::string why;
        EXPECT_EQ(addImage((copy / f->opened).string(), list, &why), 0);
        EXPECT_TRUE(list.empty());
        EXPECT_NE(why.find(c.file), std::string::npos) << why;
        std::string out;
        EXPECT_NE(run("parts " + (copy / f->opened).string(), &out), 0);
        EXPECT_NE(out.find(c.file), std::string::npos) << out;
    }
}

// Every file a container reads (segments, extents, backing files) is a
// source: no output may be written over one of them.
TEST_F(Containers, NoOutputOverAnyFileOfTheContainer) {
    for (const SetFile &c : kSetFiles) {
        SCOPED_TRACE(c.format);
        const Format *f = formatNamed(c.format);
        const std::string path = convertedSet(f);
        if (path.empty())
            continue;
        DeviceList list;
        ASSERT_EQ(addImage(path, list), 1);
        const std::string inside = (std::filesystem::path(path).parent_path() / c.file).string();
        for (OutputMode mode : {OutputMode::Replace, OutputMode::Update})
            EXPECT_EQ(outputProblem(inside, sourceSetOf(list), mode), "it is the source " + inside);
    }
}

// Only content decides: a raw image named like a container stays raw.
TEST_F(Containers, RawImagesStayRawWhateverTheirName) {
    test::TempDir dir;
    for (const char *name : {"disk-flat.vmdk", "disk.vhd", "disk.E01", "disk.qcow2"}) {
        const std::string path = test::writeReadOnly(dir / name, test::patternBytes(64 * 1024, 4));
        DeviceList list;
        ASSERT_EQ(addImage(path, list), 1) << name;
        EXPECT_TRUE(list.back().container.empty()) << name;
        EXPECT_FALSE(list.back().source) << name;
        EXPECT_EQ(list.back().sizeBytes, 64 * 1024);
    }
}

// A hashed copy from an EWF set names the set's format and the digests it
// stores for its media: those of the raw image it was made from.
TEST_F(Containers, CopyReportNamesTheContainerAndItsStoredDigests) {
    const Format *f = formatNamed("EwfSplit");
    ASSERT_TRUE(f);
    std::string path;
    if (const std::string why = missing(*f, path); !why.empty())
        GTEST_SKIP() << why;
    test::TempDir out;
    std::string said;
    ASSERT_EQ(run("cp --hash " + path + " /Root/notes.txt " + out.path().string(), &said), 0) << said;
    std::ifstream reportFile(out.path() / "copy-report.json");
    const nlohmann::json report = nlohmann::json::parse(reportFile);
    ASSERT_EQ(report["sources"].size(), 1u) << report.dump();
    const nlohmann::json &source = report["sources"][0];
    EXPECT_EQ(source["path"], path);
    EXPECT_EQ(source["container"].get<std::string>().rfind("EWF", 0), 0u) << source.dump();
    for (const char *tool : {"md5", "sha1"}) {
        std::string digest;
        ASSERT_EQ(test::runCommand(std::string(tool) + "sum < " + raw_ + " | cut -d' ' -f1", &digest), 0);
        digest.erase(digest.find_last_not_of('\n') + 1);
        EXPECT_EQ(source.value(tool, ""), digest) << tool;
    }
}

TEST_F(Containers, VerifyConfirmsAnUntouchedSetAndReportsADamagedOne) {
    const Format &f = kFormats[std::size(kFormats) - 1];
    ASSERT_EQ(std::string(f.name), "EwfSplit");
    std::string path;
    if (const std::string why = missing(f, path); !why.empty())
        GTEST_SKIP() << why;
    std::string out;
    EXPECT_EQ(run("verify " + path, &out), 0) << out;
    EXPECT_NE(out.find("MD5   stored"), std::string::npos) << out;
    EXPECT_NE(out.find("SHA1  stored"), std::string::npos) << out;
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
    EXPECT_NE(out.find("Verified"), std::string::npos) << out;

    // Eight bytes overwritten inside the second segment's chunk data.
    test::TempDir copy;
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        std::filesystem::copy_file(entry.path(), copy / entry.path().filename().string());
    const std::string second = (copy / "evidence.E02").string();
    ASSERT_EQ(test::runCommand("printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of=" + second +
                               " bs=1 seek=500000 conv=notrunc 2>/dev/null"),
              0);
    EXPECT_EQ(run("verify " + (copy / "evidence.E01").string(), &out), 1) << out;
    EXPECT_NE(out.find("MISMATCH"), std::string::npos) << out;
    EXPECT_NE(out.find("checksum error at offset"), std::string::npos) << out;

    // A raw image stores nothing: its digests are shown, exit code 3.
    EXPECT_EQ(run("verify " + raw_, &out), 3) << out;
    EXPECT_NE(out.find("none stored"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, Containers, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace ks
