/*
 * Checks the statistics of single traces and the reading of logs into states and named traces. The
 * statistics are compared with results worked out by hand or, for the ESS of random series, with
 * known theoretical values. The reading tests feed text through string streams to readLog and
 * compare the states, names, values, notes and exact error messages, with and without a header
 * line. The last test chains the two directions: a log is read, copied by writeTracerCopy, and the
 * copy must read back to the same content.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "distributions/RandomNumberGenerator.h"
#include "summary/TraceSummary.h"

namespace {

TEST(TraceSummary, StatisticsOfASmallTraceWorkedOutByHand) {
    // 1, 2, 2, 3, 7: mean 3, sd sqrt(22 / 4), median 2; round(0.95 * 5) = 5 samples, so the HPD
    // interval is the whole range; three of the four steps change the value.
    const TraceSummary::Statistics s = TraceSummary::summarize({1, 2, 2, 3, 7});
    EXPECT_EQ(s.samples, 5u);
    EXPECT_DOUBLE_EQ(s.mean, 3.0);
    EXPECT_DOUBLE_EQ(s.standardDeviation, std::sqrt(5.5));
    EXPECT_EQ(s.median, 2.0);
    EXPECT_EQ(s.hpdLower, 1.0);
    EXPECT_EQ(s.hpdUpper, 7.0);
    EXPECT_DOUBLE_EQ(s.changedFraction, 0.75);
    EXPECT_FALSE(s.constant);
    // The input is unsorted and of even length: sorted it is 1, 2, 3, 4, and the median is the
    // mean of 2 and 3.
    EXPECT_EQ(TraceSummary::summarize({4, 1, 3, 2}).median, 2.5);
}

TEST(TraceSummary, HighestPosteriorDensityIsTheShortestInterval) {
    // 20 values: round(0.95 * 20) = 19 of them; leaving out the far outlier 100 is shortest.
    std::vector<double> v;
    // The candidates are 1 to 19 with width 18 and 2 to 100 with width 98.
    for (int i = 1; i <= 19; ++i) v.push_back(i);
    v.push_back(100);
    double lower, upper;
    TraceSummary::highestPosteriorDensity(v, 0.95, lower, upper);
    EXPECT_EQ(lower, 1.0);
    EXPECT_EQ(upper, 19.0);
    // The smallest value now stands last, so the result is right only if the values are ordered
    // before the intervals are compared.
    v.back() = -100;
    TraceSummary::highestPosteriorDensity(v, 0.95, lower, upper);
    EXPECT_EQ(lower, 1.0);
    EXPECT_EQ(upper, 19.0);
    // Half of 4 values is 2. The pairs have widths 10, 1 and 1, and the tie between 10 to 11 and
    // 11 to 12 goes to the lower interval.
    TraceSummary::highestPosteriorDensity({0, 10, 11, 12}, 0.5, lower, upper);
    EXPECT_EQ(lower, 10.0);
    EXPECT_EQ(upper, 11.0);
}

TEST(TraceSummary, EffectiveSampleSizesOfKnownTraces) {
    // A constant trace has ESS 1 and says so.
    const TraceSummary::Statistics constant =
        TraceSummary::summarize(std::vector<double>(500, 1.0));
    EXPECT_TRUE(constant.constant);
    EXPECT_EQ(constant.effectiveSampleSize, 1.0);
    EXPECT_EQ(constant.changedFraction, 0.0);
    // A constant whose sum rounds: still its own mean and no spread.
    const TraceSummary::Statistics fixed =
        TraceSummary::summarize(std::vector<double>(3604, 0.005));
    EXPECT_EQ(fixed.mean, 0.005);
    EXPECT_EQ(fixed.standardDeviation, 0.0);

    // Independent draws: ESS close to n. AR(1) with coefficient rho: n (1 - rho) / (1 + rho).
    // The tolerances are several times the estimator's spread at these lengths.
    RandomNumberGenerator g(99);
    // Long enough for the relative tolerances: 0.1 allows an ESS between 36,000 and 44,000 for the
    // independent draws.
    const std::size_t n = 40000;
    // Box-Muller again, two uniform draws for each value. The generator is shared by reference, so
    // the series below depend on the order in which they are drawn.
    auto normal = [&g]() {
        return std::sqrt(-2.0 * std::log(g.uniform01())) * std::cos(2.0 * M_PI * g.uniform01());
    };
    std::vector<double> iid(n);
    for (double& x : iid) x = normal();
    EXPECT_NEAR(TraceSummary::effectiveSampleSize(iid) / n, 1.0, 0.1);
    for (double rho : {0.5, 0.9}) {
        std::vector<double> ar(n);
        double x = 0.0;
        // x carries the previous value to the next step, and v stores it in the series. Each value
        // is rho times the one before plus fresh noise.
        for (double& v : ar) v = x = rho * x + normal();
        // For n = 40,000 this is about 13,333 at rho 0.5 and about 2,105 at rho 0.9. The check
        // uses the ratio, so one tolerance fits both.
        const double expected = n * (1 - rho) / (1 + rho);
        EXPECT_NEAR(TraceSummary::effectiveSampleSize(ar) / expected, 1.0, 0.15) << rho;
    }
}

TEST(TraceSummary, ReadsTheLogAndNamesTheLineOfEachProblem) {
    std::vector<long long> states;
    std::vector<TraceSummary::Trace> traces;
    std::string message;
    // A log without a header: state, two values and a trailing tab on each line. The tab must not
    // count as a third value, and the second line also ends in a carriage return.
    std::istringstream good("0\t1\t1\t\n10\t1.5\t1\t\r\n20\t2e-1\t1\t\n");
    ASSERT_TRUE(TraceSummary::readLog(good, "r.log", states, traces, message)) << message;
    EXPECT_EQ(states, (std::vector<long long>{0, 10, 20}));
    // Without a header the names are fixed by position: birth_rate first, then clock_rate, as an
    // error message below shows.
    EXPECT_EQ(traces[0].name, "birth_rate");
    EXPECT_EQ(traces[0].values, (std::vector<double>{1, 1.5, 0.2}));
    EXPECT_EQ(traces[1].values, (std::vector<double>{1, 1, 1}));

    // The first two states set the step, here 10, and later ones must lie a whole number of steps
    // further on: 25 does not, and 5 goes backwards. In the last case the second state is already
    // lower, so there is no step to quote and the message differs.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "Error: \"r.log\" line 1: the log holds no samples"},
        {"0\t1\t1\t\n10\t1\n",
         "Error: \"r.log\" line 2: expected a state and 2 values separated by tabs, found 2 "
         "fields"},
        {"0\t1\tx\t\n", "Error: \"r.log\" line 1: the clock_rate \"x\" is not a number"},
        {"a\t1\t1\t\n", "Error: \"r.log\" line 1: the state \"a\" is not a whole number"},
        {"0\t1\t1\t\n10\t1\t1\t\n25\t1\t1\t\n",
         "Error: \"r.log\" line 3: the state 25 does not follow 10 by the step 10 or a whole "
         "number of steps"},
        {"0\t1\t1\t\n10\t1\t1\t\n5\t1\t1\t\n",
         "Error: \"r.log\" line 3: the state 5 does not follow 10 by the step 10 or a whole "
         "number of steps"},
        {"state\ta\n0\t1",
         "Error: \"r.log\" line 2: the log holds no complete sample: this line, "
         "its last, has no line end"},
        {"10\t1\t1\t\n0\t1\t1\t\n", "Error: \"r.log\" line 2: the state 0 does not come after 10"},
    };
    // states and traces still hold what earlier calls left in them, so after a failure only the
    // return value and the message are checked.
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_FALSE(TraceSummary::readLog(in, "r.log", states, traces, message)) << c.text;
        EXPECT_EQ(message, c.message);
    }
}

// What BEAST 2 writes for values that are not finite, the log of a run still writing (its last
// line cut anywhere, even inside a number) and states with gaps: read, and the note says what
// was left out or is missing.
TEST(TraceSummary, ReadsNonFiniteValuesCutLastLinesAndGaps) {
    const double inf = INFINITY, nan = std::nan("");
    // Only the last column is compared. A note ending in three dots stands for a prefix: just the
    // text before the dots has to match.
    const struct {
        const char* text;
        std::vector<long long> states;
        std::vector<double> lastColumn;
        const char* note;
    } cases[] = {
        {"Sample\tposterior\n0\t-Infinity\n10\tNaN\n20\tInfinity\n30\t-1.5\n",
         {0, 10, 20, 30},
         {-inf, nan, inf, -1.5},
         ""},
        {"0\t1\tnan\t\n10\t1\t-INF\t\n", {0, 10}, {nan, -inf}, ""},
        {"state\ta\n0\t1\n10\t2\n20\t3",
         {0, 10},
         {1, 2},
         "Note: \"r.log\": line 4 left out: the file ends inside it, without a line end (a run "
         "still writing?)"},
        {"state\ta\n0\t1\n10\t-12", {0}, {1}, "Note: \"r.log\": line 3 left out: ..."},
        {"state\ta\n0\t1\n10\t2\n40\t3\n50\t4\n80\t5\n",
         {0, 10, 40, 50, 80},
         {1, 2, 3, 4, 5},
         "Note: \"r.log\": 4 samples missing where the states skip steps (2 gaps, the first after "
         "state 10)"},
        {"0\t1\t1\t\n10\t1\t2\t\n30\t1\t3\t\n40\t1",
         {0, 10, 30},
         {1, 2, 3},
         "Note: \"r.log\": line 4 left out: the file ends inside it, without a line end (a run "
         "still writing?); 1 sample missing where the states skip steps (1 gap, the first after "
         "state 10)"},
    };
    // In the case with two gaps the step is 10, so 20 and 30 are missing after state 10, and 60
    // and 70 after 50: 4 samples in 2 gaps. A cut last line is dropped even if what is there
    // parses as a number, because -12 may be the start of a longer one.
    for (const auto& c : cases) {
        std::vector<long long> states;
        std::vector<TraceSummary::Trace> traces;
        // The note starts with old text so that a log with nothing to report shows that readLog
        // empties it.
        std::string message, note = "stale";
        std::istringstream in(c.text);
        ASSERT_TRUE(TraceSummary::readLog(in, "r.log", states, traces, message, &note))
            << c.text << ": " << message;
        EXPECT_EQ(states, c.states) << c.text;
        // Must stop the test on a mismatch, since the loop below indexes both vectors up to the
        // expected length.
        ASSERT_EQ(traces.back().values.size(), c.lastColumn.size()) << c.text;
        for (std::size_t i = 0; i < c.lastColumn.size(); ++i) {
            const double v = traces.back().values[i], w = c.lastColumn[i];
            // NaN is unequal to itself, so a plain comparison would fail where both sides are NaN.
            // Infinities compare equal only with the same sign.
            EXPECT_TRUE(v == w || (std::isnan(v) && std::isnan(w))) << c.text << " " << i;
        }
        const std::string expected = c.note;
        if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(note.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3));
        } else {
            EXPECT_EQ(note, expected) << c.text;
        }
    }
    // A trace with a value that is not finite is not summarised, only counted.
    const TraceSummary::Statistics s = TraceSummary::summarize({1, nan, 3, -inf});
    // All 4 values count as samples, 2 of them as non-finite. The two finite values are not
    // summarised on their own.
    EXPECT_EQ(s.samples, 4u);
    EXPECT_EQ(s.nonFinite, 2u);
    EXPECT_TRUE(std::isnan(s.mean) && std::isnan(s.hpdLower) && std::isnan(s.effectiveSampleSize));
    EXPECT_FALSE(s.constant);
    EXPECT_EQ(TraceSummary::summarize({1, 2}).nonFinite, 0u);
}

TEST(TraceSummary, ReadsLogsWithAHeaderByColumnName) {
    // The first column is the state whatever its title: state, Sample and Gen all occur here.
    // Comment lines and the bracketed line before the header are skipped, and a tab at the end of
    // the header adds no column.
    const struct {
        const char* what;
        const char* text;
        std::vector<std::string> names;
        std::vector<long long> states;
        std::vector<double> lastColumn;
    } cases[] = {
        {"the sampler's log",
         "state\tposterior\tlikelihood\tprior\tbirth_rate\tclock_rate\ttree_height\ttree_length\n"
         "0\t-10.5\t-9\t-1.5\t1\t1\t0.5\t2\n1000\t-10.25\t-9\t-1.25\t1.25\t1\t0.5\t2.5\n",
         {"posterior", "likelihood", "prior", "birth_rate", "clock_rate", "tree_height",
          "tree_length"},
         {0, 1000},
         {2, 2.5}},
        {"BEAST 2: comments, trailing tabs, CRLF, exponents in capitals",
         "# BEAST v2.7\r\n# Generated\r\nSample\tposterior\tmu\t\r\n0\t-5\t1.0E-4\t\r\n"
         "5000\t-4\t+2E-4\t\r\n",
         {"posterior", "mu"},
         {0, 5000},
         {1e-4, 2e-4}},
        {"MrBayes: an ID line in brackets",
         "[ID: 1234]\nGen\tLnL\tTL\n1\t-100\t3\n101\t-99\t4\n201\t-98\t5\n",
         {"LnL", "TL"},
         {1, 101, 201},
         {3, 4, 5}},
    };
    for (const auto& c : cases) {
        std::vector<long long> states;
        std::vector<TraceSummary::Trace> traces;
        std::string message;
        std::istringstream in(c.text);
        ASSERT_TRUE(TraceSummary::readLog(in, "h.log", states, traces, message))
            << c.what << ": " << message;
        std::vector<std::string> names;
        // Collects the names in column order; the state column is not a trace and must not appear
        // among them.
        for (const TraceSummary::Trace& t : traces) names.push_back(t.name);
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(states, c.states) << c.what;
        EXPECT_EQ(traces.back().values, c.lastColumn) << c.what;
    }

    const struct {
        const char* text;
        const char* message;
    } errors[] = {
        {"state\tmu\n", "Error: \"h.log\" line 2: the log holds no samples after its header"},
        {"state\n0\n",
         "Error: \"h.log\" line 1: expected a header of a state column and at least one "
         "parameter separated by tabs, found \"state\""},
        {"state\tmu\tmu\n0\t1\t1\n",
         "Error: \"h.log\" line 1: the header names the column "
         "\"mu\" twice"},
        {"state\t\tmu\n", "Error: \"h.log\" line 1: column 2 of the header has no name"},
        // A doubled line end leaves a carriage return in the last name (found by fuzzing).
        {"state\tmu\r\r\n0\t1\n",
         "Error: \"h.log\" line 1: column 2 of the header, \"mu\\r\", holds a control byte in its "
         "name"},
        {"state\ta\tb\n0\t1\t2\n10\t1\n",
         "Error: \"h.log\" line 3: expected a state and 2 values separated by tabs, as the "
         "header has, found 2 fields"},
        {"state\ta\n0\t1,5\n", "Error: \"h.log\" line 2: the a \"1,5\" is not a number"},
        {"state\ta\n0\tinfinite\n", "Error: \"h.log\" line 2: the a \"infinite\" is not a number"},
        // A value with control bytes, and a long one: one line, cut at 40 bytes.
        {"state\ta\n0\t1\r2\n", "Error: \"h.log\" line 2: the a \"1\\r2\" is not a number"},
        {"state\ta\n0\t12345678901234567890123456789012345678901234567890x\n",
         "Error: \"h.log\" line 2: the a \"1234567890123456789012345678901234567890...\" is not "
         "a number"},
        {"state\ta\n0.5\t1\n", "Error: \"h.log\" line 2: the state \"0.5\" is not a whole number"},
        {"state\ta\n99999999999999999999\t1\n",
         "Error: \"h.log\" line 2: the state \"99999999999999999999\" is not a whole number"},
        // Far apart states whose difference would overflow a 64-bit integer.
        {"state\ta\n-9223372036854775808\t1\n9223372036854775807\t1\n",
         "Error: \"h.log\" line 2: the state -9223372036854775808 is negative"},
    };
    for (const auto& e : errors) {
        std::vector<long long> states;
        std::vector<TraceSummary::Trace> traces;
        std::string message;
        std::istringstream in(e.text);
        EXPECT_FALSE(TraceSummary::readLog(in, "h.log", states, traces, message)) << e.text;
        // The whole message is compared, so its wording, the line number and the escaped or
        // shortened value are all part of what is checked.
        EXPECT_EQ(message, e.message);
    }
}

TEST(TraceSummary, TracerCopyReadsBackToTheSameLog) {
    // The program's log gains a header; a log that has one is copied without its comments.
    for (const char* text : {"0\t1\t1\t\n10\t1.5\t1\t\r\n20\t2e-1\t1\t\n",
                             "# made by hand\nstate\ta\tb\t\n0\t1\t2\t\n5\t3\t4\t\n",
                             "state\ta\n0\t-Infinity\n1\t2\n2\t3"}) {
        // Two sets of results, one for the original text and one for its copy, so that they can be
        // compared at the end.
        std::vector<long long> states, copyStates;
        std::vector<TraceSummary::Trace> traces, copyTraces;
        std::string message;
        // Reading uses a stream up, so the reader and the copier each get their own over the same
        // text.
        std::istringstream original(text), again(text);
        ASSERT_TRUE(TraceSummary::readLog(original, "r.log", states, traces, message));
        std::ostringstream copy;
        // In the third text the last line has no line end, and reading leaves state 2 out. The
        // copy must not complete that line, or it would read back with one sample more than the
        // original.
        TraceSummary::writeTracerCopy(again, copy);
        EXPECT_EQ(copy.str().find('#'), std::string::npos);
        // The trailing tabs of the first two texts are gone from the copy.
        EXPECT_EQ(copy.str().find("\t\n"), std::string::npos);
        std::istringstream copied(copy.str());
        ASSERT_TRUE(TraceSummary::readLog(copied, "t.log", copyStates, copyTraces, message))
            << message;
        EXPECT_EQ(copyStates, states);
        // Stops before the loop if the numbers of columns differ, since copyTraces is indexed by
        // the columns of the original.
        ASSERT_EQ(copyTraces.size(), traces.size());
        for (std::size_t p = 0; p < traces.size(); ++p) {
            // For the log without a header this compares the names given by position with those
            // written into the copy's new header.
            EXPECT_EQ(copyTraces[p].name, traces[p].name);
            // Plain equality is enough for -Infinity, but a text with NaN could not be added here,
            // as it never compares equal.
            EXPECT_EQ(copyTraces[p].values, traces[p].values);
        }
    }
}

}  // namespace
