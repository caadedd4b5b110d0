// Ctrl-C and SIGTERM during long work: the work stops between pieces, nothing
// incomplete passes for a finished output, and the command exits 130.
#include "temp_image.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks {
namespace {

namespace fs = std::filesystem;

struct Stopped {
    int code = -1;
    std::string err;
};

// Runs the command line, waits until its stderr shows `ready` (the guarded
// work has begun), sends `signal`, and collects the rest of stderr.
Stopped runAndSignal(const std::vector<std::string> &args, const std::string &ready, int signal) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Stopped out;
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.err.append(buffer, static_cast<std::size_t>(n));
        }
        if (!sent && (out.err.find(ready) != std::string::npos || std::chrono::steady_clock::now() > deadline)) {
            ::kill(pid, signal);
            sent = true;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

TEST(InterruptCli, SignalsStopLongWorkWithExit130) {
    test::TempDir dir;
    // 64 GiB of holes: a full search takes far longer than the test.
    const fs::path image = dir / "big.img";
    { std::ofstream(image).put('\0'); }
    fs::resize_file(image, std::uintmax_t{64} << 30);
    const std::string saved = (dir / "found.ksscn").string();
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Stopped, not finished: the exit code and the messages say so (a
        // search left to run would end with 0 and write the file).
        const Stopped r = runAndSignal({KEELSTONE_CLI_PATH, "scan-parts", "--save", saved, image.string()},
                                       "please wait", signal);
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_NE(r.err.find("Interrupted"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("is not written: the search was stopped"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(saved));
    }
}

} // namespace
} // namespace ks
