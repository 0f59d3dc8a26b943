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
#include "support/GradientDeviation.h"
#include "support/ReferenceLikelihood.h"
#include "support/SimulatedData.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

using Data = testing_support::SimulatedTimeTree;

// A pure-birth tree and an alignment along it, with gaps and ambiguity codes sprinkled over.
Data simulated(std::size_t taxa, std::size_t sites, uint32_t seed, double birthRate) {
    return testing_support::simulateWithAmbiguities(taxa, sites, seed, birthRate, sites / 5);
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

// The trees and alignments both paths are tested on.
struct Case {
    const char* what;
    std::size_t taxa, sites;
    uint32_t seed;
    double birthRate, clock;
    bool zeroBranch;   // an inner node moved to its parent's age
    bool fewColumns;   // the largest clade below the root shows 4 columns only
    int checkedNodes;  // 0: all
};
const Case kCases[] = {
    {"3 tips", 3, 60, 1, 1.0, 1.0, false, false, 0},
    {"4 tips", 4, 80, 2, 1.0, 0.37, false, false, 0},
    {"5 tips", 5, 120, 3, 2.0, 1.0, false, false, 0},
    {"5 tips, zero-length branch", 5, 120, 4, 1.0, 0.37, true, false, 0},
    {"30 tips", 30, 300, 5, 1.0, 1.0, false, false, 0},
    {"30 tips", 30, 300, 6, 1.0, 0.37, false, false, 0},
    {"600 tips, underflows unscaled", 600, 100, 31, 1.0, 1.0, false, false, 12},
    // A clade of random rows built from 4 columns: its nodes have few patterns of their
    // own, and its values underflow unscaled, so they are rescaled within those patterns.
    {"400 tips, a deep clade of 4 columns", 400, 80, 32, 0.5, 1.0, false, true, 12},
};

Data prepared(const Case& c) {
    Data d = simulated(c.taxa, c.sites, c.seed, c.birthRate);
    const TimeTree& t = d.tree;
    if (c.zeroBranch) {
        const int r = t.root();
        const int v = t.isTip(t.left(r)) ? t.right(r) : t.left(r);
        d.tree.setAge(v, t.age(r));
    }
    if (c.fewColumns) {
        const int r = t.root();
        std::vector<int> clade;
        std::vector<int> sizes(std::size_t(t.numberOfNodes()), 0);
        std::vector<int> order;
        t.postOrder(order);
        for (int v : order) {
            sizes[v] = t.isTip(v) ? 1 : sizes[t.left(v)] + sizes[t.right(v)];
        }
        const int top = sizes[t.left(r)] > sizes[t.right(r)] ? t.left(r) : t.right(r);
        for (int v = 0; v < t.numberOfTips(); ++v) {
            if (t.isDescendant(v, top)) clade.push_back(v);
        }
        EXPECT_GT(clade.size(), 150u);
        RandomNumberGenerator g(c.seed);
        std::vector<std::string> columns(4, std::string(clade.size(), 'A'));
        for (std::string& column : columns) {
            for (char& ch : column) ch = "ACGT"[int(g.uniform01() * 4)];
        }
        for (std::size_t site = 0; site < c.sites; ++site) {
            for (std::size_t i = 0; i < clade.size(); ++i) {
                d.alignment->setNucleotide(columns[site % 4][i], std::size_t(clade[i]), site);
            }
        }
    }
    return d;
}

TEST(AgeGradient, AgreesWithAnExactDerivativeOfTheLikelihood) {
    // Every inner node's derivative (a sample of them on the deep tree) and the clock rate's,
    // against the long-double reference, whose likelihood in turn agrees with TreeLikelihood's.
    // A wrong sign, a missing child or parent term, a mix-up of the sibling's and the node's
    // vectors, a lost pattern weight, a code read from the wrong row or a rescaling that does
    // not cancel would each be far outside the tolerance, which is relative to the derivative
    // or, for one near 0 (a difference of terms of the size of the sites), to 1.
    const long double kTolerance = 1e-12L;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Data d = prepared(c);
        const TimeTree& t = d.tree;
        const Alignment& a = *d.alignment;
        if (c.zeroBranch) {
            const int r = t.root();
            const int v = t.isTip(t.left(r)) ? t.right(r) : t.left(r);
            ASSERT_EQ(t.branchLength(v), 0.0);
        }
        if (c.taxa >= 400) {
            const Tree plainTree = t.toTree();
            testing_support::ReferencePruning plain(plainTree, a);
            plain.lnLikelihood(c.clock, false);
            if (c.fewColumns) {
                ASSERT_LT(plain.smallestEntry(), 0x1p-256);  // below the rescaling threshold
            } else {
                ASSERT_FALSE(plain.allEntriesNormal());
            }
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

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Selects the portable kernel for its lifetime.
struct PortableKernel {
    PortableKernel() { AgeGradient::usePortableKernel(true); }
    ~PortableKernel() { AgeGradient::usePortableKernel(false); }
};

TEST(AgeGradient, FastGradientStaysCloseToTheDoubleOneWithTheSameBitsOnEveryProcessor) {
    // The single-precision path against the double one on the same trees: deep trees rescaled
    // in float, ambiguity codes, a zero-length branch, subtrees computed per own pattern and
    // trees without any. A term lost or counted twice in the float kernel, a rescaling that
    // does not cancel or overflows a float, or a small child's values gathered from the wrong
    // own pattern would each be far outside 1e-4; and neither path may differ by a bit between
    // the portable copy and the AVX2 one (same operations, same order).
    const double kTolerance = 1e-4;
    const bool vector = AgeGradient::usePortableKernel(false);
    bool withSmall = false, withoutSmall = false;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Data d = prepared(c);
        double clock = c.clock;
        AgeGradient gradient(&d.tree, d.alignment.get(), &clock);
        std::vector<double> exact, fast;
        ASSERT_TRUE(gradient.gradient(exact));
        const double exactRate = gradient.clockRateDerivative();
        ASSERT_TRUE(gradient.fastGradient(fast));
        EXPECT_TRUE(gradient.lastInSinglePrecision());
        (gradient.smallNodes() > 0 ? withSmall : withoutSmall) = true;
        EXPECT_LT(testing_support::gradientDeviation(fast, exact), kTolerance);
        EXPECT_NEAR(gradient.clockRateDerivative(), exactRate,
                    kTolerance * std::max(1.0, std::fabs(exactRate)));
        if (vector) {
            const double fastRate = gradient.clockRateDerivative();
            std::vector<double> portableExact, portableFast;
            double portableRate = 0.0;
            {
                PortableKernel portable;
                ASSERT_TRUE(gradient.gradient(portableExact));
                ASSERT_TRUE(gradient.fastGradient(portableFast));
                portableRate = gradient.clockRateDerivative();
            }
            EXPECT_TRUE(sameBits(portableExact, exact));
            EXPECT_TRUE(sameBits(portableFast, fast));
            EXPECT_EQ(std::memcmp(&fastRate, &portableRate, sizeof fastRate), 0);
        }
    }
    EXPECT_TRUE(withSmall);
    EXPECT_TRUE(withoutSmall);
}

TEST(AgeGradient, TreesThatDoNotFitAreRefusedNoSitesGiveZeroAndImpossibleDataNaN) {
    Data d = simulated(6, 40, 7, 1.0);
    AgeGradient gradient(&d.tree, d.alignment.get(), nullptr);
    std::vector<double> got;
    ASSERT_TRUE(gradient.gradient(got));

    // No sites: nothing depends on the ages.
    const Alignment empty(6, 0);
    AgeGradient noSites(&d.tree, &empty, nullptr);
    ASSERT_TRUE(noSites.gradient(got));
    EXPECT_EQ(got, std::vector<double>(got.size(), 0.0));
    EXPECT_EQ(noSites.clockRateDerivative(), 0.0);
    ASSERT_TRUE(noSites.fastGradient(got));
    EXPECT_EQ(got, std::vector<double>(got.size(), 0.0));

    Data other = simulated(7, 40, 8, 1.0);
    AgeGradient wrongTips(&other.tree, d.alignment.get(), nullptr);
    EXPECT_FALSE(wrongTips.gradient(got));
    EXPECT_FALSE(wrongTips.fastGradient(got));
    TimeTree cycle = d.tree;
    const int inner = cycle.left(cycle.root()) >= cycle.numberOfTips() ? cycle.left(cycle.root())
                                                                       : cycle.right(cycle.root());
    cycle.replaceChild(inner, cycle.left(inner), cycle.root());  // the root below itself
    AgeGradient cyclic(&cycle, d.alignment.get(), nullptr);
    EXPECT_FALSE(cyclic.gradient(got));
    EXPECT_FALSE(cyclic.fastGradient(got));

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
    // The single-precision path sees the pattern's likelihood vanish and leaves the call to
    // the double one, which says NaN.
    ASSERT_TRUE(impossible.fastGradient(got));
    EXPECT_FALSE(impossible.lastInSinglePrecision());
    for (int v = d.tree.numberOfTips(); v < d.tree.numberOfNodes(); ++v) {
        EXPECT_TRUE(std::isnan(got[v])) << v;
    }
    EXPECT_TRUE(std::isnan(impossible.clockRateDerivative()));
}

TEST(AgeGradient, ReusedAcrossChangesItAllocatesNothingAndGivesAFreshObjectsBits) {
    // The same object through changes of ages, of the clock rate and of the topology (which
    // changes which subtrees are computed per pattern of their own): after each, the bits of a
    // fresh object on the same tree, so nothing stale is carried over from an earlier call, and
    // no allocation after the first call. Both paths in turn on the same object, as they share
    // its buffers (in values of different types).
    Data d = simulated(40, 500, 9, 1.0);
    double clock = 0.8;
    AgeGradient reused(&d.tree, d.alignment.get(), &clock);
    std::vector<double> got, fresh, gotFast, freshFast;
    ASSERT_TRUE(reused.gradient(got));
    ASSERT_TRUE(reused.fastGradient(gotFast));
    RandomNumberGenerator g(10);
    uint64_t allocated = 0;
    int topologies = 0;
    for (int k = 0; k < 40; ++k) {
        topologies += testing_support::randomChange(g, d.tree, clock);
        const uint64_t before = testing_support::allocationCount();
        ASSERT_TRUE(reused.gradient(got));
        ASSERT_TRUE(reused.fastGradient(gotFast));
        allocated += testing_support::allocationCount() - before;
        AgeGradient once(&d.tree, d.alignment.get(), &clock);
        ASSERT_TRUE(once.gradient(fresh));
        ASSERT_EQ(std::memcmp(got.data(), fresh.data(), got.size() * sizeof(double)), 0)
            << "step " << k;
        AgeGradient onceFast(&d.tree, d.alignment.get(), &clock);
        ASSERT_TRUE(onceFast.fastGradient(freshFast));
        ASSERT_TRUE(sameBits(gotFast, freshFast)) << "step " << k;
        ASSERT_GT(reused.smallNodes(), 0);
    }
    EXPECT_GT(topologies, 5);
    EXPECT_EQ(allocated, 0u);
}

}  // namespace
