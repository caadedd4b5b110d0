// The command line against careless and hostile input: outputs never land on
// sources, special files never hang, bad numbers and failed work never exit 0.
#include "cli_run.h"
#include "temp_image.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace ks {
namespace {

using test::runCli;

namespace fs = std::filesystem;

// stderr only.
int runErr(const std::string &arguments, std::string *err) {
    return test::runCommand(std::string(KEELSTONE_CLI_PATH) + " " + arguments + " 2>&1 >/dev/null", err);
}

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A writable image (root writes through any mode): what must stay untouched.
std::string writableImage(const fs::path &path, std::size_t size) {
    std::vector<std::uint8_t> bytes = test::patternBytes(size, 5);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

TEST(SafetyCli, OutputsNeverReplaceSourcesOrExistingFiles) {
    test::TempDir dir;
    const std::string victim = writableImage(dir / "victim.img", 1 << 20);
    const std::string before = slurp(victim);
    fs::create_symlink(victim, dir / "alias.ksscn");
    std::string err;
    // Onto its own source, by name or through a link, forced or not.
    for (const std::string &save : {victim, (dir / "alias.ksscn").string()})
        for (const char *force : {"", "--force "}) {
            SCOPED_TRACE(save + " " + force);
            EXPECT_EQ(runErr("scan-parts " + std::string(force) + "--save " + save + " " + victim, &err), 1);
            EXPECT_NE(err.find("it is the source " + victim), std::string::npos) << err;
        }
    EXPECT_EQ(runCli("scan-parts --save /dev/null " + victim), 1);
    EXPECT_TRUE(slurp(victim) == before);

    // An existing file only with --force; a new one always.
    const fs::path layout = dir / "layout.ksd";
    { std::ofstream(layout) << "keep"; }
    EXPECT_EQ(runErr("raid-layout 2,0,64K --members 3 --save " + layout.string(), &err), 1);
    EXPECT_NE(err.find("it exists already (--force replaces it)"), std::string::npos) << err;
    EXPECT_EQ(slurp(layout), "keep");
    EXPECT_EQ(runCli("raid-layout 2,0,64K --members 3 --force --save " + layout.string()), 0);
    EXPECT_NE(slurp(layout), "keep");
    EXPECT_EQ(runCli("raid-layout 2,0,64K --members 3 --save " + (dir / "new.ksd").string()), 0);
    const fs::path scan = dir / "found.ksscn";
    { std::ofstream(scan) << "keep"; }
    EXPECT_EQ(runCli("scan-parts --save " + scan.string() + " " + victim), 1);
    EXPECT_EQ(slurp(scan), "keep");
    EXPECT_EQ(runCli("scan-parts --force --save " + scan.string() + " " + victim), 0);
    EXPECT_NE(slurp(scan), "keep");
    // No temporary names are left behind.
    for (const auto &entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST(SafetyCli, SpecialFilesAreRefusedAtOnce) {
    test::TempDir dir;
    const std::string pipe = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string folder = (dir / "folder").string();
    fs::create_directory(folder);
    const std::string image = writableImage(dir / "a.img", 1 << 20);
    // Each would wait forever on a pipe with no writer, or read a folder as an
    // empty image; timeout turns a hang into exit code 124. Its bound is for
    // hangs only: a sanitizer build on a loaded machine takes seconds to start.
    const std::string cases[] = {
        "parts " + pipe,
        "parts " + folder,
        "ls " + pipe,
        "hexdump " + pipe,
        "hexdump " + folder,
        "scaninfo load " + pipe + " " + image,
        "scaninfo load " + folder + " " + image,
        "--raid 0,0,64K --member " + image + " " + pipe + " parts raid",
        "--lv " + pipe + "@Partition0 parts lv",
        "--raid-layout " + pipe + " --member " + image + " parts raid",
        "raid-layout --load " + pipe,
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        std::string err;
        EXPECT_EQ(test::runCommand("timeout 300 " + std::string(KEELSTONE_CLI_PATH) + " " + c + " 2>&1 >/dev/null", &err),
                  1);
        EXPECT_NE(err.find("not a disk or image file"), std::string::npos) << err;
    }
}

TEST(SafetyCli, TheSameImageTwiceIsListedOnce) {
    test::TempDir dir;
    const std::string image = writableImage(dir / "a.img", 1 << 20);
    std::string out, err;
    const std::string relative = fs::relative(image).string();
    ASSERT_EQ(runCli("parts --json " + image + " " + image + " " + relative, &out), 0);
    EXPECT_EQ(nlohmann::json::parse(out).size(), 1u) << out;
    EXPECT_EQ(runErr("parts " + image + " " + image, &err), 0);
    EXPECT_NE(err.find("This file is already opened"), std::string::npos) << err;
}

TEST(SafetyCli, ExitCodesTellTheTruth) {
    test::TempDir dir;
    const std::string image = writableImage(dir / "a.img", 8 << 20);
    const std::string tiny = writableImage(dir / "tiny.img", 512);
    { std::ofstream(dir / "empty.ksscn"); }
    { std::ofstream(dir / "junk.ksscn") << "junk that is no scan information"; }
    fs::create_directory(dir / "folder.ksscn");
    const std::string d = dir.path().string();
    const struct {
        std::string arguments;
        int code;
    } cases[] = {
        // Numbers that wrap or are negative: bad usage.
        {"hexdump " + image + " --sector 36028797018963968", 2}, // 2^55 sectors
        {"hexdump " + image + " --sector -1", 2},
        {"scan-parts --range 9223372036854775000:4096 " + image, 2},
        {"scan-parts --range -5:4096 " + image, 2},
        {"scan-parts --range 0:-4096 " + image, 2},
        {"region " + image + " -1 4096", 2},
        {"region " + image + " 0 18446744073709551615", 2},
        {"region --sectors " + image + " 36028797018963968 1", 2},
        {"--raid 0,0,64K,-512 --member " + image + " " + image + " parts raid", 2},
        {"raid-layout 0,0,64K,-1M --members 2", 2},
        // A range past the device is searched up to the end (one warning).
        {"scan-parts --range 0:1099511627776 " + image, 0},
        {"scan-parts --range 16777216:4096 " + image, 1},
        // The work failed: error.
        {"scaninfo load " + d + "/empty.ksscn " + image, 1},
        {"scaninfo load " + d + "/junk.ksscn " + image, 1},
        {"scaninfo load " + d + "/folder.ksscn " + image, 1},
        {"region " + tiny + " 0 256", 1},
        {"--raid 0,0,64K," + std::to_string(1 << 20) + " --member " + tiny + " " + tiny + " parts raid", 1},
        {"hexdump " + image + " --offset 9223372036854775000", 1},
        // Plain success.
        {"hexdump " + image + " --sector 2 --length 16", 0},
        {"region " + image + " 0 4096", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(runCli(c.arguments), c.code) << c.arguments;
    // The clipped search says so once, and reads nothing past the end.
    std::string err;
    EXPECT_EQ(runErr("scan-parts --range 0:1099511627776 " + image, &err), 0);
    EXPECT_NE(err.find("passes the end of"), std::string::npos) << err;
    EXPECT_EQ(err.find("error"), std::string::npos) << err;
}

} // namespace
} // namespace ks
