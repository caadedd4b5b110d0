// keelstone parts, ls -R, cat and cp -r over the VMFS6 volumes of
// vmfs6_fixture.h: bare, in a GPT partition and over two extents.
#include "cli_run.h"
#include "vmfs6_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sstream>
#include <unistd.h>

namespace ks {
namespace {

using test::runCli;

namespace fs = std::filesystem;

// How a command names the volume: the image, or the logical volume built
// from both extents.
std::string source(const test::Vmfs6Image &image) {
    if (image.paths.size() == 1)
        return "'" + image.paths[0] + "'";
    return "--lv '" + image.paths[0] + "@Partition0' --lv '" + image.paths[1] + "@Partition0'";
}
std::string command(const test::Vmfs6Image &image, const std::string &verb, const std::string &rest) {
    if (image.paths.size() == 1)
        return verb + " " + source(image) + " " + rest;
    return source(image) + " " + verb + " lv " + rest;
}

// A file's bytes on disk equal what the description says, compared a MiB at a time.
void expectFile(const fs::path &path, const build::Node &node, const build::BuiltFile6 &built) {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    ASSERT_EQ(fs::file_size(path), node.size) << path;
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t at = 0; at < node.size; at += chunk.size()) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), node.size - at));
        in.read(chunk.data(), static_cast<std::streamsize>(n));
        if (chunk.compare(0, n, test::expectedContent(node, built, at, n)) != 0) {
            ADD_FAILURE() << path << " differs in the MiB at " << at;
            return;
        }
    }
}

// "ls -R" output: folder -> names.
std::map<std::string, std::set<std::string>> listing(const std::string &out) {
    std::map<std::string, std::set<std::string>> folders;
    std::istringstream lines(out);
    std::string folder;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == ':') {
            folder = line.substr(0, line.size() - 1);
            folders[folder];
        } else if (!folder.empty() && !line.empty() && line.rfind("Kind", 0) != 0) {
            folders[folder].insert(line.substr(line.find_last_of(' ') + 1));
        }
    }
    return folders;
}

void expectedFolders(const std::vector<build::Node> &nodes, const std::string &path,
                     std::map<std::string, std::set<std::string>> &out) {
    out[path];
    for (const build::Node &n : nodes) {
        out[path].insert(n.name);
        if (n.type == 2)
            expectedFolders(n.children, path + "/" + n.name, out);
    }
}

class Vmfs6Cli : public ::testing::TestWithParam<test::V6Layout> {};

TEST_P(Vmfs6Cli, PartsListCatAndCopyOut) {
    // The GPT volume keeps its large-block file in one large block.
    test::Vmfs6Image image(GetParam(), {}, GetParam() != test::V6Layout::Gpt);
    for (const std::string &path : image.paths) {
        std::string out;
        ASSERT_EQ(runCli("parts '" + path + "'", &out), 0);
        EXPECT_NE(out.find("VMFS6"), std::string::npos) << out;
        EXPECT_NE(out.find(image.built.lvUuid), std::string::npos) << out;
    }

    std::string out, err;
    ASSERT_EQ(runCli(command(image, "ls", "-R /Root"), &out, &err), 0) << err;
    std::map<std::string, std::set<std::string>> want;
    expectedFolders(image.spec.root, "/Root", want);
    EXPECT_EQ(listing(out), want) << out;
    EXPECT_EQ(err, "");

    ASSERT_EQ(runCli(command(image, "ls", "/Metafiles"), &out), 0);
    for (const char *name : {".fdc.sf", ".sbc.sf", ".fbb.sf", ".pbc.sf", ".pb2.sf", ".vh.sf", ".jbc.sf"})
        EXPECT_NE(out.find(name), std::string::npos) << name;

    // cat: every layout, byte-exact (the one on large blocks through cp
    // below). The forty small files of /many share one layout: two of them
    // stand for it here, and cp -r checks every one.
    test::TempDir dir;
    int serial = 0;
    test::forEachSpecFile(image.spec.root, "", [&](const std::string &path, const build::Node &node) {
        if (node.size > (16u << 20))
            return;
        if (path.rfind("/many/", 0) == 0 && path != "/many/entry0.txt" && path != "/many/entry39.txt")
            return;
        fs::path target = dir / ("cat-" + std::to_string(serial++));
        ASSERT_EQ(runCli(command(image, "cat", "'/Root" + path + "' > '" + target.string() + "'")), 0) << path;
        expectFile(target, node, image.built.files.at(path));
    });

    // cp -r: the whole tree, names kept.
    fs::create_directories(dir / "out");
    ASSERT_EQ(runCli(command(image, "cp", "-r /Root '" + (dir / "out").string() + "'"), nullptr, &err), 0) << err;
    test::forEachSpecFile(image.spec.root, "", [&](const std::string &path, const build::Node &node) {
        expectFile(dir / "out" / ("Root" + path), node, image.built.files.at(path));
    });
    EXPECT_TRUE(fs::is_directory(dir / "out/Root/empty"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Vmfs6Cli,
                         ::testing::Values(test::V6Layout::Bare, test::V6Layout::Gpt, test::V6Layout::TwoExtents,
                                           test::V6Layout::Interleaved),
                         [](const auto &info) {
                             return info.param == test::V6Layout::Bare         ? "Bare"
                                    : info.param == test::V6Layout::Gpt        ? "Gpt"
                                    : info.param == test::V6Layout::TwoExtents ? "TwoExtents"
                                                                                : "Interleaved";
                         });

} // namespace
} // namespace ks
