#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/AllocationCount.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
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
using testing_support::simulate;
using testing_support::treeFromNewick;

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double fresh(const TimeTree& tree, const Alignment& alignment, const double* clock) {
    const Tree copy = tree.toTree();
    RateMatrix_JC q;
    PhyloCTMC ctmc(&copy, &q, clock);
    ctmc.setValue(&alignment);
    return ctmc.lnProbability();
}

using Data = testing_support::SimulatedTimeTree;

// A pure-birth tree and an alignment along it, with gaps and ambiguity codes sprinkled over.
Data simulated(std::size_t taxa, std::size_t sites, uint32_t seed) {
    return testing_support::simulateWithAmbiguities(taxa, sites, seed, 1.0, sites / 10);
}

int randomInner(RandomNumberGenerator& g, const TimeTree& t) {
    return t.numberOfTips() + int(g.uniform01() * (t.numberOfTips() - 1));
}

TEST(TreeLikelihood, RandomProposalsAcceptedAndRejectedKeepTheBitsOfAFreshEvaluation) {
    // Every kind of change a sampler makes, accepted and rejected in a random order, some made
    // without store(); after each step the value must be the fresh evaluation's, bit for bit.
    // A missed dirty node, a buffer not flipped back or a stale cache would show as a mismatch.
    // With threads, every evaluation is shared: every phase of it, however small (kEveryPhase),
    // or those with entries enough (kAlways: the blocks of the wide nodes from 40 x 400, slices
    // of small nodes and their sums from 30 x 12000); the measured case switches between the
    // caller alone and shared as its timings say. A slice of a small node that kept the counts
    // of a neighbour's scaling, or a phase begun before the last one ended, would show too.
    using S = TreeLikelihood::Sharing;
    struct Case {
        std::size_t taxa, sites;
        uint32_t seed;
        unsigned threads;
        S sharing;
    } cases[] = {
        {2, 50, 1, 1, S::kAlways},       {5, 120, 2, 1, S::kAlways},
        {12, 300, 3, 1, S::kAlways},     {40, 400, 4, 3, S::kAlways},
        {17, 9, 5, 4, S::kEveryPhase},   {30, 12000, 10, 2, S::kAlways},
        {30, 12000, 11, 3, S::kMeasured}, {40, 400, 12, 3, S::kEveryPhase},
        {600, 100, 31, 2, S::kEveryPhase},  // rescaled: the plain products underflow
    };
    for (const Case& c : cases) {
        Data d = simulated(c.taxa, c.sites, c.seed);
        if (c.taxa == 600) {
            const Tree plainTree = d.tree.toTree();
            testing_support::ReferencePruning plain(plainTree, *d.alignment);
            plain.lnLikelihood(1.0, false);
            ASSERT_FALSE(plain.allEntriesNormal());
        }
        double clock = 1.0;
        TreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock);
        likelihood.setThreads(c.threads, 0, c.sharing);
        RandomNumberGenerator g(c.seed + 100);
        double current = likelihood.lnLikelihood();
        ASSERT_TRUE(sameBits(current, fresh(d.tree, *d.alignment, &clock)));
        for (int step = 0; step < 300; ++step) {
            const TimeTree before = d.tree;
            const double clockBefore = clock;
            const bool stored = g.uniform01() < 0.9;
            if (stored) likelihood.store();
            const double u = g.uniform01();
            if (u < 0.3) {
                changeAge(g, d.tree);
            } else if (u < 0.55) {
                exchange(g, d.tree);
            } else if (u < 0.85) {
                pruneAndRegraft(g, d.tree);
            } else {
                clock *= std::exp(g.uniform01() - 0.5);
            }
            ASSERT_TRUE(d.tree.isValid());
            const double proposed = likelihood.lnLikelihood();
            ASSERT_TRUE(sameBits(proposed, fresh(d.tree, *d.alignment, &clock)))
                << c.taxa << " taxa, step " << step;
            if (stored && g.uniform01() < 0.5) {
                d.tree = before;
                clock = clockBefore;
                const uint64_t computed = likelihood.nodeComputations();
                likelihood.restore();
                ASSERT_TRUE(sameBits(likelihood.lnLikelihood(), current)) << "step " << step;
                EXPECT_EQ(likelihood.nodeComputations(), computed);  // restored, not computed
            } else {
                if (stored) likelihood.accept();
                current = proposed;
            }
        }
    }
}

// The nodes on the path from v to the root, v and the root included.
int pathLength(const TimeTree& t, int v) {
    int n = 0;
    for (int u = v; u >= 0; u = t.parent(u)) ++n;
    return n;
}

