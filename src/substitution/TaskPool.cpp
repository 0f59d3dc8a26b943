/*
 * Runs numbered tasks on the calling thread and a fixed set of workers, which draw indices from
 * one atomic ticket. The ticket's high bits number the round and its low bits hold the next index,
 * or kClosed when there is nothing to draw. share opens a round, works on it too and returns once
 * the finished count is reached; loop draws, spins when there is nothing, then sleeps until the
 * ticket changes. Rounds must not overlap, since they share their counters.
 */
#include "substitution/TaskPool.h"

#include <chrono>

namespace {

// How long an idle thread spins before it sleeps: long enough to span the gap between two
// phases of an evaluation, or between two evaluations of a busy sampler, without a system call;
// short enough that a thread whose partner was descheduled gives its core back soon.
constexpr auto kSpinTime = std::chrono::microseconds(20);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() holds or kSpinTime has passed; returns done().
template <class Done>
bool spinUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

}  // namespace

TaskPool::TaskPool(unsigned workers, Task t, void* o) : task(t), owner(o) {
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back([this] { loop(); });
}

TaskPool::~TaskPool() {
    // stopping is set before the ticket moves, so a worker released by the new ticket finds it
    // true.
    stopping.store(true);
    ticket.store(((ticket.load() >> kIndexBits) + 1) << kIndexBits | kClosed);
    {
        std::lock_guard<std::mutex> guard(mutex);
        wake.notify_all();
    }
    for (std::thread& t : threads) t.join();
}

void TaskPool::share(std::size_t count) {
    if (count > kMostTasks) {
        for (std::size_t i = 0; i < count; ++i) task(owner, i);
        return;
    }
    const uint64_t next = (ticket.load(std::memory_order_relaxed) >> kIndexBits) + 1;
    // Closing the ticket under a new round number makes a late exchange from the old round fail,
    // so no index is drawn while the two counters are being reset.
    ticket.store(next << kIndexBits | kClosed);
    taskCount.store(count, std::memory_order_relaxed);
    finished.store(0, std::memory_order_relaxed);
    ticket.store(next << kIndexBits);
    // loop raises sleepers before it rechecks the ticket, and this side stores the ticket before
    // reading sleepers, so at least one notices the other and no wake-up is lost.
    if (sleepers.load() != 0) {
        std::lock_guard<std::mutex> guard(mutex);
        wake.notify_all();
    }
    uint64_t seen;
    std::size_t index;
    while (take(seen, index)) {
        task(owner, index);
        finished.fetch_add(1);
    }
    auto complete = [&] { return finished.load(std::memory_order_acquire) == count; };
    if (spinUntil(complete)) return;
    std::unique_lock<std::mutex> lock(mutex);
    // The flag is set before finished is checked again, while a worker raises finished before it
    // reads the flag, so the last task cannot end unnoticed.
    callerWaiting.store(true);
    while (finished.load() != count) done.wait(lock);
    callerWaiting.store(false);
}

void TaskPool::rouse() {
    if (sleepers.load() == 0) return;
    // The new round number releases the sleepers, which find the ticket closed and go back to
    // spinning. The plain store would overwrite a round in progress, so this belongs between
    // rounds.
    ticket.store(((ticket.load(std::memory_order_relaxed) >> kIndexBits) + 1) << kIndexBits |
                 kClosed);
    std::lock_guard<std::mutex> guard(mutex);
    wake.notify_all();
}

bool TaskPool::take(uint64_t& seen, std::size_t& index) {
    seen = ticket.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t i = seen & kIndexMask;
        if (i == kClosed || i >= taskCount.load(std::memory_order_relaxed)) return false;
        // On failure the exchange reloads seen, and the index is checked again. With 3 tasks,
        // drawing index 2 leaves 3 in the ticket, which the next draw refuses.
        if (ticket.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            index = static_cast<std::size_t>(i);
            return true;
        }
    }
}

void TaskPool::loop() {
    uint64_t seen;
    std::size_t index;
    for (;;) {
        if (take(seen, index)) {
            task(owner, index);
            // The count is read before finished is raised: after that, the caller may return and
            // start a round with another count.
            const std::size_t count = taskCount.load(std::memory_order_relaxed);
            if (finished.fetch_add(1) + 1 == count && callerWaiting.load()) {
                std::lock_guard<std::mutex> guard(mutex);
                done.notify_one();
            }
            continue;
        }
        if (stopping.load()) return;
        if (spinUntil([&] { return ticket.load(std::memory_order_relaxed) != seen; })) continue;
        // Sleepers wait on the very ticket value that take found empty, so a round opened since
        // then ends the wait at once.
        std::unique_lock<std::mutex> lock(mutex);
        sleepers.fetch_add(1);
        while (ticket.load() == seen) wake.wait(lock);
        sleepers.fetch_sub(1);
    }
}
