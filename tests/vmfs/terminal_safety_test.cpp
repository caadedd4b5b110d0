// Names read from a hostile volume never reach the terminal raw: tables and
// log lines show control characters as escapes, JSON keeps the exact name.
#include "temp_image.h"
#include "vmfs_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ks {
namespace {

namespace fs = std::filesystem;

// stdout and stderr of one run, in that order, through files.
int run(const std::string &arguments, std::string &out, std::string &err, const fs::path &scratch) {
    const fs::path errFile = scratch / "stderr.txt";
    int code = test::runCommand(std::string(KEELSTONE_CLI_PATH) + " " + arguments + " 2>" + errFile.string(), &out);
    std::ifstream in(errFile, std::ios::binary);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return code;
}

bool hasRawControl(const std::string &text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            return true;
    return false;
}

TEST(TerminalSafety, HostileNamesAreEscapedInTablesAndLogLines) {
    // ESC recolours, BEL rings, a newline forges a row, CSI in its one-byte
    // C1 form (U+009B) works on some terminals too.
    const std::string hostile = "evil\x1b[31mred\x07\nfile   0  forged\xc2\x9b" "2J";
    build::VolumeSpec spec;
    spec.blockSize = 1 << 20;
    spec.root = {build::file(hostile, 300, 3), build::file("caf\xc3\xa9.txt", 10, 4)};
    test::BuiltImage image(spec);
    test::TempDir scratch;
    std::string out, err;

    ASSERT_EQ(run("ls " + image.path + " /Root", out, err, scratch.path()), 0) << err;
    EXPECT_FALSE(hasRawControl(out)) << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(out.find("evil\\x1b[31mred\\x07\\x0afile   0  forged\\xc2\\x9b2J"), std::string::npos) << out;
    EXPECT_NE(out.find("caf\xc3\xa9.txt"), std::string::npos) << out; // printable UTF-8 stays
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3); // header and two rows, nothing forged

    ASSERT_EQ(run("ls --json " + image.path + " /Root", out, err, scratch.path()), 0);
    auto names = nlohmann::json::parse(out);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0]["name"] == hostile || names[1]["name"] == hostile) << out;

    const fs::path into = scratch / "out";
    fs::create_directory(into);
    ASSERT_EQ(run("cp " + image.path + " /Root " + into.string() + " -r", out, err, scratch.path()), 0) << err;
    EXPECT_FALSE(hasRawControl(err)) << err;
    EXPECT_NE(err.find("evil\\x1b[31mred"), std::string::npos) << err;
}

} // namespace
} // namespace ks
