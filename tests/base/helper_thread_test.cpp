#include "base/helper_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ks;

namespace {

struct Job {
    std::vector<std::uint32_t> *counts;
    std::size_t slot;
    static void run(void *context) {
        auto *job = static_cast<Job *>(context);
        ++(*job->counts)[job->slot];
    }
};

} // namespace

// Whether the helper or the caller takes it, every job runs exactly once and
// its writes are seen by the caller when finish returns. The caller's own
// share varies from nothing (it takes the job back at once) to long enough
// for the helper to start.
TEST(HelperThread, EveryJobRunsOnceAndIsDoneWhenFinishReturns) {
    HelperThread helper;
    constexpr std::size_t kJobs = 20000;
    std::vector<std::uint32_t> counts(kJobs, 0);
    std::vector<bool> posted(kJobs, false);
    volatile std::uint64_t sink = 0;
    for (std::size_t i = 0; i < kJobs; ++i) {
        if (!helper.worthTrying())
            continue; // the caller would do it alone
        posted[i] = true;
        Job job{&counts, i};
        helper.post(&Job::run, &job);
        for (std::size_t k = 0; k < (i % 7) * 2000; ++k)
            sink = sink + k;
        helper.finish();
        ASSERT_EQ(counts[i], 1u) << "job " << i;
    }
    EXPECT_TRUE(posted[0]); // nothing was missed before the first job
    for (std::size_t i = 0; i < kJobs; ++i)
        ASSERT_EQ(counts[i], posted[i] ? 1u : 0u) << "job " << i;
}

// A child forked after the helper started has no helper thread: its jobs run
// on the caller, and the helper's end does not wait for a thread that is not
// there.
TEST(HelperThread, ForkedChildRunsJobsItselfAndEnds) {
    auto helper = std::make_unique<HelperThread>();
    std::vector<std::uint32_t> counts(2, 0);
    Job first{&counts, 0};
    helper->post(&Job::run, &first);
    helper->finish();
    ASSERT_EQ(counts[0], 1u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Job second{&counts, 1};
        while (!helper->worthTrying()) // past a pause after a missed job
            ;
        helper->post(&Job::run, &second);
        helper->finish();
        const bool ran = counts[1] == 1;
        helper.reset();
        ::_exit(ran ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
