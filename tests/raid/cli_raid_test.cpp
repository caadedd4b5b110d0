// Assembled sources and raid-layout through the keelstone program.
#include "extent_fixture.h"
#include "striper.h"
#include "temp_image.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ks {
namespace {

// Runs the built command-line program through a shell and judges it by exit code and standard
// output alone; error text is discarded, so a refusal shows only as its code. Sources assembled
// from striped members are compared with the same commands run on the unstriped image, and a saved
// layout with its reloaded form. Logical volumes are checked by marker bytes placed on both sides
// of an extent boundary. Device listings pass through one JSON helper that insists on a single
// device.
int run(const std::string &arguments, std::string *out = nullptr) {
    return test::runCommand(std::string(KEELSTONE_CLI_PATH) + " " + arguments + " 2>/dev/null", out);
}

class CliRaid : public ::testing::Test {
protected:
    void SetUp() override {
        // Four data stripes of 4096 bytes per row and 40 rows make 655360 bytes, so the last row
        // is full and each of the five members holds 160 KiB.
        image = test::mbrSourceImage(4096 * 4 * 40, 77);
        source = test::writeReadOnly(dir / "source.img", image);
        auto members = test::stripe({RaidLevel::RotatingParity, ParityLayout::LeftSymmetric, 5, 0}, 4096, 0, image);
        for (int m = 0; m < 5; ++m)
            paths.push_back(test::writeReadOnly(dir / fmt::format("m{}", m), members[m]));
    }
    // Each path gets a leading space, so the result can follow "--member" directly. Position is
    // the member's column, which is why an absent one keeps its place as "-"; -1 matches no index
    // and lists all five.
    std::string memberList(int absent) const {
        std::string list;
        for (int m = 0; m < 5; ++m)
            list += " " + (m == absent ? std::string("-") : paths[m]);
        return list;
    }
    test::TempDir dir;
    std::vector<std::uint8_t> image;
    std::string source;
    std::vector<std::string> paths;
};

nlohmann::json partsOf(const std::string &arguments) {
    std::string out;
    EXPECT_EQ(run(arguments, &out), 0) << arguments;
    // With exceptions off, bad output parses to a discarded value, which is no array, so the
    // caller gets null and failed expectations instead of a throw.
    auto list = nlohmann::json::parse(out, nullptr, false);
    return list.is_array() && list.size() == 1 ? list[0] : nlohmann::json();
}

TEST_F(CliRaid, RaidSourceWorksForEveryCommand) {
    const nlohmann::json expected = partsOf("parts --json " + source);
    ASSERT_FALSE(expected["partitions"].empty());
    std::string want;
    // Bytes 20000 to 89999 lie in data stripes 4 to 21, which are rows 1 to 5. Parity sits on a
    // different member in each of these rows, so a wrong rotation or a failed rebuild of an absent
    // member changes the dump.
    ASSERT_EQ(run(fmt::format("hexdump {} --offset 20000 --length 70000", source), &want), 0);

    const std::string ksd = (dir / "layout.ksd").string();
    // The layout is spelled with names here and with numbers in the --raid forms below; both
    // spellings must lead to the same volume.
    ASSERT_EQ(run("raid-layout RotatingParity,ls,4K --members 5 --save " + ksd), 0);
    // The RAID is numbered after the members opened before it.
    const std::pair<std::string, const char *> ways[] = {
        {"--raid 2,0,4K --member" + memberList(-1), "Virtual Raid 5"},
        {"--raid 2,0,4096 --member" + memberList(2), "Virtual Raid 4"},
        {"--raid-layout " + ksd + " --missing 4 --member" + memberList(-1), "Virtual Raid 4"},
    };
    // Five opened members give number 5. A member left out, by "-" or by --missing, is not opened,
    // so the number drops to 4.
    for (const auto &[way, name] : ways) {
        nlohmann::json raid = partsOf(way + " parts --json raid");
        EXPECT_EQ(raid["kind"], 1) << way;
        EXPECT_EQ(raid["path"], "Virtual Raid") << way;
        EXPECT_EQ(raid["displayName"], name) << way;
        // This must stop the test on a mismatch, since the loop below indexes both lists by the
        // expected count.
        ASSERT_EQ(raid["partitions"].size(), expected["partitions"].size()) << way;
        for (std::size_t i = 0; i < expected["partitions"].size(); ++i)
            for (const char *field : {"name", "fsName", "startOffset", "sizeBytes"})
                EXPECT_EQ(raid["partitions"][i][field], expected["partitions"][i][field]) << way << " " << field;
        std::string got;
        EXPECT_EQ(run(way + " hexdump raid --offset 20000 --length 70000", &got), 0) << way;
        EXPECT_EQ(got, want) << way;
    }
}

TEST_F(CliRaid, BadRaidSourcesAreReported) {
    const std::string damaged = (dir / "damaged.ksd").string();
    test::writeReadOnly(dir / "damaged.ksd", {'5', 0, '\t', 0});
    // Code 2 goes with arguments that cannot be used, such as a 3K stripe, level 7 or a layout
    // file that does not exist. Code 1 goes with requests that fail later: a damaged layout file,
    // no members, or --missing 5 where the indexes end at 4.
    const struct {
        std::string arguments;
        int code;
    } cases[] = {
        {"parts raid", 1},
        {"--raid 2,0,3K --member" + memberList(-1) + " parts raid", 2},
        {"--raid 7,0,4K --member" + memberList(-1) + " parts raid", 2},
        {"--raid 2,0,4K,abc --member" + memberList(-1) + " parts raid", 2},
        {"--raid 2,0,4K --raid-layout " + damaged + " parts raid", 2},
        {"--raid-layout " + (dir / "absent.ksd").string() + " parts raid", 2},
        {"--raid-layout " + damaged + " --member" + memberList(-1) + " parts raid", 1},
        {"--raid 2,0,4K parts raid", 1},
        {"--raid 2,0,4K --missing 5 --member" + memberList(-1) + " parts raid", 1},
        {"--raid 2,0,4K --missing 0 --missing 1 --member" + memberList(2) + " parts raid", 1},
        {"--raid 2,0,4K --member" + memberList(-1) + " " + (dir / "gone").string() + " parts raid", 1},
        {"raid-layout 2,0,64K", 2},
        {"raid-layout 2,0,64K --members 3 --set 0,0=PQ", 1},
        {"raid-layout 2,0,64K --members 3 --set 3,0=P", 1},
        {"raid-layout 2,0,64K --members 3 --save " + (dir / "no" / "x.ksd").string(), 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.arguments), c.code) << c.arguments;
}

TEST_F(CliRaid, LayoutCommandSavesWhatItShows) {
    const std::string ksd = (dir / "edited.ksd").string();
    std::string shown;
    // --set takes row, then column: 7,3=Q changes the last cell of the last row, as the final
    // check shows.
    ASSERT_EQ(run("raid-layout 4,3,1M,512,2 --members 4 --set 7,3=Q --json --save " + ksd, &shown), 0);
    std::string loaded;
    ASSERT_EQ(run("raid-layout --json --load " + ksd, &loaded), 0);
    // The whole text is compared, so the edited cell and every other field must survive the save
    // and load.
    EXPECT_EQ(loaded, shown);
    auto form = nlohmann::json::parse(loaded);
    EXPECT_EQ(form["level"], 4);
    EXPECT_EQ(form["parityLayout"], 3);
    EXPECT_EQ(form["stripeSize"], 1 << 20);
    EXPECT_EQ(form["memberStart"], "512");
    EXPECT_EQ(form["parityDelay"], "2");
    // Four members times a parity delay of 2 give 8 rows. With three data cells each, row 7 starts
    // at 7 * 3 = 21.
    EXPECT_EQ(form["rows"].size(), 8u);
    EXPECT_EQ(form["rows"][7], nlohmann::json({"21", "22", "23", "Q"}));
}

TEST(CliLogicalVolume, ExtentsFromTwoImagesReadAcrossTheBoundary) {
    test::TempDir dir;
    const std::string uuid = "4f1c2a3b-8d9e0f10-1a2b-001b21abcdef";
    // The first image holds segments 0 to 9 and the second 10 to 19, so the volume passes from one
    // to the other at segment 10. Reading 16 bytes from 8 before it takes half from each.
    const std::int64_t boundary = 10 * segmentSize;
    const std::string a = test::extentImage(dir / "a.img", {uuid, 0, 9, 20 * segmentSize, 2048,
                                                            {{boundary - 8, "AAAAAAAA"}}});
    const std::string b = test::extentImage(dir / "b.img", {uuid, 10, 19, 20 * segmentSize, 128,
                                                            {{boundary, "BBBBBBBB"}}});
    const std::string other = test::extentImage(dir / "c.img", {"another", 0, 1, segmentSize, 2048, {}});
    const std::string plain = test::writeReadOnly(dir / "plain.img", test::patternBytes(4096));
    std::string out;
    ASSERT_EQ(run(fmt::format("--lv {}@Partition0 --lv {}@0 hexdump lv --offset {} --length 16", a, b, boundary - 8),
                  &out), 0);
    EXPECT_NE(out.find("|AAAAAAAABBBBBBBB|"), std::string::npos) << out;

    nlohmann::json lv = partsOf(fmt::format("--lv {}@0 --lv {}@0 parts --json lv", a, b));
    EXPECT_EQ(lv["kind"], 4);
    // Numbered after the two images opened for it, as the RAID is after its members.
    EXPECT_EQ(lv["displayName"], "Logic Volume2");
    ASSERT_EQ(lv["partitions"].size(), 1u);
    EXPECT_EQ(lv["partitions"][0]["fsName"], "VMFS");
    EXPECT_EQ(lv["partitions"][0]["sizeBytes"], 20 * segmentSize);

    // In order: no extents, no partition named, the same extent twice, extents of different
    // volumes, an image without an extent, a partition that is not there, and a file that is not
    // there.
    const std::string refused[] = {
        "parts lv",
        fmt::format("--lv {} parts lv", a),
        fmt::format("--lv {}@0 --lv {}@0 parts lv", a, a),
        fmt::format("--lv {}@0 --lv {}@0 parts lv", a, other),
        fmt::format("--lv {}@0 parts lv", plain),
        fmt::format("--lv {}@7 parts lv", a),
        fmt::format("--lv {}@0 parts lv", (dir / "absent.img").string()),
    };
    for (const std::string &arguments : refused)
        EXPECT_EQ(run(arguments), 1) << arguments;
}

} // namespace
} // namespace ks
