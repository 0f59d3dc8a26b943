// The chain: its moves leave the prior invariant (the topology frequencies on four tips and the
// moments of the parameters, sampled with a likelihood that is constant on all-N data), it
// recovers the birth rate's known posterior on a fixed tree, its cached posterior is always
// the one a fresh evaluation gives, and a snapshot continues it bit for bit.

#include <gtest/gtest.h>

#include <boost/math/special_functions/beta.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "moves/ReplayableRandom.h"
#include "priors/PriorDistribution.h"
#include "sampling/Chain.h"
#include "sampling/StartTree.h"
#include "sampling/SubstitutionParameters.h"
#include "summary/TraceSummary.h"
#include "support/SimulatedData.h"
#include "support/TestSupport.h"
#include "tree/Tree.h"

namespace {

std::unique_ptr<Alignment> allMissing(int tips) {
    std::vector<std::string> names, rows;
    for (int i = 0; i < tips; ++i) {
        names.push_back("t" + std::to_string(i));
        rows.push_back("N");
    }
    return std::unique_ptr<Alignment>(testing_support::alignmentOf(names, rows));
}

// The topology of a tree as text with every pair of children in sorted order.
std::string topology(const TimeTree& t, int v) {
    if (t.isTip(v)) return std::to_string(v);
    std::string a = topology(t, t.left(v)), b = topology(t, t.right(v));
    if (b < a) std::swap(a, b);
    return "(" + a + "," + b + ")";
}

bool isBalanced(const TimeTree& t) {
    return !t.isTip(t.left(t.root())) && !t.isTip(t.right(t.root()));
}

RunSettings priorSettings(long long iterations) {
    RunSettings s;
    s.iterations = iterations;
    s.burnin = 20000;
    return s;
}

using testing_support::ksDistance;

double mcse(const std::vector<double>& values) {
    const TraceSummary::Statistics st = TraceSummary::summarize(values);
    return st.standardDeviation / std::sqrt(st.effectiveSampleSize);
}

// Each topology move alone, with the moves of ages, must sample the 15 rooted topologies of
// four tips with their Yule probabilities: 2/18 for each of the 3 balanced trees, 1/18 for each
// of the 12 caterpillars (ranked histories are equally likely). A wrong Hastings ratio (a
// missing ln k in the subtree slide, G against G' swapped in the narrow exchange, the ranges
// of the Wilson-Balding move inverted) shifts mass between the two shapes by far more than the
// test allows. The statistic is Pearson's chi-square with each term divided by its category's
// variance inflation n / ESS (the chain's samples are correlated; the ESS is that of the
// category's indicator series), referred to chi-square with 14 degrees of freedom at the
// 0.1 % level (36.12). The exchange at the root changes only the root's split, so a narrow
// exchange of a tenth of its weight joins it to reach every topology.
struct TopologyCase {
    const char* name;
    std::map<std::string, double> weights;  // of the topology moves; the others get 0
    int thin = 40;                           // steps between samples on eight tips
};

class TopologyMoveTest : public ::testing::TestWithParam<TopologyCase> {};

// The case's weights for the topology moves, 0 for the others of them; false when the chain
// lacks one.
bool setTopologyWeights(Chain& chain, const TopologyCase& c) {
    for (const char* name :
         {"subtree-slide", "narrow-exchange", "wilson-balding", "root-exchange", "regraft"}) {
        const auto found = c.weights.find(name);
        if (!chain.setMoveWeight(name, found == c.weights.end() ? 0.0 : found->second)) {
            return false;
        }
    }
    return true;
}

TEST_P(TopologyMoveTest, SamplesTheYuleTopologyPrior) {
    const TopologyCase& c = GetParam();
    std::unique_ptr<Alignment> data = allMissing(4);
    const RunSettings s = priorSettings(0);
    Chain chain(s, data.get(), StartTree::upgma(*data, 1.0), 1.0, 1.0, 12345u, 678u);
    ASSERT_TRUE(setTopologyWeights(chain, c));
    std::string message;
    ASSERT_TRUE(chain.initialize(message)) << message;
    for (int i = 0; i < 20000; ++i) chain.step();
    std::map<std::string, int> index;
    std::vector<bool> balanced;
    std::vector<int> sampled;
    const int samples = 200000, thin = 10;
    for (int k = 0; k < samples; ++k) {
        for (int i = 0; i < thin; ++i) chain.step();
        const std::string key = topology(chain.tree(), chain.tree().root());
        auto found = index.emplace(key, static_cast<int>(index.size()));
        if (found.second) balanced.push_back(isBalanced(chain.tree()));
        sampled.push_back(found.first->second);
    }
    ASSERT_EQ(index.size(), 15u);
    double chiSquare = 0.0;
    for (int t = 0; t < 15; ++t) {
        std::vector<double> indicator(sampled.size());
        double count = 0.0;
        for (std::size_t k = 0; k < sampled.size(); ++k) {
            indicator[k] = sampled[k] == t ? 1.0 : 0.0;
            count += indicator[k];
        }
        const double inflation =
            samples / testing_support::essWithPower(indicator, "a topology's indicator");
        const double expected = samples * (balanced[t] ? 2.0 : 1.0) / 18.0;
        chiSquare += (count - expected) * (count - expected) / (expected * inflation);
    }
    EXPECT_LT(chiSquare, 36.12) << c.name;
}

// The same moves on eight tips, where a fault that depends on node or tip numbers (a proposal
// that favours some pairs of nodes, a generator whose draws after the move's choice are not
// uniform) shows while the shapes stay right: every one of the 28 pairs and 56 triples of tips
// must be a clade with its Yule probability 2n / (k (k + 1) C(n, k)), 0.0952 for a pair and
// 0.0238 for a triple. Each frequency's z-score uses the ESS of its indicator series; the
// largest |z| of the 84 must stay below 4.2 (a false alarm once in about 500 seeds, by the
// Bonferroni bound). The run is long enough that the standard error of a pair is below 1.6 per
// mille, so a pair 10 % (9.5 per mille) too frequent or too rare lies about 6 standard errors
// out and fails.
TEST_P(TopologyMoveTest, SamplesEveryPairAndTripleOfEightTipsWithItsPriorProbability) {
    const TopologyCase& c = GetParam();
    const int n = 8;
    std::unique_ptr<Alignment> data = allMissing(n);
    const RunSettings s = priorSettings(0);
    Chain chain(s, data.get(), StartTree::upgma(*data, 1.0), 1.0, 1.0, 4242u, 99u);
    ASSERT_TRUE(setTopologyWeights(chain, c));
    std::string message;
    ASSERT_TRUE(chain.initialize(message)) << message;
    for (int i = 0; i < 20000; ++i) chain.step();
    // The clades of a tree as bit sets of tips; every pair and triple of tips gets a slot.
    std::vector<unsigned> masks;
    for (unsigned m = 0; m < (1u << n); ++m) {
        const int k = __builtin_popcount(m);
        if (k == 2 || k == 3) masks.push_back(m);
    }
    std::vector<int> slot(1u << n, -1);
    for (std::size_t i = 0; i < masks.size(); ++i) slot[masks[i]] = static_cast<int>(i);
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
    const int samples = 10000, thin = c.thin;  // a sanitizer build: the same checks, less power
#else
    const int samples = 100000, thin = c.thin;
#endif
    std::vector<std::vector<double>> indicators(masks.size(), std::vector<double>(samples, 0.0));
    std::vector<unsigned> below;
    std::vector<int> order;
    for (int k = 0; k < samples; ++k) {
        for (int i = 0; i < thin; ++i) chain.step();
        const TimeTree& t = chain.tree();
        below.assign(static_cast<std::size_t>(t.numberOfNodes()), 0u);
        t.postOrder(order);
        for (int v : order) {
            below[v] = t.isTip(v) ? (1u << v) : below[t.left(v)] | below[t.right(v)];
            if (slot[below[v]] >= 0) indicators[slot[below[v]]][k] = 1.0;
        }
    }
    double worst = 0.0;
    unsigned worstMask = 0;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        const int size = __builtin_popcount(masks[i]);
        const double choose = size == 2 ? 28.0 : 56.0;
        const double p = 2.0 * n / (size * (size + 1) * choose);
        double count = 0.0;
        for (double x : indicators[i]) count += x;
        const double ess = testing_support::essWithPower(indicators[i], "a clade's indicator");
        const double z = (count / samples - p) / std::sqrt(p * (1.0 - p) / ess);
        if (std::fabs(z) > std::fabs(worst)) {
            worst = z;
            worstMask = masks[i];
        }
    }
    std::string tips;
    for (int v = 0; v < n; ++v) {
        if (worstMask & (1u << v)) tips += (tips.empty() ? "" : ",") + std::to_string(v);
    }
    EXPECT_LT(std::fabs(worst), 4.2) << c.name << ": the clade of tips " << tips;
}

