#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "output/ParameterLog.h"
#include "support/TestSupport.h"

using testing_support::readFile;
using testing_support::ScratchDirectory;

namespace {

const std::vector<std::string> kColumns = {"state",       "posterior",  "likelihood",
                                           "prior",       "birth_rate", "clock_rate",
                                           "tree_height", "tree_length"};

TEST(ParameterLog, WritesAHeaderAndTabSeparatedRows) {
    ScratchDirectory dir;
    ParameterLog log;
    std::string message;
    ASSERT_TRUE(log.create(dir.file("r.log"), kColumns, false, message)) << message;
    const double inf = std::numeric_limits<double>::infinity();
    log.writeRow(0, {-1234.5, -1200.25, -34.25, 0.1, 1.0, 2.0, 5.5});
    log.writeRow(1000000000000LL, {-inf, 1e-320, -0.0, 1.0 / 3.0, 1e21, std::nan(""), 0.0});
    ASSERT_TRUE(log.close(message)) << message;
    EXPECT_EQ(readFile(dir.file("r.log")),
              "state\tposterior\tlikelihood\tprior\tbirth_rate\tclock_rate\ttree_height\t"
              "tree_length\n"
              "0\t-1234.5\t-1200.25\t-34.25\t0.1\t1\t2\t5.5\n"
              "1000000000000\t-Infinity\t1e-320\t-0\t0.3333333333333333\t1e+21\tNaN\t0\n");
}

// A run killed after writing rows its checkpoint does not know, resumed from the checkpoint,
// leaves the same bytes as a run that was never interrupted; a log of other columns is
// refused.
TEST(ParameterLog, AResumedLogEqualsAnUninterruptedOne) {
    auto row = [](int i) { return std::vector<double>(7, 0.5 * i - 1.0); };
    ScratchDirectory dir;
    std::string message;
    {
        ParameterLog whole;
        ASSERT_TRUE(whole.create(dir.file("whole.log"), kColumns, false, message));
        for (int i = 0; i < 6; ++i) whole.writeRow(i * 10, row(i));
        ASSERT_TRUE(whole.close(message));
    }
    std::uint64_t checkpoint = 0;
    {
        ParameterLog cut;
        ASSERT_TRUE(cut.create(dir.file("cut.log"), kColumns, false, message));
        for (int i = 0; i < 3; ++i) cut.writeRow(i * 10, row(i));
        ASSERT_TRUE(cut.flush(message));
        checkpoint = cut.size();
        for (int i = 3; i < 5; ++i) cut.writeRow(i * 10, row(i));  // lost with the process
        ASSERT_TRUE(cut.flush(message));
    }
    ParameterLog resumed;
    std::vector<std::string> other = kColumns;
    other.back() = "tree_len";
    EXPECT_FALSE(resumed.reopenForResume(dir.file("cut.log"), other, checkpoint, message));
    ASSERT_TRUE(resumed.reopenForResume(dir.file("cut.log"), kColumns, checkpoint, message))
        << message;
    for (int i = 3; i < 6; ++i) resumed.writeRow(i * 10, row(i));
    ASSERT_TRUE(resumed.close(message));
    EXPECT_EQ(readFile(dir.file("cut.log")), readFile(dir.file("whole.log")));
}

}  // namespace
