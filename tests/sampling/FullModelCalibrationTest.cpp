// Simulation-based calibration of quorvanta-mcmc over its full model (topology, node ages and
// birth rate; the clock fixed at 1, the yule tree prior), and over the birth-death tree prior
// (diversification rate, turnover, topology and node ages; the clock fixed).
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
// QUORVANTA_LONG_FULL_CALIBRATION=1 runs 1,000 replicates of 200,000 iterations by hand (both
// tests below that run the sampler).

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
#include "distributions/BirthDeathProcess.h"
#include "distributions/RandomNumberGenerator.h"
#include "distributions/Xoshiro256StarStar.h"
#include "substitution/ModelSimulation.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "support/BirthDeathSimulation.h"
#include "support/SamplerRun.h"
#include "support/TestSupport.h"
#include "support/YuleSimulation.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

using testing_support::BirthDeathSimulation;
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

// Simpson's rule with m (even) intervals on [lo, hi].
template <typename F>
double simpson(F f, double lo, double hi, int m) {
    const double h = (hi - lo) / m;
    double sum = f(lo) + f(hi);
    for (int i = 1; i < m; ++i) sum += (i % 2 ? 4.0 : 2.0) * f(lo + i * h);
    return sum * h / 3.0;
}

TEST(FullModelCalibration, BirthDeathRootAgeFollowsTheDensitysMarginal) {
    // The draws of BirthDeathSimulation rest on three claims, each checked here by quadrature
    // against BirthDeathProcess's own density, at rates where c = 1 - rho - a is positive,
    // zero and negative, and rho down to 0.05:
    // - with two and three tips the density integrates over the trees to 1/2 whatever r, a and
    //   rho (so the rates keep their priors in a joint draw), and its root marginal is the one
    //   the simulation inverts: 2 x (the integral over trees of root age below T) is
    //   rootAgeCdf(T) (three labelled topologies of equal density for three tips);
    // - with six tips, the root's marginal e^(-2 r t) / (rho + c e^(-r t))^3 G(t)^4, G the
    //   integral of p1's shape, both by quadrature, has the distribution function rootAgeCdf;
    // - rootAgeQuantile inverts rootAgeCdf, in the tails too.
    // What it catches: a wrong power of G (n - 1 for n - 2), the root's own term left out (a
    // cube read as a square), rho or a misread in the change of variables, a bisection that
    // stops early or in the wrong tail.
    const struct {
        double r, a, rho;
    } cases[] = {{1.0, 0.5, 0.5}, {0.2, 0.9, 0.5}, {3.0, 0.0, 1.0}, {0.7, 0.3, 0.05},
                 {1.5, 0.0, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE("r " + std::to_string(c.r) + " a " + std::to_string(c.a) + " rho " +
                     std::to_string(c.rho));
        const BirthDeathProcess process(c.r, c.a, c.rho);
        const BirthDeathSimulation simulation(c.r, c.a, c.rho);
        TimeTree two({"a", "b"});
        two.setChildren(2, 0, 1);
        two.setRoot(2);
        TimeTree three({"a", "b", "c"});
        three.setChildren(3, 0, 1);
        three.setChildren(4, 3, 2);
        three.setRoot(4);
        auto density2 = [&](double t) {
            two.setAge(2, t);
            return std::exp(process.lnDensity(two));
        };
        auto density3 = [&](double s, double t) {
            three.setAge(3, s);
            three.setAge(4, t);
            return std::exp(process.lnDensity(three));
        };
        // The integral of f over the ages [0, T] in w = e^(-r t), where every integrand here is
        // a smooth rational function on [e^(-r T), 1] (at w = 0, T infinite, its limit 0).
        auto overAges = [&](auto f, double upper, int m) {
            return simpson(
                [&](double w) { return w > 0.0 ? f(-std::log(w) / c.r) / (c.r * w) : 0.0; },
                std::exp(-c.r * upper), 1.0, m);
        };
        auto below3 = [&](double t) {
            return overAges([&](double s) { return density3(s, t); }, t, 1000);
        };
        const double cc = 1.0 - c.rho - c.a;
        auto p1 = [&](double s) {
            return std::exp(-c.r * s) / std::pow(c.rho + cc * std::exp(-c.r * s), 2);
        };
        auto root6 = [&](double t) {
            const double g = overAges(p1, t, 1000);
            return std::exp(-2.0 * c.r * t) / std::pow(c.rho + cc * std::exp(-c.r * t), 3) *
                   std::pow(g, 4);
        };
        EXPECT_NEAR(overAges(density2, INFINITY, 20000), 0.5, 1e-12);
        EXPECT_NEAR(3.0 * overAges(below3, INFINITY, 1000), 0.5, 1e-7);
        const double total6 = overAges(root6, INFINITY, 1000);
        for (double u : {0.05, 0.5, 0.95}) {
            const double t2 = simulation.rootAgeQuantile(2, u);
            EXPECT_NEAR(2.0 * overAges(density2, t2, 20000), u, 1e-12);
            const double t3 = simulation.rootAgeQuantile(3, u);
            EXPECT_NEAR(6.0 * overAges(below3, t3, 1000), u, 1e-7);
            const double t6 = simulation.rootAgeQuantile(6, u);
            EXPECT_NEAR(overAges(root6, t6, 1000) / total6, u, 1e-6);  // Simpson at rho 0.05
        }
        for (int n : {2, 6, 50}) {
            for (double u : {1e-12, 1e-3, 0.3, 0.5, 0.7, 0.999}) {
                EXPECT_NEAR(simulation.rootAgeCdf(n, simulation.rootAgeQuantile(n, u)), u,
                            4e-16 + 1e-14 * u)
                    << "n " << n << " u " << u;
            }
            // Far in the upper tail the distribution function is 1 to the last bits: the
            // quantile must still grow with u and stay finite.
            const double q = simulation.rootAgeQuantile(n, 1.0 - 1e-15);
            EXPECT_TRUE(std::isfinite(q));
            EXPECT_GT(q, simulation.rootAgeQuantile(n, 1.0 - 1e-12));
        }
    }
}

#ifdef QUORVANTA_MCMC

// One replicate: its true values and their ranks among the posterior draws, one per quantity.
struct Replicate {
    std::vector<double> truth;
    std::vector<int> rank;
    std::string failure;
};

// Runs quorvanta-mcmc with options, the seed firstSeed + r and the output PREFIXr, on the
// alignment r.phy of dir for every replicate r, two runs at a time, each worker on its own files
// (assertions stay on the calling thread); ranks each truth among `draws` evenly thinned values
// of its column from the states after burnin on: rank = the number of draws below the truth.
void rankReplicates(const testing_support::ScratchDirectory& dir, const std::string& prefix,
                    const std::vector<std::string>& options, long long burnin, uint32_t firstSeed,
                    const std::vector<std::string>& columns, int draws,
                    std::vector<Replicate>& results) {
    std::atomic<int> next(0);
    const int replicates = int(results.size());
    auto worker = [&]() {
        for (int r; (r = next++) < replicates;) {
            const std::string name = dir.file(prefix + std::to_string(r));
            std::vector<std::string> args = options;
            args.insert(args.end(), {"--burnin", std::to_string(burnin), "--seed",
                                     std::to_string(firstSeed + uint32_t(r)), "--out", name,
                                     "--quiet", dir.file(std::to_string(r) + ".phy")});
            Replicate& result = results[std::size_t(r)];
            const int status =
                testing_support::runConcurrently(QUORVANTA_MCMC, args, name + ".err");
            testing_support::SamplerOutput out;
            std::string message;
            if (status != 0) {
                result.failure = "exit " + std::to_string(status) + ": " +
                                 testing_support::readFile(name + ".err");
                continue;
            }
            if (!testing_support::readSamplerOutput(name, false, out, message)) {
                result.failure = message;
                continue;
            }
            result.rank.assign(columns.size(), -1);
            for (std::size_t k = 0; k < columns.size(); ++k) {
                const auto col = std::find(out.columns.begin(), out.columns.end(), columns[k]);
                if (col == out.columns.end()) {
                    result.failure = "no column " + columns[k];
                    break;
                }
                const std::vector<double>& values =
                    out.values[std::size_t(col - out.columns.begin())];
                std::vector<double> after;
                for (std::size_t i = 0; i < out.states.size(); ++i) {
                    if (out.states[i] > burnin) after.push_back(values[i]);
                }
                const std::size_t step = after.size() / std::size_t(draws);
                if (step == 0) {
                    result.failure = name + ": fewer samples than draws";
                    break;
                }
                int rank = 0;
                for (int d = 0; d < draws; ++d) {
                    if (after[std::size_t(d + 1) * step - 1] < result.truth[k]) ++rank;
                }
                result.rank[k] = rank;
            }
        }
    };
    std::thread first(worker), second(worker);
    first.join();
    second.join();
}

// The chi-square statistic of each quantity's ranks over `bins` equal bins of the ranks 0 to
// draws (draws + 1 a multiple of bins), printed with the histogram; fails on a replicate
// that did not run.
std::vector<double> rankChiSquares(const std::vector<Replicate>& results,
                                   const std::vector<std::string>& columns, int draws, int bins,
                                   const std::string& label) {
    std::vector<double> chiSquares;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        std::vector<int> counts(std::size_t(bins), 0);
        for (const Replicate& r : results) {
            EXPECT_TRUE(r.failure.empty()) << r.failure;
            if (!r.failure.empty()) return std::vector<double>(columns.size(), 0.0);
            ++counts[std::size_t(r.rank[k] / ((draws + 1) / bins))];
        }
        std::string histogram;
        chiSquares.push_back(testing_support::uniformChiSquare(counts, &histogram));
        std::cout << label << columns[k] << ": ranks in " << bins << " bins " << histogram
                  << "(chi-square " << chiSquares.back() << ")\n";
    }
    return chiSquares;
}

