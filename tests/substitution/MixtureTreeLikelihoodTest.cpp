#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/MixtureTreeLikelihood.h"
#include "substitution/PruningKernel.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "substitution/TreeChanges.h"
#include "substitution/TreeLikelihood.h"
#include "support/ReferenceLikelihood.h"
#include "support/SimulatedData.h"
#include "support/TestSupport.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

using testing_support::alignmentOf;
using testing_support::changeAge;
using testing_support::exchange;
using testing_support::pruneAndRegraft;

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using Family = SubstitutionModel::Family;

struct Process {
    Family family;
    double exchangeabilities[6];
    double frequencies[4];
};

const Process kJC = {Family::kJC, {1, 1, 1, 1, 1, 1}, {0.25, 0.25, 0.25, 0.25}};
const Process kHKY = {Family::kHKY, {1, 4, 1, 1, 4, 1}, {0.35, 0.15, 0.2, 0.3}};
const Process kGTR = {Family::kGTR, {1.2, 4.1, 0.7, 0.9, 5.3, 1}, {0.1, 0.4, 0.3, 0.2}};

SubstitutionModel modelOf(const Process& p) {
    SubstitutionModel m(p.family);
    EXPECT_TRUE(m.setParameters(p.exchangeabilities, p.frequencies));
    return m;
}

// k discrete Gamma classes of shape 0.5 (one class of rate 1 for k = 1) and an invariable
// proportion.
SiteModel categoriesOf(int classes, double invariant, double alpha = 0.5) {
    SiteModel c;
    EXPECT_TRUE(c.setParameters(classes, alpha, invariant));
    return c;
}

// Felsenstein's pruning written out plainly, one site at a time and one class at a time, from
// the model's row-major transition probabilities: the reference the kernel is held to.
struct Reference {
    const TimeTree& tree;
    const Alignment& data;
    const SubstitutionModel& model;
    const SiteModel& classes;
    double clock;

    bool admits(std::size_t tip, std::size_t site, int state) const {
        return data.getNucleotideStates(data.getNucleotide(tip, site))[std::size_t(state)] != 0;
    }
    void partials(int v, std::size_t site, double rate, double out[4]) const {
        if (tree.isTip(v)) {
            for (int j = 0; j < 4; ++j) out[j] = admits(std::size_t(v), site, j) ? 1.0 : 0.0;
            return;
        }
        for (int j = 0; j < 4; ++j) out[j] = 1.0;
        for (int child : {tree.left(v), tree.right(v)}) {
            double below[4], p[16];
            partials(child, site, rate, below);
            model.transitionProbabilities((tree.age(v) - tree.age(child)) * clock * rate, p);
            for (int j = 0; j < 4; ++j) {
                double s = 0.0;
                for (int k = 0; k < 4; ++k) s += p[4 * j + k] * below[k];
                out[j] *= s;
            }
        }
    }
    double lnL() const {
        double total = 0.0;
        for (std::size_t s = 0; s < data.getNumberOfSites(); ++s) {
            double site = 0.0;
            for (int c = 0; c < classes.categoryCount(); ++c) {
                double root[4];
                partials(tree.root(), s, classes.rates()[c], root);
                double x = 0.0;
                for (int j = 0; j < 4; ++j) x += model.frequencies()[j] * root[j];
                site += classes.weights()[c] * x;
            }
            double constant = 0.0;
            for (int j = 0; j < 4; ++j) {
                bool all = true;
                for (int t = 0; t < tree.numberOfTips(); ++t) {
                    all = all && admits(std::size_t(t), s, j);
                }
                if (all) constant += model.frequencies()[j];
            }
            total += std::log(site + classes.invariableWeight() * constant);
        }
        return total;
    }
};

double fresh(const TimeTree& tree, const Alignment& data, double clock,
             const SubstitutionModel& model, const SiteModel& classes) {
    MixtureTreeLikelihood l(&tree, &data, &clock, &model, &classes);
    return l.lnLikelihood();
}

TimeTree timeTreeOf(const std::string& newick, const std::vector<std::string>& names) {
    const Tree* t = testing_support::treeFromNewick(newick);
    TimeTree result;
    std::string message;
    EXPECT_TRUE(TimeTree::fromTree(*t, names, result, message)) << message;
    delete t;
    return result;
}

