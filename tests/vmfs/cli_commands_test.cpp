// keelstone ls, cat, cp and stat over built volumes, as a user runs them.
#include "cli_run.h"
#include "temp_image.h"
#include "vmfs_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

namespace ks {
namespace {

using test::runCli;

namespace fs = std::filesystem;

std::string shellQuoted(const std::string &text) { return "'" + text + "'"; }

struct Container {
    build::Container container;
    const char *suffix; // how SOURCE names the volume
};

class VmfsCliEveryContainer : public ::testing::TestWithParam<Container> {};

TEST_P(VmfsCliEveryContainer, CatGivesEveryFileByteExact) {
    build::VolumeSpec spec = test::richVolume(1 << 20, GetParam().container);
    test::BuiltImage image(spec);
    const std::string source = shellQuoted(image.path + GetParam().suffix);
    for (const std::string &path : test::richFiles()) {
        SCOPED_TRACE(path);
        std::string out;
        ASSERT_EQ(runCli("cat " + source + " " + shellQuoted("/Root/" + path), &out), 0);
        std::vector<std::uint8_t> want = test::expectedFile(spec, path);
        EXPECT_EQ(out.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const std::uint8_t *>(out.data())));
    }
    std::string out;
    ASSERT_EQ(runCli("ls --json " + source + " /", &out), 0);
    auto top = nlohmann::json::parse(out);
    std::vector<std::string> names;
    for (const auto &e : top)
        names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Root", "Metafiles"}));
}

INSTANTIATE_TEST_SUITE_P(Vmfs, VmfsCliEveryContainer,
                         ::testing::Values(Container{build::Container::Standalone, ""},
                                           Container{build::Container::Mbr, ""},
                                           Container{build::Container::Mbr, "@Partition0"},
                                           Container{build::Container::Gpt, "@Partition0"}));

class VmfsCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        spec_ = new build::VolumeSpec(test::richVolume(1 << 20, build::Container::Mbr));
        image_ = new test::BuiltImage(*spec_);
    }
    static void TearDownTestSuite() {
        delete image_;
        delete spec_;
    }
    static std::string source() { return shellQuoted(image_->path); }

    static build::VolumeSpec *spec_;
    static test::BuiltImage *image_;
};
build::VolumeSpec *VmfsCli::spec_ = nullptr;
test::BuiltImage *VmfsCli::image_ = nullptr;

TEST_F(VmfsCli, LsJsonCarriesTheEntryFields) {
    std::string out;
    ASSERT_EQ(runCli("ls --json " + source() + " /Root/vm1", &out), 0);
    auto entries = nlohmann::json::parse(out);
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<std::string> fields = {"parentAddress", "name", "kind", "linked", "source", "filterMark",
                                             "size", "fileBlockSize", "blockCount", "type", "modifyTime",
                                             "changeTime", "mode", "zeroLevelType", "address", "runPosition",
                                             "runLength", "children"};
    for (const std::string &field : fields)
        EXPECT_TRUE(entries[0].contains(field)) << field;
    const auto &vmx = entries[0];
    EXPECT_EQ(vmx["path"], "/Root/vm1/vm1.vmx");
    EXPECT_EQ(vmx["name"], "vm1.vmx");
    EXPECT_EQ(vmx["kind"], kKindFile);
    EXPECT_EQ(vmx["type"], 3);
    EXPECT_EQ(vmx["size"], test::specNode(*spec_, "vm1/vm1.vmx")->size);
    EXPECT_EQ(vmx["modifyTime"], 1650000000);
    EXPECT_EQ(vmx["address"], image_->built.files.at("/vm1/vm1.vmx").address);
    EXPECT_EQ(entries[1]["name"], "vm1-flat.vmdk");
    EXPECT_EQ(entries[1]["size"], 2 << 20);
    EXPECT_EQ(entries[2]["name"], "logs");
    EXPECT_EQ(entries[2]["kind"], kKindDirectory);
    EXPECT_EQ(entries[2]["children"], 1);

    // -R walks every folder below; the paths name every file of the volume.
    ASSERT_EQ(runCli("ls --json -R " + source() + " /Root", &out), 0);
    std::set<std::string> paths;
    for (const auto &e : nlohmann::json::parse(out))
        paths.insert(e["path"]);
    for (const std::string &path : test::richFiles())
        EXPECT_TRUE(paths.count("/Root/" + path)) << path;
    EXPECT_TRUE(paths.count("/Root/deep/a/b"));
    EXPECT_TRUE(paths.count("/Root/disk-rdm.vmdk"));

    ASSERT_EQ(runCli("ls --json " + source() + " /Metafiles", &out), 0);
    std::vector<std::string> metafiles;
    for (const auto &e : nlohmann::json::parse(out)) {
        metafiles.push_back(e["name"]);
        EXPECT_EQ(e["kind"], kKindMetafile);
    }
    EXPECT_EQ(metafiles, (std::vector<std::string>{".fdc.sf", ".sbc.sf", ".pbc.sf", ".pb2.sf", ".fbb.sf", ".vh.sf"}));
}