INSTANTIATE_TEST_SUITE_P(
    EachAlone, TopologyMoveTest,
    ::testing::Values(TopologyCase{"subtree_slide", {{"subtree-slide", 30.0}}},
                      TopologyCase{"narrow_exchange", {{"narrow-exchange", 30.0}}},
                      TopologyCase{"wilson_balding", {{"wilson-balding", 30.0}}},
                      // At its default weight among the default age moves, where the move is
                      // chosen through a window of 1 in 70 of the first draw.
                      TopologyCase{"wilson_balding_default_weight", {{"wilson-balding", 1.0}}, 160},
                      TopologyCase{"regraft", {{"regraft", 30.0}}},
                      TopologyCase{"root_exchange",
                                   {{"root-exchange", 30.0}, {"narrow-exchange", 3.0}}}),
    [](const ::testing::TestParamInfo<TopologyCase>& info) {
        return std::string(info.param.name);
    });

// On all-N data the chain samples the prior. Integrating the tree out of
// lambda^k e^(-lambda T) e^(-lambda) leaves lambda ~ Exp(1) under yule (k = n - 1) and
// Gamma(n, 1) under branch-exponential (k = 2n - 2); in both lambda T ~ Gamma(n - 1, 1), since
// the waiting time with j lineages is Exponential(j lambda); an estimated clock keeps its
// uniform prior, mean 50. A wrong Jacobian in the tree scaler or the up-down move, or a
// reflection that is not symmetric, moves these means by many standard errors.
struct PriorCase {
    const char* name;
    ModelSettings::TreePrior prior;
    bool estimateClock;
    double birthRateMean;
    std::vector<std::string> only;  // the moves kept (empty: all); a fixed topology keeps the
                                    // same moments, since every ranked history weighs the same
};

class PriorMomentsTest : public ::testing::TestWithParam<PriorCase> {};

