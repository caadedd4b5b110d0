// Documents saved by an office suite, their extensions stripped or wrong.
#include "cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace papyrid {
namespace {

namespace fs = std::filesystem;

TEST(RealDocuments, RecognisedWhateverTheirNames) {
    const fs::path samples = PAPYRID_SAMPLES;
    fs::path dir = fs::temp_directory_path() / ("papyrid-real-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "from.old.disk");
    // Saved name -> name in the recovered folder -> name it must end with.
    const struct {
        const char *sample, *recovered, *renamed;
    } cases[] = {
        {"report.doc", "file0001", "file0001.doc"},
        {"report.docx", "file0002.tmp", "file0002.docx"},
        {"sheet.xls", "from.old.disk/chk0003", "from.old.disk/chk0003.xls"},
        {"sheet.xlsx", "from.old.disk/chk0004.zip", "from.old.disk/chk0004.xlsx"},
        {"deck.ppt", "deck", "deck.ppt"},
        {"deck.pptx", "deck2.doc", "deck2.pptx"},
        {"README.md", "notes", "notes"},
    };
    for (const auto &c : cases)
        fs::copy_file(samples / c.sample, dir / c.recovered);

    std::ostringstream out, err;
    ASSERT_EQ(runCli({dir.string()}, out, err), kExitOk);
    for (const auto &c : cases) {
        EXPECT_TRUE(fs::exists(dir / c.renamed)) << c.renamed;
        bool recognised = std::string(c.recovered) != c.renamed;
        std::string line = (dir / c.recovered).string() + (recognised ? "\t成功\n" : "\t失败\n");
        EXPECT_NE(out.str().find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(fs::exists(dir / "from.old.disk")); // the folder keeps its dot
    fs::remove_all(dir);
}

} // namespace
} // namespace papyrid
