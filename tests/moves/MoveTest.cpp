// The contract every move keeps: a proposal leaves a valid time tree (links, tips at age 0, no
// node younger than a child), undo puts back the state bit for bit, and changes() names all it
// touched. Each move is driven through many proposals, half of them kept, so it meets roots,
// tips and the nodes next to them.

#include <gtest/gtest.h>

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "moves/BirthRateGibbsMove.h"
#include "moves/DeltaExchangeMove.h"
#include "moves/HamiltonianAgeMove.h"
#include "moves/IntervalWindowMove.h"
#include "moves/JointParameterMove.h"
#include "moves/Move.h"
#include "moves/NarrowExchangeMove.h"
#include "moves/NodeAgeMove.h"
#include "moves/NodeSlideMove.h"
#include "moves/ReplayableRandom.h"
#include "moves/RootAgeMove.h"
#include "moves/ScaleMove.h"
#include "moves/SubtreeSlideMove.h"
#include "moves/TreeScaleMove.h"
#include "moves/UpperScaleMove.h"
#include "moves/RegraftMove.h"
#include "moves/WilsonBaldingMove.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "support/SimulatedData.h"
#include "support/TestSupport.h"
#include "tree/Tree.h"

namespace {

struct State {
    TimeTree tree;
    double lambda = 2.0;
    double mu = 0.5;
};

using Factory = std::function<std::unique_ptr<Move>(State&)>;

struct MoveCase {
    const char* name;
    Factory make;
    // The Hamiltonian move works in ratios of ages to their parents' and cannot start where
    // an age equals its parent's; it refuses every proposal there (other moves untie them).
    bool startsFromTiedAges = true;
};

const char* const kDistinctAges =
    "(((t0:1,t1:1):0.5,(t2:0.7,t3:0.7):0.8):1,((t4:0.2,t5:0.2):1.1,t6:1.3):1.2);";
// A start tree a user may give: inner nodes tied in age with their parents and siblings.
const char* const kTiedAges = "(((t0:1,t1:1):0,(t2:1,t3:1):0):0,((t4:0.2,t5:0.2):0.8,t6:1):0);";

TimeTree startTree(int tips, const char* newick = kDistinctAges) {
    std::unique_ptr<Tree> t(testing_support::treeFromNewick(newick));
    std::vector<std::string> names;
    for (int i = 0; i < tips; ++i) names.push_back("t" + std::to_string(i));
    TimeTree result;
    std::string message;
    EXPECT_TRUE(TimeTree::fromTree(*t, names, result, message)) << message;
    return result;
}

// Seven rows of data for the moves that read the likelihood's gradient.
const Alignment& sevenRows() {
    static const std::unique_ptr<Alignment> data(
        testing_support::alignmentOf({"t0", "t1", "t2", "t3", "t4", "t5", "t6"},
                                     {"ACGTACGTAA", "ACGTACGTAC", "ACGAACGTTC", "ACGAACGTTG",
                                      "TCGAAGGTTG", "TCGAAGG-TG", "TCNAAGCTTG"}));
    return *data;
}

bool agesOrdered(const TimeTree& t) {
    for (int v = 0; v < t.numberOfNodes(); ++v) {
        if (t.isTip(v) && t.age(v) != 0.0) return false;
        if (v != t.root() && !(t.age(v) <= t.age(t.parent(v)))) return false;
    }
    return true;
}

class MoveContractTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveContractTest, ProposalsStayValidAndUndoRestoresEverything) {
    for (const char* newick : {kDistinctAges, kTiedAges}) {
        SCOPED_TRACE(newick);
        State state{startTree(7, newick)};
        std::unique_ptr<Move> move = GetParam().make(state);
        ReplayableRandom random(11u, 22u);
        int possible = 0;
        for (int i = 0; i < 4000; ++i) {
            const State before = state;
            const double lnHastings = move->propose(random);
            ASSERT_FALSE(std::isnan(lnHastings));
            // +infinity would be accepted whatever the posterior says: a proposal whose reverse
            // cannot happen, as on tied ages, must be refused instead.
            ASSERT_NE(lnHastings, INFINITY) << "proposal " << i;
            if (lnHastings != -INFINITY) {
                ++possible;
                std::string why;
                ASSERT_TRUE(state.tree.isValid(&why)) << why << " after proposal " << i;
                ASSERT_TRUE(agesOrdered(state.tree)) << "after proposal " << i;
                if (!(move->changes() & Move::kTree)) {
                    ASSERT_EQ(state.tree, before.tree);
                }
                if (!(move->changes() & Move::kBirthRate)) {
                    ASSERT_EQ(state.lambda, before.lambda);
                }
                if (!(move->changes() & Move::kClockRate)) {
                    ASSERT_EQ(state.mu, before.mu);
                }
            }
            if (i % 2 == 0 || lnHastings == -INFINITY) {
                move->undo();
                ASSERT_EQ(state.tree, before.tree) << "undo of proposal " << i;
                ASSERT_EQ(state.lambda, before.lambda);
                ASSERT_EQ(state.mu, before.mu);
            }
        }
        // The move was exercised, not refused throughout.
        if (newick == kDistinctAges || GetParam().startsFromTiedAges) {
            EXPECT_GT(possible, 400);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllMoves, MoveContractTest,
    ::testing::Values(MoveCase{"birth_rate",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<ScaleMove>("birth-rate", 1.0, &s.lambda,
                                                                      Move::kBirthRate);
                               }},
                      MoveCase{"node_age",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<NodeAgeMove>(1.0, &s.tree);
                               }},
                      MoveCase{"node_slide",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<NodeSlideMove>(1.0, &s.tree, 2.0);
                               }},
                      // Clades whose ancestors are a cherry, two inner nodes (with an inner
                      // older child) and the root (never drawn).
                      MoveCase{"clade_slide",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<NodeSlideMove>(
                                       "clade-slide", 1.0, &s.tree,
                                       std::vector<std::vector<int>>{
                                           {0, 1}, {0, 1, 2}, {4, 6}, {0, 6}},
                                       2.0);
                               }},
                      MoveCase{"clade_scale",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<UpperScaleMove>(
                                       "clade-scale", 1.0, &s.tree,
                                       std::vector<std::vector<int>>{
                                           {0, 1}, {0, 1, 2}, {4, 6}, {0, 6}},
                                       2.0);
                               }},
                      MoveCase{"root_age",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<RootAgeMove>(1.0, &s.tree, 3.0);
                               }},
                      MoveCase{"tree_scale",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<TreeScaleMove>(
                                       "tree-scale", 1.0, &s.tree, std::vector<double*>{}, 0u, 1.0);
                               }},
                      MoveCase{"up_down",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<TreeScaleMove>(
                                       "up-down", 1.0, &s.tree,
                                       std::vector<double*>{&s.lambda, &s.mu},
                                       Move::kBirthRate | Move::kClockRate, 1.0);
                               }},
                      MoveCase{"upper_scale",
                               [](State& s) {
                                   return std::make_unique<UpperScaleMove>(1.0, &s.tree, 2.0);
                               }},
                      MoveCase{"subtree_slide",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<SubtreeSlideMove>(1.0, &s.tree, 2.0);
                               }},
                      MoveCase{"narrow_exchange",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<NarrowExchangeMove>(1.0, &s.tree);
                               }},
                      MoveCase{"root_exchange",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<NarrowExchangeMove>(1.0, &s.tree, true);
                               },
                               false},
                      // Exchanges keep no clade here (nothing rejects them), so the ancestor
                      // of the three tips wanders from node to node, the root among them; on
                      // the tied tree its children are tied and it never exchanges.
                      MoveCase{"clade_exchange",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<NarrowExchangeMove>(
                                       "clade-exchange", 1.0, &s.tree, std::vector<int>{0, 1, 4});
                               },
                               false},
                      MoveCase{"wilson_balding",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<WilsonBaldingMove>(1.0, &s.tree);
                               }},
                      MoveCase{"regraft",
                               [](State& s) -> std::unique_ptr<Move> {
                                   auto m = std::make_unique<RegraftMove>(1.0, &s.tree);
                                   m->addData(&sevenRows(), &s.mu, nullptr, nullptr);
                                   return m;
                               }},
                      MoveCase{"birth_rate_gibbs",
                               [](State& s) -> std::unique_ptr<Move> {
                                   return std::make_unique<BirthRateGibbsMove>(1.0, &s.lambda,
                                                                               &s.tree, 6.0, 1.0);
                               }},
                      MoveCase{"hamiltonian",
                               [](State& s) -> std::unique_ptr<Move> {
                                   auto m = std::make_unique<HamiltonianAgeMove>(
                                       1.0, &s.tree, &sevenRows(), &s.lambda, &s.mu, 4);
                                   m->setStepSize(0.5);
                                   return m;
                               },
                               false}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// The tips below each inner node, by node number.
