// The sampler against the exact posterior of a four-taxon tree.
//
// ExactPosterior integrates the posterior over the node ages of each of the 15 rooted topologies
// with the birth rate integrated out in closed form. The quadrature is checked by refinement
// here: its default grid (24 panels in ln R, 3 x 3 panels in the age fractions, 6 points each)
// and a grid 1.5 times finer in every direction agree for these data to 1e-7 in every topology
// probability and to 1.1e-6 (relative) in the means; the finer grid agrees with one twice as
// fine as the default (48 and 6 x 6 panels) to 1e-8. The sampler's errors are near 1e-3.
//
// How far in the root age: the grid ends at R = 50, about 150 times the posterior mean. Under the
// yule prior with L integrated out the root age's prior density falls only like R^-2, so the
// strict posterior mean is infinite: where every branch is saturated the likelihood is the
// constant of four independent tips, and that part of the posterior has weight w (reported as
// saturatedWeight: 7e-28 for these data, L ~ Exp(1)). Below the largest double it adds at most
// 3.4 w ln(1.8e308 / 50) < 1e-23 to the mean root age, and the mass of root ages between 5 and
// 50 is below 1e-12, so the cut changes nothing a sampler can see.
//
// The sampler's runs (both tree priors) must put the topology and clade frequencies and the
// means of the root age, the tree length and the birth rate within four Monte Carlo standard
// errors (from the effective sample size of each trace, for frequencies the trace of the
// indicator) of these values. That catches a topology move whose Hastings ratio is off (its
// topologies' frequencies drift by far more than 4 MCSE at this length), a missing Jacobian in
// an age move (the root age comes out too small or too large), and the wrong power of L in a
// tree prior (the birth rate off by a factor near 2).
//
// QUORVANTA_LONG_EXACT=1 runs the sampler ten times longer, by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "SiteSimulation.h"
#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "priors/PriorDistribution.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "support/ExactPosterior.h"
#include "support/SamplerRun.h"
#include "support/TestSupport.h"
#include "tree/Tree.h"

using testing_support::ExactPosterior;