void writePhylip(const Alignment& a, const std::string& path) {
    const std::size_t taxa = a.getNumberOfTaxa(), sites = a.getNumberOfSites();
    std::string phylip = std::to_string(taxa) + " " + std::to_string(sites) + "\n";
    for (std::size_t t = 0; t < taxa; ++t) {
        phylip += a.getTaxonNames()[t] + " ";
        for (std::size_t s = 0; s < sites; ++s) phylip += a.getNucleotide(t, s);
        phylip += "\n";
    }
    testing_support::writeFile(path, phylip);
}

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
    const std::vector<std::string> columns = {"birth_rate", "tree_height", "tree_length"};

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
        writePhylip(*a, dir.file(std::to_string(r) + ".phy"));
        results[r].truth = {lambda, tree->getRootNode()->getAge(), treeLength(*tree)};
    }
    rankReplicates(dir, "r",
                   {"--birth-rate-prior", "0.1", "--iterations", std::to_string(iterations),
                    "--sample-every", std::to_string(sampleEvery)},
                   burnin, 70000, columns, draws, results);

    // Chi-square over the bins at the 0.1 % level (4 degrees of freedom: 18.47).
    const std::vector<double> chiSquares = rankChiSquares(results, columns, draws, bins, "");
    for (std::size_t k = 0; k < columns.size(); ++k) {
        EXPECT_LT(chiSquares[k], 18.47) << columns[k];
    }
}