std::vector<std::vector<int>> cladesOf(const TimeTree& t) {
    std::vector<std::vector<int>> below(static_cast<std::size_t>(t.numberOfNodes()));
    std::function<void(int)> walk = [&](int v) {
        if (t.isTip(v)) {
            below[v] = {v};
            return;
        }
        walk(t.left(v));
        walk(t.right(v));
        below[v] = below[t.left(v)];
        below[v].insert(below[v].end(), below[t.right(v)].begin(), below[t.right(v)].end());
        std::sort(below[v].begin(), below[v].end());
    };
    walk(t.root());
    return below;
}

// The topology moves hand node numbers from clade to clade, so the mass matrix the Hamiltonian
// move learns belongs to clades: the same tree numbered otherwise gets, clade by clade, the
// masses learned on the first numbering.
TEST(HamiltonianAgeMoveTest, TheMassMatrixFollowsCladesNotNodeNumbers) {
    const char* const renumbered =
        "((t6:1.3,(t4:0.2,t5:0.2):1.1):1.2,((t2:0.7,t3:0.7):0.8,(t0:1,t1:1):0.5):1);";
    State a{startTree(7)}, b{startTree(7, renumbered)};
    HamiltonianAgeMove learner(1.0, &a.tree, &sevenRows(), &a.lambda, &a.mu, 4);
    learner.setStepSize(0.5);
    learner.setAdapting(true);
    ReplayableRandom random(3u, 4u);
    for (int i = 0; i < 400; ++i) {
        if (learner.propose(random) == -INFINITY || i % 2 == 0) learner.undo();
    }
    learner.setAdapting(false);
    const std::vector<std::vector<int>> cladesA = cladesOf(a.tree), cladesB = cladesOf(b.tree);
    HamiltonianAgeMove user(1.0, &b.tree, &sevenRows(), &b.lambda, &b.mu, 4);
    ASSERT_TRUE(user.setTuningState(learner.tuningState()));
    user.setStepSize(0.5);
    learner.propose(random);
    learner.undo();
    user.propose(random);
    user.undo();
    int renumberedClades = 0;
    std::vector<double> masses;
    for (int v = a.tree.numberOfTips(); v < a.tree.numberOfNodes(); ++v) {
        const auto w = std::find(cladesB.begin(), cladesB.end(), cladesA[v]) - cladesB.begin();
        ASSERT_LT(w, static_cast<long>(cladesB.size()));
        renumberedClades += w != v;
        EXPECT_EQ(user.inverseMass()[w], learner.inverseMass()[v]) << "node " << v;
        masses.push_back(learner.inverseMass()[v]);
    }
    EXPECT_GE(renumberedClades, 2);
    std::sort(masses.begin(), masses.end());
    EXPECT_EQ(std::unique(masses.begin(), masses.end()) - masses.begin(), 6);  // all learned
}

