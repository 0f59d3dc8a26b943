#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/non_central_chi_squared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "distributions/Xoshiro256StarStar.h"
#include "substitution/ModelSimulation.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "support/TestSupport.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

using testing_support::treeFromNewick;

namespace {

using Family = SubstitutionModel::Family;

struct Model {
    Family family;
    std::array<double, 6> exchangeabilities;
    std::array<double, 4> frequencies;
    int categories;
    double alpha;
    double invariable;
};

SubstitutionModel substitutionOf(const Model& m) {
    SubstitutionModel model(m.family);
    EXPECT_TRUE(model.setParameters(m.exchangeabilities.data(), m.frequencies.data()));
    return model;
}

SiteModel sitesOf(const Model& m) {
    SiteModel sites;
    EXPECT_TRUE(sites.setParameters(m.categories, m.alpha, m.invariable));
    return sites;
}

// The tree of every test: root -> X (0.2), root -> Y (0.4), X -> a, b (0.3 each), Y -> c, d (0.1
// each), in units of age; branches in the model are these times the clock rate.
const char* const kTree = "((a:0.3,b:0.3):0.2,(c:0.1,d:0.1):0.4);";

// The exact probability of each of the 256 patterns (a + 4 b + 16 c + 64 d) under the model,
// summed over the root's and both inner nodes' states with the model's P(t), class by class,
// plus the invariable class's constant patterns.
std::vector<double> patternProbabilities(const Model& m, double clock) {
    const SubstitutionModel model = substitutionOf(m);
    const SiteModel sites = sitesOf(m);
    std::vector<double> probability(256, 0.0);
    for (int x = 0; x < 4; ++x) probability[85 * x] += sites.invariableWeight() * m.frequencies[x];
    for (int c = 0; c < sites.categoryCount(); ++c) {
        double toX[16], toY[16], xTip[16], yTip[16];
        const double rate = sites.rates()[c] * clock;
        model.transitionProbabilities(rate * 0.2, toX);
        model.transitionProbabilities(rate * 0.4, toY);
        model.transitionProbabilities(rate * 0.3, xTip);
        model.transitionProbabilities(rate * 0.1, yTip);
        for (int pattern = 0; pattern < 256; ++pattern) {
            const int a = pattern & 3, b = (pattern >> 2) & 3, cc = (pattern >> 4) & 3,
                      d = pattern >> 6;
            double sum = 0.0;
            for (int r = 0; r < 4; ++r) {
                for (int x = 0; x < 4; ++x) {
                    for (int y = 0; y < 4; ++y) {
                        sum += m.frequencies[r] * toX[4 * r + x] * toY[4 * r + y] *
                               xTip[4 * x + a] * xTip[4 * x + b] * yTip[4 * y + cc] *
                               yTip[4 * y + d];
                    }
                }
            }
            probability[pattern] += sites.weights()[c] * sum;
        }
    }
    return probability;
}

// The counts of the 256 patterns in an alignment of the tips a, b, c, d, found by their names.
std::vector<double> patternCounts(const Alignment& alignment) {
    const std::string order = "abcd";
    std::vector<int> weight(4);
    for (std::size_t t = 0; t < 4; ++t) {
        weight[t] = 1 << (2 * order.find(alignment.getTaxonNames()[t]));
    }
    std::vector<double> counts(256, 0.0);
    const std::string states = "ACGT";
    for (std::size_t s = 0; s < alignment.getNumberOfSites(); ++s) {
        int pattern = 0;
        for (std::size_t t = 0; t < 4; ++t) {
            pattern += weight[t] * static_cast<int>(states.find(alignment.getNucleotide(t, s)));
        }
        ++counts[pattern];
    }
    return counts;
}

// Pearson's test of counts against probabilities, the patterns expected fewer than 5 times
// pooled into one cell: the statistic, its degrees of freedom, and the statistic's
// noncentrality under other probabilities (N times the sum of (q - p)^2 / p over the cells).
struct PearsonTest {
    std::vector<std::vector<int>> cells;  // the patterns of each cell
    std::vector<double> expected;         // the cells' probabilities
    double n;