// Two tips at distance d (d / 2 each way from the root): a site with the same base x has
// likelihood pi_x P_xx(d), a site with x and y pi_x P_xy(d), worked out by hand for
// Jukes-Cantor: P_xx = 1/4 + 3/4 e^(-4d/3), P_xy = 1/4 - 1/4 e^(-4d/3). With the invariable
// class, the constant site gains p / 4 and the variable classes run at 1 / (1 - p).
TEST(MixtureTreeLikelihood, TwoTipsUnderJukesCantorByHand) {
    const std::unique_ptr<Alignment> data(alignmentOf({"a", "b"}, {"AAC", "AGC"}));
    const TimeTree tree = timeTreeOf("(a:0.15,b:0.15);", {"a", "b"});
    const SubstitutionModel jc = modelOf(kJC);
    struct Case {
        double invariant;
        double expected;
    } cases[] = {
        {0.0, 2 * std::log(0.25 * (0.25 + 0.75 * std::exp(-0.4))) +
                  std::log(0.25 * (0.25 - 0.25 * std::exp(-0.4)))},
        {0.2, 2 * std::log(0.8 * 0.25 * (0.25 + 0.75 * std::exp(-0.4 / 0.8)) + 0.2 * 0.25) +
                  std::log(0.8 * 0.25 * (0.25 - 0.25 * std::exp(-0.4 / 0.8)))},
    };
    for (const Case& c : cases) {
        const SiteModel classes = categoriesOf(1, c.invariant);
        EXPECT_NEAR(fresh(tree, *data, 1.0, jc, classes), c.expected, 1e-13) << c.invariant;
    }
}

// Every model and site model against the plain reference on simulated data with ambiguity codes
// and gaps, and Jukes-Cantor with one class against the Jukes-Cantor likelihood.
TEST(MixtureTreeLikelihood, AgreesWithPlainPruningForEveryModel) {
    struct Case {
        const Process* process;
        int classes;
        double invariant;
    } cases[] = {{&kJC, 1, 0.0},  {&kHKY, 1, 0.0}, {&kHKY, 4, 0.0},
                 {&kGTR, 1, 0.3}, {&kGTR, 4, 0.3}, {&kJC, 4, 0.1}};
    for (std::size_t taxa : {3, 9}) {
        testing_support::SimulatedTimeTree d =
            testing_support::simulateWithAmbiguities(taxa, 150, 7u + taxa, 2.0, 40);
        for (const Case& c : cases) {
            const SubstitutionModel model = modelOf(*c.process);
            const SiteModel classes = categoriesOf(c.classes, c.invariant);
            const double clock = 0.7;
            const Reference reference{d.tree, *d.alignment, model, classes, clock};
            const double expected = reference.lnL();
            const double value = fresh(d.tree, *d.alignment, clock, model, classes);
            EXPECT_NEAR(value, expected, 1e-12 * std::fabs(expected))
                << taxa << " taxa, " << SubstitutionModel::name(c.process->family) << "+"
                << c.classes << " classes, p = " << c.invariant;
        }
        const SubstitutionModel jc = modelOf(kJC);
        const SiteModel one = categoriesOf(1, 0.0);
        double clock = 0.7;
        TreeLikelihood plain(&d.tree, d.alignment.get(), &clock);
        const double expected = plain.lnLikelihood();
        EXPECT_NEAR(fresh(d.tree, *d.alignment, clock, jc, one), expected,
                    1e-12 * std::fabs(expected));
    }
}

// Where the plain products underflow (600 tips), the rescaled values keep their precision: the
// Jukes-Cantor case against the reference pruning that rescales in its own way.
TEST(MixtureTreeLikelihood, RescalesWhereThePlainProductsUnderflow) {
    testing_support::SimulatedTimeTree d =
        testing_support::simulateWithAmbiguities(600, 100, 31, 1.0, 10);
    const Tree plainTree = d.tree.toTree();
    testing_support::ReferencePruning reference(plainTree, *d.alignment);
    reference.lnLikelihood(1.0, false);
    ASSERT_FALSE(reference.allEntriesNormal());
    const double expected = reference.lnLikelihood(1.0, true);
    const SubstitutionModel jc = modelOf(kJC);
    const double value = fresh(d.tree, *d.alignment, 1.0, jc, categoriesOf(1, 0.0));
    EXPECT_NEAR(value, expected, 1e-12 * std::fabs(expected));
    // Four classes, the slowest of which needs fewer rescalings than the others.
    EXPECT_TRUE(std::isfinite(fresh(d.tree, *d.alignment, 1.0, jc, categoriesOf(4, 0.0))));
}

