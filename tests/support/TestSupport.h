#ifndef QUORVANTA_TESTS_SUPPORT_TESTSUPPORT_H
#define QUORVANTA_TESTS_SUPPORT_TESTSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/SimulatedData.h"

class Alignment;
class Tree;

namespace testing_support {

// The rows of an alignment as texts, first taxon first.
std::vector<std::string> rowsOf(const Alignment& alignment);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::string dataPath(const std::string& name);

// A fresh directory under the system's temporary directory, removed with everything in it on
// destruction. With enter = true the process works in it until then.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(bool enter = false);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

  private:
    std::string dir;
    std::string previous;
};

struct ProcessResult {
    int exitStatus;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// How often what occurs in text (overlapping occurrences counted).
std::size_t count(const std::string& text, const std::string& what);

// The lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// The fields of a tab-separated line (an empty line is one empty field).
std::vector<std::string> splitAtTabs(const std::string& line);

// Runs the sampler in the working directory on "primates.phy" (and "primates.tre"), its
// generator seeded with seed, for the given iterations; returns what it printed.
std::string runSeededSampler(uint32_t seed, int iterations);

// Runs program with args in workingDirectory, standard input empty, and collects both streams.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory);

// Pearson's chi-square of bin counts against equal expected counts, as calibration tests use it
// for ranks; histogram (when given) receives the counts as text, for the failure message.
double uniformChiSquare(const std::vector<int>& counts, std::string* histogram = nullptr);

// The tree of one Newick line; the test fails on a line that is not a tree.
Tree* treeFromNewick(const std::string& line);

// The ESS of a sampled series that a statistical test's threshold scales with; the test fails
// unless it is at least a five-hundredth of the samples (the slowest series tested, a
// topology's indicator under Wilson-Balding at its default weight, has about a
// hundred-and-fiftieth). A move that never changes what the series follows gives a constant
// series, whose ESS of 1 would widen any such threshold until nothing can fail it.
double essWithPower(const std::vector<double>& x, const std::string& what);

// The Kolmogorov-Smirnov distance of a sample from a distribution function.
double ksDistance(std::vector<double> x, const std::function<double(double)>& cdf);

}  // namespace testing_support

#endif
