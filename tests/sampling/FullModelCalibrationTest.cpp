// Simulation-based calibration of quorvanta-mcmc over its full model (topology, node ages and
// birth rate; the clock fixed at 1, the yule tree prior).
//
// Each replicate draws L from its prior, a tree from the exact Yule density given L
// (YuleSimulation), an alignment along it (the project's Jukes-Cantor simulation), runs the
// sampler from its own start tree and ranks the true L, root age and tree length among thinned
// posterior draws. When the sampler targets the posterior of the model the data came from, each
// rank is uniform. A chi-square test per quantity over the rank bins (0.1 % level each)
// requires that. What it catches: the tree prior's power of L wrong (L's ranks pile at one end),
// an age move without its Jacobian or a topology move with a wrong Hastings ratio (the root age
// and tree length shifted or too narrow: ranks at the ends or in the middle), a chain that does
// not converge within its burn-in (ranks at the ends).
//
// QUORVANTA_LONG_FULL_CALIBRATION=1 runs 1,000 replicates of 200,000 iterations by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SiteSimulation.h"
#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "support/SamplerRun.h"
#include "support/TestSupport.h"
#include "support/YuleSimulation.h"
#include "tree/Tree.h"

using testing_support::YuleSimulation;

namespace {

double treeLength(const Tree& tree) {
    double t = 0.0;
    for (const TreeNode* node : tree.getNodeList()) t += node->getBranchLength();
    return t;
}

// The shape of a four-tip tree without labels: the rows of its two clades, as a sorted text.
std::string topologyOf(const Tree& tree) {
    std::map<const TreeNode*, std::string> taxa;
    std::vector<std::string> clades;
    for (const TreeNode* node : tree.getNodeList()) {
        if (node->isTip()) {
            taxa[node] = node->getName();
            continue;
        }
        std::string s = taxa[node->getLeftChild()] + taxa[node->getRightChild()];
        std::sort(s.begin(), s.end());
        taxa[node] = s;
        if (!node->isRoot()) clades.push_back(s);
    }
    std::sort(clades.begin(), clades.end());
    return clades[0] + "|" + clades[1];
}

TEST(FullModelCalibration, ExactYuleDrawsHaveTheYuleMomentsAndTopologies) {
    // Given L the waiting times are exponential at rates 4L, 3L, 2L: E[root age] =
    // (1/4 + 1/3 + 1/2) / L and E[T] = 3 / L; each caterpillar has probability 1/18, each
    // balanced tree 2/18. Catches a wrong rate per interval (k instead of k(k-1)/2, as in a
    // coalescent), a join that is not uniform, or the present placed as PureBirthProcess::rv
    // does.
    const double birthRate = 2.0;
    const int draws = 36000;
    RandomNumberGenerator rng(4242);
    double rootSum = 0.0, lengthSum = 0.0;
    std::map<std::string, int> counts;
    for (int d = 0; d < draws; ++d) {
        std::unique_ptr<Tree> tree(YuleSimulation::rv({"a", "b", "c", "d"}, birthRate, &rng));
        for (const TreeNode* node : tree->getNodeList()) {
            if (node->isTip()) {
                ASSERT_EQ(node->getAge(), 0.0);
            }
            if (!node->isRoot()) {
                ASSERT_GT(node->getBranchLength(), 0.0);
            }
        }
        rootSum += tree->getRootNode()->getAge();
        lengthSum += treeLength(*tree);
        ++counts[topologyOf(*tree)];
    }
    const double rootMean = (0.25 + 1.0 / 3.0 + 0.5) / birthRate;
    const double rootSd =
        std::sqrt(1.0 / 16 + 1.0 / 9 + 1.0 / 4) / birthRate;  // the intervals' variances add
    EXPECT_NEAR(rootSum / draws, rootMean, 4.0 * rootSd / std::sqrt(double(draws)));
    // T = 4 t4 + 3 t3 + 2 t2 is a sum of three Exp(L) times: sd sqrt(3) / L.
    EXPECT_NEAR(lengthSum / draws, 3.0 / birthRate,
                4.0 * std::sqrt(3.0) / birthRate / std::sqrt(double(draws)));

    ASSERT_EQ(counts.size(), 15u);
    double chiSquare = 0.0;
    for (const auto& c : counts) {
        const bool balanced = c.first.size() == 5;  // two cherries "ab|cd", not "ab|abc"
        const double expected = draws * (balanced ? 2.0 : 1.0) / 18.0;
        chiSquare += (c.second - expected) * (c.second - expected) / expected;
    }
    EXPECT_LT(chiSquare, 36.12);  // 14 degrees of freedom, 0.1 %
}

#ifdef QUORVANTA_MCMC

struct Replicate {
    double truth[3];  // birth rate, root age, tree length
    int rank[3] = {-1, -1, -1};
    std::string failure;
};

const char* const kQuantities[] = {"birth_rate", "tree_height", "tree_length"};

TEST(FullModelCalibration, RanksOfTrueRateRootAgeAndLengthAreUniform) {
    const bool longRun = std::getenv("QUORVANTA_LONG_FULL_CALIBRATION") != nullptr;
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
    const int replicates = 50;  // a sanitizer build: 10 per bin, the chi-square still holds
    (void)longRun;
    const long long iterations = 20000;
#else
    const int replicates = longRun ? 1000 : 300;
    const long long iterations = longRun ? 200000 : 40000;
#endif
    const int draws = 19;  // thinned posterior draws per replicate: ranks 0 to 19
    const int bins = 5;    // of four ranks each
    const int taxa = 6;
    const std::size_t sites = 100;
    // L ~ Exp(rate 0.1), mean 10: trees of root age about 0.15 on average, from nearly identical
    // sequences (L large) to saturated ones (L small).
    const double birthRatePrior = 0.1;
    const long long sampleEvery = iterations / 200;
    const long long burnin = iterations / 5;

    std::vector<std::string> names;
    for (int i = 0; i < taxa; ++i) names.push_back("s" + std::to_string(i + 1));

    testing_support::ScratchDirectory dir;
    std::vector<Replicate> results(replicates);
    for (int r = 0; r < replicates; ++r) {
        RandomNumberGenerator rng(uint32_t(90000 + r));
        const double lambda = -std::log(rng.uniform01()) / birthRatePrior;
        std::unique_ptr<Tree> tree(YuleSimulation::rv(names, lambda, &rng));
        RateMatrix_JC q;
        PhyloCTMC ctmc(tree.get(), &q, nullptr);
        std::unique_ptr<Alignment> a(SiteSimulation::simulate(ctmc, &rng, sites));
        std::string phylip = std::to_string(taxa) + " " + std::to_string(sites) + "\n";
        for (int t = 0; t < taxa; ++t) {
            phylip += a->getTaxonNames()[t] + " ";
            for (std::size_t s = 0; s < sites; ++s) phylip += a->getNucleotide(t, s);
            phylip += "\n";
        }
        testing_support::writeFile(dir.file("r" + std::to_string(r) + ".phy"), phylip);
        results[r].truth[0] = lambda;
        results[r].truth[1] = tree->getRootNode()->getAge();
        results[r].truth[2] = treeLength(*tree);
    }

    // Two runs at a time, each worker on its own files; assertions stay on this thread.
    std::atomic<int> next(0);
    auto worker = [&]() {
        for (int r; (r = next++) < replicates;) {
            const std::string name = dir.file("r" + std::to_string(r));
            const int status = testing_support::runConcurrently(
                QUORVANTA_MCMC,
                {"--birth-rate-prior", "0.1", "--iterations", std::to_string(iterations),
                 "--sample-every", std::to_string(sampleEvery), "--burnin", std::to_string(burnin),
                 "--seed", std::to_string(70000 + r), "--out", name, "--quiet", name + ".phy"},
                name + ".err");
            testing_support::SamplerOutput out;
            std::string message;
            if (status != 0) {
                results[r].failure = "exit " + std::to_string(status) + ": " +
                                     testing_support::readFile(name + ".err");
                continue;
            }
            if (!testing_support::readSamplerOutput(name, false, out, message)) {
                results[r].failure = message;
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                const auto col = std::find(out.columns.begin(), out.columns.end(), kQuantities[k]);
                if (col == out.columns.end()) {
                    results[r].failure = std::string("no column ") + kQuantities[k];
                    break;
                }
                const std::vector<double>& values =
                    out.values[std::size_t(col - out.columns.begin())];
                std::vector<double> after;
                for (std::size_t i = 0; i < out.states.size(); ++i) {
                    if (out.states[i] > burnin) after.push_back(values[i]);
                }
                const std::size_t step = after.size() / draws;
                if (step == 0) {
                    results[r].failure = name + ": fewer samples than draws";
                    break;
                }
                int rank = 0;
                for (int d = 0; d < draws; ++d) {
                    if (after[(d + 1) * step - 1] < results[r].truth[k]) ++rank;
                }
                results[r].rank[k] = rank;
            }
        }
    };
    std::thread first(worker), second(worker);
    first.join();
    second.join();

    for (int k = 0; k < 3; ++k) {
        std::vector<int> counts(bins, 0);
        for (const Replicate& r : results) {
            ASSERT_TRUE(r.failure.empty()) << r.failure;
            ++counts[r.rank[k] / ((draws + 1) / bins)];
        }
        // Chi-square over the bins at the 0.1 % level (4 degrees of freedom: 18.47).
        std::string histogram;
        const double chiSquare = testing_support::uniformChiSquare(counts, &histogram);
        EXPECT_LT(chiSquare, 18.47) << kQuantities[k] << " rank histogram: " << histogram;
        std::cout << kQuantities[k] << ": ranks in " << bins << " bins " << histogram
                  << "(chi-square " << chiSquare << ")\n";
    }
}

#endif

}  // namespace
