#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "inference/MCMC.h"
#include "support/TestSupport.h"

using testing_support::lines;
using testing_support::readFile;
using testing_support::runSeededSampler;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

// A tree of 5 tips with total branch length 3.75, and a matching alignment.
const char* const kTree = "(((a:0.5,b:0.5):0.25,c:0.75):0.25,(d:0.5,e:0.5):0.5);\n";
const double kTotalLength = 3.75;
const int kTips = 5;
const char* const kAlignment = "5 4\na ACGT\nb ACGT\nc ACGA\nd TCGA\ne TCGA\n";

void writeInputs() {
    writeFile("primates.tre", kTree);
    writeFile("primates.phy", kAlignment);
}

std::string formatted(int iteration, double birthRate, double clockRate) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%d\t%g\t%g\t\n", iteration, birthRate, clockRate);
    return buffer;
}

TEST(MCMC, WritesALogLineAfterTheMoveOfEveryTenthIteration) {
    struct Case {
        int iterations;
        std::vector<int> labels;
    } cases[] = {{0, {}}, {-5, {}}, {1, {0}}, {11, {0, 10}}, {25, {0, 10, 20}}};
    for (const Case& c : cases) {
        ScratchDirectory dir(true);
        writeInputs();
        EXPECT_EQ(runSeededSampler(42, c.iterations), "Hooray, we finished our MCMC run!\n");
        const std::vector<std::string> log = lines(readFile("my_analysis.log"));
        ASSERT_EQ(log.size(), c.labels.size()) << c.iterations;
        for (std::size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].substr(0, log[i].find('\t')), std::to_string(c.labels[i]));
        }
    }
    ScratchDirectory dir(true);
    writeInputs();
    writeFile("my_analysis.trees", "old content\n");
    testing::internal::CaptureStdout();
    {
        MCMC mcmc("primates.phy", RandomNumberGenerator(42));
        mcmc.run(1000);
        mcmc.run(20);  // a second run numbers from 0 again and appends
    }
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> log = lines(readFile("my_analysis.log"));
    ASSERT_EQ(log.size(), 102u);
    EXPECT_EQ(log[99].substr(0, 4), "990\t");
    EXPECT_EQ(log[100].substr(0, 2), "0\t");
    EXPECT_EQ(readFile("my_analysis.trees"), "");
}

// The sampler's chain worked out again from the generator's draws and the densities in closed
// form: prior -x for x >= 0, tree prior (2n - 2) ln x - x T.
std::string replayedLog(uint32_t seed, int iterations) {
    RandomNumberGenerator g(seed);
    auto lnPrior = [](double x) { return x < 0.0 ? std::nan("") : -x; };
    auto lnTree = [](double x) { return (2 * kTips - 2) * std::log(x) - x * kTotalLength; };
    double x = 1.0;
    std::string log;
    for (int i = 0; i < iterations; ++i) {
        const double proposed = (g.uniform01() - 0.5) * 7.32 + x;
        const double ratio = lnPrior(proposed) - lnPrior(x) + lnTree(proposed) - lnTree(x);
        const double u = g.uniform01();
        if (!std::isnan(ratio) && std::log(u) <= ratio) x = proposed;
        if (i % 10 == 0) log += formatted(i, x, 1.0);
    }
    return log;
}

TEST(MCMC, SeededRunFollowsTheMetropolisHastingsRule) {
    // The replay writes numbers in the general notation with six significant digits, the log's
    // format: 1.5 as 1.5, one third as 0.333333, one ten-millionth as 1e-07.
    EXPECT_EQ(formatted(20, 1.5, 1.0), "20\t1.5\t1\t\n");
    EXPECT_EQ(formatted(0, 1.0 / 3.0, 1e-7), "0\t0.333333\t1e-07\t\n");
    for (uint32_t seed : {1u, 2024u, 777777u}) {
        ScratchDirectory dir(true);
        writeInputs();
        runSeededSampler(seed, 300);
        EXPECT_EQ(readFile("my_analysis.log"), replayedLog(seed, 300)) << seed;
    }
}

