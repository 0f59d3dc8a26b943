#ifndef QUORVANTA_SUBSTITUTION_TASKPOOL_H
#define QUORVANTA_SUBSTITUTION_TASKPOOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Worker threads that share the phases of a likelihood's evaluation with the thread that owns
// them (the caller): share(count) runs task(owner, i) for every i below count, each exactly
// once, on the caller and on whichever workers are awake, and returns when all have finished.
// There is no barrier inside a phase: a thread takes the next task from a shared counter, so a
// worker that a busy core keeps from running leaves its share to the others, and the caller
// waits only for the tasks a worker has begun. Idle threads spin for a short while, then sleep.
//
// The ticket holds the phase's number (upper 40 bits) and the next task to take (lower 24
// bits); its lower bits read kClosed while the caller writes the next phase's task count. A
// thread takes task i by moving the ticket from (phase, i) to (phase, i + 1), so a task is
// taken once, and only while its phase is open: after a successful exchange the phase cannot
// end before the task is finished, so the count read before it and the owner's task list are
// that phase's. `finished` counts the finished tasks of the phase; the caller returns when it
// reaches the count.
// Sleeping: a worker sleeps on `wake` after spinning, counted in `sleepers`; the caller, after
// spinning, on `done` with `callerWaiting` set. Each side writes its own variable and then
// reads the other's (sequentially consistent), under the mutex when it goes to sleep, so a
// wake-up is never lost.
//
// Invariants: between two calls of share() no task runs; the owner's task list may be changed
// then. Only the caller calls share() and rouse().
class TaskPool {
  public:
    using Task = void (*)(void* owner, std::size_t index);
    static constexpr std::size_t kMostTasks = (std::size_t(1) << 24) - 2;

    TaskPool(unsigned workers, Task task, void* owner);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs every task below count (more than kMostTasks: all on the caller) and returns when
    // all have finished.
    void share(std::size_t count);
    // Wakes the sleeping workers ahead of a phase to share, so that their way back to a core
    // overlaps the caller's own work.
    void rouse();

  private:
    static constexpr int kIndexBits = 24;
    static constexpr uint64_t kIndexMask = (uint64_t(1) << kIndexBits) - 1;
    static constexpr uint64_t kClosed = kIndexMask;

    // Takes the next task of the open phase into index; false when there is none (seen: the
    // ticket as last read).
    bool take(uint64_t& seen, std::size_t& index);
    void loop();

    Task task;
    void* owner;
    std::vector<std::thread> threads;
    std::atomic<uint64_t> ticket{kClosed};
    std::atomic<std::size_t> taskCount{0}, finished{0};
    std::atomic<unsigned> sleepers{0};
    std::atomic<bool> callerWaiting{false}, stopping{false};
    std::mutex mutex;
    std::condition_variable wake, done;
};

#endif
