// A second thread that takes one job at a time off a caller which goes on
// with its own share of the same work. Whichever of the two comes to the job
// first runs it, so on a machine with no processor to spare the caller runs
// it itself and pays only for the hand-over; after such a miss the caller
// leaves the helper out for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace ks {

class HelperThread {
public:
    HelperThread();
    ~HelperThread();
    HelperThread(const HelperThread &) = delete;
    HelperThread &operator=(const HelperThread &) = delete;

    // False when the thread could not start, and for a while after the
    // helper missed a job: the caller then does the work alone.
    bool worthTrying();
    // Offers run(context) to the helper. The caller must call finish()
    // before it posts again or touches what the job writes.
    void post(void (*run)(void *), void *context);
    // Returns once the job has run: here, if the helper had not started it,
    // else on the helper, waited for.
    void finish();

private:
    enum : int { kIdle, kPosted, kTaken, kDone, kStop };
    void serve();

    void (*run_)(void *) = nullptr;
    void *context_ = nullptr;
    std::uint32_t skip_ = 0, skipLeft_ = 0;
    bool started_ = false;
    std::atomic<int> state_{kIdle};
    std::thread thread_;
};

} // namespace ks
