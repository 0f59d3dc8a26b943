#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "output/ProgressReporter.h"

namespace {

TEST(ProgressReporter, LineShowsStatePercentPosteriorRateAndTimeLeft) {
    struct Case {
        long long state, total;
        double posterior, rate;
        const char* text;
    } cases[] = {
        {120000, 1000000, -6543.2109, 84000.4,
         "state 120000 (12 %)  posterior -6543.21  84000 states/s  0:00:11 left"},
        {0, 10, -1.0 / 3.0, 0.0, "state 0 (0 %)  posterior -0.33  -- states/s  --:--:-- left"},
        {5, 10, -std::numeric_limits<double>::infinity(), 1e-3,
         "state 5 (50 %)  posterior -Infinity  0 states/s  1:23:20 left"},
        {999, 1000, 2.0, 1.0, "state 999 (99 %)  posterior 2.00  1 states/s  0:00:01 left"},
        {1000, 1000, 2.0, 1.0, "state 1000 (100 %)  posterior 2.00  1 states/s  0:00:00 left"},
        {0, 100000000000LL, 0.0, 1.0,  // thousands of years: no estimate
         "state 0 (0 %)  posterior 0.00  1 states/s  --:--:-- left"},
        {100000000000LL, 100000000000LL, 0.0, 1.0,
         "state 100000000000 (100 %)  posterior 0.00  1 states/s  0:00:00 left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressReporter::line(c.state, c.total, c.posterior, c.rate), c.text);
    }
    // A long run of a large alignment still fits a terminal of 80 columns.
    EXPECT_LT(ProgressReporter::line(999999999, 1000000000, -1234567.891, 99999.0).size(), 80u);
}

// Off a terminal, one line per tenth passed, whatever the call pattern: calls at every state,
// a tenth skipped over by a coarse caller is reported once, and a resumed run does not repeat
// the tenths behind it.
TEST(ProgressReporter, OffATerminalALinePerTenth) {
    std::ostringstream every;
    {
        ProgressReporter p(every, false, 50);
        for (long long s = 0; s <= 50; ++s) p.update(s, -1.0, 100.0);
        p.finish();
    }
    std::string expected;
    for (int k = 1; k <= 10; ++k) expected += ProgressReporter::line(5 * k, 50, -1.0, 100.0) + "\n";
    EXPECT_EQ(every.str(), expected);

    std::ostringstream coarse;
    {
        ProgressReporter p(coarse, false, 100, 35);
        for (long long s : {36, 38, 40, 47, 73, 100}) p.update(s, -1.0, 100.0);
        p.finish();
    }
    EXPECT_EQ(coarse.str(), ProgressReporter::line(40, 100, -1.0, 100.0) + "\n" +
                                ProgressReporter::line(73, 100, -1.0, 100.0) + "\n" +
                                ProgressReporter::line(100, 100, -1.0, 100.0) + "\n");
}

// On a terminal the line is rewritten in place at most five times a second, and finish shows
// the last state and ends the line.
TEST(ProgressReporter, OnATerminalOneLineRewrittenAtMostFiveTimesASecond) {
    double now = 100.0;
    std::ostringstream out;
    ProgressReporter p(out, true, 10, 0, [&now] { return now; });
    p.update(1, -5.0, 2.0);  // shown
    now += 0.1;
    p.update(2, -4.0, 2.0);  // too soon
    now += 0.15;
    p.update(3, -3.0, 2.0);  // shown
    now += 0.05;
    p.update(4, -2.0, 2.0);  // too soon, shown by finish
    p.finish();
    auto shown = [](long long s, double post) {
        return "\r" + ProgressReporter::line(s, 10, post, 2.0) + "\x1b[K";
    };
    EXPECT_EQ(out.str(), shown(1, -5.0) + shown(3, -3.0) + shown(4, -2.0) + "\n");

    std::ostringstream quiet;
    ProgressReporter q(quiet, true, 10);
    q.finish();  // nothing was shown, so there is no line to end
    EXPECT_EQ(quiet.str(), "");
}

}  // namespace
