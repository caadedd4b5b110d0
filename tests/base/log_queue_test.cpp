#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace ks;

// Lines from workers are queued without waiting; the taker gets them in
// posting order, each with the time it was posted, and is woken once per batch.
TEST(LogQueue, BatchesKeepOrderAndWakeOncePerBatch) {
    LogQueue queue;
    EXPECT_TRUE(queue.take().empty());
    EXPECT_TRUE(queue.push(LogRecord{kLogInfo, "Copy", "first"}));
    EXPECT_FALSE(queue.push(LogRecord{kLogError, "error", "second"}));
    EXPECT_FALSE(queue.push(LogRow{"disks", "2014-01-01 00:00:00", "kept time", kLogWarning}));
    std::vector<LogRow> rows = queue.take();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].message, "first");
    EXPECT_EQ(rows[1].level, kLogError);
    EXPECT_EQ(rows[0].time.size(), 19u); // "yyyy-mm-dd hh:mm:ss"
    EXPECT_EQ(rows[2].time, "2014-01-01 00:00:00");
    EXPECT_TRUE(queue.take().empty());
    EXPECT_TRUE(queue.push(LogRecord{kLogInfo, "Copy", "next batch"}));

    // Two workers: every line arrives once, each worker's lines in order.
    LogQueue shared;
    auto worker = [&shared](const std::string &who) {
        for (int i = 0; i < 1000; ++i)
            shared.push(LogRecord{kLogInfo, who, std::to_string(i)});
    };
    std::thread a(worker, "a"), b(worker, "b");
    std::vector<LogRow> seen;
    while (seen.size() < 2000) {
        std::vector<LogRow> batch = shared.take();
        seen.insert(seen.end(), batch.begin(), batch.end());
    }
    a.join();
    b.join();
    int next[2] = {0, 0};
    for (const LogRow &row : seen) {
        int &expected = next[row.source == "b"];
        EXPECT_EQ(row.message, std::to_string(expected));
        ++expected;
    }
    EXPECT_EQ(next[0], 1000);
    EXPECT_EQ(next[1], 1000);
}
