#include <gtest/gtest.h>

#include <csignal>

#include "output/InterruptFlag.h"

namespace {

volatile std::sig_atomic_t outerCalls = 0;
void outerHandler(int) { outerCalls = outerCalls + 1; }

// Both signals set the flag instead of ending the process, and the handlers found before are
// back once the flag is gone.
TEST(InterruptFlag, SignalsSetTheFlagAndTheOldHandlersComeBack) {
    std::signal(SIGINT, outerHandler);
    std::signal(SIGTERM, outerHandler);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        InterruptFlag::clear();
        {
            InterruptFlag flag;
            EXPECT_FALSE(InterruptFlag::requested());
            EXPECT_EQ(InterruptFlag::signalNumber(), 0);
            std::raise(sig);
            EXPECT_TRUE(InterruptFlag::requested());
            EXPECT_EQ(InterruptFlag::signalNumber(), sig);
        }
        EXPECT_TRUE(InterruptFlag::requested());  // kept for the caller's report
        const int before = outerCalls;
        std::raise(sig);
        EXPECT_EQ(outerCalls, before + 1);
    }
    InterruptFlag::clear();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

// A second Ctrl-C takes the default action, so a program stuck after the first still ends.
TEST(InterruptFlag, ASecondInterruptEndsTheProcess) {
    EXPECT_EXIT(
        {
            InterruptFlag flag;
            std::raise(SIGINT);
            if (InterruptFlag::requested()) std::raise(SIGINT);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
