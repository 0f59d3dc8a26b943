#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/AgeGradient.h"
#include "substitution/AllocationCount.h"
#include "substitution/TreeChanges.h"
#include "substitution/TreeLikelihood.h"
#include "support/ReferenceLikelihood.h"
#include "support/SimulatedData.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

struct Data {
    TimeTree tree;
    std::unique_ptr<Alignment> alignment;
};

// A pure-birth tree and an alignment along it, with gaps and ambiguity codes sprinkled over.
Data simulated(std::size_t taxa, std::size_t sites, uint32_t seed, double birthRate) {
    testing_support::SimulatedData d = testing_support::simulate(taxa, sites, seed, birthRate);
    std::unique_ptr<Tree> tree(d.tree);
    Data result;
    result.alignment.reset(d.alignment);
    std::string message;
    EXPECT_TRUE(TimeTree::fromTree(*tree, result.alignment->getTaxonNames(), result.tree, message))
        << message;
    RandomNumberGenerator g(seed);
    const char codes[] = "-N?RYKMSWBDHV";
    for (std::size_t i = 0; i < sites / 5; ++i) {
        result.alignment->setNucleotide(codes[std::size_t(g.uniform01() * 13)],
                                        std::size_t(g.uniform01() * taxa),
                                        std::size_t(g.uniform01() * sites));
    }
    return result;
}

// The log-likelihood and its derivative with respect to one parameter (the age of node
// `moved`, or the clock rate when moved is -1), pruned site by site in long double with every
// entry carrying its derivative (forward mode): written independently of the class under test,
// exact up to long double's rounding, and free of underflow on these trees.
struct Reference {
    long double lnL = 0.0L, derivative = 0.0L;
};
Reference longDoubleReference(const TimeTree& t, const Alignment& a, long double rate, int moved) {
    std::vector<int> order;
    t.postOrder(order);
    const std::size_t n = std::size_t(t.numberOfNodes());
    std::vector<long double> value(4 * n), slope(4 * n);
    Reference result;
    for (std::size_t s = 0; s < a.getNumberOfSites(); ++s) {
        for (int v : order) {
            long double* out = &value[4 * std::size_t(v)];
            long double* dOut = &slope[4 * std::size_t(v)];
            if (t.isTip(v)) {
                const std::vector<int> states = a.getNucleotideStates(a.getNucleotide(v, s));
                for (int j = 0; j < 4; ++j) out[j] = states[j], dOut[j] = 0.0L;
                continue;
            }
            for (int j = 0; j < 4; ++j) out[j] = 1.0L, dOut[j] = 0.0L;
            for (int child : {t.left(v), t.right(v)}) {
                const long double span = (long double)t.age(v) - t.age(child);
                const long double e = std::exp(-4.0L / 3.0L * rate * span);
                // d(branch length) / d(parameter), and the matrix's derivatives along it.
                const long double db = moved < 0 ? span : rate * ((v == moved) - (child == moved));
                const long double* in = &value[4 * std::size_t(child)];
                const long double* dIn = &slope[4 * std::size_t(child)];
                for (int j = 0; j < 4; ++j) {
                    long double sum = 0.0L, dSum = 0.0L;
                    for (int k = 0; k < 4; ++k) {
                        const long double p = j == k ? 0.25L + 0.75L * e : 0.25L - 0.25L * e;
                        const long double dp = (j == k ? -e : e / 3.0L) * db;
                        sum += p * in[k];
                        dSum += dp * in[k] + p * dIn[k];
                    }
                    dOut[j] = dOut[j] * sum + out[j] * dSum;
                    out[j] *= sum;
                }
            }
        }
        const long double* r = &value[4 * std::size_t(t.root())];
        const long double* dr = &slope[4 * std::size_t(t.root())];
        const long double site = r[0] + r[1] + r[2] + r[3];
        result.lnL += std::log(0.25L * site);
        result.derivative += (dr[0] + dr[1] + dr[2] + dr[3]) / site;
    }
    return result;
}