TEST_P(PriorMomentsTest, AllMissingDataSamplesThePrior) {
    const PriorCase c = GetParam();
    const int n = 5;
    std::unique_ptr<Alignment> data = allMissing(n);
    RunSettings s = priorSettings(0);
    s.model.treePrior = c.prior;
    s.model.estimateClock = c.estimateClock;
    Chain chain(s, data.get(), StartTree::upgma(*data, 1.0), 1.0, 1.0, 99u, 7u);
    if (!c.only.empty()) {
        for (const Chain::MoveReport& m : chain.moveReports()) {
            const bool kept = std::find(c.only.begin(), c.only.end(), m.name) != c.only.end();
            if (!kept) {
                ASSERT_TRUE(chain.setMoveWeight(m.name, 0.0));
            } else if (m.weight == 0.0) {  // a kept move that is off by default
                ASSERT_TRUE(chain.setMoveWeight(m.name, 3.0));
            }
        }
    }
    std::string message;
    ASSERT_TRUE(chain.initialize(message)) << message;
    for (int i = 0; i < 20000; ++i) chain.step();
    std::vector<double> lambda, lambdaT, mu;
    for (int k = 0; k < 40000; ++k) {
        for (int i = 0; i < 10; ++i) chain.step();
        lambda.push_back(chain.birthRate());
        lambdaT.push_back(chain.birthRate() * chain.tree().length());
        mu.push_back(chain.clockRate());
    }
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0.0;
        for (double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    EXPECT_NEAR(mean(lambda), c.birthRateMean, 4.0 * mcse(lambda));
    EXPECT_NEAR(mean(lambdaT), n - 1.0, 4.0 * mcse(lambdaT));
    if (c.estimateClock) {
        EXPECT_NEAR(mean(mu), 50.0, 4.0 * mcse(mu));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Priors, PriorMomentsTest,
    ::testing::Values(
        PriorCase{"yule", ModelSettings::TreePrior::kYule, false, 1.0, {}},
        PriorCase{
            "branch_exponential", ModelSettings::TreePrior::kBranchExponential, false, 5.0, {}},
        PriorCase{"yule_clock_estimated", ModelSettings::TreePrior::kYule, true, 1.0, {}},
        PriorCase{"root_age_alone",
                  ModelSettings::TreePrior::kYule,
                  false,
                  1.0,
                  {"birth-rate", "node-age", "root-age"}},
        PriorCase{"node_slide_alone",
                  ModelSettings::TreePrior::kYule,
                  false,
                  1.0,
                  {"birth-rate", "node-slide", "root-age"}},
        PriorCase{"tree_scale_alone",
                  ModelSettings::TreePrior::kYule,
                  false,
                  1.0,
                  {"birth-rate", "node-age", "tree-scale"}},
        PriorCase{"upper_scale_alone",
                  ModelSettings::TreePrior::kYule,
                  false,
                  1.0,
                  {"birth-rate", "node-age", "upper-scale"}},
        PriorCase{"up_down_alone",
                  ModelSettings::TreePrior::kYule,
                  true,
                  1.0,
                  {"birth-rate", "clock-rate", "node-age", "up-down"}}),
    [](const ::testing::TestParamInfo<PriorCase>& info) { return std::string(info.param.name); });

// On all-N data of eight tips under the birth-death prior, with rho = 1 and rho = 0.1:
// - the tree prior integrates over the ages to a constant that depends on n alone, so the
//   diversification rate and the turnover keep their priors, r ~ Exponential(1) and
//   a ~ Uniform(0, 1) (Kolmogorov-Smirnov, 0.1 % point 1.95 / sqrt(ESS));
// - every ranked history is equally likely, so each pair of tips is a clade with probability
//   2n / (k (k + 1) C(n, k)) = 2/21 (largest |z| of the 28, each with its indicator's ESS,
//   below 4.2 as above);
// - given the root's age T and the rates, the other six ages are independent with density
//   p1 on [0, T]: one of them, chosen at random in each sample, mapped through its distribution
//   function (1 - w) / (rho + c w) over the same at T (w = e^(-r s), c = 1 - rho - a) is
//   uniform (Kolmogorov-Smirnov as above).
// A density that weighed the root's term as an inner node's, or read rho where 1 - rho goes,
// moves the ages' statistic by several critical distances; a Hastings ratio off in the scale of
// r or in up-down (which carries r against the ages) moves r's. The last case keeps only the
// rates' moves, up-down and the node-age move, so its topology stays and its pairs are not
// tested.
TEST(ChainTest, BirthDeathPriorWithoutDataKeepsItsRatesCladesAndAges) {
    const int n = 8;
    std::unique_ptr<Alignment> data = allMissing(n);
    const struct {
        const char* name;
        double rho;
        std::vector<std::string> only;
    } cases[] = {{"all_moves", 1.0, {}},
                 {"all_moves_rho_0.1", 0.1, {}},
                 {"up_down_alone", 0.1, {"diversification", "turnover", "up-down", "node-age"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunSettings s = priorSettings(0);
        s.model.treePrior = ModelSettings::TreePrior::kBirthDeath;
        s.model.samplingProportion = c.rho;
        Chain chain(s, data.get(), StartTree::upgma(*data, 1.0), 1.0, 1.0, 2024u, 12u, nullptr,
                    0.5);
        for (const Chain::MoveReport& m : chain.moveReports()) {
            if (c.only.empty()) break;
            const bool kept = std::find(c.only.begin(), c.only.end(), m.name) != c.only.end();
            ASSERT_TRUE(chain.setMoveWeight(m.name, kept ? 10.0 : 0.0));
        }
        std::string message;
        ASSERT_TRUE(chain.initialize(message)) << message;
        for (int i = 0; i < 20000; ++i) chain.step();
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
        const int samples = 10000;  // a sanitizer build: the same checks, less power
#else
        const int samples = 50000;
#endif
        ReplayableRandom pick(7u, 9u);
        std::vector<double> r, a, mapped;
        std::vector<std::vector<double>> pairs(1u << n);
        std::vector<unsigned> below;
        std::vector<int> order, inner;
        for (int k = 0; k < samples; ++k) {
            for (int i = 0; i < 20; ++i) chain.step();
            const TimeTree& t = chain.tree();
            r.push_back(chain.birthRate());
            a.push_back(chain.turnover());
            below.assign(static_cast<std::size_t>(t.numberOfNodes()), 0u);
            t.postOrder(order);
            inner.clear();
            for (int v : order) {
                below[v] = t.isTip(v) ? (1u << v) : below[t.left(v)] | below[t.right(v)];
                if (__builtin_popcount(below[v]) == 2) {
                    pairs[below[v]].resize(static_cast<std::size_t>(samples), 0.0);
                    pairs[below[v]][k] = 1.0;
                }
                if (!t.isTip(v) && v != t.root()) inner.push_back(v);
            }
            const double cw = 1.0 - c.rho - a.back();
            auto g = [&](double age) {
                const double w = std::exp(-r.back() * age);
                return (1.0 - w) / (c.rho + cw * w);
            };
            const int v = inner[static_cast<std::size_t>(pick.index(static_cast<int>(inner.size())))];
            mapped.push_back(g(t.age(v)) / g(t.height()));
        }
        const struct {
            const char* what;
            const std::vector<double>& values;
            std::function<double(double)> cdf;
        } marginals[] = {{"diversification", r, [](double x) { return 1.0 - std::exp(-x); }},
                         {"turnover", a, [](double x) { return x; }},
                         {"inner age given the root", mapped, [](double x) { return x; }}};
        for (const auto& m : marginals) {
            const double ess = testing_support::essWithPower(m.values, m.what);
            EXPECT_LT(ksDistance(m.values, m.cdf), 1.95 / std::sqrt(ess))
                << m.what << " (ESS " << ess << ")";
        }
        // Without a topology move (the last case) the pairs stay those of the start tree.
        if (!c.only.empty()) continue;
        const double p = 2.0 * n / (2 * 3 * 28.0);
        double worst = 0.0;
        for (const std::vector<double>& x : pairs) {
            if (x.empty()) continue;
            double count = 0.0;
            for (double y : x) count += y;
            const double ess = testing_support::essWithPower(x, "a clade's indicator");
            worst = std::max(worst, std::fabs((count / samples - p) / std::sqrt(p * (1 - p) / ess)));
        }
        EXPECT_LT(worst, 4.2);
    }
}

// The clades of every ranked history of the tips (each sequence of joins of two lineages),
// which the Yule and the birth-death prior make equally likely: for each history that keeps
// every constraint (a bit set of tips that must be a clade), the bit sets of its clades.
void rankedHistories(std::vector<unsigned> lineages, std::vector<unsigned>& clades,
                     const std::vector<unsigned>& constraints,
                     std::vector<std::vector<unsigned>>& out) {
    if (lineages.size() == 1) {
        out.push_back(clades);
        return;
    }
    for (std::size_t i = 0; i < lineages.size(); ++i) {
        for (std::size_t j = i + 1; j < lineages.size(); ++j) {
            const unsigned joined = lineages[i] | lineages[j];
            bool keeps = true;
            for (unsigned c : constraints) {
                const unsigned shared = joined & c;
                keeps &= shared == 0 || shared == joined || shared == c;
            }
            if (!keeps) continue;
            std::vector<unsigned> next;
            for (std::size_t k = 0; k < lineages.size(); ++k) {
                if (k != i && k != j) next.push_back(lineages[k]);
            }
            next.push_back(joined);
            clades.push_back(joined);
            rankedHistories(next, clades, constraints, out);
            clades.pop_back();
        }
    }
}

// Without data, under a constraint on six tips ({0, 1, 2}), every clade's probability is its
// share of the ranked histories that keep the constraint (enumerated: 2,700 histories in all,
// those that keep it counted), under the Yule and the birth-death prior alike. Every clade that
// can occur is compared by a z-score with its indicator's ESS (largest |z| below 4.2, as above),
// and the constrained clade must be in every sample (without the constraint it is a clade with
// probability 2n / (k (k + 1) C(n, k)) = 0.05); a topology move that broke the constraint, or
// weighed the trees that keep it unequally, fails.
TEST(ChainTest, WithAConstraintTheCladesHaveTheirConditionalProbabilities) {
    const int n = 6;
    const std::vector<unsigned> constraints = {0x7u};
    std::vector<unsigned> tips;
    for (int i = 0; i < n; ++i) tips.push_back(1u << i);
    std::vector<std::vector<unsigned>> histories;
    std::vector<unsigned> clades;
    rankedHistories(tips, clades, constraints, histories);
    std::map<unsigned, std::size_t> counts;
    for (const std::vector<unsigned>& h : histories) {
        for (unsigned c : h) ++counts[c];
    }
    std::map<unsigned, double> exact;
    for (const auto& [clade, count] : counts) {
        exact[clade] = static_cast<double>(count) / static_cast<double>(histories.size());
    }
    ASSERT_EQ(exact[0x7u], 1.0);
    std::unique_ptr<Alignment> data = allMissing(n);
    for (const auto prior :
         {ModelSettings::TreePrior::kYule, ModelSettings::TreePrior::kBirthDeath}) {
        SCOPED_TRACE(prior == ModelSettings::TreePrior::kYule ? "yule" : "birth-death");
        RunSettings s = priorSettings(0);
        s.model.treePrior = prior;
        ModelSettings::Calibration c;
        c.name = "abc";
        c.tips = {0, 1, 2};
        c.dated = false;
        s.model.calibrations.push_back(c);
        const TimeTree start = StartTree::upgma(*data, 1.0, {c.tips});
        Chain chain(s, data.get(), start, 1.0, 1.0, 606u, 7u, nullptr, 0.5);
        std::string message;
        ASSERT_TRUE(chain.initialize(message)) << message;
        for (int i = 0; i < 20000; ++i) chain.step();
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
        const int samples = 10000;  // a sanitizer build: the same checks, less power
#else
        const int samples = 50000;
#endif
        std::map<unsigned, std::vector<double>> indicators;
        for (const auto& e : exact) {
            if (e.first != (1u << n) - 1) indicators[e.first].assign(samples, 0.0);
        }
        std::vector<unsigned> below;
        std::vector<int> order;
        for (int k = 0; k < samples; ++k) {
            for (int i = 0; i < 20; ++i) chain.step();
            const TimeTree& t = chain.tree();
            below.assign(static_cast<std::size_t>(t.numberOfNodes()), 0u);
            t.postOrder(order);
            for (int v : order) {
                below[v] = t.isTip(v) ? (1u << v) : below[t.left(v)] | below[t.right(v)];
                auto found = indicators.find(below[v]);
                if (!t.isTip(v) && found != indicators.end()) found->second[k] = 1.0;
            }
        }
        double worst = 0.0;
        for (const auto& [clade, x] : indicators) {
            const double p = exact[clade];
            double count = 0.0;
            for (double y : x) count += y;
            if (p == 1.0) {
                EXPECT_EQ(count, samples) << "clade " << clade;
                continue;
            }
            const double ess = testing_support::essWithPower(x, "a clade's indicator");
            worst = std::max(worst, std::fabs((count / samples - p) / std::sqrt(p * (1 - p) / ess)));
        }
        EXPECT_LT(worst, 4.2);
    }
}

// Without data, four tips and a calibration f (an offset lognormal) on the clade of three, under
// the Yule prior with lambda ~ Exp(1): with t1 < t2 < t3 the ages of the clade's cherry, its
// ancestor and the root, the tree length is t1 + t2 + 2 t3 and lambda integrates out of
// lambda^3 e^(-lambda (1 + T)) to 6 / (1 + T)^4, so
//   t3 given t1, t2:  P(t3 <= x) = 1 - ((1 + t1 + 3 t2) / (1 + t1 + t2 + 2 x))^3,
//   t1 given t2:      density proportional to (1 + 3 t2 + t1)^-3 on (0, t2),
//   t2:               density proportional to f(t2) ((1 + 3 t2)^-2 - (1 + 4 t2)^-2).
// The calibrated clade's walk and its scale (about the cherry, its older child: t2 and t3
// together) carry t2 and t3, the uniform node age t1, the clade's exchange which two of its tips
// form the cherry, and nothing else moves; each of the three ages is checked by
// Kolmogorov-Smirnov (t2 against its distribution function by quadrature, the others mapped
// through their conditional ones to uniforms), the 0.1 % point 1.95 / sqrt(ESS), and each of the
// three cherries, a third of the samples by symmetry, by a z-score with its indicator's ESS
// (below 4.2, as above). A scale without its Jacobian k ln m, a walk whose reflection is not
// symmetric, or an exchange that favoured a cherry or left the clade, fails.
TEST(ChainTest, TheCalibratedCladesMovesSampleTheCalibratedPrior) {
    const int n = 4;
    std::unique_ptr<Alignment> data = allMissing(n);
    RunSettings s = priorSettings(0);
    ModelSettings::Calibration c;
    c.name = "abc";
    c.tips = {0, 1, 2};
    c.density = PriorDistribution::logNormal(std::log(0.4), 0.5, 0.1);
    s.model.calibrations.push_back(c);
    const TimeTree start = StartTree::upgma(*data, 1.0, {c.tips});
    Chain chain(s, data.get(), start, 1.0, 1.0, 4242u, 3u);
    for (const Chain::MoveReport& m : chain.moveReports()) {
        ASSERT_TRUE(chain.setMoveWeight(m.name, 0.0));
    }
    for (const char* kept :
         {"birth-rate", "node-age", "clade-slide", "clade-scale", "clade-exchange"}) {
        ASSERT_TRUE(chain.setMoveWeight(kept, 5.0)) << kept;
    }
    std::string message;
    ASSERT_TRUE(chain.initialize(message)) << message;
    for (int i = 0; i < 20000; ++i) chain.step();
#ifdef QUORVANTA_SHORT_SAMPLER_RUNS
    const int samples = 10000;  // a sanitizer build: the same checks, less power
#else
    const int samples = 50000;
#endif
    std::vector<double> t2, u1, u3;
    std::vector<std::vector<double>> cherries(3, std::vector<double>(samples, 0.0));
    for (int k = 0; k < samples; ++k) {
        for (int i = 0; i < 10; ++i) chain.step();
        const TimeTree& t = chain.tree();
        const int root = t.root();
        ASSERT_TRUE(t.isTip(t.left(root)) || t.isTip(t.right(root)));
        const int clade = t.isTip(t.left(root)) ? t.right(root) : t.left(root);
        const int cherry = t.isTip(t.left(clade)) ? t.right(clade) : t.left(clade);
        // The cherry named by the tip of the clade it leaves out.
        const int alone = t.isTip(t.left(clade)) ? t.left(clade) : t.right(clade);
        ASSERT_LT(alone, 3);
        cherries[alone][k] = 1.0;
        const double a1 = t.age(cherry), a2 = t.age(clade), a3 = t.age(root);
        t2.push_back(a2);
        const double w = std::pow(1.0 + 3.0 * a2, -2.0);
        u1.push_back((w - std::pow(1.0 + 3.0 * a2 + a1, -2.0)) /
                     (w - std::pow(1.0 + 4.0 * a2, -2.0)));
        u3.push_back(1.0 - std::pow((1.0 + a1 + 3.0 * a2) / (1.0 + a1 + a2 + 2.0 * a3), 3.0));
    }
    // t2's distribution function on a grid from the offset, by the trapezoidal rule.
    const double lo = 0.1, hi = 20.0;
    const int cells = 400000;
    const double h = (hi - lo) / cells;
    std::vector<double> cdf(cells + 1, 0.0);
    auto density = [&](double x) {
        return x <= lo ? 0.0
                       : std::exp(c.density.lnDensity(x)) *
                             (std::pow(1.0 + 3.0 * x, -2.0) - std::pow(1.0 + 4.0 * x, -2.0));
    };
    for (int i = 1; i <= cells; ++i) {
        cdf[i] = cdf[i - 1] + 0.5 * h * (density(lo + (i - 1) * h) + density(lo + i * h));
    }
    for (double& f : cdf) f /= cdf[cells];
    auto cdfOfT2 = [&](double x) {
        const double z = (x - lo) / h;
        if (z <= 0.0) return 0.0;
        if (z >= cells) return 1.0;
        const int i = static_cast<int>(z);
        return cdf[i] + (z - i) * (cdf[i + 1] - cdf[i]);
    };
    const struct {
        const char* what;
        const std::vector<double>& values;
        std::function<double(double)> cdf;
    } marginals[] = {{"the calibrated age t2", t2, cdfOfT2},
                     {"t1 given t2", u1, [](double x) { return x; }},
                     {"the root's age given t1, t2", u3, [](double x) { return x; }}};
    for (const auto& m : marginals) {
        const double ess = testing_support::essWithPower(m.values, m.what);
        EXPECT_LT(ksDistance(m.values, m.cdf), 1.95 / std::sqrt(ess))
            << m.what << " (ESS " << ess << ")";
    }
    for (int alone = 0; alone < 3; ++alone) {
        const std::vector<double>& x = cherries[alone];
        double count = 0.0;
        for (double y : x) count += y;
        const double p = 1.0 / 3.0, ess = testing_support::essWithPower(x, "a cherry's indicator");
        EXPECT_LT(std::fabs((count / samples - p) / std::sqrt(p * (1.0 - p) / ess)), 4.2)
            << "the cherry without tip " << alone << ": " << count << " of " << samples;
    }
}

// With the tree fixed the birth rate's posterior is Gamma(n, 1 + T) under yule and
// Gamma(2n - 1, 1 + T) under branch-exponential (exponential prior of rate 1); the posterior
// mean must lie within four Monte Carlo standard errors of shape / (1 + T). The two cases
// differ by about n / (1 + T), so a tree prior with the wrong power of lambda fails.
TEST(ChainTest, FixedTreeBirthRateFollowsItsGammaPosterior) {
    testing_support::SimulatedData sim = testing_support::simulate(6, 200, 31, 2.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);
    TimeTree start;
    std::string message;
    ASSERT_TRUE(TimeTree::fromTree(*tree, data->getTaxonNames(), start, message)) << message;
    const double n = 6.0, T = start.length();
    for (auto prior :
         {ModelSettings::TreePrior::kYule, ModelSettings::TreePrior::kBranchExponential}) {
        RunSettings s;
        s.fixTree = true;
        s.iterations = 0;
        s.burnin = 2000;
        s.model.treePrior = prior;
        Chain chain(s, data.get(), start, 1.0, 1.0, 4242u, 17u);
        ASSERT_TRUE(chain.initialize(message)) << message;
        ASSERT_EQ(chain.moveReports().size(), 1u);  // the birth rate's scale alone
        for (int i = 0; i < 2000; ++i) chain.step();
        std::vector<double> lambda;
        for (int i = 0; i < 100000; ++i) {
            chain.step();
            lambda.push_back(chain.birthRate());
        }
        double sum = 0.0;
        for (double x : lambda) sum += x;
        const double shape = prior == ModelSettings::TreePrior::kYule ? n : 2.0 * n - 1.0;
        EXPECT_NEAR(sum / lambda.size(), shape / (1.0 + T), 4.0 * mcse(lambda));
        EXPECT_EQ(chain.tree(), start);
    }
}

RunSettings fullModel() {
    RunSettings s;
    s.iterations = 4000;
    s.burnin = 1000;
    s.model.estimateClock = true;
    s.model.calibrated = true;
    s.model.rootAgeLow = 0.1;
    s.model.rootAgeHigh = 5.0;
    return s;
}

// Every cached part, after every kind of move accepted or rejected (impossible proposals
// included), has the bits of a fresh evaluation of the same state.
// After every step, under Jukes-Cantor and under models with parameters (which every move of
// theirs changes, accepted or not), the cached posterior has the bits of a fresh evaluation of
// the same state: a model not put back after a rejection, or a likelihood that missed a change
// of a parameter, shows here. A twin chain that takes the likelihood's exact sum before every
// decision keeps the same states, bit for bit, while the chain itself rejects most proposals
// from the bounded sum: a bound too tight, or a draw of u the exact rule would not make,
// parts the two.
TEST(ChainTest, CachedPosteriorEqualsAFreshEvaluationAfterEveryStep) {
    testing_support::SimulatedData sim = testing_support::simulate(7, 150, 5, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);
    for (const char* model : {"JC", "HKY+G4", "GTR+I+G4", "TN93+F+I", "JC+G4{0.3}"}) {
        SCOPED_TRACE(model);
        RunSettings s = fullModel();
        s.model.substitutionModel = model;
        std::string message;
        std::optional<SubstitutionParameters> parameters;
        if (std::string(model) != "JC") {
            parameters = SubstitutionParameters::make(model, false, {}, *data, message);
            ASSERT_TRUE(parameters) << message;
        }
        TimeTree start = StartTree::upgma(*data, 1.0);
        StartTree::scaleHeight(start, 1.0);
        Chain chain(s, data.get(), start, 1.0, 1.0, 2024u, 12u,
                    parameters ? &*parameters : nullptr);
        Chain twin(s, data.get(), start, 1.0, 1.0, 2024u, 12u, parameters ? &*parameters : nullptr);
        twin.setExactSums(true);
        ASSERT_TRUE(chain.initialize(message)) << message;
        ASSERT_TRUE(twin.initialize(message)) << message;
        for (int i = 0; i < 2000; ++i) {
            chain.step();
            twin.step();
            ASSERT_EQ(chain.posterior().value(), twin.posterior().value()) << "step " << i;
            ASSERT_TRUE(chain.tree() == twin.tree()) << "step " << i;
            TimeTree copy = chain.tree();
            double lambda = chain.birthRate(), mu = chain.clockRate();
            std::optional<SubstitutionParameters> same;
            if (chain.parameters() != nullptr) same = *chain.parameters();
            Posterior fresh(s.model, &copy, data.get(), &lambda, &mu, same ? &*same : nullptr);
            const double value = fresh.evaluate();
            ASSERT_EQ(chain.posterior().lnLikelihood(), fresh.lnLikelihood()) << "step " << i;
            ASSERT_EQ(chain.posterior().value(), value) << "step " << i;
            std::string why;
            ASSERT_TRUE(chain.tree().isValid(&why)) << why;
        }
        EXPECT_GT(chain.rejectedFromBound(), 500u);
        EXPECT_EQ(twin.rejectedFromBound(), 0u);
    }
}

// With all data missing the chain samples the priors of the model's parameters, each marginal
// by Kolmogorov-Smirnov against its exact distribution (the 0.1 % point 1.95 / sqrt(ESS), the
// ESS of each series): kappa_AG ~ LogNormal(1, 1.25), each of the six exchangeabilities on the
// simplex ~ Beta(1, 5), each frequency under a --prior of Dirichlet(2, 2, 2, 2) ~ Beta(2, 6),
// alpha ~ Exponential(mean 1), pinv ~ Uniform(0, 1). A prior density or a Hastings ratio off
// (a Jacobian of the scale move left out, a delta exchange that favours a direction, a window
// that loses mass at 0) moves a marginal by several critical distances; even a lognormal of sdlog
// 1.1 for 1.25, or a Beta(1.2, 3) for Beta(1, 3), lies 1.6 and 2.3 critical distances away. The
// parameters' moves get weight 40 each here, so that their series have an ESS in the thousands.
TEST(ChainTest, AllMissingDataSamplesTheModelsParameterPriors) {
    std::unique_ptr<Alignment> data = allMissing(5);
    struct Case {
        const char* model;
        std::vector<std::string> priors;
        std::vector<std::pair<std::string, std::function<double(double)>>> marginals;
    };
    auto beta = [](double a, double b) {
        return [a, b](double x) { return boost::math::ibeta(a, b, x); };
    };
    const Case cases[] = {
        {"TN93+G4+I",
         {},
         {{"kappa_AG",
           [](double x) { return 0.5 * std::erfc(-(std::log(x) - 1.0) / (1.25 * std::sqrt(2.0))); }},
          {"freq_C", beta(1, 3)},
          {"alpha", [](double x) { return 1.0 - std::exp(-x); }},
          {"pinv", [](double x) { return x; }}}},
        {"GTR", {"frequencies=dirichlet(2,2,2,2)"},
         {{"rate_AG", beta(1, 5)}, {"rate_GT", beta(1, 5)}, {"freq_T", beta(2, 6)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        RunSettings s = priorSettings(0);
        s.model.substitutionModel = c.model;
        std::string message;
        std::optional<SubstitutionParameters> parameters =
            SubstitutionParameters::make(c.model, false, c.priors, *data, message);
        ASSERT_TRUE(parameters) << message;
        Chain chain(s, data.get(), StartTree::upgma(*data, 1.0), 1.0, 1.0, 77u, 5u, &*parameters);
        // The parameters' moves come often, so that their marginals get a large ESS.
        for (const SubstitutionParameters::Block& b : parameters->blocks()) {
            ASSERT_TRUE(chain.setMoveWeight(b.name, 40.0));
        }
        ASSERT_TRUE(chain.initialize(message)) << message;
        for (int i = 0; i < 20000; ++i) chain.step();
        const std::vector<std::string>& columns = parameters->columns();
        std::vector<std::vector<double>> series(columns.size());
        std::vector<double> row;
        for (int k = 0; k < 20000; ++k) {
            for (int i = 0; i < 20; ++i) chain.step();
            row.clear();
            chain.parameters()->appendColumnValues(row);
            for (std::size_t j = 0; j < row.size(); ++j) series[j].push_back(row[j]);
        }
        for (const auto& [name, cdf] : c.marginals) {
            const std::size_t j =
                std::find(columns.begin(), columns.end(), name) - columns.begin();
            ASSERT_LT(j, columns.size()) << name;
            const double ess = testing_support::essWithPower(series[j], name.c_str());
            EXPECT_LT(ksDistance(series[j], cdf), 1.95 / std::sqrt(ess))
                << name << " (ESS " << ess << ")";
        }
    }
}

// --fix-topology keeps every link of the start tree while the ages move.
TEST(ChainTest, FixedTopologyKeepsTheLinks) {
    testing_support::SimulatedData sim = testing_support::simulate(8, 100, 3, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);
    RunSettings s;
    s.fixTopology = true;
    s.burnin = 500;
    const TimeTree start = StartTree::upgma(*data, 1.0);
    Chain chain(s, data.get(), start, 1.0, 1.0, 5u, 9u);
    std::string message;
    ASSERT_TRUE(chain.initialize(message));
    for (int i = 0; i < 3000; ++i) chain.step();
    int agesMoved = 0;
    for (int v = 0; v < start.numberOfNodes(); ++v) {
        EXPECT_EQ(chain.tree().parent(v), start.parent(v));
        EXPECT_EQ(chain.tree().left(v), start.left(v));
        agesMoved += chain.tree().age(v) != start.age(v);
    }
    EXPECT_EQ(agesMoved, start.numberOfTips() - 1);
}

// A chain restored from a snapshot goes on exactly as the chain it was taken from.
TEST(ChainTest, SnapshotContinuesBitForBit) {
    testing_support::SimulatedData sim = testing_support::simulate(6, 100, 8, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);
    RunSettings s = fullModel();
    TimeTree start = StartTree::upgma(*data, 1.0);
    StartTree::scaleHeight(start, 1.0);
    std::string message;
    for (const bool birthDeath : {false, true}) {
        SCOPED_TRACE(birthDeath ? "birth-death" : "yule");
        if (birthDeath) {
            s.model.treePrior = ModelSettings::TreePrior::kBirthDeath;
            s.model.samplingProportion = 0.3;
        }
        Chain a(s, data.get(), start, 1.0, 1.0, 77u, 88u, nullptr, 0.4);
        ASSERT_TRUE(a.initialize(message));
        for (int i = 0; i < 700; ++i) a.step();  // inside the burn-in: the tuning state matters
        const ChainSnapshot snap = a.snapshot();
        Chain b(s, data.get(), start, 3.0, 2.0, 1u, 1u, nullptr, 0.9);
        ASSERT_TRUE(b.restoreFrom(snap, message)) << message;
        ASSERT_TRUE(b.initialize(message)) << message;
        for (int i = 0; i < 2000; ++i) {
            a.step();
            b.step();
        }
        EXPECT_EQ(a.tree(), b.tree());
        EXPECT_EQ(a.birthRate(), b.birthRate());
        EXPECT_EQ(a.turnover(), b.turnover());
        EXPECT_EQ(a.clockRate(), b.clockRate());
        EXPECT_EQ(a.posterior().value(), b.posterior().value());
        const auto ra = a.moveReports(), rb = b.moveReports();
        for (std::size_t k = 0; k < ra.size(); ++k) {
            EXPECT_EQ(ra[k].stepSize, rb[k].stepSize) << ra[k].name;
            EXPECT_EQ(ra[k].accepted, rb[k].accepted) << ra[k].name;
        }
    }
    s.model.treePrior = ModelSettings::TreePrior::kYule;
    Chain a(s, data.get(), start, 1.0, 1.0, 77u, 88u);
    ASSERT_TRUE(a.initialize(message));
    for (int i = 0; i < 700; ++i) a.step();
    const ChainSnapshot snap = a.snapshot();
    Chain b(s, data.get(), start, 3.0, 2.0, 1u, 1u);

    // A snapshot of another shape, or with a broken tree, is refused.
    ChainSnapshot bad = snap;
    bad.lefts[0] = bad.rights[0];
    EXPECT_FALSE(b.restoreFrom(bad, message));
    bad = snap;
    bad.logSteps.pop_back();
    EXPECT_FALSE(b.restoreFrom(bad, message));
}

// The regraft proposes in the burn-in alone unless it is given a weight, which then holds in
// both phases; a snapshot taken in the burn-in (above) continues with the burn-in's weights.
TEST(ChainTest, TheRegraftHasItsOwnWeightInTheBurnIn) {
    testing_support::SimulatedData sim = testing_support::simulate(6, 100, 8, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);
    RunSettings s;
    s.iterations = 3000;
    s.burnin = 1000;
    TimeTree start = StartTree::upgma(*data, 1.0);
    std::string message;
    auto regraft = [](const Chain& c) {
        for (const Chain::MoveReport& r : c.moveReports()) {
            if (r.name == "regraft") return r;
        }
        ADD_FAILURE() << "no regraft";
        return Chain::MoveReport{};
    };
    for (const double given : {-1.0, 2.0}) {
        SCOPED_TRACE(given);
        Chain c(s, data.get(), start, 1.0, 1.0, 5u, 6u);
        if (given >= 0.0) {
            ASSERT_TRUE(c.setMoveWeight("regraft", given));
        }
        ASSERT_TRUE(c.initialize(message));
        for (int i = 0; i < 3000; ++i) c.step();
        const Chain::MoveReport r = regraft(c);
        EXPECT_EQ(r.burninWeight, given < 0.0 ? 1.0 : given);
        EXPECT_EQ(r.weight, given < 0.0 ? 0.0 : given);
        EXPECT_GT(r.proposedInBurnin, 0);
        EXPECT_EQ(r.proposed > 0, given > 0.0);
    }
    // Without a burn-in it never proposes, and its report has no weight of a burn-in.
    s.burnin = 0;
    Chain c(s, data.get(), start, 1.0, 1.0, 5u, 6u);
    ASSERT_TRUE(c.initialize(message));
    for (int i = 0; i < 1000; ++i) c.step();
    const Chain::MoveReport r = regraft(c);
    EXPECT_EQ(r.burninWeight, 0.0);
    EXPECT_EQ(r.proposedInBurnin + r.proposed, 0);
}

}  // namespace