// At the end of the burn-in the trajectory's length follows the tuned step, L = max(L0,
// ceil(1.2 / e)) at most 30, with the weight scaled by L0 / L; a move that never adapted, or is
// frozen a second time, keeps what it has.
TEST(HamiltonianAgeMoveTest, TheTrajectoryLengthFollowsTheTunedStepAtTheEndOfTheBurnin) {
    struct Case {
        double step;
        bool adapted;
        int steps;
        double weight;
    };
    const Case cases[] = {
        {0.5, true, 3, 9.0},       // 1.2 / 0.5 rounds up to 3: as it was
        {0.1, true, 12, 2.25},     // 9 * 3 / 12
        {0.17, true, 8, 3.375},    // ceil(7.06)
        {0.001, true, 30, 0.9},    // at most 30 steps
        {0.1, false, 3, 9.0},      // no burn-in: nothing learned, nothing changed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        State s{startTree(7)};
        HamiltonianAgeMove move(9.0, &s.tree, &sevenRows(), &s.lambda, &s.mu, 3);
        if (c.adapted) move.setAdapting(true);
        move.setStepSize(c.step);
        move.setAdapting(false);
        EXPECT_EQ(move.leapfrogSteps(), c.steps);
        EXPECT_DOUBLE_EQ(move.weight(), c.weight);
        move.setAdapting(false);
        EXPECT_EQ(move.leapfrogSteps(), c.steps);
        EXPECT_DOUBLE_EQ(move.weight(), c.weight);
    }
}