TEST(MCMC, ANegativeProposalIsRejected) {
    uint32_t seed = 1;
    while (RandomNumberGenerator(seed).uniform01() >= 0.1) ++seed;  // u1 < 0.1: proposal < -1.9
    ScratchDirectory dir(true);
    writeInputs();
    runSeededSampler(seed, 1);
    EXPECT_EQ(readFile("my_analysis.log"), "0\t1\t1\t\n");
}

TEST(MCMC, PosteriorMeanOfTheBirthRateIsTheExactOne) {
    // With this tree the posterior is Gamma(2n - 1, 1 + T): mean 9 / 4.75. 50 000 iterations
    // give 5 000 logged samples; the Monte Carlo standard error uses the effective sample size
    // (initial positive sequence of autocorrelations). Four standard errors (about 0.05) catch
    // a wrong ratio, a Hastings term or a missing rejection, whose means are off by 0.2 or more.
    ScratchDirectory dir(true);
    writeInputs();
    runSeededSampler(123, 50000);
    std::vector<double> x;
    for (const std::string& line : lines(readFile("my_analysis.log"))) {
        std::istringstream in(line);
        int i;
        double b;
        in >> i >> b;
        x.push_back(b);
    }
    x.erase(x.begin(), x.begin() + 100);  // burn-in
    const double n = double(x.size());
    double mean = 0.0;
    for (double v : x) mean += v / n;
    auto autocovariance = [&](std::size_t lag) {
        double s = 0.0;
        for (std::size_t i = 0; i + lag < x.size(); ++i) s += (x[i] - mean) * (x[i + lag] - mean);
        return s / n;
    };
    const double variance = autocovariance(0);
    double tau = -1.0;
    for (std::size_t lag = 0; lag + 1 < x.size(); lag += 2) {
        const double pair = autocovariance(lag) + autocovariance(lag + 1);
        if (pair <= 0.0) break;
        tau += 2.0 * pair / variance;
    }
    const double ess = n / tau;
    const double standardError = std::sqrt(variance / ess);
    const double exact = (2.0 * kTips - 1.0) / (1.0 + kTotalLength);
    EXPECT_NEAR(mean, exact, 4.0 * standardError) << "ess " << ess;
    EXPECT_NEAR(std::sqrt(variance), std::sqrt(2.0 * kTips - 1.0) / (1.0 + kTotalLength), 0.1);
}

// Each failure names the file and the system's reason; a wrong or stale errno would show here.
TEST(MCMCDeathTest, OutputThatCannotBeWrittenEndsTheRunWithStatusOne) {
    enum Obstacle { kDirectory, kDanglingLink, kFullDevice };
    struct Case {
        const char* file;
        Obstacle obstacle;
        const char* message;
    } cases[] = {
        {"my_analysis.log", kDirectory,
         "^Error: cannot create the parameter log \"my_analysis.log\": Is a directory\n$"},
        {"my_analysis.trees", kDirectory,
         "^Error: cannot create the tree log \"my_analysis.trees\": Is a directory\n$"},
        {"my_analysis.log", kDanglingLink,
         "^Error: cannot create the parameter log \"my_analysis.log\": No such file or "
         "directory\n$"},
        {"my_analysis.log", kFullDevice,
         "^Error: cannot write to the parameter log \"my_analysis.log\": No space left on "
         "device\n$"},
    };
    for (const Case& c : cases) {
        ScratchDirectory dir(true);
        writeInputs();
        if (c.obstacle == kDirectory) std::filesystem::create_directory(c.file);
        if (c.obstacle == kDanglingLink) std::filesystem::create_symlink("no/such/dir", c.file);
        if (c.obstacle == kFullDevice) std::filesystem::create_symlink("/dev/full", c.file);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                MCMC mcmc("primates.phy", RandomNumberGenerator(1));
                mcmc.run(10);
            },
            testing::ExitedWithCode(1), c.message)
            << c.file;
    }
}

}  // namespace