    PearsonTest(const std::vector<double>& p, double sites) : n(sites) {
        std::vector<int> pooled;
        double pooledP = 0.0;
        for (int pattern = 0; pattern < 256; ++pattern) {
            if (p[pattern] * n < 5.0) {
                pooled.push_back(pattern);
                pooledP += p[pattern];
            } else {
                cells.push_back({pattern});
                expected.push_back(p[pattern]);
            }
        }
        if (pooledP * n >= 5.0) {
            cells.push_back(pooled);
            expected.push_back(pooledP);
        }
    }
    double degreesOfFreedom() const { return static_cast<double>(cells.size() - 1); }
    std::vector<double> cellsOf(const std::vector<double>& byPattern) const {
        std::vector<double> out;
        for (const std::vector<int>& cell : cells) {
            double sum = 0.0;
            for (int pattern : cell) sum += byPattern[pattern];
            out.push_back(sum);
        }
        return out;
    }
    double statistic(const std::vector<double>& counts) const {
        const std::vector<double> observed = cellsOf(counts);
        double chi = 0.0;
        for (std::size_t i = 0; i < observed.size(); ++i) {
            const double e = n * expected[i];
            chi += (observed[i] - e) * (observed[i] - e) / e;
        }
        return chi;
    }
    double noncentrality(const std::vector<double>& q) const {
        const std::vector<double> other = cellsOf(q);
        double lambda = 0.0;
        for (std::size_t i = 0; i < other.size(); ++i) {
            lambda += (other[i] - expected[i]) * (other[i] - expected[i]) / expected[i];
        }
        return n * lambda;
    }
};

std::unique_ptr<Alignment> simulated(const Tree& tree, const Model& m, double clock,
                                     std::size_t sites, uint64_t seed) {
    const SubstitutionModel model = substitutionOf(m);
    const SiteModel siteModel = sitesOf(m);
    const ModelSimulation simulation(tree, model, siteModel, clock);
    Xoshiro256StarStar rng(seed);
    return simulation.simulate(sites, rng);
}

const std::array<double, 4> kSkewed = {0.35, 0.15, 0.2, 0.3};
const std::array<double, 4> kGtrFrequencies = {0.1, 0.4, 0.3, 0.2};
const std::array<double, 6> kGtrRates = {1.2, 4.1, 0.7, 0.9, 5.3, 1.0};

// The site patterns of 400,000 simulated sites against the model's exact pattern probabilities,
// by Pearson's chi-square at the 0.1 % level (255 degrees of freedom, critical value 330.5; a
// correct simulator fails once in a thousand seeds, and these seeds are fixed).
// Power: each case lists faults a simulator could have, as the model each amounts to (kappa or
// the largest exchangeability 10 % high, the invariable class left out, a Gamma shape 20 % high,
// the clock rate ignored). The noncentral chi-square of a fault's pattern probabilities gives the
// chance that the test rejects its output: above 0.999997 for each (noncentrality 231 for the
// weakest, rate_CT in GTR+G4+I; 1 to double precision for the others), and each fault's own
// simulation fails the test here too. At 200,000 sites a 10 % change of one GTR exchangeability
// would be seen only 86 to 91 % of the time, hence the larger alignment.
TEST(ModelSimulation, SitePatternsFollowTheModelsProbabilities) {
    struct Fault {
        const char* what;
        Model model;
        double clock;
    };
    struct Case {
        const char* name;
        Model model;
        double clock;
        std::vector<Fault> faults;
    };
    const Model hky = {Family::kHKY, {1, 4, 1, 1, 4, 1}, kSkewed, 4, 0.5, 0.0};
    const Model gtrI = {Family::kGTR, kGtrRates, kGtrFrequencies, 1, 1.0, 0.3};
    const Model gtrGI = {Family::kGTR, kGtrRates, kGtrFrequencies, 4, 0.8, 0.2};
    auto with = [](Model m, auto change) {
        change(m);
        return m;
    };
    const Case cases[] = {
        {"HKY+G4",
         hky,
         1.0,
         {{"kappa 10 % high",
           with(hky, [](Model& m) { m.exchangeabilities[1] = m.exchangeabilities[4] = 4.4; }), 1.0},
          {"alpha 20 % high", with(hky, [](Model& m) { m.alpha = 0.6; }), 1.0}}},
        {"GTR+I",
         gtrI,
         2.0,
         {{"without the invariable class", with(gtrI, [](Model& m) { m.invariable = 0.0; }), 2.0},
          {"rate_CT 10 % high", with(gtrI, [](Model& m) { m.exchangeabilities[4] *= 1.1; }), 2.0},
          {"the clock rate ignored", gtrI, 1.0}}},
        {"GTR+G4+I",
         gtrGI,
         1.0,
         {{"without the invariable class", with(gtrGI, [](Model& m) { m.invariable = 0.0; }), 1.0},
          {"rate_CT 10 % high", with(gtrGI, [](Model& m) { m.exchangeabilities[4] *= 1.1; }), 1.0},
          {"alpha 20 % high", with(gtrGI, [](Model& m) { m.alpha = 0.96; }), 1.0}}},
    };
    const std::size_t sites = 400000;
    std::unique_ptr<Tree> tree(treeFromNewick(kTree));
    uint64_t seed = 11;
    for (const Case& c : cases) {
        const PearsonTest test(patternProbabilities(c.model, c.clock), sites);
        const boost::math::chi_squared_distribution<double> chi(test.degreesOfFreedom());
        const double critical = boost::math::quantile(boost::math::complement(chi, 0.001));
        const double statistic =
            test.statistic(patternCounts(*simulated(*tree, c.model, c.clock, sites, ++seed)));
        EXPECT_LT(statistic, critical) << c.name << ", " << test.degreesOfFreedom() << " df";
        for (const Fault& f : c.faults) {
            const double lambda = test.noncentrality(patternProbabilities(f.model, f.clock));
            const boost::math::non_central_chi_squared_distribution<double> shifted(
                test.degreesOfFreedom(), lambda);
            const double power = boost::math::cdf(boost::math::complement(shifted, critical));
            EXPECT_GT(power, 0.999) << c.name << ", " << f.what;
            EXPECT_GT(
                test.statistic(patternCounts(*simulated(*tree, f.model, f.clock, sites, ++seed))),
                critical)
                << c.name << ", " << f.what;
        }
    }
}

// The draws of every site in the stated order, replayed here from the same generator: class,
// root, then the branches in pre-order, none after the root for an invariable site. A simulator
// that drew a branch for invariable sites too, or took the classes in another order, gives the
// same distribution but not these bits, which the tool's seeds promise.
TEST(ModelSimulation, DrawsEachSiteInTheStatedOrder) {
    const Model m = {Family::kGTR, kGtrRates, kGtrFrequencies, 3, 0.7, 0.25};
    std::unique_ptr<Tree> tree(treeFromNewick("((a:0.3,b:0.3):0.2,c:0.5);"));
    const std::size_t sites = 400;
    const std::unique_ptr<Alignment> a = simulated(*tree, m, 1.5, sites, 99);
    // the tips in index order are c, b, a (the reverse of the text); rows follow them
    ASSERT_EQ(a->getTaxonNames(), (std::vector<std::string>{"c", "b", "a"}));

    const SubstitutionModel model = substitutionOf(m);
    const SiteModel siteModel = sitesOf(m);
    auto draw = [](const double* q, double u) {
        int state = 0;
        double sum = 0.0;
        for (; state < 3; ++state) {
            sum += q[state];
            if (u < sum) break;
        }
        return state;
    };
    Xoshiro256StarStar rng(99);
    int invariableSites = 0;
    for (std::size_t s = 0; s < sites; ++s) {
        double weights[4] = {siteModel.invariableWeight(), siteModel.weights()[0],
                             siteModel.weights()[1], siteModel.weights()[2]};
        const int site = draw(weights, rng.uniform01());
        const int root = draw(m.frequencies.data(), rng.uniform01());
        int x = root, tipA = root, tipB = root, tipC = root;
        if (site > 0) {
            const double rate = siteModel.rates()[site - 1];
            double p[16];
            // pre-order: the inner node, a, b (the root's left subtree is the group), then c;
            // the inner node's branch is the root's age less its own, 0.5 - 0.3
            model.transitionProbabilities(rate * (1.5 * (0.5 - 0.3)), p);
            x = draw(p + 4 * root, rng.uniform01());
            model.transitionProbabilities(rate * (1.5 * 0.3), p);
            tipA = draw(p + 4 * x, rng.uniform01());
            tipB = draw(p + 4 * x, rng.uniform01());
            model.transitionProbabilities(rate * (1.5 * 0.5), p);
            tipC = draw(p + 4 * root, rng.uniform01());
        } else {
            ++invariableSites;
        }
        const std::string column = {"ACGT"[tipC], "ACGT"[tipB], "ACGT"[tipA]};
        ASSERT_EQ(
            std::string({a->getNucleotide(0, s), a->getNucleotide(1, s), a->getNucleotide(2, s)}),
            column)
            << "site " << s;
    }
    EXPECT_GT(invariableSites, 60);  // both kinds of site were replayed (expected 100)
}

}  // namespace
