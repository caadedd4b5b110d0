// The other guest file systems the real tools make, each in a datastore as a
// thin flat disk and read back through the command line: the partition's
// name, the listing of every file and a byte-identical copy of each.
#include "guest_datastore.h"
#include "guest_disk.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace ks {
namespace {

using test::GuestKind;

struct KindCase {
    GuestKind kind;
    const char *fsName; // as parts shows it
    const char *label;
    bool readable = true; // false: the guest reader must refuse it clearly
    const char *rootEntry = nullptr; // a name the root must list (volumes left empty)
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << test::guestKindName(c.kind); }

std::string run(const std::string &args, int *status) {
    std::string out;
    *status = test::runCommand(std::string(KEELSTONE_CLI_PATH) + " " + args + " 2>&1", &out);
    return out;
}

std::string q(const std::string &s) { return "'" + s + "'"; }

// The cell under title in the table row that starts with name ("" when
// there is none); cells are aligned under their titles.
std::string tableCell(const std::string &table, const std::string &name, const std::string &title) {
    std::istringstream lines(table);
    std::size_t column = std::string::npos, next = std::string::npos;
    for (std::string line; std::getline(lines, line);) {
        if (column == std::string::npos && line.rfind("Name ", 0) == 0) {
            column = line.find("  " + title + " ");
            if (column == std::string::npos)
                return "";
            column += 2;
            next = line.find_first_not_of(' ', line.find("  ", column));
        } else if (column != std::string::npos && line.rfind(name + " ", 0) == 0) {
            std::string cell = line.substr(std::min(column, line.size()), next - column);
            cell.erase(cell.find_last_not_of(' ') + 1);
            return cell;
        }
    }
    return "";
}

std::vector<std::uint8_t> fileBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GuestKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(GuestKinds, PartitionIsNamedAndEveryFileListsAndCopiesOut) {
    const KindCase &c = GetParam();
    if (!test::haveGuestTools(c.kind))
        GTEST_SKIP() << test::guestKindName(c.kind) << ": tools missing";
    test::TempDir dir;
    const auto files = test::guestFiles(c.kind);
    std::string log;
    const std::string image = test::writeGuestDatastore(dir, c.kind, files, &log);
    ASSERT_FALSE(image.empty()) << log;
    const std::string disk = image + "!/Root/vm/vm.vmdk";
    const std::string guest = disk + "@Partition0";
    int status = 0;

    const std::string parts = run("parts " + q(disk), &status);
    EXPECT_EQ(status, 0) << parts;
    EXPECT_EQ(tableCell(parts, "Partition0", "File system"), c.fsName) << parts;
    EXPECT_EQ(tableCell(parts, "Partition0", "Label"), c.label) << parts;

    const std::string listing = run("ls -R --json " + q(guest) + " /", &status);
    if (!c.readable) {
        EXPECT_EQ(status, 1) << listing;
        EXPECT_NE(listing.find("no file system the guest reader knows"), std::string::npos) << listing;
        return;
    }
    ASSERT_EQ(status, 0) << listing;
    std::map<std::string, std::uint64_t> listed; // files by path
    for (const auto &entry : nlohmann::json::parse(listing))
        if (entry["kind"] == "file" && !entry["deleted"].get<bool>())
            listed[entry["path"]] = entry["size"];
    for (const test::GuestFile &f : files) {
        ASSERT_TRUE(listed.count("/" + f.path)) << f.path << "\n" << listing;
        EXPECT_EQ(listed["/" + f.path], f.bytes.size()) << f.path;
    }
    if (c.rootEntry) {
        EXPECT_TRUE(listed.count(std::string("/") + c.rootEntry)) << listing;
    }

    const std::filesystem::path out = dir / "out";
    std::filesystem::create_directory(out);
    const std::string copied = run("cp -r " + q(guest) + " / " + q(out.string()), &status);
    EXPECT_EQ(status, 0) << copied;
    for (const test::GuestFile &f : files)
        EXPECT_EQ(fileBytes(out / f.path), f.bytes) << f.path;
    if (c.rootEntry) {
        EXPECT_EQ(std::filesystem::file_size(out / c.rootEntry), listed[std::string("/") + c.rootEntry]);
    }
}

// exFAT and HFS are left empty: Debian has no tool that fills them without
// mounting. HFS (not HFS+) is named by its signature but the guest reader
// does not read it.
INSTANTIATE_TEST_SUITE_P(Kinds, GuestKinds,
                         ::testing::Values(KindCase{GuestKind::Ext2, "Ext2", "guest"},
                                           KindCase{GuestKind::Ext3, "Ext3", "guest"},
                                           KindCase{GuestKind::Iso9660, "ISO9660", "GUEST"},
                                           KindCase{GuestKind::Ufs1, "UFS1", ""},
                                           KindCase{GuestKind::ExFat, "EXFAT", "GUEST", true, "$UPCASE_TABLE"},
                                           KindCase{GuestKind::Hfs, "HFS", "GUEST", false}),
                         [](const auto &info) { return std::string(test::guestKindName(info.param.kind)); });

} // namespace
} // namespace ks