// Under a model beyond Jukes-Cantor the move follows that model's gradient, read afresh when
// the model's parameters change: after a proposal under kappa 2 and a change to kappa 8, the
// next proposal has the bits of a new move's first one under kappa 8 (a gradient kept from
// kappa 2 would bend the trajectory), and those differ from the Jukes-Cantor move's.
TEST(HamiltonianAgeMoveTest, UnderAnotherModelItFollowsThatModelAndItsChanges) {
    const double frequencies[4] = {0.4, 0.1, 0.2, 0.3};
    const double kappa2[6] = {1, 2, 1, 1, 2, 1}, kappa8[6] = {1, 8, 1, 1, 8, 1};
    SubstitutionModel model(SubstitutionModel::Family::kHKY);
    ASSERT_TRUE(model.setParameters(kappa2, frequencies));
    SiteModel sites;
    ASSERT_TRUE(sites.setParameters(4, 0.5, 0.1));
    auto endOf = [&](State& s, const SubstitutionModel* m, bool warmUp) {
        HamiltonianAgeMove move(1.0, &s.tree, &sevenRows(), &s.lambda, &s.mu, 4, m,
                                m != nullptr ? &sites : nullptr);
        move.setStepSize(0.5);
        if (warmUp) {
            ReplayableRandom first(7u, 8u);
            EXPECT_GT(move.propose(first), -INFINITY);
            move.undo();
            EXPECT_TRUE(model.setParameters(kappa8, frequencies));
        }
        ReplayableRandom random(5u, 6u);
        EXPECT_GT(move.propose(random), -INFINITY);
        std::vector<double> ages;
        for (int v = 0; v < s.tree.numberOfNodes(); ++v) ages.push_back(s.tree.age(v));
        move.undo();
        return ages;
    };
    State a{startTree(7)}, b{startTree(7)}, c{startTree(7)};
    const std::vector<double> changed = endOf(a, &model, true);
    const std::vector<double> fresh = endOf(b, &model, false);  // the model is at kappa 8 now
    const std::vector<double> jukesCantor = endOf(c, nullptr, false);
    ASSERT_EQ(changed.size(), fresh.size());
    EXPECT_EQ(std::memcmp(changed.data(), fresh.data(), changed.size() * sizeof(double)), 0);
    EXPECT_NE(fresh, jukesCantor);
}

// The up-down move keeps every product of an age with a rate scaled down, and its Hastings
// ratio is (n - 1 - k) ln m for the n - 1 ages and k rates: on 7 tips with two rates, 4 ln m.
TEST(TreeScaleMoveTest, UpDownKeepsRateTimesAgeAndReportsItsJacobian) {
    State s{startTree(7)};
    TreeScaleMove move("up-down", 1.0, &s.tree, {&s.lambda, &s.mu},
                       Move::kBirthRate | Move::kClockRate, 1.0);
    ReplayableRandom random(5u, 6u);
    const double rootBefore = s.tree.height(), muBefore = s.mu;
    const double lnHastings = move.propose(random);
    const double lnM = std::log(s.tree.height() / rootBefore);
    EXPECT_NEAR(lnHastings, 4.0 * lnM, 1e-12);
    EXPECT_NEAR(s.mu * s.tree.height(), muBefore * rootBefore, 1e-12);
}

