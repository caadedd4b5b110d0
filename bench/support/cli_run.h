// `keelstone ARGS...` run by the benchmarks of whole commands, in a child
// process with its output thrown away: wall time, the child's own peak
// memory, and whether it exited 0.
#pragma once

#include "support/timing.h"

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

struct CliRun {
    double seconds = 0;
    double peakMiB = 0;
    bool ok = false;
};

inline CliRun runCli(std::vector<std::string> args) {
    args.insert(args.begin(), "keelstone");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    CliRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(KEELSTONE_CLI_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child > 0 && wait4(child, &status, 0, &usage) == child) {
        run.seconds = seconds(start);
        run.peakMiB = usage.ru_maxrss / 1024.0;
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return run;
}

} // namespace bench
