// Partitions found by a search, saved in a .ksscn file or declared as a
// region stay reachable as SOURCE@Name when the options come before the command.
#include "cli_run.h"
#include "temp_image.h"
#include "vmfs_fixture.h"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>

namespace ks {
namespace {

using test::runCli;

namespace fs = std::filesystem;

std::string quoted(const std::string &text) { return "'" + text + "'"; }

// A datastore in an MBR partition whose table was wiped: only a search finds it.
class FoundPartsCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        spec_ = new build::VolumeSpec;
        spec_->container = build::Container::Mbr;
        spec_->root = {build::file("small.txt", 300, 1), build::directory("vm1", {build::file("vm1.vmx", 900, 2)})};
        image_ = new test::BuiltImage(*spec_, [](const std::string &path, const build::BuiltVolume &) {
            build::patchImage(path, 0, std::vector<std::uint8_t>(512, 0));
        });
    }
    static void TearDownTestSuite() {
        delete image_;
        delete spec_;
    }

    // The top-level names ls --json gives for a SOURCE, after the options.
    std::vector<std::string> topNames(const std::string &options, const std::string &source) {
        std::string out, err;
        EXPECT_EQ(runCli(options + " ls --json " + quoted(source) + " /", &out, &err), 0) << err;
        std::vector<std::string> names;
        if (auto parsed = nlohmann::json::parse(out, nullptr, false); parsed.is_array())
            for (const auto &e : parsed)
                names.push_back(e["name"]);
        return names;
    }

    static inline build::VolumeSpec *spec_ = nullptr;
    static inline test::BuiltImage *image_ = nullptr;
    test::TempDir dir;
    const std::string img = image_->path;
    const std::vector<std::string> datastore{"Root", "Metafiles"};
};

TEST_F(FoundPartsCli, SearchSavedFileAndRegionReachTheVolume) {
    // Without the options the partition is unknown (Partition0 is the whole, unrecognised disk).
    EXPECT_EQ(runCli("ls " + quoted(img + "@Partition1") + " /"), 1);

    EXPECT_EQ(topNames("--scan-parts", img + "@Partition1"), datastore);
    EXPECT_EQ(topNames("--scan-parts " + quoted(img), img + "@Partition1"), datastore);

    const std::string saved = (dir / "found.ksscn").string();
    ASSERT_EQ(runCli("scan-parts --save " + quoted(saved) + " " + quoted(img)), 0);
    EXPECT_EQ(topNames("--scaninfo " + quoted(saved), img + "@Partition1"), datastore);
    // The same file under another name is the device the partitions were found on.
    const fs::path link = dir / "link.img";
    fs::create_symlink(img, link);
    EXPECT_EQ(topNames("--scaninfo " + quoted(saved), link.string() + "@Partition1"), datastore);

    const std::uint64_t start = image_->built.partitionStart;
    const std::string range = std::to_string(start) + ":" + std::to_string(2 << 20);
    EXPECT_EQ(topNames("--region " + quoted(img + ":" + range), img + "@Region2"), datastore);
    EXPECT_EQ(topNames("--region " + range, img + "@Region2"), datastore);

    // Other commands, a nested SOURCE and the full region name.
    std::string out;
    ASSERT_EQ(runCli("--scaninfo " + quoted(saved) + " cat " + quoted(img + "@Partition1") + " /Root/small.txt", &out), 0);
    EXPECT_EQ(out.size(), 300u);
    EXPECT_EQ(static_cast<std::uint8_t>(out[7]), build::patternByte(7, 1));
    ASSERT_EQ(runCli("--scan-parts hexdump --length 16 " + quoted(img + "@Partition1!/Root/small.txt"), &out), 0);
    EXPECT_NE(out.find(fmt::format("{:02x}", build::patternByte(0, 1))), std::string::npos) << out;
    ASSERT_EQ(runCli("--region " + range + " parts --json " + quoted(img), &out), 0);
    const auto parts = nlohmann::json::parse(out).at(0)["partitions"];
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts.back()["name"], "Region2 On " + img);
    EXPECT_EQ(parts.back()["fsName"], "VMFS");
}

TEST_F(FoundPartsCli, BadInputsGetTheirExitCodes) {
    const std::string saved = (dir / "found.ksscn").string();
    ASSERT_EQ(runCli("scan-parts --save " + quoted(saved) + " " + quoted(img)), 0);
    const std::string other = test::writeReadOnly(dir / "other.img", std::vector<std::uint8_t>(4 << 20, 0));
    const std::string junk = test::writeReadOnly(dir / "junk.ksscn", test::patternBytes(4096, 3));
    const std::string size = std::to_string(image_->built.imageSize);
    const std::string ls = " ls " + quoted(img + "@Partition1") + " /";
    const struct {
        std::string options, command;
        int code;
        const char *said; // in stderr
    } cases[] = {
        {"--region " + quoted(img + ":12x:4096"), ls, 2, "START and SIZE"},
        {"--region " + quoted(img + ":-1:4096"), ls, 2, "START and SIZE"},
        {"--region " + quoted(img + ":0:0"), ls, 2, "SIZE above 0"},
        {"--region " + quoted(img + ":9223372036854775807:1"), ls, 2, "64 bits"},
        {"--region " + quoted(img + ":18446744073709551617:1"), ls, 2, "64 bits"},
        {"--region " + quoted(":0:4096"), ls, 2, "SOURCE is empty"},
        {"--region 4096", ls, 2, "[SOURCE:]START:SIZE"},
        {"--region " + quoted(img + ":0:" + size), ls, 1, "must stay below the end"},
        {"--region " + quoted(other + ":0:4096") + " --scan-parts", ls, 1, "opened no source"},
        {"--scan-parts " + quoted(other), ls, 1, "opened no such source"},
        {"--region 0:4096", " raid-layout 0,0,64K --members 2", 1, "opened no source"},
        {"--scaninfo " + quoted(saved), " ls " + quoted(other + "@Partition1") + " /", 1, "no source of the command"},
        {"--scaninfo " + quoted(junk), ls, 1, "not a scan-information file"},
        {"--scaninfo " + quoted((dir / "absent.ksscn").string()), ls, 1, "absent.ksscn"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options + c.command);
        std::string out, err;
        EXPECT_EQ(runCli(c.options + c.command, &out, &err), c.code);
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
    // A file that gives nothing stops the command before it runs.
    std::string out;
    EXPECT_EQ(runCli("--scaninfo " + quoted(junk) + " parts " + quoted(img), &out), 1);
    EXPECT_EQ(out, "");
}

} // namespace
} // namespace ks
