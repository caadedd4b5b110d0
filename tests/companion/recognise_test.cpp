#include "doc_fixtures.h"
#include "recognise.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace papyrid {
namespace {

using namespace fixtures;

struct ContentCase {
    const char* what;
    Bytes content;
    DocKind expected;
};

DocKind recogniseBytes(const Bytes& b)
{
    TempFolder dir;
    writeFile(dir.path() / "f", b);
    const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    const DocKind kind = recogniseFd(fd);
    ::close(fd);
    return kind;
}

TEST(Recognise, ContentTable)
{
    std::vector<std::size_t> offsets;
    const Bytes headerFirstOnly = zipFile({{"word/document.xml", 700}, {"docProps/app.xml", 900}, {"docProps/core.xml", 900}}, &offsets);
    ASSERT_LT(offsets[0], 512u);
    ASSERT_GE(offsets[1], 512u);

    // The office zips put their part folder's first header past byte 512.
    const Bytes docx = officeZip("word/");
    const Bytes withBoth = [] {
        Bytes b = compoundFile({1, {"Root Entry", "PowerPoint Document"}});
        const Bytes z = placedHeader(2560, 600, "word/document.xml");
        b.resize(2560, 0);
        std::copy(z.begin() + 600, z.begin() + 660, b.begin() + 600);
        return b;
    }();

    const std::vector<ContentCase> cases = {
        {"Word 97 document", wordDocument(), DocKind::Doc},
        {"Excel 97 workbook stream", workbook(), DocKind::Xls},
        {"Excel 95 stream named Book", compoundFile({1, {"Root Entry", "Book"}}), DocKind::Xls},
        {"PowerPoint stream", compoundFile({1, {"Root Entry", "Current User", "PowerPoint Document"}}), DocKind::Ppt},
        {"directory further on at sector 7", compoundFile({7, {"Root Entry", "WordDocument"}}), DocKind::Doc},
        {"first matching entry wins", compoundFile({1, {"Root Entry", "PowerPoint Document", "Workbook", "WordDocument"}}), DocKind::Ppt},
        {"workbook test before Word within one entry", compoundFile({1, {"Workbook"}}), DocKind::Xls},
        {"eighth entry is the last one read", compoundFile({1, {"R", "a", "b", "c", "d", "e", "f", "WordDocument"}}), DocKind::Doc},
        {"ninth entry is not read", compoundFile({1, {"R", "a", "b", "c", "d", "e", "f", "g", "WordDocument"}}), DocKind::None},
        {"entry name only begins alike", compoundFile({1, {"Root Entry", "Wor"}}), DocKind::None},
        {"name compared case by case", compoundFile({1, {"Root Entry", "WORDDOCUMENT"}}), DocKind::None},
        {"directory sector past the end", compoundFile({0xFFFFFFFEu, {}}), DocKind::None},
        {"compound tests before the zip tests", withBoth, DocKind::Ppt},
        {"zipped Word document", docx, DocKind::Docx},
        {"zipped workbook", officeZip("xl/"), DocKind::Xlsx},
        {"zipped presentation", officeZip("ppt/"), DocKind::Pptx},
        {"only part header before byte 512", headerFirstOnly, DocKind::None},
        {"header at byte 511 straddles the window", placedHeader(4096, 511, "word/document.xml"), DocKind::None},
        {"header at byte 512", placedHeader(4096, 512, "word/document.xml"), DocKind::Docx},
        {"header at the last position 2047", placedHeader(4096, 2047, "xl/workbook.xml"), DocKind::Xlsx},
        {"header at 2048 is past the last position", placedHeader(4096, 2048, "xl/workbook.xml"), DocKind::None},
        {"lowest position wins", [] {
             Bytes b = placedHeader(4096, 700, "ppt/presentation.xml");
             const Bytes w = placedHeader(4096, 900, "xl/workbook.xml");
             std::copy(w.begin() + 900, w.begin() + 950, b.begin() + 900);
             return b;
         }(), DocKind::Pptx},
        {"zip of other files", zipFile({{"a.txt", 600}, {"images/b.png", 600}, {"wordlist.txt", 600}}), DocKind::None},
        {"name must carry the slash", placedHeader(4096, 600, "word.xml"), DocKind::None},
        {"text file", text(std::string(3000, 'W')), DocKind::None},
        {"tiny file", text("PK"), DocKind::None},
        {"empty file", {}, DocKind::None},
    };
    for (const ContentCase& c : cases)
        EXPECT_EQ(recogniseBytes(c.content), c.expected) << c.what;
}

TEST(Recognise, RenameRule)
{
    struct Case {
        const char* name;
        const char* ext;
        const char* expected;
    };
    const Case cases[] = {
        {"report.bin", "doc", "report.doc"},
        {"report.doc", "doc", "report.doc"},
        {"report.DOC", "doc", "report.doc"},
        {"budget", "xls", "budget.xls"},
        {"a.b.c", "pptx", "a.b.pptx"},
        {"trailing.", "xls", "trailing.xls"},
        {".hidden", "docx", ".docx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renamedFileName(c.name, c.ext), c.expected) << c.name;
}

}  // namespace
}  // namespace papyrid
