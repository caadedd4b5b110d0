// Ctrl-C and SIGTERM during long work: the work stops between pieces, nothing
// incomplete passes for a finished output, and the command exits 130.
#include "temp_image.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace ks {
namespace {

namespace fs = std::filesystem;

TEST(InterruptCli, SignalsStopLongWorkWithExit130) {
    test::TempDir dir;
    // 64 GiB of holes: a full search takes far longer than the signal's delay.
    const fs::path image = dir / "big.img";
    { std::ofstream(image).put('\0'); }
    fs::resize_file(image, std::uintmax_t{64} << 30);
    const std::string saved = (dir / "found.ksscn").string();
    for (const char *signal : {"INT", "TERM"}) {
        SCOPED_TRACE(signal);
        std::string err;
        const auto started = std::chrono::steady_clock::now();
        const int code = test::runCommand("timeout --preserve-status -s " + std::string(signal) + " 0.5 " +
                                              std::string(KEELSTONE_CLI_PATH) + " scan-parts --save " + saved + " " +
                                              image.string() + " 2>&1 >/dev/null",
                                          &err);
        EXPECT_EQ(code, 130) << err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_NE(err.find("Interrupted"), std::string::npos) << err;
        EXPECT_NE(err.find("is not written: the search was stopped"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(saved));
    }
}

} // namespace
} // namespace ks
