#include "cli/command.h"
#include "cli/mount.h"

#include "cli/output.h"
#include "jobs/sources.h"
#include "storage/platform.h"

#include "jobs/job_flags.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

namespace ks::cli {

namespace {

std::vector<std::pair<int, CommandSetup>> &registry() {
    static std::vector<std::pair<int, CommandSetup>> commands;
    return commands;
}

} // namespace

CommandRegistration::CommandRegistration(int order, CommandSetup setup) {
    registry().emplace_back(order, std::move(setup));
}

ConsoleSink::ConsoleSink() : colour_(os::isTerminal(2)) {}

void ConsoleSink::post(const LogRecord &record) {
    if (quiet_ && record.level < kLogWarning)
        return;
    std::string line = visibleText(fmt::format("{}: {}", record.source, record.message));
    auto colour = levelColour(record.level);
    if (colour_ && colour && record.level != kLogInfo)
        line = fmt::format("\x1b[38;2;{};{};{}m{}\x1b[0m", colour->red, colour->green, colour->blue, line);
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::size_t Context::errorCount() const {
    std::size_t errors = 0;
    for (const LogRow &row : book.rows())
        errors += row.level == kLogError;
    return errors;
}

void Context::fail(const std::string &message) {
    PostLog(&log, "error", message, kLogError);
    exitCode = kExitError;
}

Device *openSource(Context &context, const std::string &source) {
    Device *device = openSourceAsIs(context, source);
    if (!device || !context.prepareSource || !context.prepared.insert(device).second)
        return device;
    return context.prepareSource(context, *device, source) ? device : nullptr;
}

Device *openSourceAsIs(Context &context, const std::string &source) {
    auto assembled = context.assembledSources.find(source);
    if (assembled != context.assembledSources.end())
        return assembled->second(context);
    std::error_code ec;
    const std::string full = std::filesystem::absolute(source, ec).lexically_normal().string();
    for (Device &device : context.devices)
        if (device.path == source || device.displayName == source || (!ec && device.path == full))
            return &device;
    std::error_code missing;
    if (isNestedSource(source) && !std::filesystem::exists(source, missing))
        return openNestedSource(context, source);
    std::string why;
    bool ok = os::isBlockDevice(source) ? addDiskPath(source, context.devices, &context.log) == 1
                                        : addImage(source, context.devices, &why) == 1;
    if (!ok) {
        std::string reason = why.empty() ? std::error_code(errno, std::generic_category()).message() : why;
        context.fail(fmt::format("Open: {} failed ({})", source, reason));
        return nullptr;
    }
    return &context.devices.back();
}

namespace {

volatile std::sig_atomic_t interrupted = 0;
struct sigaction previousInt, previousTerm;

extern "C" void onInterrupt(int signal) {
    if (interrupted) {
        // Asked twice: stop at once.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    interrupted = 1;
    jobCancel.store(true);
}

} // namespace

InterruptGuard::InterruptGuard() {
    jobCancel.store(false);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked read returns and the loop looks at the flag
    ::sigaction(SIGINT, &action, &previousInt);
    ::sigaction(SIGTERM, &action, &previousTerm);
}

InterruptGuard::~InterruptGuard() {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
}

bool InterruptGuard::fired() { return interrupted != 0; }

std::string refusalText(const std::string &why) {
    return isExistsRefusal(why) ? why + " (--force replaces it)" : why;
}

int run(int argc, char **argv) {
    CLI::App app{"keelstone: read-only recovery of disks, images and VMFS datastores"};
    app.require_subcommand(1);
    app.footer(R"(SOURCE forms:
  ds.img                      an image file or a disk's device node
  ds.img@Partition1           one partition of it (VMFS, or a guest file system)
  'ds.img!/Root/vm/vm.vmdk'   a virtual disk inside the datastore of ds.img: a
                              descriptor with its extents and snapshot parents
                              in the same folder, or any file as raw bytes
  'ds.img!/Root/vm/vm.vmdk@Partition0'
                              a partition of that disk; ls, cat, cp and stat
                              take the guest's own paths there (/Users/...)
  'ds.img!/Root/vm/vm.vmdk@Partition0!/images/old.vmdk@Partition0'
                              a disk image inside the guest, by its guest path
  'ds.img@Partition1!/Root/esx/nested.vmdk@Partition0!/Root/vm/vm-000001.vmdk@Partition0'
                              any depth: a datastore inside a virtual disk,
                              a snapshot link read through its chain
)");
    app.set_help_all_flag("--help-all", "Help for every command");
    Context context;
    auto &commands = registry();
    std::stable_sort(commands.begin(), commands.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &[order, setup] : commands)
        setup(app, context);
    // Thrown when a check before the command failed: the command is not run.
    struct CommandStopped {};
    app.parse_complete_callback([&context] {
        for (auto &check : context.beforeCommand) {
            check(context);
            if (context.exitCode != kExitOk)
                throw CommandStopped{};
        }
    });
    try {
        app.parse(argc, argv);
    } catch (const CommandStopped &) {
        return context.exitCode;
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }
    if (!InterruptGuard::fired())
        for (auto &check : context.afterCommand)
            check(context);
    if (InterruptGuard::fired()) {
        PostLog(&context.log, "warning", "Interrupted: the work stopped before its end", kLogWarning);
        return kExitInterrupted;
    }
    return context.exitCode;
}

} // namespace ks::cli
