// The VMFS6 volumes the tests use, read by an independent reader
// (debugvmfs6 of vmfs6-tools): every folder lists the described names and
// every file reads back as described. That reader ignores the to-be-zeroed
// flags of VMFS6 addresses and ends a direct block table at its first hole;
// those two files are compared only where it reads them.
#include "vmfs6_fixture.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace ks {
namespace {

constexpr const char *kPeer = "/usr/sbin/debugvmfs6";

// debugvmfs6 prints one version line per extent before its output.
std::string peer(const test::Vmfs6Image &image, const std::string &command, const std::string &filter = "") {
    std::string out;
    test::runCommand(std::string(kPeer) + " " + image.joined() + " " + command + " 2>/dev/null" + filter, &out);
    const std::string banner = "VMFS version: 6\n";
    for (std::size_t i = 0; i < image.paths.size() && out.compare(0, banner.size(), banner) == 0; ++i)
        out.erase(0, banner.size());
    return out;
}

std::set<std::string> peerNames(const test::Vmfs6Image &image, const std::string &folder) {
    std::istringstream lines(peer(image, "ls " + folder));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);)
        if (line != "." && line != "..")
            names.insert(line);
    return names;
}

void checkFolders(const test::Vmfs6Image &image, const std::vector<build::Node> &nodes, const std::string &path,
                  std::set<std::string> extra) {
    std::set<std::string> want = std::move(extra);
    for (const build::Node &n : nodes)
        want.insert(n.name);
    EXPECT_EQ(peerNames(image, path.empty() ? "/" : path), want) << path;
    for (const build::Node &n : nodes)
        if (n.type == 2)
            checkFolders(image, n.children, path + "/" + n.name, {});
}

class Vmfs6Peer : public ::testing::TestWithParam<test::V6Layout> {};

TEST_P(Vmfs6Peer, ListsEveryFolderAndReadsEveryFile) {
    if (::access(kPeer, X_OK) != 0)
        GTEST_SKIP() << "vmfs6-tools not installed";
    test::Vmfs6Image image(GetParam());
    checkFolders(image, image.spec.root, "",
                 {".fbb.sf", ".fdc.sf", ".pbc.sf", ".sbc.sf", ".vh.sf", ".pb2.sf", ".jbc.sf"});
    test::forEachSpecFile(image.spec.root, "", [&](const std::string &path, const build::Node &node) {
        const build::BuiltFile6 &built = image.built.files.at(path);
        if (node.size > (16u << 20)) {
            // Large files: the length, and the first and last MiB (each in
            // another large file block).
            const std::uint64_t MiB = 1 << 20;
            std::size_t banner = 16 * image.paths.size();
            EXPECT_EQ(peer(image, "cat " + path, " | wc -c"), std::to_string(node.size + banner) + "\n") << path;
            EXPECT_TRUE(peer(image, "cat " + path, " | head -c " + std::to_string(banner + MiB)) ==
                        test::expectedContent(node, built, 0, MiB)) << path;
            EXPECT_TRUE(peer(image, "cat " + path, " | tail -c " + std::to_string(MiB)) ==
                        test::expectedContent(node, built, node.size - MiB, MiB)) << path;
            return;
        }
        std::string want = test::expectedContent(node, built);
        std::string got = peer(image, "cat " + path);
        if (node.name == "thin.bin") {
            ASSERT_GE(got.size(), std::size_t{1} << 20) << path;
            EXPECT_TRUE(got.compare(0, 1 << 20, want, 0, 1 << 20) == 0) << path;
        } else if (node.name == "lazy.bin") {
            ASSERT_EQ(got.size(), want.size()) << path;
            EXPECT_TRUE(got.compare(1 << 20, std::string::npos, want, 1 << 20) == 0) << path;
        } else {
            ASSERT_EQ(got.size(), want.size()) << path;
            EXPECT_TRUE(got == want) << path;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Layouts, Vmfs6Peer, ::testing::Values(test::V6Layout::Bare, test::V6Layout::TwoExtents),
                         [](const auto &info) { return info.param == test::V6Layout::Bare ? "Bare" : "TwoExtents"; });

} // namespace
} // namespace ks