TEST(TreeLikelihood, OnlyChangedNodesAndTheirAncestorsAreComputed) {
    Data d = simulated(30, 200, 6);
    double clock = 1.0;
    TreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock);
    likelihood.lnLikelihood();
    EXPECT_EQ(likelihood.nodeComputations(), 29u);  // every inner node once
    RandomNumberGenerator g(66);

    // Nothing changed: nothing computed.
    likelihood.lnLikelihood();
    EXPECT_EQ(likelihood.nodeComputations(), 29u);

    for (int i = 0; i < 20; ++i) {
        // An age: the node (its children's branches) and its ancestors.
        const int v = randomInner(g, d.tree);
        uint64_t before = likelihood.nodeComputations();
        d.tree.setAge(v, d.tree.age(v));  // the same age is no change
        likelihood.lnLikelihood();
        EXPECT_EQ(likelihood.nodeComputations(), before);
        const std::vector<int> aged = changeAge(g, d.tree);
        likelihood.lnLikelihood();
        EXPECT_EQ(likelihood.nodeComputations() - before, uint64_t(pathLength(d.tree, aged[0])));

        // A narrow exchange: the lower node and the path from its parent.
        before = likelihood.nodeComputations();
        const std::vector<int> swapped = exchange(g, d.tree);
        likelihood.lnLikelihood();
        const uint64_t expected = swapped.empty() ? 0 : pathLength(d.tree, swapped[0]);
        EXPECT_EQ(likelihood.nodeComputations() - before, expected);
    }

    // The clock rate: every inner node.
    const uint64_t before = likelihood.nodeComputations();
    clock = 1.25;
    likelihood.lnLikelihood();
    EXPECT_EQ(likelihood.nodeComputations() - before, 29u);
}

TEST(TreeLikelihood, ThreadCountsGiveTheSameBits) {
    Data d = simulated(24, 3000, 7);
    double clock = 1.3;
    const double expected = fresh(d.tree, *d.alignment, &clock);
    TreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock);
    for (unsigned threads : {1u, 2u, 3u, 5u, 8u, 1u}) {
        likelihood.setThreads(threads, 0, TreeLikelihood::Sharing::kEveryPhase);
        EXPECT_TRUE(sameBits(likelihood.lnLikelihood(), expected)) << threads;
    }
    // More threads than patterns: most have no range at all.
    std::unique_ptr<Alignment> tiny(
        alignmentOf(d.alignment->getTaxonNames(), std::vector<std::string>(24, "ACGT")));
    TreeLikelihood small(&d.tree, tiny.get(), &clock);
    small.setThreads(7, 0, TreeLikelihood::Sharing::kEveryPhase);
    EXPECT_TRUE(sameBits(small.lnLikelihood(), fresh(d.tree, *tiny, &clock)));
    // Below the width for threads the caller computes alone, whatever was asked.
    small.setThreads(7);
    EXPECT_EQ(small.threadsInUse(), 1u);
    likelihood.setThreads(2, likelihood.numberOfPatterns() + 1);
    EXPECT_EQ(likelihood.threadsInUse(), 1u);
    likelihood.setThreads(2, likelihood.numberOfPatterns());
    EXPECT_EQ(likelihood.threadsInUse(), 2u);
    EXPECT_TRUE(sameBits(likelihood.lnLikelihood(), expected));
}

// Threads that keep busy the cores this thread may run on (and so the threads it starts) for
// as long as the object lives, as other processes on a shared machine do.
class BusyCores {
  public:
    BusyCores() {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        for (int i = 0; i < cores; ++i) {
            threads.emplace_back([this] {
                volatile uint64_t x = 1;
                while (!stop.load(std::memory_order_relaxed)) x = x * 3 + 1;
            });
        }
    }
    ~BusyCores() {
        stop.store(true);
        for (std::thread& t : threads) t.join();
    }

