// keelstone scan-parts, keelstone scaninfo load, keelstone region
#include "base/format.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "jobs/region.h"
#include "jobs/scan_info.h"
#include "partitions/analyse.h"
#include "vmfs/partition_search.h"

#include <cerrno>
#include <climits>
#include <fmt/format.h>

namespace ks::cli {

namespace {

// Commands that put partitions on an opened device and then print them: a sector search, a load
// from a scan-information file, and a byte range declared by hand. Each callback opens the source,
// validates its input, lets a job change the device, and prints from that same device afterwards,
// so the order open, change, print must hold. The search and the load share one printer, whose
// table can hide partitions of origin 0; the search hides them and the load shows them. Usage
// mistakes in typed numbers set their own exit code, apart from failures of the work itself.
void printFound(const Device &device, bool json, bool originZeroToo) {
    if (json) {
        // JSON describes the whole device, so the origin filter applies to the table only.
        printJson(toJson(device, true));
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Partition &p : device.partitions)
        if (originZeroToo || p.origin != 0)
            rows.push_back({p.name, fsDisplayName(p), std::to_string(p.origin), std::to_string(p.startOffset),
                            FormatSize(p.sizeBytes), std::to_string(p.sizeBytes)});
    // Tests the filtered rows, not the device: a device whose partitions all have origin 0 also
    // prints "no partitions" when they are hidden.
    if (rows.empty())
        std::printf("no partitions\n");
    else
        std::printf("%s", renderTable({"Name", "File system", "Origin", "Start", "Size", "Bytes"}, rows).c_str());
}

// "START:SIZE" in bytes.
bool parseRange(const std::string &text, std::int64_t &start, std::int64_t &size) {
    auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so it is reset once here, and a later
    // ERANGE can only come from the two conversions below.
    errno = 0;
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    // The number must end exactly at the colon. "512:1024" has its colon at index 3 and parsing
    // stops there, giving 512; "12x:5" stops at the x and is refused. The output parameters may
    // already be written when false is returned, so callers must not use them then.
    start = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + colon || start < 0)
        return false;
    if (errno == ERANGE)
        return false;
    // An empty SIZE converts to 0 and fails the size > 0 test. The sum is tested by subtraction
    // because adding first could itself overflow: with SIZE 1, the highest START accepted is
    // INT64_MAX - 1.
    size = std::strtoll(text.c_str() + colon + 1, &end, 10);
    // Both must be plain numbers whose sum does not wrap.
    return *end == '\0' && errno != ERANGE && size > 0 && start <= INT64_MAX - size;
}

const CommandRegistration scanParts(60, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("scan-parts", "Search a disk or image sector by sector for lost VMFS partitions");
    struct Options {
        std::string source, range, partition, save;
        bool json = false, force = false;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("SOURCE", o->source, "Image file, disk device node or assembled source")->required();
    cmd->add_flag("--json", o->json, "Print the device with all its partitions as JSON");
    auto *range = cmd->add_option("--range", o->range, "Search only START:SIZE (bytes)");
    cmd->add_option("--partition", o->partition, "Search only the range of this partition (by name)")
        ->excludes(range);
    cmd->add_option("--save", o->save, "Save the partitions found to a scan-information file (.ksscn)");
    cmd->add_flag("--force", o->force, "Replace an existing --save file (never a source)");
    cmd->callback([&context, o] {
        Device *device = openSource(context, o->source);
        if (!device)
            return;
        // Done before the search, so that a long run is not wasted on a file that cannot be
        // written, but after opening, because the source set is taken from the open devices.
        if (!o->save.empty())
            if (std::string why = outputProblem(o->save, sourceSetOf(context.devices), outputMode(o->force));
                !why.empty()) {
                context.fail(fmt::format("Save: {} is not written: {}", o->save, refusalText(why)));
                return;
            }
        Partition limits;
        // Stays null when neither option is given, which leaves the search without limits. The two
        // options exclude each other, so at most one branch below sets it.
        const Partition *selected = nullptr;
        if (!o->range.empty()) {
            if (!parseRange(o->range, limits.startOffset, limits.sizeBytes)) {
                std::fprintf(stderr, "--range wants START:SIZE in bytes, SIZE above 0, START + SIZE within 64 bits\n");
                context.exitCode = kExitUsage;
                return;
            }
            selected = &limits;
        } else if (!o->partition.empty()) {
            for (const Partition &p : device->partitions) {
                if (p.name == o->partition) {
                    // A copy, so the pointer handed to quickScan stays valid whatever happens to
                    // the device's partition list during the search. With duplicate names the
                    // first one wins.
                    limits = p;
                    selected = &limits;
                    break;
                }
            }
            if (!selected) {
                context.fail(fmt::format("{} has no partition named {}", device->displayName, o->partition));
                return;
            }
        }
        int added;
        {
            // The inner scope ends the progress bar and the interrupt guard before anything is
            // printed. The interrupted state is read after that through a static call, so it must
            // outlive the guard.
            ProgressBar bar("pieces");
            InterruptGuard guard;
            added = quickScan(*device, selected, &context.log, bar.jobProgress());
        }
        // Only a negative result is a failure, and it prints no list. Zero is a normal search that
        // added nothing.
        if (added < 0) {
            context.exitCode = kExitError;
            return;
        }
        if (InterruptGuard::fired()) {
            // Part of a search is not what a scan-information file stands for.
            if (!o->save.empty())
                PostLog(&context.log, "warning", fmt::format("Save: {} is not written: the search was stopped", o->save),
                        kLogWarning);
            // What was found before the stop is still shown, although it is not saved.
            printFound(*device, o->json, false);
            return;
        }
        // A failed save changes the exit code but does not hold back the list, so the result of
        // the search is not lost.
        if (!o->save.empty() && !writeScanInfo(*device, o->save, &context.log, sourceSetOf(context.devices),
                                               outputMode(o->force)))
            context.exitCode = kExitError;
        printFound(*device, o->json, false);
    });
});

const CommandRegistration scanInfo(61, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("scaninfo", "Load partitions from a scan-information file (.ksscn)");
    // The bare command does nothing by itself, so CLI11 is told to demand exactly one subcommand.
    cmd->require_subcommand(1);
    auto *load = cmd->add_subcommand("load", "Add a file's partitions to a device and print the device");
    struct Options {
        std::string file, source;
        bool json = false;
    };
    auto o = std::make_shared<Options>();
    load->add_option("FILE", o->file, "Scan-information file")->required();
    load->add_option("SOURCE", o->source, "Device that receives the partitions")->required();
    load->add_flag("--json", o->json, "Print JSON");
    load->callback([&context, o] {
        Device *device = openSource(context, o->source);
        if (!device)
            return;
        // Must come before the load; afterwards it would act on the partitions just read from the
        // file.
        clearFoundPartitions(*device);
        std::string problem;
        readScanInfo(o->file, *device, &context.log, &problem);
        // An empty text means success. After a failure the device is still printed, in whatever
        // state the load left it.
        if (!problem.empty())
            context.fail(fmt::format("Load: {}: {}", o->file, problem));
        printFound(*device, o->json, true);
    });
});

