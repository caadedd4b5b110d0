// The command-line front end: each command file registers its subcommand.
#pragma once

#include "base/log.h"
#include "storage/device.h"
#include "storage/output.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ks::cli {

// Exit codes: 0 success, 1 an error reported to the user, 2 bad usage.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Log lines on stderr, coloured by level on a terminal.
class ConsoleSink : public LogSink {
public:
    ConsoleSink();
    void post(const LogRecord &record) override;
    void setQuiet(bool quiet) { quiet_ = quiet; }

private:
    bool colour_;
    bool quiet_ = false;
};

struct Context {
    // Newest first: a device opened from a file of another device's volume
    // reads that device until it goes.
    ~Context() {
        while (!devices.empty())
            devices.pop_back();
    }
    DeviceList devices;
    ConsoleSink console;
    LogBook book;
    TeeSink log{{&console, &book}};
    int exitCode = kExitOk;
    // Sources assembled from other sources (a RAID, a logical volume), by the
    // reserved SOURCE word that names them; app-level options set them up.
    std::map<std::string, std::function<Device *(Context &)>> assembledSources;
    // Work on each source as it first opens, before the command sees it (the
    // found-partition options); false after reporting why it cannot be used.
    std::function<bool(Context &, Device &, const std::string &source)> prepareSource;
    std::set<const Device *> prepared;
    // Checks after the options are parsed and before the command runs (an
    // error stops the command), and after the command.
    std::vector<std::function<void(Context &)>> beforeCommand, afterCommand;
    // Reports an error to the user and sets exit code 1.
    void fail(const std::string &message);
    // Error lines logged so far: a command compares the count before and
    // after work that logs a failure but goes on.
    std::size_t errorCount() const;
};

// Exit code of a command stopped by SIGINT or SIGTERM.
constexpr int kExitInterrupted = 130;

// While alive, SIGINT and SIGTERM set the job's cancel flag instead of
// ending the process: the work stops between pieces, cleans up after the
// cancel rule, and the command exits 130. A second signal ends the process.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;
    // True once a signal arrived during a guarded command.
    static bool fired();
};

using CommandSetup = std::function<void(CLI::App &app, Context &context)>;

// Registers a subcommand; order sorts the commands in --help.
struct CommandRegistration {
    CommandRegistration(int order, CommandSetup setup);
};

// Opens a source named on the command line (an image file, a disk's device
// node or a reserved word of assembledSources) and appends it to the
// context's devices; nullptr after reporting why.
Device *openSource(Context &context, const std::string &source);
// The same without the found-partition options: for RAID members, whose own
// partitions mean nothing to the RAID.
Device *openSourceAsIs(Context &context, const std::string &source);

// The output mode a command's --force flag asks for.
inline OutputMode outputMode(bool force) { return force ? OutputMode::Replace : OutputMode::New; }
// An output refusal for the command line: an existing name gets the hint.
std::string refusalText(const std::string &why);

int run(int argc, char **argv);

} // namespace ks::cli