// Changes of the tree, the clock, the model's parameters and the classes in a random order, each
// stored and then accepted or rejected (some made without store()): after every step the value
// has the bits of a fresh evaluation, and a restore computes nothing. The deep case rescales.
TEST(MixtureTreeLikelihood, RandomChangesKeepTheBitsOfAFreshEvaluation) {
    struct Case {
        std::size_t taxa, sites;
        uint32_t seed;
        double birthRate;
    } cases[] = {{2, 40, 1, 1.0}, {7, 200, 2, 1.0}, {25, 300, 3, 1.0}, {600, 100, 31, 1.0}};
    for (const Case& c : cases) {
        testing_support::SimulatedTimeTree d =
            testing_support::simulateWithAmbiguities(c.taxa, c.sites, c.seed, c.birthRate, 20);
        Process process = kGTR;
        SubstitutionModel model = modelOf(process);
        SiteModel classes = categoriesOf(4, 0.2);
        double clock = 1.0;
        MixtureTreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock, &model, &classes);
        RandomNumberGenerator g(c.seed + 50);
        double current = likelihood.lnLikelihood();
        ASSERT_TRUE(std::isfinite(current));
        ASSERT_TRUE(sameBits(current, fresh(d.tree, *d.alignment, clock, model, classes)));
        for (int step = 0; step < 200; ++step) {
            const TimeTree before = d.tree;
            const double clockBefore = clock;
            const Process processBefore = process;
            const SiteModel classesBefore = classes;
            const bool stored = g.uniform01() < 0.9;
            if (stored) likelihood.store();
            const double u = g.uniform01();
            if (u < 0.25) {
                changeAge(g, d.tree);
            } else if (u < 0.45) {
                exchange(g, d.tree);
            } else if (u < 0.7) {
                pruneAndRegraft(g, d.tree);
            } else if (u < 0.8) {
                clock *= std::exp(g.uniform01() - 0.5);
            } else if (u < 0.9) {
                process.exchangeabilities[1] *= std::exp(g.uniform01() - 0.5);
                ASSERT_TRUE(model.setParameters(process.exchangeabilities, process.frequencies));
            } else {
                classes = categoriesOf(4, 0.4 * g.uniform01(), 0.2 + g.uniform01());
            }
            const double proposed = likelihood.lnLikelihood();
            ASSERT_TRUE(sameBits(proposed, fresh(d.tree, *d.alignment, clock, model, classes)))
                << c.taxa << " taxa, step " << step;
            if (stored && g.uniform01() < 0.5) {
                d.tree = before;
                clock = clockBefore;
                process = processBefore;
                ASSERT_TRUE(model.setParameters(process.exchangeabilities, process.frequencies));
                classes = classesBefore;
                const uint64_t computed = likelihood.nodeComputations();
                likelihood.restore();
                ASSERT_TRUE(sameBits(likelihood.lnLikelihood(), current)) << "step " << step;
                EXPECT_EQ(likelihood.nodeComputations(), computed);
            } else {
                if (stored) likelihood.accept();
                current = proposed;
            }
        }
    }
}

// Any number of threads, every phase shared, gives the bits of the caller alone, through
// changes of the tree and of the model, and where the entries need rescaling (600 tips); a
// width below the threshold keeps the caller alone.
TEST(MixtureTreeLikelihood, ThreadCountsGiveTheSameBits) {
    struct Case {
        std::size_t taxa, sites;
        uint32_t seed;
    } cases[] = {{24, 3000, 7}, {600, 100, 31}};
    for (const Case& c : cases) {
        testing_support::SimulatedTimeTree d =
            testing_support::simulateWithAmbiguities(c.taxa, c.sites, c.seed, 1.0, 20);
        Process process = kGTR;
        SubstitutionModel model = modelOf(process);
        SiteModel classes = categoriesOf(4, 0.2);
        double clock = 1.3;
        MixtureTreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock, &model, &classes);
        RandomNumberGenerator g(c.seed + 9);
        for (unsigned threads : {1u, 2u, 3u, 5u, 8u, 1u}) {
            likelihood.setThreads(threads, 0, MixtureTreeLikelihood::Sharing::kEveryPhase);
            ASSERT_EQ(likelihood.threadsInUse(), threads);
            for (int step = 0; step < 6; ++step) {
                likelihood.store();
                if (step % 3 == 0) {
                    changeAge(g, d.tree);
                } else if (step % 3 == 1) {
                    pruneAndRegraft(g, d.tree);
                } else {
                    process.frequencies[0] += 0.01;
                    process.frequencies[1] -= 0.01;
                    ASSERT_TRUE(model.setParameters(process.exchangeabilities, process.frequencies));
                }
                ASSERT_TRUE(sameBits(likelihood.lnLikelihood(),
                                     fresh(d.tree, *d.alignment, clock, model, classes)))
                    << c.taxa << " taxa, " << threads << " threads, step " << step;
                likelihood.accept();
            }
        }
        EXPECT_GT(likelihood.sharedEvaluations(), 0u);
    }
    testing_support::SimulatedTimeTree d =
        testing_support::simulateWithAmbiguities(8, 50, 3, 1.0, 20);
    const SubstitutionModel model = modelOf(kHKY);
    const SiteModel classes = categoriesOf(4, 0.0);
    double clock = 1.0;
    MixtureTreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock, &model, &classes);
    likelihood.setThreads(2, likelihood.numberOfPatterns() + 1);
    EXPECT_EQ(likelihood.threadsInUse(), 1u);
    likelihood.setThreads(2, likelihood.numberOfPatterns());
    EXPECT_EQ(likelihood.threadsInUse(), 2u);
}