const CommandRegistration region(62, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("region", "Declare a byte range of a device a region and test it for VMFS");
    struct Options {
        std::string source, start, size;
        bool sectors = false, json = false;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("SOURCE", o->source, "Image file, disk device node or assembled source")->required();
    cmd->add_option("START", o->start, "Start of the range (bytes)")->required();
    cmd->add_option("SIZE", o->size, "Size of the range (bytes)")->required();
    cmd->add_flag("--sectors", o->sectors, "START and SIZE count sectors, not bytes");
    cmd->add_flag("--json", o->json, "Print the region as JSON");
    cmd->callback([&context, o] {
        Device *device = openSource(context, o->source);
        if (!device)
            return;
        // Applies to START and SIZE alike, and has to agree with the factor below, which is used
        // for the range check.
        int unit = o->sectors ? 5 : 0;
        // Typed numbers: digits only, and the range in bytes within 64 bits.
        auto digits = [](const std::string &text) {
            return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        };
        const std::uint64_t factor = o->sectors ? static_cast<std::uint64_t>(device->bytesPerSector) : 1;
        std::uint64_t start = 0, size = 0, bytes = 0;
        // The order matters: stoull throws on text without digits and on values too large, so the
        // digit and length tests come first. Nineteen digits always fit in an unsigned 64-bit
        // number, twenty may not. With --sectors and 512-byte sectors, START 2048 becomes 1048576
        // before the sum is compared with INT64_MAX. The three results serve this check only;
        // regionRange gets the typed texts again.
        if (!digits(o->start) || !digits(o->size) || o->start.size() > 19 || o->size.size() > 19 ||
            __builtin_mul_overflow(std::stoull(o->start), factor, &start) ||
            __builtin_mul_overflow(std::stoull(o->size), factor, &size) ||
            __builtin_add_overflow(start, size, &bytes) || bytes > static_cast<std::uint64_t>(INT64_MAX)) {
            std::fprintf(stderr, "region: START and SIZE must be non-negative whole numbers whose sum in bytes fits "
                                 "in 64 bits\n");
            context.exitCode = kExitUsage;
            return;
        }
        auto range = regionRange(o->start, unit, o->size, unit, device->sizeBytes, device->bytesPerSector);
        if (!range) {
            context.fail(fmt::format("parameter error! ({})", regionInfoLine(device->sizeBytes, device->bytesPerSector)));
            return;
        }
        // Taken before createRegion, so that errors logged earlier, for example while opening the
        // source, do not count against the region.
        const std::size_t errorsBefore = context.errorCount();
        if (!createRegion(*device, range->start, range->size, &context.log)) {
            PostLog(&context.log, "error", fmt::format("Create Region: {} failed", device->displayName), kLogError);
            context.exitCode = kExitError;
            return;
        }
        // The header could not be read: the region is made, but untested.
        if (context.errorCount() > errorsBefore)
            context.exitCode = kExitError;
        // Relies on createRegion having appended the new region at the end of the list.
        const Partition &made = device->partitions.back();
        if (o->json)
            printJson(toJson(made));
        else
            std::printf("%s", renderTable({"Name", "Label", "File system", "Start", "Size"},
                                          {{made.name, made.label, fsDisplayName(made), FormatSize(made.startOffset),
                                            FormatSize(made.sizeBytes)}})
                                  .c_str());
    });
});

} // namespace

} // namespace ks::cli