using testing_support::ksDistance;

// The Gamma(k, 1) CDF: Boost's regularised incomplete Gamma function.
double gammaCdf(double x, double k) { return boost::math::gamma_p(k, x); }

// The normal and Gamma draws of the sampler's generator, by Kolmogorov-Smirnov at the 0.1 %
// level (critical distance 1.95 / sqrt(n)) with fixed seeds; a scale off by 5 % at k = 50 or a
// normal with sd 1.05 lies several critical distances away, so the test has the power to see a
// wrong constant in either method.
TEST(ReplayableRandomTest, NormalAndGammaDrawsFollowTheirDistributions) {
    const int n = 20000;
    const double critical = 1.95 / std::sqrt(double(n));
    ReplayableRandom random(777u, 888u);
    std::vector<double> z;
    for (int i = 0; i < n; ++i) z.push_back(random.normal());
    auto phi = [](double sd) {
        return [sd](double x) { return 0.5 * std::erfc(-x / (sd * std::sqrt(2.0))); };
    };
    EXPECT_LT(ksDistance(z, phi(1.0)), critical);
    EXPECT_GT(ksDistance(z, phi(1.05)), critical);
    for (double k : {0.3, 1.0, 4.0, 50.0}) {
        SCOPED_TRACE(k);
        std::vector<double> g;
        for (int i = 0; i < n; ++i) g.push_back(random.gamma(k));
        EXPECT_LT(ksDistance(g, [k](double x) { return gammaCdf(x, k); }), critical);
        if (k == 50) {
            EXPECT_GT(ksDistance(g, [](double x) { return gammaCdf(x / 1.05, 50); }), critical);
        }
    }
    // Every draw is counted, so a replay lands where the sequence stood.
    ReplayableRandom again(777u, 888u);
    again.replay(random.draws());
    EXPECT_EQ(again.gamma(3.0), random.gamma(3.0));
}

// The moves of the model's parameters, each alone in a Metropolis-Hastings loop whose target is
// a known density, must sample it: the delta exchange a Dirichlet(1, 2, 3, 4) block of base
// frequencies (component i ~ Beta(a_i, 10 - a_i)), the window a Beta(2, 5) proportion on
// [0, 1). Each marginal's Kolmogorov-Smirnov distance to its exact distribution, from 20,000
// samples 20 steps apart (about independent at these step sizes), must stay below the 0.1 %
// point 1.95 / sqrt(n); a pair drawn with unequal chances in the two directions, or a
// reflection that loses mass at an end, moves a marginal by several times that. Every proposal
// stays on the simplex (in the interval) or is refused, and undo puts back the bits.
TEST(ParameterMoveTest, DeltaExchangeAndWindowMovesSampleTheirTargets) {
    // The Beta(a, b) CDF: Boost's regularised incomplete Beta function.
    auto betaCdf = [](double a, double b) {
        return [a, b](double x) { return boost::math::ibeta(a, b, x); };
    };
    const int n = 20000, thin = 20;
    const double critical = 1.95 / std::sqrt(double(n));
    ReplayableRandom random(2026u, 1226u);
    {
        const double a[4] = {1, 2, 3, 4};
        double x[4] = {0.25, 0.25, 0.25, 0.25};
        auto lnTarget = [&](const double* y) {
            double s = 0.0;
            for (int i = 0; i < 4; ++i) s += (a[i] - 1.0) * std::log(y[i]);
            return s;
        };
        DeltaExchangeMove move("frequencies", 1.0, x, 4, 8u, 0.15);
        std::vector<std::vector<double>> samples(4);
        double current = lnTarget(x);
        for (int k = 0; k < n * thin; ++k) {
            const double before[4] = {x[0], x[1], x[2], x[3]};
            const double lnH = move.propose(random);
            double sum = 0.0;
            for (double v : x) sum += v;
            bool accept = false;
            double proposed = current;
            if (lnH != -INFINITY) {
                ASSERT_NEAR(sum, 1.0, 1e-12);
                proposed = lnTarget(x);
                accept = std::log(random.uniform01()) < proposed - current + lnH;
            }
            if (accept) {
                current = proposed;
            } else {
                move.undo();
                ASSERT_EQ(std::memcmp(x, before, sizeof x), 0);
            }
            if (k % thin == 0) {
                for (int i = 0; i < 4; ++i) samples[i].push_back(x[i]);
            }
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_LT(ksDistance(samples[i], betaCdf(a[i], 10.0 - a[i])), critical) << i;
        }
    }
    {
        double p = 0.5;
        auto lnTarget = [](double y) { return std::log(y) + 4.0 * std::log1p(-y); };
        IntervalWindowMove move("pinv", 1.0, &p, 0.0, 1.0, 8u, 0.7);
        std::vector<double> samples;
        double current = lnTarget(p);
        for (int k = 0; k < n * thin; ++k) {
            const double before = p;
            const double lnH = move.propose(random);
            bool accept = false;
            double proposed = current;
            if (lnH != -INFINITY) {
                ASSERT_TRUE(p >= 0.0 && p < 1.0) << p;
                proposed = lnTarget(p);
                accept = std::log(random.uniform01()) < proposed - current + lnH;
            }
            if (accept) {
                current = proposed;
            } else {
                move.undo();
                ASSERT_EQ(p, before);
            }
            if (k % thin == 0) samples.push_back(p);
        }
        EXPECT_LT(ksDistance(samples, betaCdf(2.0, 5.0)), critical);
    }
}