TEST(AgeGradient, AgreesWithAnExactDerivativeOfTheLikelihood) {
    // Every inner node's derivative (a sample of them on the deep tree) and the clock rate's,
    // against the long-double reference, whose likelihood in turn agrees with TreeLikelihood's.
    // A wrong sign, a missing child or parent term, a mix-up of the sibling's and the node's
    // vectors, a lost pattern weight, a code read from the wrong row or a rescaling that does
    // not cancel would each be far outside the tolerance, which is relative to the derivative
    // or, for one near 0 (a difference of terms of the size of the sites), to 1.
    const long double kTolerance = 1e-12L;
    struct Case {
        const char* what;
        std::size_t taxa, sites;
        uint32_t seed;
        double birthRate, clock;
        bool zeroBranch;   // an inner node moved to its parent's age
        int checkedNodes;  // 0: all
    } cases[] = {
        {"3 tips", 3, 60, 1, 1.0, 1.0, false, 0},
        {"4 tips", 4, 80, 2, 1.0, 0.37, false, 0},
        {"5 tips", 5, 120, 3, 2.0, 1.0, false, 0},
        {"5 tips, zero-length branch", 5, 120, 4, 1.0, 0.37, true, 0},
        {"30 tips", 30, 300, 5, 1.0, 1.0, false, 0},
        {"30 tips", 30, 300, 6, 1.0, 0.37, false, 0},
        {"600 tips, underflows unscaled", 600, 100, 31, 1.0, 1.0, false, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Data d = simulated(c.taxa, c.sites, c.seed, c.birthRate);
        const TimeTree& t = d.tree;
        const Alignment& a = *d.alignment;
        if (c.zeroBranch) {
            const int r = t.root();
            const int v = t.isTip(t.left(r)) ? t.right(r) : t.left(r);
            d.tree.setAge(v, t.age(r));
            ASSERT_EQ(t.branchLength(v), 0.0);
        }
        if (c.taxa == 600) {
            const Tree plainTree = t.toTree();
            testing_support::ReferencePruning plain(plainTree, a);
            plain.lnLikelihood(c.clock, false);
            ASSERT_FALSE(plain.allEntriesNormal());
        }
        double clock = c.clock;
        TreeLikelihood likelihood(&t, &a, &clock);
        const long double lnL = longDoubleReference(t, a, c.clock, -1).lnL;
        ASSERT_NEAR(likelihood.lnLikelihood(), double(lnL), 1e-12 * std::fabs(double(lnL)));

        AgeGradient gradient(&t, &a, &clock);
        std::vector<double> got;
        ASSERT_TRUE(gradient.gradient(got));
        ASSERT_EQ(got.size(), std::size_t(t.numberOfNodes()));
        if (c.taxa >= 30) {
            EXPECT_GT(gradient.smallNodes(), 0);  // both kinds of inner node are met
        }
        const int inner = t.numberOfTips() - 1;
        const int step = c.checkedNodes == 0 ? 1 : inner / c.checkedNodes;
        for (int v = t.numberOfTips(); v < t.numberOfNodes(); v += step) {
            const long double expected = longDoubleReference(t, a, c.clock, v).derivative;
            EXPECT_NEAR(got[v], double(expected), kTolerance * std::max(1.0L, std::fabs(expected)))
                << "node " << v;
        }
        for (int v = 0; v < t.numberOfTips(); ++v) EXPECT_EQ(got[v], 0.0);
        const long double expectedRate = longDoubleReference(t, a, c.clock, -1).derivative;
        EXPECT_NEAR(gradient.clockRateDerivative(), double(expectedRate),
                    kTolerance * std::max(1.0L, std::fabs(expectedRate)));
    }
}

TEST(AgeGradient, TreesThatDoNotFitAreRefusedAndImpossibleDataGiveNaN) {
    Data d = simulated(6, 40, 7, 1.0);
    AgeGradient gradient(&d.tree, d.alignment.get(), nullptr);
    std::vector<double> got;
    ASSERT_TRUE(gradient.gradient(got));

    Data other = simulated(7, 40, 8, 1.0);
    AgeGradient wrongTips(&other.tree, d.alignment.get(), nullptr);
    EXPECT_FALSE(wrongTips.gradient(got));
    TimeTree cycle = d.tree;
    const int inner = cycle.left(cycle.root()) >= cycle.numberOfTips() ? cycle.left(cycle.root())
                                                                       : cycle.right(cycle.root());
    cycle.replaceChild(inner, cycle.left(inner), cycle.root());  // the root below itself
    AgeGradient cyclic(&cycle, d.alignment.get(), nullptr);
    EXPECT_FALSE(cyclic.gradient(got));

    // A cherry at age 0 whose tips differ at one site: that site is impossible.
    int cherry = -1;
    for (int v = d.tree.numberOfTips(); v < d.tree.numberOfNodes(); ++v) {
        if (d.tree.isTip(d.tree.left(v)) && d.tree.isTip(d.tree.right(v))) cherry = v;
    }
    ASSERT_GE(cherry, 0);
    d.tree.setAge(cherry, 0.0);
    d.alignment->setNucleotide('A', std::size_t(d.tree.left(cherry)), 3);
    d.alignment->setNucleotide('C', std::size_t(d.tree.right(cherry)), 3);
    AgeGradient impossible(&d.tree, d.alignment.get(), nullptr);
    ASSERT_TRUE(impossible.gradient(got));
    for (int v = d.tree.numberOfTips(); v < d.tree.numberOfNodes(); ++v) {
        EXPECT_TRUE(std::isnan(got[v])) << v;
    }
    EXPECT_TRUE(std::isnan(impossible.clockRateDerivative()));
}

TEST(AgeGradient, CallsAllocateNothingAfterTheFirstAndRepeatTheirBits) {
    // A second call on the same tree must give the same bits (no state carried over from the
    // previous call), and no call after the first may allocate, whatever the ages.
    Data d = simulated(40, 500, 9, 1.0);
    double clock = 0.8;
    AgeGradient gradient(&d.tree, d.alignment.get(), &clock);
    std::vector<double> first, again;
    ASSERT_TRUE(gradient.gradient(first));
    ASSERT_TRUE(gradient.gradient(again));
    EXPECT_EQ(std::memcmp(first.data(), again.data(), first.size() * sizeof(double)), 0);
    RandomNumberGenerator g(10);
    uint64_t allocated = 0;
    for (int k = 0; k < 20; ++k) {
        testing_support::changeAge(g, d.tree);
        clock *= 1.01;
        const uint64_t before = testing_support::allocationCount();
        ASSERT_TRUE(gradient.gradient(again));
        allocated += testing_support::allocationCount() - before;
    }
    EXPECT_EQ(allocated, 0u);
}

}  // namespace
