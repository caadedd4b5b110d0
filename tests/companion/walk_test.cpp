#include "cli.h"
#include "doc_fixtures.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace papyrid {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

struct Listed {
    std::string path;  // relative to the walked folder
    bool ok;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listed& l)
{
    return os << l.path << (l.ok ? " 成功" : " 失败");
}

std::vector<Listed> walk(const fs::path& root, const WalkOptions& options, const std::atomic<bool>& stop,
                         const std::function<void(const Row&)>& also = {})
{
    std::vector<Listed> rows;
    const std::string prefix = root.string() + "/";
    EXPECT_TRUE(walkFolder(root.string(), stop, options, [&](const Row& row) {
        EXPECT_EQ(row.path.rfind(prefix, 0), 0u) << row.path;
        rows.push_back({row.path.substr(prefix.size()), succeeded(row.outcome)});
        if (also) also(row);
    }));
    return rows;
}

std::set<std::string> filesUnder(const fs::path& root)
{
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() || it->is_symlink())
            out.insert(fs::relative(it->path(), root).string());
    return out;
}

// One folder holding each kind of case the rules distinguish.
void buildMixedTree(const fs::path& root)
{
    writeFile(root / "report.bin", wordDocument());
    writeFile(root / "budget", workbook());
    writeFile(root / "old95.dat", compoundFile({1, {"Root Entry", "Book"}}));
    writeFile(root / "letter.doc", wordDocument());
    writeFile(root / "slides.zip", officeZip("ppt/"));
    writeFile(root / "clash.bin", wordDocument());
    writeFile(root / "clash.doc", text("already here"));
    writeFile(root / "notes.txt", text("not an office document"));
    writeFile(root / "tiny", text("PK"));
    writeFile(root / "v1.2" / "memo", wordDocument());
    writeFile(root / "v1.2" / "deeper" / "sheet.old", officeZip("xl/"));
}

TEST(Walk, ListsEveryFileAndRenamesRecognisedOnes)
{
    const std::vector<Listed> expectedRows = {
        {"budget", true},
        {"clash.bin", false},   // clash.doc exists and is kept
        {"clash.doc", false},
        {"letter.doc", true},   // renamed onto itself
        {"notes.txt", false},
        {"old95.dat", true},
        {"report.bin", true},
        {"slides.zip", true},
        {"tiny", false},
        {"v1.2/deeper/sheet.old", true},
        {"v1.2/memo", true},
    };
    const std::set<std::string> renamed = {
        "budget.xls", "clash.bin", "clash.doc", "letter.doc", "notes.txt", "old95.xls", "report.doc",
        "slides.pptx", "tiny", "v1.2/deeper/sheet.xlsx", "v1.2/memo.doc",
    };

    for (const bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "renaming");
        TempFolder dir;
        buildMixedTree(dir.path());
        const std::set<std::string> before = filesUnder(dir.path());
        const std::atomic<bool> stop{false};

        EXPECT_EQ(walk(dir.path(), WalkOptions{dryRun}, stop), expectedRows);
        EXPECT_EQ(filesUnder(dir.path()), dryRun ? before : renamed);
        EXPECT_EQ(readFile(dir.path() / "clash.doc"), text("already here"));
        if (!dryRun) {
            EXPECT_EQ(readFile(dir.path() / "clash.bin"), wordDocument());
        }
    }
}

TEST(Walk, RowCarriesKindAndNewPath)
{
    TempFolder dir;
    writeFile(dir.path() / "x.y" / "memo", wordDocument());
    std::vector<Row> rows;
    const std::atomic<bool> stop{false};
    walkFolder(dir.path().string() + "/", stop, {}, [&](const Row& r) { rows.push_back(r); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, dir.path().string() + "/x.y/memo");
    EXPECT_EQ(rows[0].newPath, dir.path().string() + "/x.y/memo.doc");
    EXPECT_EQ(rows[0].kind, DocKind::Doc);
    EXPECT_EQ(rows[0].outcome, Outcome::Renamed);
}

TEST(Walk, StopEndsEveryLevelBeforeItsNextEntry)
{
    // Each level holds files before and after its subfolder; stopping in the
    // deepest level must leave every later entry of every level unvisited.
    TempFolder dir;
    const fs::path& root = dir.path();
    for (const fs::path& level : {root, root / "m", root / "m" / "n"}) {
        writeFile(level / "f1", wordDocument());
        writeFile(level / "f2", wordDocument());
        writeFile(level / "z1", wordDocument());
    }
    std::atomic<bool> stop{false};
    const auto rows = walk(root, {}, stop, [&](const Row& row) {
        if (row.path.ends_with("/m/n/f1"))
            stop = true;
    });
    const std::vector<Listed> expected = {
        {"f1", true}, {"f2", true}, {"m/f1", true}, {"m/f2", true}, {"m/n/f1", true},
    };
    EXPECT_EQ(rows, expected);
    const std::set<std::string> left = {
        "f1.doc", "f2.doc", "m/f1.doc", "m/f2.doc", "m/n/f1.doc", "m/n/f2", "m/n/z1", "m/z1", "z1",
    };
    EXPECT_EQ(filesUnder(root), left);

    std::atomic<bool> stopped{true};
    EXPECT_TRUE(walk(root, {}, stopped).empty());
}

TEST(Walk, NeverLeavesTheFolderNorOpensSpecialFiles)
{
    TempFolder dir;
    const fs::path root = dir.path() / "chosen";
    const fs::path outside = dir.path() / "outside";
    writeFile(outside / "secret.bin", wordDocument());
    writeFile(root / "inside" / "w.bin", wordDocument());
    fs::create_directory_symlink(outside, root / "link-out");
    fs::create_symlink(outside / "secret.bin", root / "link-file");
    fs::create_directory_symlink(root, root / "inside" / "loop");
    fs::create_directory_symlink("..", root / "inside" / "up");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // opening it would block the walk

    std::vector<Outcome> outcomes;
    const std::atomic<bool> stop{false};
    const auto rows = walk(root, {}, stop, [&](const Row& r) { outcomes.push_back(r.outcome); });
    const std::vector<Listed> expected = {
        {"inside/loop", false}, {"inside/up", false}, {"inside/w.bin", true},
        {"link-file", false},   {"link-out", false},  {"pipe", false},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::NotRegular, Outcome::NotRegular, Outcome::Renamed,
                                              Outcome::NotRegular, Outcome::NotRegular, Outcome::NotRegular}));
    EXPECT_TRUE(fs::is_regular_file(outside / "secret.bin"));
    EXPECT_TRUE(fs::is_symlink(root / "link-file"));
    EXPECT_TRUE(fs::exists(root / "inside" / "w.doc"));
}