// The same calibration under HKY+G4, the model's parameters drawn from the sampler's default
// priors (SubstitutionParameters): kappa ~ LogNormal(1, 1.25), alpha ~ Exponential(mean 1), the
// base frequencies ~ Dirichlet(1, 1, 1, 1); L ~ Exp(rate 0.1) and the tree as above; 6 taxa,
// 200 sites. The alignment comes from ModelSimulation (the Gamma categories' mean rates, as the
// sampler has them by default), and the sampler estimates kappa, alpha and the frequencies
// beside the tree under --model HKY+G4. The ranks of the true kappa, alpha, freq_A, L, root age
// and tree length must each pass the chi-square test at the 0.1 % level. What it catches beyond
// the test above: a move of kappa, alpha or the frequencies with a wrong Hastings ratio or
// Jacobian, a prior density other than the stated one, a likelihood that does not describe the
// simulation (kappa, the frequencies or the Gamma rates read differently by the two), a chain
// whose burn-in does not reach the posterior from kappa 2, alpha 1 and equal frequencies.
//
// Power, shown on every run: the same alignments analysed with kappa's prior mean shifted,
// kappa ~ LogNormal(3, 1.25) (the median e^3 instead of e, a factor 7.4), must fail the test on
// kappa's ranks (their chi-square was 90.7 at 300 replicates of 60,000 iterations, 73.2 of 100,000,
// and 44.1 at the 150 replicates of
// 40,000 iterations that a sanitizer build runs). Measured at 300 replicates (2026-12-26): a
// shift of the log-mean by 1 (the prior's mean off by a factor e) gives 25.1, caught; by 0.5 (a
// factor 1.65) 11.1, not caught. Smaller errors of the prior are hidden by the data (200 sites
// inform kappa well). The chi-square's excess grows with the count of replicates, so the version
// run by hand (QUORVANTA_LONG_FULL_CALIBRATION=1: 1,000 replicates of 200,000 iterations) should
// see a shift about 0.55 times as large (not measured); it gave kappa's ranks a chi-square of 7.76
// with the right prior and 208.5 with the shifted one (2026-12-27).
//
// The chains have 100,000 states: kappa's posterior is wide where the true kappa is large, and
// after a change of the burn-in's moves 60,000 states gave kappa's ranks a chi-square of 22.9 at
// these seeds (bins 56 61 47 91 45) while the run by hand above gave 7.76, and 100,000 gave 1.33.
TEST(FullModelCalibration, RanksUnderHkyG4OfKappaAlphaFrequencyAndTreeAreUniform) {
    const bool longRun = std::getenv("QUORVANTA_LONG_FULL_CALIBRATION") != nullptr;
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
    const int replicates = 150;  // a sanitizer build: the same checks, still with the power
    (void)longRun;
    const long long iterations = 40000;
#else
    const int replicates = longRun ? 1000 : 300;
    const long long iterations = longRun ? 200000 : 100000;
#endif
    const int draws = 19;
    const int bins = 5;
    const int taxa = 6;
    const std::size_t sites = 200;
    const double birthRatePrior = 0.1;
    const long long sampleEvery = iterations / 200;
    const long long burnin = iterations / 5;
    const std::vector<std::string> columns = {"kappa",      "alpha",       "freq_A",
                                              "birth_rate", "tree_height", "tree_length"};

    std::vector<std::string> names;
    for (int i = 0; i < taxa; ++i) names.push_back("s" + std::to_string(i + 1));

    testing_support::ScratchDirectory dir;
    std::vector<Replicate> results(replicates);
    for (int r = 0; r < replicates; ++r) {
        RandomNumberGenerator rng(uint32_t(110000 + r));
        const double lambda = -std::log(rng.uniform01()) / birthRatePrior;
        std::unique_ptr<Tree> tree(YuleSimulation::rv(names, lambda, &rng));
        // A standard normal by Box and Muller, then kappa; alpha; the frequencies as four
        // Exp(1) draws over their sum.
        const double u1 = rng.uniform01(), u2 = rng.uniform01();
        const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::acos(-1.0) * u2);
        const double kappa = std::exp(1.0 + 1.25 * z);
        const double alpha = -std::log(rng.uniform01());
        double frequencies[4], sum = 0.0;
        for (double& f : frequencies) sum += (f = -std::log(rng.uniform01()));
        for (double& f : frequencies) f /= sum;
        const double exchangeabilities[6] = {1.0, kappa, 1.0, 1.0, kappa, 1.0};
        SubstitutionModel model(SubstitutionModel::Family::kHKY);
        ASSERT_TRUE(model.setParameters(exchangeabilities, frequencies)) << "replicate " << r;
        SiteModel siteModel;
        ASSERT_TRUE(siteModel.setParameters(4, alpha, 0.0)) << "replicate " << r;
        Xoshiro256StarStar bits(uint64_t(120000 + r));
        std::unique_ptr<Alignment> a(
            ModelSimulation(*tree, model, siteModel, 1.0).simulate(sites, bits));
        writePhylip(*a, dir.file(std::to_string(r) + ".phy"));
        results[r].truth = {
            kappa, alpha, frequencies[0], lambda, tree->getRootNode()->getAge(), treeLength(*tree)};
    }
    std::vector<std::string> options = {"--model", "HKY+G4", "--birth-rate-prior", "0.1"};
    options.insert(options.end(), {"--iterations", std::to_string(iterations), "--sample-every",
                                   std::to_string(sampleEvery)});
    std::vector<Replicate> wrong = results;
    rankReplicates(dir, "r", options, burnin, 130000, columns, draws, results);
    options.insert(options.end(), {"--prior", "kappa=lognormal(3,1.25)"});
    rankReplicates(dir, "w", options, burnin, 130000, columns, draws, wrong);

    const std::vector<double> chiSquares = rankChiSquares(results, columns, draws, bins, "");
    for (std::size_t k = 0; k < columns.size(); ++k) {
        EXPECT_LT(chiSquares[k], 18.47) << columns[k];
    }
    const std::vector<double> wrongChiSquares =
        rankChiSquares(wrong, columns, draws, bins, "kappa's prior wrong: ");
    EXPECT_GT(wrongChiSquares[0], 18.47) << "the test does not see kappa's prior shifted";
}

