#ifndef QUORVANTA_OUTPUT_INTERRUPTFLAG_H
#define QUORVANTA_OUTPUT_INTERRUPTFLAG_H

#include <atomic>
#include <csignal>

// Turns SIGINT (Ctrl-C) and SIGTERM into a request a long computation polls between steps, so
// that it can finish its step, write a checkpoint and end in order.
//
// While an InterruptFlag exists, both signals only set the flag and record their number; the
// first delivery of each also restores that signal's default action, so a second Ctrl-C ends
// a program that does not respond. The destructor restores the handlers found at construction
// (the flag itself stays set, for the caller's report). One instance at a time: the state is
// process-wide, as signal handlers are. The flag is a lock-free atomic rather than a volatile
// sig_atomic_t, so that any thread may poll it while the signal lands in another.
class InterruptFlag {
  public:
    InterruptFlag();
    ~InterruptFlag();
    InterruptFlag(const InterruptFlag&) = delete;
    InterruptFlag& operator=(const InterruptFlag&) = delete;

    static bool requested() { return flag.load() != 0; }
    // The signal that set the flag (SIGINT or SIGTERM), 0 while none came.
    static int signalNumber() { return number.load(); }
    // Clears the flag (a test, or a program that handled the request and goes on).
    static void clear();

  private:
    static void handle(int signal);

    static std::atomic<int> flag;
    static std::atomic<int> number;
    static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs a lock-free flag");
    struct sigaction previousInterrupt;
    struct sigaction previousTerminate;
};

#endif
