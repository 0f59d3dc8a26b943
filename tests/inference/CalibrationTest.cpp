// Simulation-based calibration of the sampler: when the true birth rate is drawn from its prior
// and the tree from the densities given that rate, the rank of the true rate among posterior
// draws is uniform. A sampler whose acceptance rule is off (accepting moves it should reject, so
// that the chain is too wide) gives ranks that pile up in the middle; one that is too narrow or
// shifted piles them at the ends.
//
// Under the model's densities the birth rate sees the tree only through its total branch length
// T: the tree prior lambda^(2n-2) e^(-lambda T) makes T Gamma(2n - 2, rate lambda). So each
// replicate draws lambda ~ Exp(1), T as a sum of 2n - 2 exponentials at rate lambda, scales a
// fixed tree shape to that total and runs the sampler. (The pure-birth simulation does not
// generate trees from this density, so it is not used here.)
//
// QUORVANTA_LONG_CALIBRATION=1 runs a longer version by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "distributions/RandomNumberGenerator.h"
#include "support/TestSupport.h"

using testing_support::readFile;
using testing_support::runSeededSampler;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

// ((a:1,b:1):1,(c:0.5,d:0.5):1.5): four tips, total branch length 5.5, scaled by s.
std::string scaledTree(double s) {
    char text[256];
    std::snprintf(text, sizeof text, "((a:%.17g,b:%.17g):%.17g,(c:%.17g,d:%.17g):%.17g);\n", s, s,
                  s, 0.5 * s, 0.5 * s, 1.5 * s);
    return text;
}

TEST(Calibration, RanksOfTheTrueBirthRateAreUniform) {
    const bool longRun = std::getenv("QUORVANTA_LONG_CALIBRATION") != nullptr;
    const int replicates = longRun ? 2000 : 350;
    const int iterations = longRun ? 100000 : 20000;
    const int draws = 20;  // posterior draws per replicate, far apart in the chain
    const int bins = 7;    // ranks 0..20 in seven bins of three
    const int tips = 4;

    std::vector<int> counts(bins, 0);
    ScratchDirectory dir(true);
    writeFile("primates.phy", "4 1\na A\nb A\nc A\nd A\n");
    for (int r = 0; r < replicates; ++r) {
        RandomNumberGenerator g(1000 + r);
        const double lambda = -std::log(g.uniform01());
        double total = 0.0;
        for (int k = 0; k < 2 * tips - 2; ++k) total += -std::log(g.uniform01()) / lambda;
        writeFile("primates.tre", scaledTree(total / 5.5));

        runSeededSampler(5000 + r, iterations);

        std::vector<double> samples;
        std::istringstream log(readFile("my_analysis.log"));
        for (std::string line; std::getline(log, line);)
            samples.push_back(std::stod(line.substr(line.find('\t') + 1)));
        const std::size_t burnIn = samples.size() / 10;
        const std::size_t step = (samples.size() - burnIn) / draws;
        int rank = 0;
        for (int d = 0; d < draws; ++d) {
            if (samples[burnIn + (d + 1) * step - 1] < lambda) ++rank;
        }
        ++counts[rank / 3];
    }

    // Chi-square over the seven bins at the 0.1 % level (6 degrees of freedom: 22.46).
    std::string histogram;
    const double chiSquare = testing_support::uniformChiSquare(counts, &histogram);
    EXPECT_LT(chiSquare, 22.46) << "rank histogram: " << histogram;
}

}  // namespace