// The same calibration under the birth-death tree prior: per replicate r ~ Exponential(mean 1)
// and a ~ Uniform(0, 1) (the sampler's default priors), rho fixed at 0.5 on both sides, a tree
// of 6 tips drawn exactly from the birth-death density given (r, a, rho) (BirthDeathSimulation:
// the root's age from its marginal, the rest from BirthDeathProcess::simulate), 100 Jukes-Cantor
// sites along it at a fixed clock rate of 0.1 (root ages run from about 0.05 to 20 and more as
// r and a vary; at that clock the data range from nearly identical to saturated). The ranks of
// the true r, a, root age and tree length must pass the chi-square test at 0.1 % each. What it
// catches: the birth-death density or its moves of r and a with a wrong Hastings ratio, the
// prior of r or a other than the stated one, rho read wrongly by the sampler, a tree move whose
// ratio is right under the Yule prior only, a chain that does not converge from its start.
//
// Power, measured by hand at 300 replicates of 60,000 iterations (2026-12-26): the same
// alignments analysed under a wrong model fail on r's or a's ranks (chi-squares of r, a, root
// age, tree length; the right model gave 1.2, 6.8, 5.6, 9.4):
//   --sampling-proportion 1 (data from 0.5):   93.8, 10.6, 2.5, 8.8 (r's ranks 32 36 47 61 124:
//                                              r underestimated)
//   --sampling-proportion 0.25:                39.0, 9.5, 2.0, 7.4 (91 79 52 45 33)
//   turnover ~ beta(2,1) (mean 2/3, not 1/2):  29.9, 98.7, 2.8, 11.6 (a's ranks 128 53 37 41 41)
// The ages hardly see these errors: at 100 sites and 6 tips the data fix the tree's ages much
// better than the tree prior does, so a wrong rho shows in r alone.
TEST(FullModelCalibration, RanksUnderBirthDeathOfRatesRootAgeAndLengthAreUniform) {
    const bool longRun = std::getenv("QUORVANTA_LONG_FULL_CALIBRATION") != nullptr;
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
    const int replicates = 100;  // a sanitizer build: 20 per bin, the chi-square still holds
    (void)longRun;
    const long long iterations = 30000;
#else
    const int replicates = longRun ? 1000 : 300;
    const long long iterations = longRun ? 200000 : 60000;
#endif
    const int draws = 19;
    const int bins = 5;
    const int taxa = 6;
    const std::size_t sites = 100;
    const double rho = 0.5, clockRate = 0.1;
    const long long sampleEvery = iterations / 200;
    const long long burnin = iterations / 5;
    const std::vector<std::string> columns = {"diversification", "turnover", "tree_height",
                                              "tree_length"};

    std::vector<std::string> names;
    for (int i = 0; i < taxa; ++i) names.push_back("s" + std::to_string(i + 1));

    testing_support::ScratchDirectory dir;
    std::vector<Replicate> results(replicates);
    const SubstitutionModel jukesCantor(SubstitutionModel::Family::kJC);
    const SiteModel oneRate;
    for (int r = 0; r < replicates; ++r) {
        RandomNumberGenerator rng(uint32_t(140000 + r));
        const double diversification = -std::log(rng.uniform01());
        const double turnover = rng.uniform01();
        const TimeTree tree =
            BirthDeathSimulation(diversification, turnover, rho).rv(names, rng);
        Xoshiro256StarStar bits(uint64_t(150000 + r));
        std::unique_ptr<Alignment> a(
            ModelSimulation(tree.toTree(), jukesCantor, oneRate, clockRate).simulate(sites, bits));
        writePhylip(*a, dir.file(std::to_string(r) + ".phy"));
        results[r].truth = {diversification, turnover, tree.height(), tree.length()};
    }
    rankReplicates(dir, "r",
                   {"--tree-prior", "birth-death", "--sampling-proportion", "0.5",
                    "--clock-rate", "0.1", "--iterations", std::to_string(iterations),
                    "--sample-every", std::to_string(sampleEvery)},
                   burnin, 160000, columns, draws, results);

    const std::vector<double> chiSquares = rankChiSquares(results, columns, draws, bins, "");
    for (std::size_t k = 0; k < columns.size(); ++k) {
        EXPECT_LT(chiSquares[k], 18.47) << columns[k];
    }
}

#endif

}  // namespace