TEST(Walk, RenameNeverReplacesAnotherFile)
{
    TempFolder dir;
    writeFile(dir.path() / "a", text("a"));
    writeFile(dir.path() / "b", text("b"));
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(renameNoReplace(fd, "a", "b"), EEXIST);
    EXPECT_EQ(renameNoReplace(fd, "a", "a"), 0);
    EXPECT_EQ(renameNoReplace(fd, "gone", "gone"), ENOENT);
    EXPECT_EQ(renameNoReplace(fd, "a", "c"), 0);
    ::close(fd);
    EXPECT_EQ(readFile(dir.path() / "b"), text("b"));
    EXPECT_EQ(readFile(dir.path() / "c"), text("a"));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(Walk, MissingFolderIsReported)
{
    TempFolder dir;
    const std::atomic<bool> stop{false};
    EXPECT_FALSE(walkFolder((dir.path() / "none").string(), stop, {}, [](const Row&) {}));
    writeFile(dir.path() / "file", text("x"));
    EXPECT_FALSE(walkFolder((dir.path() / "file").string(), stop, {}, [](const Row&) {}));
}

TEST(Cli, PrintsPathTabOutcome)
{
    TempFolder dir;
    writeFile(dir.path() / "a.bin", wordDocument());
    writeFile(dir.path() / "sub" / "b", text("plain"));
    for (const bool dryRun : {true, false}) {
        std::ostringstream out, err;
        std::vector<std::string> args = {dir.path().string() + "/"};
        if (dryRun)
            args.insert(args.begin(), "--dry-run");
        EXPECT_EQ(runCli(args, out, err), kExitOk);
        EXPECT_EQ(out.str(), dir.path().string() + "/a.bin\t成功\n" + dir.path().string() + "/sub/b\t失败\n");
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(fs::exists(dir.path() / "a.doc"), !dryRun);
    }
}

TEST(Cli, BadUsage)
{
    const std::vector<std::vector<std::string>> usage = {
        {}, {"--dry-run"}, {"a", "b"}, {"--force", "a"}, {""},
    };
    for (const auto& args : usage) {
        std::ostringstream out, err;
        EXPECT_EQ(runCli(args, out, err), kExitUsage) << ::testing::PrintToString(args);
        EXPECT_EQ(out.str(), "");
        EXPECT_NE(err.str().find("usage: Papyrid --cli FOLDER [--dry-run]"), std::string::npos);
    }
    std::ostringstream out, err;
    EXPECT_EQ(runCli({"/nonexistent/papyrid"}, out, err), kExitNoFolder);
    EXPECT_NE(err.str().find("/nonexistent/papyrid"), std::string::npos);
}

// The program itself: the command line needs no display.
int runProgram(const std::string& args, std::string& output)
{
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" PAPYRID_PATH "' " + args + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    output.clear();
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p))
        output.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Cli, ProgramRunsWithoutDisplay)
{
    TempFolder dir;
    writeFile(dir.path() / "deck", officeZip("ppt/"));
    std::string output;
    EXPECT_EQ(runProgram("--cli '" + dir.path().string() + "'", output), 0);
    EXPECT_EQ(output, dir.path().string() + "/deck\t成功\n");
    EXPECT_TRUE(fs::exists(dir.path() / "deck.pptx"));
    EXPECT_EQ(runProgram("--cli", output), 2);
}

}  // namespace
}  // namespace papyrid
