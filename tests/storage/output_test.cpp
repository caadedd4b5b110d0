// The one output door: no target may be a source or a device, existing files
// only when the caller says so, staged files appear whole or not at all.
#include "storage/output.h"
#include "temp_image.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ks {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> namesIn(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Output, RefusesSourcesDevicesAndSpecialFiles) {
    test::TempDir dir;
    // Writable on purpose: the tests run as root, so modes protect nothing.
    const fs::path source = dir / "victim.img";
    put(source, "evidence");
    fs::create_hard_link(source, dir / "hard.img");
    fs::create_symlink(source, dir / "soft.img");
    fs::create_symlink(dir / "soft.img", dir / "chain.img");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const SourceSet sources{source.string()};
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {source.string(), "it is the source " + source.string()},
        {(dir / "hard.img").string(), "it is the source " + source.string()},
        {(dir / "soft.img").string(), "it is the source " + source.string()},
        {(dir / "chain.img").string(), "it is the source " + source.string()},
        {"/dev/null", "it is a character device"},
        {(dir / "folder").string(), "it is a folder"},
        {(dir / "pipe").string(), "it is a pipe"},
        {"", "no file name"},
    };
    for (OutputMode mode : {OutputMode::New, OutputMode::Replace, OutputMode::Update})
        for (OutputStaging staging : {OutputStaging::Direct, OutputStaging::Staged})
            for (const auto &c : cases) {
                SCOPED_TRACE(c.path + " mode " + std::to_string(int(mode)) + " staged " + std::to_string(int(staging)));
                Output out = createOutput(c.path, sources, mode, staging);
                EXPECT_FALSE(out.ok());
                EXPECT_EQ(out.error(), c.why);
            }
    // A block device is refused whatever else is true of it.
    for (const auto &entry : fs::directory_iterator("/dev")) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            EXPECT_EQ(outputProblem(entry.path().string(), {}, OutputMode::Replace), "it is a block device");
            break;
        }
    }
    EXPECT_EQ(slurp(source), "evidence");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"chain.img", "folder", "hard.img", "pipe", "soft.img",
                                                             "victim.img"}));
}

TEST(Output, ExistingFilesOnlyWhenConfirmed) {
    test::TempDir dir;
    const fs::path old = dir / "old.ksd";
    put(old, "old bytes");
    std::string why;
    EXPECT_FALSE(writeSmallFile(old.string(), "new", {}, OutputMode::New, &why));
    EXPECT_TRUE(isExistsRefusal(why));
    EXPECT_EQ(slurp(old), "old bytes");
    // A link to a plain file is a taken name too, and is not followed to write.
    fs::create_symlink(old, dir / "link.ksd");
    EXPECT_TRUE(isExistsRefusal(outputProblem((dir / "link.ksd").string(), {}, OutputMode::New)));
    EXPECT_FALSE(createOutput((dir / "link.ksd").string(), {}, OutputMode::Replace).ok());

    ASSERT_TRUE(writeSmallFile(old.string(), "new", {}, OutputMode::Replace, &why)) << why;
    EXPECT_EQ(slurp(old), "new");
    ASSERT_TRUE(writeSmallFile((dir / "fresh.ksd").string(), "fresh", {}, OutputMode::New, &why)) << why;
    EXPECT_EQ(slurp(dir / "fresh.ksd"), "fresh");

    // Update writes into the file without cutting it, and wants it to exist.
    Output update = createOutput(old.string(), {}, OutputMode::Update);
    ASSERT_TRUE(update.ok()) << update.error();
    ASSERT_TRUE(update.writeAt("N", 1, 0));
    ASSERT_TRUE(update.commit());
    EXPECT_EQ(slurp(old), "New");
    EXPECT_EQ(outputProblem((dir / "absent").string(), {}, OutputMode::Update), "it does not exist");
}

TEST(Output, StagedFilesAppearWholeOrNotAtAll) {
    test::TempDir dir;
    const fs::path target = dir / "scan.ksscn";
    put(target, "previous");
    {
        Output out = createOutput(target.string(), {}, OutputMode::Replace, OutputStaging::Staged);
        ASSERT_TRUE(out.ok());
        ASSERT_TRUE(out.write("half", 4));
        // Until commit the old file is untouched; the work happens elsewhere.
        EXPECT_EQ(slurp(target), "previous");
        EXPECT_EQ(namesIn(dir.path()).size(), 2u);
        // Dropped without commit, as a failed save is: nothing remains of it.
    }
    EXPECT_EQ(slurp(target), "previous");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"scan.ksscn"});

    // The name taken while a New file was being written: the other file stays.
    Output late = createOutput((dir / "late.ksd").string(), {}, OutputMode::New, OutputStaging::Staged);
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(late.write("mine", 4));
    put(dir / "late.ksd", "theirs");
    EXPECT_FALSE(late.commit());
    EXPECT_EQ(slurp(dir / "late.ksd"), "theirs");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"late.ksd", "scan.ksscn"}));

    // A folder that does not exist: a clear error, nothing made.
    std::string why;
    EXPECT_FALSE(writeSmallFile((dir / "no" / "x.ksd").string(), "x", {}, OutputMode::New, &why));
    EXPECT_FALSE(why.empty());
}

TEST(Output, SourceSetsCoverEveryMember) {
    DeviceList devices;
    Device &image = devices.emplace_back();
    image.path = "/images/a.img";
    Device &raid = devices.emplace_back();
    raid.path = "Virtual Raid";
    raid.raidRows[{0, 0}][0].path = "/images/m0.img";
    raid.raidRows[{0, 0}][1].path = "/images/m1.img";
    Device &lv = devices.emplace_back();
    lv.path = "Logical Volume";
    lv.segments.push_back({os::kNoHandle, &image, 0, 0, 0});
    EXPECT_EQ(sourceSetOf(devices).paths(),
              (std::vector<std::string>{"/images/a.img", "Virtual Raid", "/images/m0.img", "/images/m1.img",
                                        "Logical Volume", "/images/a.img"}));
}

} // namespace
} // namespace ks