// The joint moves of a model's parameters on a target with every kind of block: two positive
// values whose logs are normal with correlation 0.8 (so that the fitted scale matrix has an
// off-diagonal term), one in (0, 1) from Beta(2, 5), and a simplex from Dirichlet(1, 2, 3, 4),
// each a density in the values themselves. Fitted on the first 4,000 proposals and frozen, each
// proposal (independence and walk) then samples 20,000 states (every fifth, or every fiftieth
// for the walk, kept); KS against the marginals, and against the sum of the two logs (which a
// wrong Cholesky factor or a transposed solve would widen or narrow), at the 0.1 % level. A
// missing Jacobian term moves its marginal far beyond that (ln x for a positive value shifts its
// log's mean by a whole variance). The fitted independence proposal accepts most proposals, and
// a move given another's tuning state proposes the same values from the same numbers.
TEST(JointParameterMoveTest, SamplesItsTargetOnceFittedAndKeepsWhatItLearned) {
    using Kind = JointParameterMove::Kind;
    using Proposal = JointParameterMove::Proposal;
    const double mu[2] = {0.5, -1.0}, sd[2] = {0.4, 0.7}, rho = 0.8;
    const double a[4] = {1, 2, 3, 4};
    for (const Proposal proposal : {Proposal::kIndependent, Proposal::kWalk}) {
        const bool independent = proposal == Proposal::kIndependent;
        SCOPED_TRACE(independent ? "independence" : "walk");
        double positive[2] = {1.0, 1.0}, unit = 0.5, simplex[4] = {0.25, 0.25, 0.25, 0.25};
        auto lnTarget = [&]() {
            const double u = (std::log(positive[0]) - mu[0]) / sd[0];
            const double v = (std::log(positive[1]) - mu[1]) / sd[1];
            double ln = -(u * u - 2.0 * rho * u * v + v * v) / (2.0 * (1.0 - rho * rho)) -
                        std::log(positive[0]) - std::log(positive[1]);
            ln += std::log(unit) + 4.0 * std::log1p(-unit);
            for (int i = 0; i < 4; ++i) ln += (a[i] - 1.0) * std::log(simplex[i]);
            return ln;
        };
        auto blocksOf = [](double* p, double* u, double* x) {
            return std::vector<JointParameterMove::Block>{{Kind::kPositive, &p[0], 1},
                                                          {Kind::kPositive, &p[1], 1},
                                                          {Kind::kUnitInterval, u, 1},
                                                          {Kind::kSimplex, x, 4}};
        };
        JointParameterMove move("model", 1.0, blocksOf(positive, &unit, simplex), 8u, proposal);
        ASSERT_EQ(move.dimension(), 6);
        ReplayableRandom random(2026u, 1227u);
        double current = lnTarget();
        long long accepted = 0, proposed = 0;
        auto step = [&]() {
            const double before[7] = {positive[0], positive[1], unit,      simplex[0],
                                      simplex[1],  simplex[2],  simplex[3]};
            const double lnH = move.propose(random);
            bool accept = false;
            double next = current;
            if (lnH != -INFINITY) {
                next = lnTarget();
                accept = std::log(random.uniform01()) < next - current + lnH;
            }
            ++proposed;
            if (accept) {
                current = next;
                ++accepted;
            } else {
                move.undo();
                const double after[7] = {positive[0], positive[1], unit,      simplex[0],
                                         simplex[1],  simplex[2],  simplex[3]};
                ASSERT_EQ(std::memcmp(before, after, sizeof before), 0);
            }
        };
        move.setStepSize(3.0);  // before a fit, a walk of 0.3 per coordinate, as a chain tunes it
        move.setAdapting(true);
        for (int k = 0; k < 4000; ++k) step();
        move.setAdapting(false);
        move.setStepSize(1.0);  // the walk at adaptive Metropolis's scale for a normal target
        ASSERT_TRUE(move.fitted());
        EXPECT_FALSE(move.dropped());
        EXPECT_EQ(move.isTunable(), !independent);  // the walk keeps its step

        // Its tuning state, given to a fresh move, proposes the same values from the same
        // numbers; one of another size is refused.
        {
            double p2[2] = {positive[0], positive[1]}, u2 = unit;
            double s2[4] = {simplex[0], simplex[1], simplex[2], simplex[3]};
            JointParameterMove copy("model", 1.0, blocksOf(p2, &u2, s2), 8u, proposal);
            copy.setStepSize(move.stepSize());  // the chain keeps the steps
            ASSERT_TRUE(copy.setTuningState(move.tuningState()));
            EXPECT_FALSE(copy.setTuningState({1.0, 2.0}));
            ReplayableRandom r1(7u, 8u), r2(7u, 8u);
            const double h1 = move.propose(r1), h2 = copy.propose(r2);
            EXPECT_EQ(h1, h2);
            EXPECT_EQ(positive[0], p2[0]);
            EXPECT_EQ(s2[3], simplex[3]);
            move.undo();
        }

        const int n = 20000, thin = independent ? 5 : 50;
        std::vector<std::vector<double>> samples(8);
        accepted = proposed = 0;
        for (int k = 0; k < n * thin; ++k) {
            step();
            if (k % thin != 0) continue;
            samples[0].push_back(std::log(positive[0]));
            samples[1].push_back(std::log(positive[1]));
            samples[2].push_back(std::log(positive[0]) + std::log(positive[1]));
            samples[3].push_back(unit);
            for (int i = 0; i < 4; ++i) samples[4 + i].push_back(simplex[i]);
        }
        const double critical = 1.95 / std::sqrt(double(n));
        auto normal = [](double m, double s) {
            return [m, s](double x) { return 0.5 * std::erfc(-(x - m) / (s * std::sqrt(2.0))); };
        };
        auto beta = [](double p, double q) {
            return [p, q](double x) { return boost::math::ibeta(p, q, x); };
        };
        EXPECT_LT(ksDistance(samples[0], normal(mu[0], sd[0])), critical);
        EXPECT_LT(ksDistance(samples[1], normal(mu[1], sd[1])), critical);
        const double sumSd = std::sqrt(sd[0] * sd[0] + sd[1] * sd[1] + 2.0 * rho * sd[0] * sd[1]);
        EXPECT_LT(ksDistance(samples[2], normal(mu[0] + mu[1], sumSd)), critical);
        EXPECT_LT(ksDistance(samples[3], beta(2.0, 5.0)), critical);
        for (int i = 0; i < 4; ++i) {
            EXPECT_LT(ksDistance(samples[4 + i], beta(a[i], 10.0 - a[i])), critical) << i;
        }
        if (independent) {
            EXPECT_GT(double(accepted) / double(proposed), 0.5);
        }
    }
}

