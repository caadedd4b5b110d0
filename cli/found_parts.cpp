// Found partitions for every command that takes a SOURCE: --scaninfo,
// --scan-parts and --region, given before the command, add their partitions
// to each source as it opens, so SOURCE@PartitionN reaches them.
#include "cli/command.h"
#include "cli/progress.h"
#include "jobs/region.h"
#include "jobs/scan_info.h"
#include "storage/platform.h"
#include "vmfs/partition_search.h"

#include <charconv>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <optional>

namespace ks::cli {

namespace {

struct ScanInfoOption {
    std::string file;
    std::vector<Partition> records;
    bool matched = false;
};

struct RegionOption {
    std::string text;   // as typed
    std::string source; // empty: the first source the command opens
    std::uint64_t start = 0, size = 0;
    bool applied = false;
};

struct FoundPartOptions {
    std::vector<std::string> scanInfoFiles;
    std::vector<ScanInfoOption> scanInfos;
    std::vector<std::string> scanSources; // "" for --scan-parts alone: every source
    std::vector<bool> scanApplied;
    std::vector<std::string> regionTexts;
    std::vector<RegionOption> regions;
    bool firstOpened = false;
};

std::optional<std::uint64_t> parseDigits(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return value;
}

// "[SOURCE:]START:SIZE": the last two fields are the numbers, so a SOURCE
// may hold colons of its own. An error text when it does not parse.
std::string parseRegion(const std::string &text, RegionOption &region) {
    const std::size_t sizeColon = text.rfind(':');
    if (sizeColon == std::string::npos || sizeColon == 0)
        return "expected [SOURCE:]START:SIZE";
    const std::size_t startColon = text.rfind(':', sizeColon - 1);
    const std::size_t startFrom = startColon == std::string::npos ? 0 : startColon + 1;
    if (startColon != std::string::npos && startColon == 0)
        return "expected [SOURCE:]START:SIZE: SOURCE is empty";
    auto start = parseDigits(std::string_view(text).substr(startFrom, sizeColon - startFrom));
    auto size = parseDigits(std::string_view(text).substr(sizeColon + 1));
    if (!start || !size || *size == 0 || *start > static_cast<std::uint64_t>(INT64_MAX) - *size)
        return "START and SIZE are whole numbers of bytes, SIZE above 0, START + SIZE within 64 bits";
    region.text = text;
    region.source = startColon == std::string::npos ? std::string() : text.substr(0, startColon);
    region.start = *start;
    region.size = *size;
    return {};
}

// Whether a name given with an option is the source the command opened.
bool names(const std::string &name, const std::string &source, const Device &device) {
    return name == source || name == device.path || name == device.displayName || os::sameFile(name, device.path);
}

bool searchSource(Context &context, Device &device) {
    int added;
    {
        ProgressBar bar("pieces");
        InterruptGuard guard;
        added = quickScan(device, nullptr, &context.log, bar.jobProgress());
    }
    if (added < 0) {
        context.exitCode = kExitError;
        return false;
    }
    // A stopped search leaves the command nothing sure to work on.
    return !InterruptGuard::fired();
}

bool addRegion(Context &context, Device &device, const RegionOption &region) {
    auto range = regionRange(std::to_string(region.start), 0, std::to_string(region.size), 0, device.sizeBytes,
                             device.bytesPerSector);
    if (!range) {
        context.fail(fmt::format("--region {}: START + SIZE must stay below the end of {} ({})", region.text,
                                 device.displayName, regionInfoLine(device.sizeBytes, device.bytesPerSector)));
        return false;
    }
    const std::size_t errorsBefore = context.errorCount();
    if (!createRegion(device, range->start, range->size, &context.log) || context.errorCount() > errorsBefore) {
        context.fail(fmt::format("--region {}: the range of {} could not be read", region.text, device.displayName));
        return false;
    }
    const Partition &made = device.partitions.back();
    PostLog(&context.log, "info",
            fmt::format("--region {}: {} ({}, {} bytes)", region.text, made.name, made.fsName, made.sizeBytes),
            kLogInfo);
    return true;
}

// In a fixed order on each source: saved partitions, then the search (which
// replaces earlier search results, as scan-parts does), then the regions.
bool prepare(Context &context, FoundPartOptions &o, Device &device, const std::string &source) {
    for (ScanInfoOption &info : o.scanInfos) {
        const int added = addRecordsFoundOn(device, info.records);
        if (added < 0)
            continue;
        info.matched = true;
        PostLog(&context.log, "info",
                fmt::format("--scaninfo {}: {} partitions added to {}", info.file, added, device.displayName),
                kLogInfo);
    }
    bool search = false;
    for (std::size_t i = 0; i < o.scanSources.size(); ++i)
        if (o.scanSources[i].empty() || names(o.scanSources[i], source, device)) {
            o.scanApplied[i] = true;
            search = true;
        }
    if (search && !searchSource(context, device))
        return false;
    const bool first = !o.firstOpened;
    o.firstOpened = true;
    for (RegionOption &region : o.regions) {
        if (region.source.empty() ? !first : !names(region.source, source, device))
            continue;
        region.applied = true;
        if (!addRegion(context, device, region))
            return false;
    }
    return true;
}

void loadScanInfos(Context &context, FoundPartOptions &o) {
    for (const std::string &file : o.scanInfoFiles) {
        std::string problem;
        ScanInfoOption info{file, readScanInfoRecords(file, &context.log, &problem)};
        if (!problem.empty()) {
            context.fail(fmt::format("--scaninfo {}: {}", file, problem));
            return;
        }
        if (info.records.empty()) {
            context.fail(fmt::format("--scaninfo {}: the file holds no partitions", file));
            return;
        }
        o.scanInfos.push_back(std::move(info));
    }
}

// An option that named what the command never opened did nothing: an error.
void reportUnapplied(Context &context, const FoundPartOptions &o) {
    auto error = [&context](const std::string &message) {
        PostLog(&context.log, "error", message, kLogError);
        if (context.exitCode == kExitOk)
            context.exitCode = kExitError;
    };
    for (const ScanInfoOption &info : o.scanInfos) {
        if (info.matched)
            continue;
        std::vector<std::string> devices;
        for (const Partition &p : info.records)
            if (std::find(devices.begin(), devices.end(), p.devicePath) == devices.end())
                devices.push_back(p.devicePath);
        error(fmt::format("--scaninfo {}: its partitions were found on {}, and no source of the command is that "
                          "device (moved or copied since? --scan-parts finds them again)",
                          info.file, fmt::join(devices, ", ")));
    }
    for (std::size_t i = 0; i < o.scanSources.size(); ++i)
        if (!o.scanSources[i].empty() && !o.scanApplied[i])
            error(fmt::format("--scan-parts {}: the command opened no such source", o.scanSources[i]));
    for (const RegionOption &region : o.regions)
        if (!region.applied)
            error(region.source.empty()
                      ? fmt::format("--region {}: the command opened no source", region.text)
                      : fmt::format("--region {}: the command opened no source {}", region.text, region.source));
}

const char *kFoundPartsHelp = R"(
Found partitions: options before the command add partitions to the sources
the command opens, so SOURCE@PartitionN (SOURCE@RegionN for a region) reaches
them in every command, nested SOURCEs included:
  --scaninfo F.ksscn   the partitions saved by scan-parts --save, each added to
                       the source it was found on (the same file or disk;
                       exit 1 when the command opens no such source)
  --scan-parts         search every source the command opens (not the members
                       of a RAID), as scan-parts does
  --scan-parts SOURCE  search only that source (repeatable)
  --region [SOURCE:]START:SIZE
                       a region of SOURCE, or without SOURCE of the first
                       source the command opens (for a nested SOURCE the
                       outermost); bytes, START + SIZE below the source's end;
                       named RegionN, N one more than the partitions before it
                       (the log line and parts show it)
On each source: the saved partitions first, then the search, then regions.
A --scaninfo, --scan-parts SOURCE or --region that finds no source among those
the command opens is an error (exit 1); malformed numbers are bad usage (2).
Examples:
  keelstone --scan-parts ls disk.img@Partition1 /
  keelstone --scaninfo found.ksscn cp -r disk.img@Partition1 /Root/vm1 out/
  keelstone --region disk.img:1048576:8388608 ls disk.img@Region2 /
)";

const CommandRegistration foundParts(1, [](CLI::App &app, Context &context) {
    auto o = std::make_shared<FoundPartOptions>();
    const char *group = "Found partitions (before the command)";
    app.add_option("--scaninfo", o->scanInfoFiles, "Add the partitions of a .ksscn file to their sources (repeatable)")
        ->group(group);
    app.add_option("--scan-parts", o->scanSources, "Search the sources opened (or the one named) for lost partitions")
        ->expected(0, 1)
        ->default_str("")
        ->group(group);
    app.add_option("--region", o->regionTexts, "Declare [SOURCE:]START:SIZE (bytes) a region (repeatable)")
        ->check(CLI::Validator(
            [](std::string &text) {
                RegionOption region;
                return parseRegion(text, region);
            },
            "[SOURCE:]START:SIZE"))
        ->group(group);
    app.footer(app.get_footer() + kFoundPartsHelp);
    context.beforeCommand.push_back([o](Context &c) {
        o->scanApplied.assign(o->scanSources.size(), false);
        for (const std::string &text : o->regionTexts)
            parseRegion(text, o->regions.emplace_back()); // checked while parsing
        loadScanInfos(c, *o);
        if (c.exitCode != kExitOk || (o->scanInfos.empty() && o->scanSources.empty() && o->regions.empty()))
            return;
        c.prepareSource = [o](Context &cc, Device &device, const std::string &source) {
            return prepare(cc, *o, device, source);
        };
    });
    context.afterCommand.push_back([o](Context &c) { reportUnapplied(c, *o); });
});

} // namespace

} // namespace ks::cli