// Under Jukes-Cantor with one class the mixture's sums at the root (pi_j root[j], weight 1, no
// invariable part) have the bits of TreeLikelihood's, whose values are those of PhyloCTMC's
// plain pruning over every pattern: so the nodes kept per pattern of their own subtree (most of
// them here) give the bits of the pruning over the alignment's patterns.
TEST(MixtureTreeLikelihood, SmallNodesGiveTheBitsOfThePlainPruning) {
    testing_support::SimulatedTimeTree d =
        testing_support::simulateWithAmbiguities(40, 2000, 5, 1.0, 20);
    const SubstitutionModel jc = modelOf(kJC);
    const SiteModel one = categoriesOf(1, 0.0);
    double clock = 0.4;
    MixtureTreeLikelihood mixture(&d.tree, d.alignment.get(), &clock, &jc, &one);
    TreeLikelihood plain(&d.tree, d.alignment.get(), &clock);
    RandomNumberGenerator g(77);
    for (int step = 0; step < 40; ++step) {
        ASSERT_TRUE(sameBits(mixture.lnLikelihood(), plain.lnLikelihood())) << "step " << step;
        if (step == 0) {
            EXPECT_GT(mixture.smallNodes(), 20);
        }
        if (step % 2 == 0) {
            pruneAndRegraft(g, d.tree);
        } else {
            changeAge(g, d.tree);
        }
    }
}

// The kernel's portable and vector forms (the steps, the children's sums and the mixture at
// the root, four patterns at a time with a tail) give the same bits under every kind of model,
// on data that stays normal and on data that is rescaled (600 tips, where the root mixes rescaled
// classes the plain way).
TEST(MixtureTreeLikelihood, PortableAndVectorFormsGiveTheSameBits) {
    struct Case {
        std::size_t taxa, sites;
        uint32_t seed;
        const Process* process;
        int classes;
        double invariant;
    } cases[] = {{24, 1999, 4, &kHKY, 4, 0.0},
                 {24, 1999, 4, &kGTR, 4, 0.25},
                 {9, 303, 5, &kGTR, 1, 0.0},
                 {600, 100, 31, &kHKY, 4, 0.1}};
    for (const Case& c : cases) {
        testing_support::SimulatedTimeTree d =
            testing_support::simulateWithAmbiguities(c.taxa, c.sites, c.seed, 1.0, 20);
        const SubstitutionModel model = modelOf(*c.process);
        const SiteModel classes = categoriesOf(c.classes, c.invariant);
        ASSERT_TRUE(PruningKernel::usePortableSteps(true));
        const double portable = fresh(d.tree, *d.alignment, 0.8, model, classes);
        const bool vector = PruningKernel::usePortableSteps(false);
        const double best = fresh(d.tree, *d.alignment, 0.8, model, classes);
        ASSERT_TRUE(std::isfinite(portable));
        if (vector) {
            EXPECT_TRUE(sameBits(portable, best)) << c.taxa << " taxa";
        }
    }
}

// A tree that does not fit the alignment, and a branch of length 0 between different bases.
TEST(MixtureTreeLikelihood, UnfittingAndImpossibleInputs) {
    const std::unique_ptr<Alignment> data(alignmentOf({"a", "b", "c"}, {"AC", "AC", "AG"}));
    const SubstitutionModel hky = modelOf(kHKY);
    const SiteModel classes = categoriesOf(4, 0.0);
    const TimeTree two = timeTreeOf("(a:1,b:1);", {"a", "b"});
    EXPECT_TRUE(std::isnan(fresh(two, *data, 1.0, hky, classes)));
    const TimeTree zero = timeTreeOf("((a:0,c:0):1,b:1);", {"a", "b", "c"});
    EXPECT_EQ(fresh(zero, *data, 1.0, hky, classes), -INFINITY);
    // With an invariable class the site stays impossible: a and c differ.
    EXPECT_EQ(fresh(zero, *data, 1.0, hky, categoriesOf(4, 0.5)), -INFINITY);
}

}  // namespace