TEST_F(VmfsCli, LsTextAndStat) {
    std::string out;
    ASSERT_EQ(runCli("ls -R " + source() + " /Root/deep", &out), 0);
    for (const char *line : {"/Root/deep:", "/Root/deep/a:", "/Root/deep/a/b:", "leaf.txt"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    ASSERT_EQ(runCli("ls " + source() + " /Root/small.txt", &out), 0);
    EXPECT_NE(out.find("/Root/small.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("300"), std::string::npos) << out;

    ASSERT_EQ(runCli("stat --json " + source() + " /Root/pointer.bin", &out), 0);
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["zeroLevelType"], 3);
    EXPECT_EQ(j["size"], 3 * (1 << 20) + 123);
    EXPECT_EQ(j["fileBlockSize"], 1 << 20);
    EXPECT_EQ(j["blockCount"], 4);
    ASSERT_EQ(j["addressTable"].size(), 256u);
    EXPECT_EQ(j["addressTable"][0].get<std::uint32_t>() & 7, 3u);
    EXPECT_EQ(j["addressTable"][1], 0);
    ASSERT_EQ(runCli("stat --json " + source() + " /Root", &out), 0);
    j = nlohmann::json::parse(out);
    EXPECT_EQ(j["name"], "Root");
    EXPECT_EQ(j["parentAddress"], 4);
    EXPECT_EQ(j["kind"], kKindDirectory);

    ASSERT_EQ(runCli("stat " + source() + " /Root/vm1/vm1.vmx", &out), 0);
    for (const char *field : {"zeroLevelType", "modifyTime", "1650000000", "address"})
        EXPECT_NE(out.find(field), std::string::npos) << field << "\n" << out;
}

TEST_F(VmfsCli, CpReproducesTheTreeWithSizesAndTimes) {
    test::TempDir dest;
    std::string err;
    // Folders and a single file in one call.
    ASSERT_EQ(runCli("cp -r " + source() + " /Root/vm1 /Root/deep /Root/small.txt " + shellQuoted(dest.path().string()),
                  nullptr, &err),
              0)
        << err;
    for (const std::string &path : std::vector<std::string>{"vm1/vm1.vmx", "vm1/vm1-flat.vmdk", "vm1/logs/vm.log",
                                                            "deep/a/b/leaf.txt", "small.txt"}) {
        SCOPED_TRACE(path);
        fs::path copied = dest.path() / path;
        EXPECT_EQ(fs::file_size(copied), test::specNode(*spec_, path)->size);
        EXPECT_TRUE(test::fileBytes(copied) == test::expectedFile(*spec_, path));
        EXPECT_EQ(test::mtimeOf(copied), test::specNode(*spec_, path)->modifyTime);
    }
    EXPECT_EQ(test::mtimeOf(dest.path() / "deep" / "a"), 1700000000);
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(dest.path()); it != fs::recursive_directory_iterator(); ++it)
        count += it->is_regular_file();
    EXPECT_EQ(count, 5u);
    EXPECT_NE(err.find("Finished: 5 files"), std::string::npos) << err;

    // The whole root: every readable file arrives, the raw device mapping
    // cannot be read, so the copy ends with an error.
    test::TempDir all;
    ASSERT_EQ(runCli("cp -r " + source() + " /Root " + shellQuoted(all.path().string()), nullptr, &err), 1);
    EXPECT_NE(err.find("Rdm type"), std::string::npos) << err;
    for (const std::string &path : test::richFiles()) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(test::fileBytes(all.path() / "Root" / path) == test::expectedFile(*spec_, path));
    }
}

// Listings are written as the walk goes; what comes out must still be one
// JSON document, laid out as a whole-array dump would lay it out, with names
// that need escaping and folders with nothing in them.
TEST(VmfsCliListing, StreamedJsonIsOneDocumentInTheUsualLayout) {
    build::VolumeSpec spec;
    spec.root = {build::file("quote\"back\\slash\ttab", 10, 1), build::file(std::string("bell\x07 bad\xff"), 20, 2),
                 build::directory("empty", {}),
                 build::directory("vm", {build::file("a.vmx", 300, 3), build::directory("inner", {})})};
    test::BuiltImage image(spec);
    const std::string source = shellQuoted(image.path);
    const struct {
        std::string arguments;
        std::size_t elements;
    } cases[] = {
        {"ls -R --json " + source, 14}, // the two containers, six below Root, six metafiles
        {"ls -R --json " + source + " /Root", 6},
        {"ls --json " + source + " /Root/empty", 0},
        {"ls --json " + source + " /Root/vm/a.vmx", 1},
        {"scan-deleted --json " + source, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string out;
        ASSERT_EQ(runCli(c.arguments, &out), 0);
        auto document = nlohmann::ordered_json::parse(out);
        ASSERT_TRUE(document.is_array());
        EXPECT_EQ(document.size(), c.elements);
        EXPECT_EQ(out, document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    }
}

TEST_F(VmfsCli, ExitCodesAndMessages) {
    test::TempDir dir;
    const std::string dest = shellQuoted(dir.path().string());
    std::string junk = test::writeReadOnly(dir / "junk.img", test::patternBytes(64 << 10));
    const struct {
        std::string arguments;
        int code;
        std::string message; // part of what stderr says
    } cases[] = {
        {"ls " + source(), 0, ""},
        {"cat " + source() + " /Root/empty.txt", 0, ""},
        {"cp " + source() + " /Root/small.txt " + dest, 0, ""},
        {"ls", 2, ""},
        {"ls --bogus " + source(), 2, ""},
        {"cat " + source(), 2, ""},
        {"cp " + source() + " /Root/small.txt", 2, ""},
        {"ls " + source() + " /Root/missing", 1, "/Root/missing: no such path in the volume"},
        {"ls " + source() + " /Nowhere", 1, "/Nowhere: no such path in the volume"},
        {"cat " + source() + " /Root/vm1/missing.vmx", 1, "/Root/vm1/missing.vmx: no such file in the volume"},
        {"cat " + source() + " /Root/vm1", 1, "/Root/vm1: is a folder"},
        {"stat " + source() + " /Root/missing", 1, "/Root/missing: no such entry in the volume"},
        {"cp " + source() + " /Root/missing " + dest, 1, "/Root/missing: no such path in the volume"},
        {"cp " + source() + " /Root/vm1 " + dest, 1, "/Root/vm1: is a folder (use -r)"},
        {"cp " + source() + " /Root/small.txt " + shellQuoted((dir / "no-such-folder").string()), 1, "not a folder"},
        {"cat " + source() + " /Root/disk-rdm.vmdk", 1, "Rdm type"},
        {"ls " + shellQuoted(image_->path + "@Partition7"), 1, "has no partition Partition7"},
        {"ls " + shellQuoted((dir / "absent.img").string()), 1, "absent.img"},
        {"ls " + junk, 1, "No VMFS volume could be mounted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string err;
        EXPECT_EQ(runCli(c.arguments, nullptr, &err), c.code) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(VmfsCliCopyProof, HashedCopyChecksWithSha256sumAndVerifyCopyFindsAChange) {
    build::VolumeSpec spec = test::richVolume(1 << 20, build::Container::Mbr);
    test::BuiltImage image(spec);
    test::TempDir out;
    std::string err;
    // The raw device mapping cannot be read: exit 1, the rest is copied and listed.
    EXPECT_EQ(runCli("cp -r --hash " + shellQuoted(image.path) + " /Root " + shellQuoted(out.path().string()), nullptr, &err),
              1);
    EXPECT_NE(err.find("SHA256SUMS written, SHA-256 "), std::string::npos) << err;
    for (const char *check : {"sha256sum", "md5sum"}) {
        std::string said;
        EXPECT_EQ(test::runCommand("cd " + shellQuoted(out.path().string()) + " && " + check + " -c --quiet " +
                                       (check[0] == 's' ? "SHA256SUMS" : "MD5SUMS") + " 2>&1",
                                   &said),
                  0)
            << said;
    }
    std::ifstream reportFile(out.path() / "copy-report.json");
    nlohmann::json report = nlohmann::json::parse(reportFile);
    EXPECT_EQ(report["files"].size(), test::richFiles().size());
    EXPECT_EQ(report["sources"][0]["path"], image.path);
    EXPECT_EQ(report["files"][0]["volumePath"].get<std::string>().rfind("/Root/", 0), 0u);

    std::string said;
    EXPECT_EQ(runCli("verify-copy " + shellQuoted(out.path().string()), &said), 0);
    EXPECT_NE(said.find("0 problems"), std::string::npos) << said;
    {
        std::fstream f(out.path() / "Root" / "vm1" / "vm1.vmx", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(3);
        f.put('#');
    }
    fs::remove(out.path() / "Root" / "small.txt");
    EXPECT_EQ(runCli("verify-copy --json " + shellQuoted(out.path().string()), &said), 1);
    nlohmann::json result = nlohmann::json::parse(said);
    ASSERT_EQ(result["problems"].size(), 2u);
    std::set<std::string> problems;
    for (const auto &p : result["problems"])
        problems.insert(p["problem"].get<std::string>() + " " + p["path"].get<std::string>());
    EXPECT_EQ(problems, (std::set<std::string>{"changed Root/vm1/vm1.vmx", "missing Root/small.txt"}));
    EXPECT_EQ(runCli("verify-copy " + shellQuoted((out.path() / "Root").string()), nullptr, &err), 1);
    EXPECT_NE(err.find("no SHA256SUMS or MD5SUMS"), std::string::npos) << err;
}

TEST(VmfsCliCopyProof, TruncatedImageCopiedOnWithItsDamageReported) {
    build::VolumeSpec spec;
    spec.root = {build::file("cut.bin", 6 << 20, 1, build::Placement::Direct)};
    test::BuiltImage image(spec, [](const std::string &path, const build::BuiltVolume &built) {
        fs::resize_file(path, built.logicalBase() + 14 * (1ull << 20) + 4096);
    });
    test::TempDir out;
    EXPECT_EQ(runCli("cp --continue-on-error " + shellQuoted(image.path) + " /Root/cut.bin " +
                  shellQuoted(out.path().string())),
              1);
    EXPECT_EQ(fs::file_size(out.path() / "cut.bin"), 6u << 20);
    std::ifstream reportFile(out.path() / "copy-report.json");
    nlohmann::json report = nlohmann::json::parse(reportFile);
    ASSERT_EQ(report["files"].size(), 1u);
    EXPECT_EQ(report["files"][0]["damaged"], nlohmann::json::parse(R"([{"start":3149824,"end":6291456}])"));
    EXPECT_EQ(report["errors"][0]["path"], "cut.bin");
}

} // namespace
} // namespace ks
