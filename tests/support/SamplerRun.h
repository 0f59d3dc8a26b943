#ifndef QUORVANTA_TESTS_SUPPORT_SAMPLERRUN_H
#define QUORVANTA_TESTS_SUPPORT_SAMPLERRUN_H

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The outputs of one run of quorvanta-mcmc, read back as a user's scripts would read them.
//
// Invariants after a successful read: every column has one value per state; the trees, when
// read, are one per state, in the same order; a tree's clades are bit masks over the rows of the
// Translate table (number k is bit k - 1), and list every inner node but the root.
struct SamplerOutput {
    std::vector<std::string> columns;  // the header after "state"
    std::vector<long long> states;
    std::vector<std::vector<double>> values;    // [column][sample]
    std::vector<std::string> taxa;              // the Translate table, in its order
    std::vector<std::vector<uint64_t>> clades;  // [sample], sorted

    // The values of a named column from the sample whose state is at least firstState on;
    // the test fails when there is no such column.
    std::vector<double> column(const std::string& name, long long firstState = 0) const;
};

// Runs quorvanta-mcmc (or another program) with args, standard input from /dev/null and
// standard output and error into errorPath; returns its exit status (-1 when it did not exit
// normally). Safe to call from several threads at once: the child is made with posix_spawn, so
// it never runs code of this process that another thread may hold a lock in.
int runConcurrently(const std::string& program, const std::vector<std::string>& args,
                    const std::string& errorPath);

// Reads PREFIX.log (tab-separated, a header line) and, when withTrees, PREFIX.trees (NEXUS as
// the sampler writes it, at most 64 taxa). Returns false and sets message when either does not
// have the expected form.
bool readSamplerOutput(const std::string& prefix, bool withTrees, SamplerOutput& output,
                       std::string& message);

// The mean of the values and its Monte Carlo standard error from the effective sample size (as
// Tracer computes it). A constant trace counts every sample as effective, so that a chain that
// never moved is not excused by a wide error.
struct MonteCarloEstimate {
    double mean = 0.0;
    double standardError = 0.0;
    double effectiveSampleSize = 0.0;
};
MonteCarloEstimate monteCarloEstimate(const std::vector<double>& values);

}  // namespace testing_support

#endif