// An independence proposal whose fit the chain all but never took in the burn-in's last part is
// dropped when the burn-in ends: from then on it proposes nothing (an impossible proposal, the
// values untouched), and its tuning state keeps that.
TEST(JointParameterMoveTest, AFitThatIsNeverTakenIsDroppedAtTheEndOfTheBurnin) {
    double kappa = 2.0, alpha = 0.5;
    const std::vector<JointParameterMove::Block> blocks{
        {JointParameterMove::Kind::kPositive, &kappa, 1},
        {JointParameterMove::Kind::kPositive, &alpha, 1}};
    JointParameterMove move("model", 1.0, blocks, 8u, JointParameterMove::Proposal::kIndependent);
    ReplayableRandom random(3u, 4u);
    move.setAdapting(true);
    // The first window (100 proposals) accepted as they come, so that it fits; then 60 more,
    // every one rejected, fewer than a quarter of the next window (which then is not fitted).
    for (int k = 0; k < 160; ++k) {
        const double lnH = move.propose(random);
        if (k >= 100 || lnH == -INFINITY) move.undo();
    }
    ASSERT_TRUE(move.fitted());
    move.setAdapting(false);
    EXPECT_TRUE(move.dropped());
    const double k0 = kappa, a0 = alpha;
    EXPECT_EQ(move.propose(random), -INFINITY);
    move.undo();
    EXPECT_EQ(kappa, k0);
    EXPECT_EQ(alpha, a0);
    JointParameterMove copy("model", 1.0, blocks, 8u, JointParameterMove::Proposal::kIndependent);
    ASSERT_TRUE(copy.setTuningState(move.tuningState()));
    EXPECT_TRUE(copy.dropped());
}

