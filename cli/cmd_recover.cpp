// keelstone scan-deleted and keelstone free-space: left-over data of a VMFS volume.
#include "base/format.h"
#include "cli/command.h"
#include "cli/mount.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "vmfs/deleted_scan.h"
#include "vmfs/free_space.h"

#include <csignal>
#include <filesystem>
#include <fmt/format.h>

namespace ks::cli {

namespace {

// Two subcommands that get left-over data out of a mounted VMFS volume: one lists deleted files,
// the other copies free blocks into a new file. Each setup lambda only declares the options; the
// work happens in the callback, which mounts the source first and then prints its result to
// stdout. The options sit behind a shared pointer captured by the callback, because CLI11 fills
// them by reference after the setup lambda has returned. A source number without a metafile name
// becomes an empty string, so the JSON output carries the raw number next to the name.
const char *sourceName(std::uint8_t source) {
    switch (source) {
    case 1: return ".sbc.sf";
    case 2: return ".pbc.sf";
    case 3: return ".pb2.sf";
    default: return "";
    }
}


const CommandRegistration scanDeleted(44, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("scan-deleted", "List the deleted files found in the free items of a VMFS volume");
    struct Options {
        std::string source;
        bool json = false;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("SOURCE", o->source, "Image or disk, optionally @Partition")->required();
    cmd->add_flag("--json", o->json, "Found files as JSON");
    cmd->callback([&context, o] {
        Mounted m;
        if (!mountSource(context, o->source, m, true))
            return;
        // Written as the found files are visited: JSON elements, or a table
        // measured first and then printed line by line.
        const std::vector<std::string> header = {"Name", "Found in", "Run position", "Run length", "Size", "Bytes"};
        // Called twice for each file, once to measure and once to print, so it must give the same
        // cells both times. The size appears rounded for reading and again as the exact byte
        // count.
        auto row = [](const VmfsFileEntry &f) {
            return std::vector<std::string>{f.name, sourceName(f.source), std::to_string(f.runPosition),
                                            std::to_string(f.runLength),
                                            FormatSize(static_cast<std::int64_t>(f.size)), std::to_string(f.size)};
        };
        const std::vector<VmfsFileEntry *> found = topContainers(m.volume, kFoundFilesKey);
        if (o->json) {
            JsonArrayWriter out;
            for (const VmfsFileEntry *container : found)
                for (const VmfsFileEntry *f : container->children) {
                    out.beginObject();
                    // The path is built from the container and the file name only: a file "b" in
                    // container "a" gives "/a/b".
                    out.field("path", "/" + container->name + "/" + f->name);
                    out.field("name", f->name);
                    out.field("source", f->source);
                    out.field("metafile", sourceName(f->source));
                    out.field("runPosition", f->runPosition);
                    out.field("runLength", f->runLength);
                    out.field("size", f->size);
                    out.endObject();
                }
            // Reached with no files as well, so JSON mode ends the array normally and never prints
            // the "no deleted files found" text.
            out.finish();
            return;
        }
        // Column widths depend on the longest cell, so every row has to be measured before the
        // first line is printed. Only the widths are kept between the two passes, not the rows,
        // which matters when a volume yields very many files.
        TableLayout table(header);
        std::size_t rows = 0;
        for (const VmfsFileEntry *container : found)
            for (const VmfsFileEntry *f : container->children) {
                table.measure(row(*f));
                ++rows;
            }
        // Tested before the header goes out, so an empty result is one plain sentence and not a
        // table without rows.
        if (rows == 0) {
            std::printf("no deleted files found\n");
            return;
        }
        std::fputs(table.line(header).c_str(), stdout);
        for (const VmfsFileEntry *container : found)
            for (const VmfsFileEntry *f : container->children)
                std::fputs(table.line(row(*f)).c_str(), stdout);
    });
});

const CommandRegistration freeSpace(45, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("free-space", "Extract the free blocks of a VMFS volume into a new file");
    struct Options {
        std::string source, destination;
        bool packed = false, force = false;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("SOURCE", o->source, "Image or disk, optionally @Partition")->required();
    cmd->add_option("DEST", o->destination, "New file: a raw image of the volume's blocks with only free blocks filled")
        ->required();
    cmd->add_flag("--packed", o->packed, "Free blocks one after another, with DEST.map listing their offsets");
    cmd->add_flag("--force", o->force, "Replace an existing DEST (never a source)");
    cmd->callback([&context, o] {
        const std::string map = o->destination + ".map";
        // DEST is checked in both modes, the map only with --packed: for DEST "free.bin", an
        // existing "free.bin.map" is no obstacle to a plain image. The source set is empty here
        // because nothing has been opened yet; the set of open devices is passed to freeSpaceJob
        // below, after mounting. Checking first means a refused path costs no mount.
        for (const std::string &path : {o->destination, map})
            if (path == o->destination || o->packed)
                if (std::string why = outputProblem(path, {}, outputMode(o->force)); !why.empty()) {
                    context.fail(fmt::format("{}: {}", path, refusalText(why)));
                    return;
                }
        Mounted m;
        if (!mountSource(context, o->source, m))
            return;
        ProgressBar bar("blocks");
        InterruptGuard guard;
        FreeSpaceResult r = freeSpaceJob(m.volume, o->destination, o->packed ? kFreeSpacePacked : kFreeSpaceImage,
                                         sourceSetOf(context.devices), outputMode(o->force), bar.jobProgress());
        // These conditions are not exclusive. A run can have extracted blocks and still have been
        // canceled or have met read errors; it then ends with the error code, yet the summary
        // below still reports what was written.
        if (!r.extracted || r.canceled || r.readErrors)
            context.exitCode = kExitError;
        if (r.extracted)
            std::printf("%llu free blocks, %s written to %s\n", static_cast<unsigned long long>(r.freeBlocks),
                        FormatSize(static_cast<std::int64_t>(r.bytes)).c_str(), o->destination.c_str());
    });
});

} // namespace

} // namespace ks::cli
