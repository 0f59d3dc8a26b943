#ifndef QUORVANTA_SUMMARY_TRACESUMMARY_H
#define QUORVANTA_SUMMARY_TRACESUMMARY_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

// The parameter log of a run and the summary statistics of its traces.
//
// Two kinds of log are read, told apart by their first line:
// - the program's log, without a header: each line "state TAB value TAB value TAB", the
//   parameters being, in order, the birth rate and the clock rate;
// - a log with a header line of column names (as quorvanta-mcmc, the --tracer copy, BEAST 2 and
//   MrBayes write them): the first column is the state, every further column a parameter named
//   by its header. Lines starting with '#' or '[' before the header are comments and skipped.
// In both, a trailing tab and a carriage return at the end of a line are ignored, and the
// states are whole numbers, none negative, that step evenly (0, 10, 20, ...; a log already cut
// of its burn-in may start later), or skip a whole number of steps (a gap: 0, 10, 40, 50 misses
// two samples). Values are decimal numbers, or NaN, Infinity and -Infinity as BEAST 2 writes them
// (any case, "inf" too). Numbers are read independently of the locale.
//
// Only complete lines are read: a last line without its line end (the log of a run still
// writing) is left out, and the note of readLog says so, as it says how many samples the gaps
// miss.
class TraceSummary {
  public:
    struct Trace {
        std::string name;
        std::vector<double> values;
    };

    struct Statistics {
        std::size_t samples = 0;
        double mean = 0.0;
        double standardDeviation = 0.0;  // with n - 1
        double median = 0.0;
        double hpdLower = 0.0;  // the shortest interval holding round(0.95 n) sorted samples
        double hpdUpper = 0.0;
        double effectiveSampleSize = 0.0;
        bool constant = false;         // every value the same: the ESS is given as 1
        double changedFraction = 0.0;  // of consecutive pairs whose values differ
        // Values that are NaN or infinite; where there are any, every statistic above but the
        // number of samples and the changed fraction is NaN (nothing to summarise).
        std::size_t nonFinite = 0;
    };

    // Reads a log. Returns false and sets message (one line, "Error: " with the file and line)
    // when the text is not such a log. When note is given, it is set to one line ("Note: ...")
    // saying what was left out or missing and why, or to "" when the log is whole.
    static bool readLog(std::istream& in, const std::string& fileName,
                        std::vector<long long>& states, std::vector<Trace>& traces,
                        std::string& message, std::string* note = nullptr);

    // Copies a log for programs that need a header line (Tracer, R, ArviZ): the program's log
    // gains the header "state TAB birth_rate TAB clock_rate"; comment lines and a last line
    // without its line end are left out, and trailing tabs and carriage returns dropped; every
    // other byte is kept.
    static void writeTracerCopy(std::istream& log, std::ostream& out);

    static Statistics summarize(const std::vector<double>& values);

    // The effective sample size as Tracer computes it: autocovariances at lags 0, 1, 2, ...
    // (each divided by n - lag), summed in adjacent pairs (1 and 2, 3 and 4, ...) until a pair's
    // sum is not positive or the lag reaches 2000; ESS = n * gamma(0) / (gamma(0) + 2 * sum).
    static double effectiveSampleSize(const std::vector<double>& values);

    // The shortest interval holding round(mass * n) of the sorted values.
    static void highestPosteriorDensity(std::vector<double> values, double mass, double& lower,
                                        double& upper);
    // The same for values already sorted ascending (at least one).
    static void highestPosteriorDensityOfSorted(const std::vector<double>& sorted, double mass,
                                                double& lower, double& upper);
};

#endif