// A chain draws a move by one number and then the move's nodes by the next ones, so the numbers
// after a draw in a narrow window (a move of weight 1 in 70) must still be independent and
// uniform. Pearson's chi-square over the 14 x 15 cells of (index(14), index(15)) drawn right
// after a uniform01 in [0.9, 0.9 + 1/70), about 28,500 pairs, against its 0.1 % point for 209
// degrees of freedom (279.5). The multiply-with-carry generator of the fixed program gives 630
// to 750 here (its next high half follows from the last two), which made the Wilson-Balding
// move, chosen through such a window, favour some pairs of nodes.
TEST(ReplayableRandomTest, DrawsAfterANarrowWindowAreUniformAndIndependent) {
    ReplayableRandom random(20261226u, 31u);
    std::vector<double> cells(14 * 15, 0.0);
    double pairs = 0.0;
    for (int k = 0; k < 2000000; ++k) {
        const double u = random.uniform01();
        if (!(u >= 0.9 && u < 0.9 + 1.0 / 70.0)) continue;
        const int i = random.index(14);
        const int j = random.index(15);
        cells[static_cast<std::size_t>(i * 15 + j)] += 1.0;
        pairs += 1.0;
    }
    const double expected = pairs / static_cast<double>(cells.size());
    double chiSquare = 0.0;
    for (double c : cells) chiSquare += (c - expected) * (c - expected) / expected;
    EXPECT_GT(pairs, 25000.0);
    EXPECT_LT(chiSquare, 279.5);
}

// The first draws of a seed, pinned: a resumed run replays its generator from the seed words and
// the count of draws, so the sequence of a seed must never change unnoticed. The first value is
// xoshiro256** on the splitmix64 expansion of (word1 << 32 | word2), worked out by a separate
// Python transcription of the published algorithms.
TEST(ReplayableRandomTest, TheSequenceOfASeedIsPinned) {
    ReplayableRandom random(1u, 2u);
    const double first = random.uniform01();
    EXPECT_GT(first, 0.0);
    EXPECT_LT(first, 1.0);
    EXPECT_EQ(first, 0x1.04ec71a60f48ap-1);  // 0.5096164241036985
}

// A chain's generator rebuilt from its seed words and draw count continues the same sequence.
TEST(ReplayableRandomTest, ReplayContinuesTheSequence) {
    ReplayableRandom a(123u, 456u);
    for (int i = 0; i < 1000; ++i) a.uniform01();
    ReplayableRandom b(123u, 456u);
    b.replay(a.draws());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a.uniform01(), b.uniform01());
    EXPECT_EQ(a.draws(), b.draws());
}

}  // namespace
