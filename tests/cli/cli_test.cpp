// The keelstone program as a user runs it.
#include "cli_run.h"
#include "temp_image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ks {
namespace {

using test::runCli;

TEST(Cli, ExitCodes) {
    test::TempDir dir;
    std::string image = test::writeReadOnly(dir / "x.img", test::patternBytes(2048));
    const struct {
        std::string arguments;
        int code;
    } cases[] = {
        {"--help", 0},
        {"parts --help", 0},
        {"hexdump --help", 0},
        {"disks --help", 0},
        {"", 2},
        {"parts", 2},
        {"parts --bogus " + image, 2},
        {"hexdump " + image + " --offset 1 --sector 1", 2},
        {"hexdump " + image + " --length 0", 2},
        {"parts " + (dir / "missing.img").string(), 1},
        {"hexdump " + image + " --offset 4096", 1},
        {"parts " + image, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(runCli(c.arguments), c.code) << c.arguments;
}

TEST(Cli, PartsJsonCarriesTheRecordFields) {
    test::TempDir dir;
    std::string image = test::writeReadOnly(dir / "disk.img", test::patternBytes(8192));
    std::string out;
    ASSERT_EQ(runCli("parts --json " + image, &out), 0);
    auto json = nlohmann::json::parse(out);
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 1u);
    const auto &d = json[0];
    EXPECT_EQ(d["path"], image);
    EXPECT_EQ(d["displayName"], image);
    EXPECT_EQ(d["serial"], "vmdk");
    EXPECT_EQ(d["kind"], 2);
    EXPECT_EQ(d["sizeBytes"], 8192);
    EXPECT_EQ(d["bytesPerSector"], 512);
    EXPECT_TRUE(d["partitions"].is_array());
}

TEST(Cli, HexdumpShowsTheRequestedBytes) {
    test::TempDir dir;
    std::vector<std::uint8_t> bytes(2048, 0);
    test::putText(bytes, 512 + 16, "KEELSTONE");
    std::string image = test::writeReadOnly(dir / "h.img", bytes);
    std::string out;
    ASSERT_EQ(runCli("hexdump " + image + " --sector 1 --length 32", &out), 0);
    EXPECT_NE(out.find("0000000000000200  00 00"), std::string::npos) << out;
    EXPECT_NE(out.find("0000000000000210  4b 45 45 4c 53 54 4f 4e  45"), std::string::npos) << out;
    EXPECT_NE(out.find("|KEELSTONE.......|"), std::string::npos) << out;
    // A dump that runs into the end stops there with success.
    ASSERT_EQ(runCli("hexdump " + image + " --offset 2040 --length 64", &out), 0);
    EXPECT_NE(out.find("00000000000007f8"), std::string::npos);
    EXPECT_EQ(out.find("0000000000000800"), std::string::npos);
}

} // namespace
} // namespace ks
