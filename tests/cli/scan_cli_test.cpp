// Lost partitions through the command line: search, save, load, regions.
#include "cli_run.h"
#include "temp_image.h"
#include "vmfs/partition_search.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ks {
namespace {

using test::runCli;

std::string imageWithLostVolumes(const test::TempDir &dir) {
    std::vector<std::uint8_t> image(6 << 20, 0);
    for (std::size_t header : {std::size_t(1) << 20, (std::size_t(4) << 20) + 4096}) {
        test::putLe32(image, header, kVmfsHeaderMagic);
        test::putLe32(image, header + 4, 3);
        test::putLe32(image, header + 0x274, 1);
        test::putLe32(image, header + 0x278, 0);
        test::putLe32(image, header + 0x280, 0); // last 0: not a header
        test::putLe32(image, header + 0x274, 2);
        test::putLe32(image, header + 0x280, 1);
        test::putLe64(image, header + 512, 1 << 20);
    }
    return test::writeReadOnly(dir / "lost.img", image);
}

TEST(ScanCli, SearchSaveAndLoadOntoAnotherDevice) {
    test::TempDir dir;
    std::string image = imageWithLostVolumes(dir);
    std::string saved = (dir / "found.ksscn").string();
    std::string out;
    ASSERT_EQ(runCli("scan-parts --json --save " + saved + " " + image, &out), 0);
    auto device = nlohmann::json::parse(out);
    // The volume at the start is already known to the partition analysis
    // (same start, size and header value), so the search adds only the other.
    std::vector<std::pair<int, std::int64_t>> found;
    for (const auto &p : device["partitions"])
        if (p["fsName"] == "VMFS")
            found.emplace_back(p["origin"], p["startOffset"]);
    EXPECT_EQ(found, (std::vector<std::pair<int, std::int64_t>>{{0, 0}, {8, (3 << 20) + 4096}}));

    ASSERT_EQ(runCli("scan-parts --json --range 2097152:4194304 " + image, &out), 0);
    EXPECT_EQ(nlohmann::json::parse(out)["partitions"].back()["startOffset"], (3 << 20) + 4096);

    // Loaded onto an empty image of another name: same records, whatever their devicePath.
    std::string other = test::writeReadOnly(dir / "other.img", std::vector<std::uint8_t>(1 << 20, 0));
    ASSERT_EQ(runCli("scaninfo load --json " + saved + " " + other, &out), 0);
    nlohmann::json loaded = nlohmann::json::array();
    auto withLoaded = nlohmann::json::parse(out);
    for (const auto &p : withLoaded["partitions"])
        if (p["origin"].get<int>() != 0)
            loaded.push_back(p);
    ASSERT_EQ(loaded.size(), 1u) << out;
    EXPECT_EQ(loaded[0]["startOffset"], (3 << 20) + 4096);
    EXPECT_EQ(loaded[0]["origin"], 8);
    EXPECT_EQ(loaded[0]["devicePath"], image);

    EXPECT_EQ(runCli("scaninfo load " + (dir / "nothing.ksscn").string() + " " + other), 1);
    EXPECT_EQ(runCli("scan-parts --range 5 " + image), 2);
}

TEST(ScanCli, Regions) {
    test::TempDir dir;
    std::string image = imageWithLostVolumes(dir);
    std::string out;
    ASSERT_EQ(runCli("region --json " + image + " 0 4096", &out), 0);
    auto region = nlohmann::json::parse(out);
    EXPECT_EQ(region["fsName"], "VMFS");
    EXPECT_EQ(region["sizeBytes"], 1 << 20);
    EXPECT_EQ(region["label"], "Region");
    ASSERT_EQ(runCli("region --json --sectors " + image + " 1 8", &out), 0);
    EXPECT_EQ(nlohmann::json::parse(out)["fsName"], "Unknown");
    EXPECT_EQ(runCli("region " + image + " 0 " + std::to_string(6 << 20)), 1); // reaches the end
}

} // namespace
} // namespace ks
