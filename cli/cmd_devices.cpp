// keelstone disks, keelstone parts
#include "base/format.h"
#include "cli/command.h"
#include "cli/output.h"
#include "jobs/sources.h"

#include <algorithm>
#include <fmt/format.h>

namespace ks::cli {

namespace {

std::string sizeText(std::int64_t bytes) { return fmt::format("{} ({})", FormatSize(bytes), bytes); }

// Prints one device as a heading line and a table of its partitions, or a short note in place of
// the table when there are none.
void printPartitions(const Device &device) {
    std::vector<std::vector<std::string>> rows;
    for (const Partition &p : device.partitions)
        rows.push_back({p.name, fsDisplayName(p), p.label, std::to_string(p.startOffset), FormatSize(p.sizeBytes),
                        std::to_string(p.sizeBytes)});
    // Indexed by mapKind, so the order of the names matters. Values from 3 up print "unknown";
    // another name here also needs the bound in the printf below raised.
    static const char *maps[] = {"MBR or none", "Apple partition map", "GPT"};
    const std::string kind = device.container.empty() ? kindName(device.kind) : "container " + device.container;
    std::printf("%s  [%s, %s, %s, %d-byte sectors, map: %s]\n", device.displayName.c_str(),
                kind.c_str(), device.path.c_str(), sizeText(device.sizeBytes).c_str(),
                device.bytesPerSector, device.mapKind < 3 ? maps[device.mapKind] : "unknown");
    if (rows.empty())
        std::printf("  no partitions found\n");
    else
        std::printf("%s", renderTable({"Name", "File system", "Label", "Start", "Size", "Bytes"}, rows).c_str());
}

// Constructing this namespace-scope object hands over the lambda that adds the subcommand; the
// inner callback does the work once the command line is parsed.
const CommandRegistration disks(10, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("disks", "List the machine's disks (opened read-only)");
    // Shared ownership because the flag is written during parsing, after this lambda has returned;
    // the callback's copy of the pointer keeps the bool alive until then.
    auto json = std::make_shared<bool>(false);
    cmd->add_flag("--json", *json, "Print JSON records");
    cmd->callback([&context, json] {
        EnumerationReport report;
        // Has to run before the output below, which walks context.devices and reads the counts in
        // the report.
        addMachineDisks(context.devices, &context.log, &report);
        if (*json) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const Device &d : context.devices)
                list.push_back(toJson(d, true));
            printJson(list);
        } else {
            std::vector<std::vector<std::string>> rows;
            int n = 0;
            for (const Device &d : context.devices)
                rows.push_back({std::to_string(n++), d.path, d.displayName, d.serial, FormatSize(d.sizeBytes),
                                std::to_string(d.partitions.size())});
            std::printf("%s", renderTable({"#", "Path", "Name", "Serial", "Size", "Partitions"}, rows).c_str());
        }
        // Both notes go to stderr and appear in either mode, so the JSON on stdout stays
        // parseable.
        if (report.noMedium > 0)
            std::fprintf(stderr, "note: %d drive(s) hold no medium\n", report.noMedium);
        if (report.unopenable > 0)
            std::fprintf(stderr,
                         "hint: %d disk(s) could not be opened for reading (no permission, or hidden by a "
                         "container); run as root or as a member of the 'disk' group to see them\n",
                         report.unopenable);
    });
});

const CommandRegistration parts(20, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("parts", "Show the partitions and file systems of disks or images");
    auto json = std::make_shared<bool>(false);
    auto sources = std::make_shared<std::vector<std::string>>();
    cmd->add_flag("--json", *json, "Print JSON records");
    cmd->add_option("SOURCE", *sources, "Image file or disk device node")->required();
    cmd->callback([&context, json, sources] {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // Puts a blank line between devices but not before the first one printed, even when
        // earlier sources were skipped.
        bool firstDevice = true;
        std::vector<const Device *> shown;
        for (const std::string &source : *sources) {
            // A source that yields no device is skipped and the rest still run, so the JSON array
            // can be shorter than the argument list.
            Device *device = openSource(context, source);
            if (!device)
                continue;
            // Compares addresses, not paths: a repeat is caught when openSource returns the same
            // Device again. Pointers kept in shown must therefore stay valid while later sources
            // are opened.
            if (std::find(shown.begin(), shown.end(), device) != shown.end()) {
                PostLog(&context.log, "warning", "This file is already opened", kLogWarning);
                continue;
            }
            shown.push_back(device);
            if (*json) {
                list.push_back(toJson(*device, true));
            } else {
                if (!firstDevice)
                    std::printf("\n");
                printPartitions(*device);
                firstDevice = false;
            }
        }
        // Printed once after the loop, so several sources form one array; if none could be opened,
        // the array is empty.
        if (*json)
            printJson(list);
    });
});

} // namespace

} // namespace ks::cli