namespace {

// Sixty sites along a tree with short inner branches, so that every topology keeps a
// posterior probability of at least 1.6 %.
std::unique_ptr<Alignment> fourTaxonData() {
    std::unique_ptr<Tree> tree(
        testing_support::treeFromNewick("(((a:0.25,b:0.25):0.03,c:0.28):0.05,d:0.33);"));
    RateMatrix_JC q;
    PhyloCTMC ctmc(tree.get(), &q, nullptr);
    RandomNumberGenerator rng(7);
    return std::unique_ptr<Alignment>(SiteSimulation::simulate(ctmc, &rng, 60));
}

// The four rows as PHYLIP.
std::string phylipOf(const Alignment& a) {
    std::string text = "4 " + std::to_string(a.getNumberOfSites()) + "\n";
    for (std::size_t t = 0; t < 4; ++t) {
        text += a.getTaxonNames()[t] + " ";
        for (std::size_t s = 0; s < a.getNumberOfSites(); ++s) text += a.getNucleotide(t, s);
        text += "\n";
    }
    return text;
}

// Expects the trace's mean within four Monte Carlo standard errors of the exact value; returns
// the distance in standard errors.
double expectWithinFourErrors(const std::string& what, const std::vector<double>& trace,
                              double exactValue) {
    const testing_support::MonteCarloEstimate e = testing_support::monteCarloEstimate(trace);
    EXPECT_LE(std::fabs(e.mean - exactValue), 4.0 * e.standardError)
        << what << ": sampled " << e.mean << " (MCSE " << e.standardError << ", ESS "
        << e.effectiveSampleSize << "), exact " << exactValue;
    return std::fabs(e.mean - exactValue) / e.standardError;
}

// The clades of the trees sampled from state burnin on.
std::vector<std::vector<uint64_t>> keptTrees(const testing_support::SamplerOutput& out,
                                             long long burnin) {
    std::vector<std::vector<uint64_t>> trees;
    for (std::size_t i = 0; i < out.states.size(); ++i) {
        if (out.states[i] >= burnin) trees.push_back(out.clades[i]);
    }
    return trees;
}

// Each topology's frequency among the trees against its exact probability; returns the largest
// distance in standard errors.
double checkTopologies(const std::vector<std::vector<uint64_t>>& trees,
                       const ExactPosterior::Result& expected) {
    double largest = 0.0;
    for (const ExactPosterior::Topology& t : expected.topologies) {
        std::vector<uint64_t> clades(t.clades.begin(), t.clades.end());
        std::sort(clades.begin(), clades.end());
        std::vector<double> indicator;
        for (const std::vector<uint64_t>& c : trees) indicator.push_back(c == clades ? 1 : 0);
        largest = std::max(largest,
                           expectWithinFourErrors("topology " + t.text, indicator, t.probability));
    }
    return largest;
}

const ExactPosterior::TreePrior kPriors[] = {ExactPosterior::TreePrior::Yule,
                                             ExactPosterior::TreePrior::BranchExponential};

const char* priorName(ExactPosterior::TreePrior p) {
    return p == ExactPosterior::TreePrior::Yule ? "yule" : "branch-exponential";
}

TEST(ExactPosterior, WithoutDataTheTopologiesHaveTheirYuleProbabilities) {
    // With every character N the likelihood is 1, and under either prior (a function of the
    // tree length alone, L integrated out) each caterpillar has 1/18 and each balanced tree
    // 2/18, in proportion to the orders of their splits. A wrong Jacobian in either shape's
    // coordinates breaks this ratio.
    std::unique_ptr<Alignment> a(
        testing_support::alignmentOf({"a", "b", "c", "d"}, {"NNNNN", "NNNNN", "NNNNN", "NNNNN"}));
    ExactPosterior::Quadrature fewRootAges;  // the ratio holds at every root age
    fewRootAges.rootPanels = 4;
    ExactPosterior exact(*a, 1.0, fewRootAges);
    for (ExactPosterior::TreePrior prior : kPriors) {
        const ExactPosterior::Result r = exact.posterior(prior);
        ASSERT_EQ(r.topologies.size(), 15u);
        double total = 0.0;
        for (const ExactPosterior::Topology& t : r.topologies) {
            const bool balanced = t.text[1] == '(' && t.text[2] != '(';
            EXPECT_NEAR(t.probability, balanced ? 2.0 / 18.0 : 1.0 / 18.0, 1e-9)
                << priorName(prior) << " " << t.text;
            total += t.probability;
        }
        EXPECT_NEAR(total, 1.0, 1e-12);
        EXPECT_NEAR(r.clade(0x3), 1.0 / 18.0 * 2 + 2.0 / 18.0, 1e-9);  // {a,b}: 2 cat., 1 bal.
        EXPECT_NEAR(r.clade(0x7), 3.0 / 18.0, 1e-9);                   // {a,b,c}: 3 caterpillars
    }
}

TEST(ExactPosterior, QuadratureIsConvergedOnTheTestData) {
    std::unique_ptr<Alignment> a = fourTaxonData();
    ExactPosterior::Quadrature fine;
    fine.rootPanels = 36;
    fine.innerPanels = 4;
    ExactPosterior coarse(*a, 1.0, ExactPosterior::Quadrature());
    ExactPosterior refined(*a, 1.0, fine);
    for (ExactPosterior::TreePrior prior : kPriors) {
        const ExactPosterior::Result x = coarse.posterior(prior), y = refined.posterior(prior);
        for (std::size_t t = 0; t < x.topologies.size(); ++t) {
            EXPECT_NEAR(x.topologies[t].probability, y.topologies[t].probability, 1e-6)
                << priorName(prior) << " " << x.topologies[t].text;
            EXPECT_GT(x.topologies[t].probability, 0.015) << x.topologies[t].text;
        }
        EXPECT_NEAR(x.meanRootAge, y.meanRootAge, 2e-6 * y.meanRootAge) << priorName(prior);
        EXPECT_NEAR(x.meanTreeLength, y.meanTreeLength, 2e-6 * y.meanTreeLength);
        EXPECT_NEAR(x.meanBirthRate, y.meanBirthRate, 2e-6 * y.meanBirthRate);
        // The cut at R = 50 and the R^-2 tail beyond it (see the top of this file).
        EXPECT_LT(x.massNearCut, 1e-12) << priorName(prior);
        EXPECT_LT(3.4 * x.saturatedWeight * std::log(std::numeric_limits<double>::max() / 50.0),
                  1e-20)
            << priorName(prior);
    }
}

// The yule density the exact posterior integrates, ln p = (n - 1) ln L - L T, is BEAST 2's
// YuleModel with conditionalOnRoot false: its values on three fixed trees, logged by BEAST 2.7.3
// (validation/beast/yule_density.xml, made by validation/beast/run.sh).
struct YuleCase {
    const char* newick;
    double birthRate;
    double beast;
};
const YuleCase kYuleCases[] = {
    {"(((a:0.25,b:0.25):0.5,c:0.75):0.5,(d:0.1,e:0.1):1.15);", 2.5, -5.33483707250338},
    {"(((a:1,b:1):0.5,c:1.5):2,d:3.5);", 0.7, -7.720024831816197},
    {"(((((((t11:0.011315,t1:0.011315):0.0018499999999999992,t8:0.013165):0.014786000000000001,"
     "t7:0.027951):0.003202,t9:0.031153):0.074606999999999993,(t12:0.004411,t5:0.004411):0."
     "10134899999999999):0.012252000000000013,t6:0.11801200000000001):0.0086330000000000018,(((t10:"
     "0.002784,t2:0.002784):0.0072879999999999993,t4:0.010071999999999999):0.021141,t3:0."
     "031213000000000001):0.095432000000000003);",
     8.0, 18.000848958478187},
};

double yuleLnDensity(const Tree& tree, double birthRate) {
    double length = 0.0;
    for (const TreeNode* node : tree.getNodeList()) length += node->getBranchLength();
    const double tips = double(tree.getNumberOfNodes() + 1) / 2.0;
    return (tips - 1.0) * std::log(birthRate) - birthRate * length;
}

TEST(ExactPosterior, YuleDensityIsBeastTwosYuleModel) {
    for (const YuleCase& c : kYuleCases) {
        std::unique_ptr<Tree> tree(testing_support::treeFromNewick(c.newick));
        EXPECT_NEAR(yuleLnDensity(*tree, c.birthRate), c.beast, 1e-13 * std::fabs(c.beast))
            << c.newick;
    }
}

#ifdef QUORVANTA_MCMC

TEST(ExactPosterior, SamplersYuleDensityIsTheFormula) {
    // With the tree fixed and every character N the prior column of state 0 is the yule density
    // at the start birth rate L0 plus ln Exp(L0; 1) = -L0.
    for (const YuleCase& c : kYuleCases) {
        std::unique_ptr<Tree> tree(testing_support::treeFromNewick(c.newick));
        testing_support::ScratchDirectory dir;
        std::string phylip = std::to_string((tree->getNumberOfNodes() + 1) / 2) + " 2\n";
        for (const TreeNode* node : tree->getNodeList()) {
            if (node->isTip()) phylip += node->getName() + " NN\n";
        }
        testing_support::writeFile(dir.file("n.phy"), phylip);
        testing_support::writeFile(dir.file("n.tre"), std::string(c.newick) + "\n");
        const testing_support::ProcessResult run = testing_support::runProcess(
            QUORVANTA_MCMC,
            {"--fix-tree", "--tree", "n.tre", "--iterations", "1", "--sample-every", "1", "--seed",
             "1", "--out", "n", "--quiet", "n.phy"},
            dir.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        testing_support::SamplerOutput out;
        std::string message;
        ASSERT_TRUE(testing_support::readSamplerOutput(dir.file("n"), false, out, message))
            << message;
        const double start = out.column("birth_rate")[0];
        const double treePrior = out.column("prior")[0] + start;
        const double expected = yuleLnDensity(*tree, start);
        EXPECT_NEAR(treePrior, expected, 1e-12 * std::fabs(expected) + 1e-12) << c.newick;
    }
}

TEST(ExactPosterior, SamplerAgreesWithinFourMonteCarloErrors) {
    const bool longRun = std::getenv("QUORVANTA_LONG_EXACT") != nullptr;
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
    const long long iterations = 200000;  // a sanitizer build; the errors grow to match
    (void)longRun;
#else
    const long long iterations = longRun ? 20000000 : 2000000;
#endif
    const long long sampleEvery = 100;
    const long long burnin = iterations / 10;

    std::unique_ptr<Alignment> a = fourTaxonData();
    ExactPosterior exact(*a, 1.0, ExactPosterior::Quadrature());

    testing_support::ScratchDirectory dir;
    testing_support::writeFile(dir.file("four.phy"), phylipOf(*a));

    // The default moves under both priors; then the ages moved by the Hamiltonian move alone
    // (Wilson-Balding aside, which sets the age of the node it moves), so that a fault of its
    // gradient, Jacobian or tuning cannot hide behind the other moves; then the topology moved
    // by the regraft alone, so that a fault of its weights or Hastings ratio shows.
    struct Mix {
        ExactPosterior::TreePrior prior;
        const char* name;
        std::vector<std::string> weights;
    };
    const std::vector<Mix> mixes = {
        {kPriors[0], "default", {}},
        {kPriors[1], "default", {}},
        {kPriors[0],
         "hamiltonian",
         {"--weight", "node-age=0", "--weight", "root-age=0", "--weight", "tree-scale=0",
          "--weight", "up-down=0", "--weight", "subtree-slide=0", "--weight", "hamiltonian=10"}},
        // The topology changed by the regraft alone, its places drawn by their likelihoods.
        {kPriors[0],
         "regraft",
         {"--weight", "subtree-slide=0", "--weight", "narrow-exchange=0", "--weight",
          "wilson-balding=0", "--weight", "root-exchange=0", "--weight", "regraft=10"}},
    };
    for (const Mix& mix : mixes) {
        const ExactPosterior::TreePrior prior = mix.prior;
        SCOPED_TRACE(std::string(priorName(prior)) + ", " + mix.name + " moves");
        const ExactPosterior::Result expected = exact.posterior(prior);
        const std::string prefix = std::string("run-") + priorName(prior) + "-" + mix.name;
        std::vector<std::string> args = {"--tree-prior",   priorName(prior),
                                         "--iterations",   std::to_string(iterations),
                                         "--sample-every", std::to_string(sampleEvery),
                                         "--burnin",       std::to_string(burnin),
                                         "--seed",         "20261223",
                                         "--out",          prefix,
                                         "--quiet",        "four.phy"};
        args.insert(args.end(), mix.weights.begin(), mix.weights.end());
        const testing_support::ProcessResult run =
            testing_support::runProcess(QUORVANTA_MCMC, args, dir.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;

        testing_support::SamplerOutput out;
        std::string message;
        ASSERT_TRUE(testing_support::readSamplerOutput(dir.file(prefix), true, out, message))
            << message;
        ASSERT_EQ(out.taxa, a->getTaxonNames());  // Translate numbers are the alignment's rows

        const std::vector<std::vector<uint64_t>> trees = keptTrees(out, burnin);
        ASSERT_GT(trees.size(), std::size_t(iterations - burnin) / sampleEvery);

        double largest = 0.0;  // the largest deviation in standard errors, reported below
        auto check = [&](const std::string& what, const std::vector<double>& trace,
                         double exactValue) {
            largest = std::max(largest, expectWithinFourErrors(what, trace, exactValue));
        };
        largest = checkTopologies(trees, expected);
        for (uint32_t clade = 3; clade < 15; ++clade) {
            const int size = __builtin_popcount(clade);
            if (size < 2 || size > 3) continue;
            std::vector<double> indicator;
            for (const std::vector<uint64_t>& c : trees) {
                indicator.push_back(std::find(c.begin(), c.end(), clade) != c.end() ? 1 : 0);
            }
            check("clade " + std::to_string(clade), indicator, expected.clade(clade));
        }
        check("mean root age", out.column("tree_height", burnin), expected.meanRootAge);
        check("mean tree length", out.column("tree_length", burnin), expected.meanTreeLength);
        check("mean birth rate", out.column("birth_rate", burnin), expected.meanBirthRate);
        std::cout << priorName(prior) << ", " << mix.name << " moves: " << trees.size()
                  << " samples, largest deviation from the exact values " << largest
                  << " Monte Carlo standard errors\n";
    }
}

// Under a model with one parameter to estimate, the sampler against the exact posterior with
// that parameter as a fourth dimension: HKY with equal frequencies (kappa ~ LogNormal(1, 1.25))
// and Jukes-Cantor with four Gamma categories (alpha ~ Exponential(mean 1)), the Yule prior.
// The topologies, the means of the root age, the tree length, the birth rate and the parameter
// must lie within four Monte Carlo standard errors. A wrong prior density or Jacobian of the
// parameter's move, a likelihood that misses a change of the parameter, or a category's rate
// off shows in the parameter's mean and the ages. The age grid is coarser than the default (24
// panels in ln R, 2 x 2 in the age fractions, 5 points each) and ln x runs over [-4.5, 3.5]
// for kappa (10 panels of 5 points) and [-7, 3.5] for alpha (12 panels): against the default
// age grid with twice the panels in ln x over [-6.5, 8.5] and [-11.5, 3], every mean agrees to
// 2e-5 (relative) and the first topology's probability to 4e-4 of itself, far below the
// sampler's errors. (A grid of 12 panels in ln R or of 6 in ln kappa was not enough: the root
// age moved by 0.2 to 0.6 %.)
TEST(ExactPosterior, SamplerAgreesUnderAModelWithOneParameter) {
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
    const long long iterations = 150000;
#else
    const long long iterations = 1000000;
#endif
    const long long sampleEvery = 50;
    const long long burnin = iterations / 10;
    std::unique_ptr<Alignment> a = fourTaxonData();
    testing_support::ScratchDirectory dir;
    testing_support::writeFile(dir.file("four.phy"), phylipOf(*a));
    ExactPosterior::Quadrature grid;
    grid.innerPanels = 2;
    grid.pointsPerPanel = 5;
    struct Case {
        const char* model;
        const char* column;
        ExactPosterior::ModelParameter parameter;
    };
    const Case cases[] = {
        {"HKY+FQ", "kappa", {"HKY+FQ", PriorDistribution::logNormal(1.0, 1.25), -4.5, 3.5, 10, 5}},
        {"JC+G4", "alpha", {"JC+G4", PriorDistribution::exponential(1.0), -7.0, 3.5, 12, 5}},
    };
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
    const std::size_t caseCount = 1;  // a sanitizer build: the integration alone takes minutes
#else
    const std::size_t caseCount = sizeof cases / sizeof cases[0];
#endif
    for (std::size_t k = 0; k < caseCount; ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.model);
        ExactPosterior exact(*a, 1.0, grid, c.parameter);
        const ExactPosterior::Result expected = exact.posterior(ExactPosterior::TreePrior::Yule);
        const std::string prefix = std::string("model-") + c.column;
        const std::vector<std::string> args = {
            "--model", c.model, "--iterations", std::to_string(iterations), "--sample-every",
            std::to_string(sampleEvery), "--burnin", std::to_string(burnin), "--seed", "20261226",
            "--out", prefix, "--quiet", "four.phy"};
        const testing_support::ProcessResult run =
            testing_support::runProcess(QUORVANTA_MCMC, args, dir.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        testing_support::SamplerOutput out;
        std::string message;
        ASSERT_TRUE(testing_support::readSamplerOutput(dir.file(prefix), true, out, message))
            << message;
        const std::vector<std::vector<uint64_t>> trees = keptTrees(out, burnin);
        double largest = 0.0;
        auto check = [&](const std::string& what, const std::vector<double>& trace,
                         double exactValue) {
            largest = std::max(largest, expectWithinFourErrors(what, trace, exactValue));
        };
        largest = checkTopologies(trees, expected);
        check("mean root age", out.column("tree_height", burnin), expected.meanRootAge);
        check("mean tree length", out.column("tree_length", burnin), expected.meanTreeLength);
        check("mean birth rate", out.column("birth_rate", burnin), expected.meanBirthRate);
        check(std::string("mean ") + c.column, out.column(c.column, burnin),
              expected.meanParameter);
        std::cout << c.model << ": " << trees.size() << " samples, exact mean " << c.column
                  << " " << expected.meanParameter << ", largest deviation " << largest
                  << " Monte Carlo standard errors\n";
    }
}

// With the topology fixed the default moves are the Hamiltonian move, the root's window and the
// Gibbs draw of the birth rate; given each of two topologies (the most probable caterpillar
// and a balanced tree), their means of root age, tree length and birth rate must match the
// exact posterior given that topology. Without the Hamiltonian move's Jacobian the means miss
// by 20 to 190 standard errors.
TEST(ExactPosterior, FixedTopologySamplerAgreesWithinFourMonteCarloErrors) {
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
    const long long iterations = 100000;
#else
    const long long iterations = 1000000;
#endif
    const long long sampleEvery = 50;
    const long long burnin = iterations / 10;
    std::unique_ptr<Alignment> a = fourTaxonData();
    ExactPosterior exact(*a, 1.0, ExactPosterior::Quadrature());
    const ExactPosterior::Result free = exact.posterior(ExactPosterior::TreePrior::Yule);

    testing_support::ScratchDirectory dir;
    testing_support::writeFile(dir.file("four.phy"), phylipOf(*a));

    // The most probable caterpillar, and the first balanced tree.
    int caterpillar = -1, balanced = -1;
    for (std::size_t s = 0; s < free.topologies.size(); ++s) {
        const bool isBalanced = free.topologies[s].text.rfind("(((", 0) != 0;
        if (isBalanced && balanced < 0) balanced = int(s);
        if (!isBalanced && (caterpillar < 0 || free.topologies[s].probability >
                                                   free.topologies[caterpillar].probability)) {
            caterpillar = int(s);
        }
    }
    ASSERT_GE(caterpillar, 0);
    ASSERT_GE(balanced, 0);
    for (int topology : {caterpillar, balanced}) {
        const std::string& text = free.topologies[topology].text;
        SCOPED_TRACE(text);
        std::vector<std::string> rows;  // the tips in the order the text lists them
        for (char c : text) {
            if (c >= '0' && c <= '3') rows.push_back(a->getTaxonNames()[std::size_t(c - '0')]);
        }
        const std::string newick = topology == balanced
                                       ? "((" + rows[0] + ":1," + rows[1] + ":1):1,(" + rows[2] +
                                             ":1," + rows[3] + ":1):1);"
                                       : "(((" + rows[0] + ":1," + rows[1] + ":1):1," + rows[2] +
                                             ":2):1," + rows[3] + ":3);";
        testing_support::writeFile(dir.file("start.tre"), newick + "\n");
        const std::string prefix = "fixed-" + std::to_string(topology);
        const testing_support::ProcessResult run = testing_support::runProcess(
            QUORVANTA_MCMC,
            {"--fix-topology", "--tree", "start.tre", "--iterations", std::to_string(iterations),
             "--sample-every", std::to_string(sampleEvery), "--burnin", std::to_string(burnin),
             "--seed", "20261224", "--out", prefix, "--quiet", "four.phy"},
            dir.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        ASSERT_NE(run.err.find("  hamiltonian"), std::string::npos) << run.err;
        testing_support::SamplerOutput out;
        std::string message;
        ASSERT_TRUE(testing_support::readSamplerOutput(dir.file(prefix), false, out, message))
            << message;
        const ExactPosterior::Result expected =
            exact.posterior(ExactPosterior::TreePrior::Yule, topology);
        auto check = [](const std::string& what, const std::vector<double>& trace,
                        double exactValue) { expectWithinFourErrors(what, trace, exactValue); };
        check("mean root age", out.column("tree_height", burnin), expected.meanRootAge);
        check("mean tree length", out.column("tree_length", burnin), expected.meanTreeLength);
        check("mean birth rate", out.column("birth_rate", burnin), expected.meanBirthRate);
    }
}

#endif

}  // namespace
