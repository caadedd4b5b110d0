/*
 * Parses the batch mode's arguments, walks one folder on the calling thread and prints a row for
 * each entry as it is examined. Usage errors return before the walk starts. Messages go to err, so
 * out carries rows alone.
 */
#include "cli.h"

#include "walk.h"

#include <atomic>

namespace papyrid {

namespace {

void printUsage(std::ostream& err)
{
    err << "usage: Papyrid --cli FOLDER [--dry-run]\n"
           "  Renames the Word, Excel and PowerPoint documents under FOLDER to the\n"
           "  extension their content calls for; --dry-run only reports.\n";
}

}  // namespace

int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    WalkOptions options;
    std::string folder;
    int folders = 0;
    for (const std::string& a : args) {
        if (a == "--dry-run") {
            options.dryRun = true;
        } else if (a.starts_with("--")) {
            err << "Papyrid: unknown option " << a << "\n";
            printUsage(err);
            return kExitUsage;
        } else {
            folder = a;
            ++folders;
        }
    }
    // An empty argument raises the count but leaves folder empty, hence both tests.
    if (folders != 1 || folder.empty()) {
        err << "Papyrid: " << (folders > 1 ? "more than one folder given" : "no folder given") << "\n";
        printUsage(err);
        return kExitUsage;
    }
    // Same rule as the window: one trailing slash is dropped.
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();

    // Nothing sets this flag, so the walk runs to its end.
    const std::atomic<bool> never{false};
    const bool opened = walkFolder(folder, never, options, [&out](const Row& row) {
        out << row.path << '\t' << (succeeded(row.outcome) ? "成功" : "失败") << '\n';
        out.flush();
    });
    // Entries that fail only show in their rows; the exit code stays kExitOk.
    if (!opened) {
        err << "Papyrid: cannot open folder " << folder << "\n";
        return kExitNoFolder;
    }
    return kExitOk;
}

}  // namespace papyrid
