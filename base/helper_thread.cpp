#include "base/helper_thread.h"

#include <algorithm>
#include <system_error>

namespace ks {

namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The helper's share ends a few microseconds after the caller's, mostly:
// waiting awake that long is cheaper than a sleep and a wake-up.
constexpr auto kAwakeWait = std::chrono::microseconds(200);
// Reads left to the caller alone after a miss double with each miss in a
// row, up to this many.
constexpr std::uint32_t kMostSkipped = 256;

} // namespace

HelperThread::HelperThread() {
    try {
        thread_ = std::thread([this] { serve(); });
        started_ = true;
    } catch (const std::system_error &) {
        started_ = false; // no thread to spare: the caller works alone
    }
}

HelperThread::~HelperThread() {
    if (!started_)
        return;
    state_.store(kStop, std::memory_order_release);
    state_.notify_one();
    thread_.join();
}

bool HelperThread::worthTrying() {
    if (!started_)
        return false;
    if (skipLeft_ == 0)
        return true;
    --skipLeft_;
    return false;
}

void HelperThread::post(void (*run)(void *), void *context) {
    run_ = run;
    context_ = context;
    state_.store(kPosted, std::memory_order_release);
    state_.notify_one();
}

void HelperThread::finish() {
    int expected = kPosted;
    if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acquire)) {
        run_(context_);
        skip_ = std::min(kMostSkipped, std::max<std::uint32_t>(1, skip_ * 2));
        skipLeft_ = skip_;
        return;
    }
    skip_ = skipLeft_ = 0;
    const auto until = std::chrono::steady_clock::now() + kAwakeWait;
    while (state_.load(std::memory_order_acquire) != kDone && std::chrono::steady_clock::now() < until)
        for (int i = 0; i < 32; ++i)
            relax();
    for (int s = state_.load(std::memory_order_acquire); s != kDone; s = state_.load(std::memory_order_acquire))
        state_.wait(s, std::memory_order_acquire);
    state_.store(kIdle, std::memory_order_relaxed);
}

void HelperThread::serve() {
    for (;;) {
        int s = state_.load(std::memory_order_acquire);
        if (s == kStop)
            return;
        if (s != kPosted) {
            state_.wait(s, std::memory_order_acquire);
            continue;
        }
        if (!state_.compare_exchange_strong(s, kTaken, std::memory_order_acquire))
            continue;
        run_(context_);
        state_.store(kDone, std::memory_order_release);
        state_.notify_one();
    }
}

} // namespace ks