  private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

TEST(TreeLikelihood, SharedEvaluationsKeepPaceOnBusyCores) {
    // Two cores, each with a busy thread of its own, as on a machine shared with other chains:
    // a shared evaluation must not wait for a worker that is not running. A pool that makes
    // its threads take turns (spinning at a barrier, or waiting for a worker to take its fixed
    // part) ran 30 to 50 times slower than one thread here; the bound allows 6 times, and every
    // value must keep the bits of one thread's.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &two);
            ++n;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    {
        Data d = simulated(40, 6000, 12);
        double clock = 1.0;
        TreeLikelihood one(&d.tree, d.alignment.get(), &clock);
        TreeLikelihood shared(&d.tree, d.alignment.get(), &clock);
        shared.setThreads(2, 0, TreeLikelihood::Sharing::kAlways);
        ASSERT_TRUE(sameBits(shared.lnLikelihood(), one.lnLikelihood()));
        const TimeTree start = d.tree;
        BusyCores busy;
        // Rounds of the same proposals on each in turn, so that both see the same load.
        auto round = [&](TreeLikelihood& likelihood, uint32_t seed, std::vector<double>& values) {
            RandomNumberGenerator g(seed);
            const auto began = std::chrono::steady_clock::now();
            for (int k = 0; k < 40; ++k) {
                likelihood.store();
                changeAge(g, d.tree);
                values.push_back(likelihood.lnLikelihood());
                d.tree = start;
                likelihood.restore();
            }
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        };
        double oneSeconds = 0.0, sharedSeconds = 0.0;
        std::vector<double> oneValues, sharedValues;
        for (uint32_t seed = 1; seed <= 10; ++seed) {
            oneSeconds += round(one, seed, oneValues);
            sharedSeconds += round(shared, seed, sharedValues);
        }
        EXPECT_LT(sharedSeconds, 6.0 * oneSeconds) << oneSeconds << " s on one thread";
        ASSERT_EQ(oneValues.size(), sharedValues.size());
        for (std::size_t i = 0; i < oneValues.size(); ++i) {
            ASSERT_TRUE(sameBits(sharedValues[i], oneValues[i])) << i;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(TreeLikelihood, EvaluationsAllocateNothing) {
    Data d = simulated(20, 500, 8);
    double clock = 1.0;
    TreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock);
    likelihood.setThreads(3, 0, TreeLikelihood::Sharing::kEveryPhase);
    likelihood.store();
    likelihood.lnLikelihood();
    RandomNumberGenerator g(88);
    for (int i = 0; i < 50; ++i) {
        likelihood.store();
        const TimeTree saved = d.tree;  // (the copy is the test's, not the likelihood's)
        pruneAndRegraft(g, d.tree);
        changeAge(g, d.tree);
        const uint64_t mark = testing_support::allocationCount();
        likelihood.lnLikelihood();
        if (i % 2 == 0) {
            likelihood.accept();
        } else {
            d.tree = saved;
            likelihood.restore();
            likelihood.lnLikelihood();
        }
        EXPECT_EQ(testing_support::allocationCount(), mark) << i;
    }
}

TEST(TreeLikelihood, SmallAndUnfittingInputs) {
    double clock = 1.0;
    // One taxon: the root is the tip.
    TimeTree one({"solo"});
    std::unique_ptr<Alignment> solo(alignmentOf({"solo"}, {"ARN-"}));
    TreeLikelihood single(&one, solo.get(), &clock);
    EXPECT_TRUE(sameBits(single.lnLikelihood(), fresh(one, *solo, &clock)));

    std::unique_ptr<Tree> newick(treeFromNewick("((A:0.2,B:0.2):0.3,C:0.5);"));
    TimeTree three;
    std::string message;
    ASSERT_TRUE(TimeTree::fromTree(*newick, {"A", "B", "C"}, three, message));
    // No sites: 0. An impossible site (different characters across a zero-length cherry): -inf.
    std::unique_ptr<Alignment> empty(alignmentOf({"A", "B", "C"}, {"", "", ""}));
    TreeLikelihood none(&three, empty.get(), &clock);
    EXPECT_EQ(none.lnLikelihood(), 0.0);
    TimeTree flat = three;
    flat.setAge(3, 0.0);
    std::unique_ptr<Alignment> clash(alignmentOf({"A", "B", "C"}, {"AC", "CC", "AC"}));
    TreeLikelihood impossible(&flat, clash.get(), &clock);
    EXPECT_EQ(impossible.lnLikelihood(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(sameBits(impossible.lnLikelihood(), fresh(flat, *clash, &clock)));

    // A tree with another tip count, or not a tree below its root: NaN, never a read astray.
    std::unique_ptr<Alignment> two(alignmentOf({"A", "B"}, {"AC", "AC"}));
    TreeLikelihood wrong(&three, two.get(), &clock);
    EXPECT_TRUE(std::isnan(wrong.lnLikelihood()));
    TimeTree broken = three;
    TreeLikelihood onBroken(&broken, clash.get(), &clock);
    EXPECT_FALSE(std::isnan(onBroken.lnLikelihood()));
    broken.setChildren(3, 0, 4);  // a cycle through the root
    EXPECT_TRUE(std::isnan(onBroken.lnLikelihood()));
    broken = three;
    EXPECT_TRUE(sameBits(onBroken.lnLikelihood(), fresh(three, *clash, &clock)));
    TreeLikelihood unattached(&three, nullptr, &clock);
    EXPECT_TRUE(std::isnan(unattached.lnLikelihood()));
}

TEST(TreeLikelihood, ALooseCallerStillGetsFreshValues) {
    // Restoring without putting the tree back, or storing twice, must not make a stale value.
    Data d = simulated(15, 200, 9);
    double clock = 1.0;
    TreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock);
    RandomNumberGenerator g(99);
    likelihood.lnLikelihood();
    for (int i = 0; i < 30; ++i) {
        likelihood.store();
        if (i % 3 == 0) likelihood.store();
        pruneAndRegraft(g, d.tree);
        likelihood.lnLikelihood();
        changeAge(g, d.tree);
        likelihood.restore();  // the tree keeps both changes
        EXPECT_TRUE(sameBits(likelihood.lnLikelihood(), fresh(d.tree, *d.alignment, &clock)));
    }
}

}  // namespace
