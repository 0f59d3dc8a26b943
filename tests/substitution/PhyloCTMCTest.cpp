/*
 * Checks the log likelihood and the simulated sites of PhyloCTMC against values obtained in other
 * ways: a sum over all inner states, a pruning in long double, closed forms and a reference
 * likelihood. An evaluation needs setValue before lnProbability, otherwise the result is NaN.
 * PhyloCTMC works through pointers to the tree, rate matrix and clock, so several tests change
 * these between calls: a new clock, age or tree shape counts at the next call, whereas a replaced
 * alignment counts only after the next setValue. Comparisons with the reference are by bits, those
 * with independent formulas by tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/AllocationCount.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "support/ReferenceLikelihood.h"
#include "support/TestSupport.h"
#include "tree/Tree.h"

using testing_support::alignmentOf;
using testing_support::referenceLnLikelihood;
using testing_support::simulate;
using testing_support::treeFromNewick;

namespace {

// Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals a NaN with the same bits. A change
// in the order of additions or products that moves a result by one ulp is enough to fail.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Builds a fresh PhyloCTMC for each call, so nothing carries over from an earlier evaluation. A
// null clock means rate 1. The tests that need state to survive between calls construct their own
// object instead.
double lnLikelihood(const Tree& tree, const Alignment& alignment, const double* clock) {
    RateMatrix_JC q;
    PhyloCTMC ctmc(&tree, &q, clock);
    ctmc.setValue(&alignment);
    return ctmc.lnProbability();
}

// The likelihood summed over every assignment of states to the inner nodes, with the
// transition probabilities from the closed form 1/4 + 3/4 exp(-4d/3): independent of the pruning.
double bruteForceLnLikelihood(const Tree& tree, const Alignment& alignment, double clock) {
    // The state vector below has one entry per node and is addressed by getIndex, so the indices
    // must be distinct and smaller than the number of nodes.
    std::vector<TreeNode*> nodes = tree.getNodes();
    std::vector<TreeNode*> inner;
    for (TreeNode* n : nodes) {
        if (!n->isTip()) inner.push_back(n);
    }
    // The probability of going from one state to another along the branch above child. For length
    // 0.1 and clock 1, e is about 0.8752, which gives 0.9064 for staying and 0.0312 for each of
    // the three changes; the four add up to 1.
    auto p = [clock](const TreeNode* child, int from, int to) {
        const double e = std::exp(-4.0 * child->getBranchLength() * clock / 3.0);
        return from == to ? 0.25 + 0.75 * e : 0.25 - 0.25 * e;
    };
    double total = 0.0;
    for (std::size_t site = 0; site < alignment.getNumberOfSites(); ++site) {
        double siteSum = 0.0;
        std::vector<int> state(nodes.size(), 0);
        // Four states for each inner node make 4^k combinations, written as a shift by 2k bits: 16
        // for two inner nodes, 256 for the four of the largest case. The cost grows by a factor of
        // four per inner node, so this suits only very small trees.
        const std::size_t combinations = std::size_t(1) << (2 * inner.size());
        for (std::size_t c = 0; c < combinations; ++c) {
            // Each inner node takes its own two bits of c. With c = 6, binary 0110, the first
            // inner node gets state 2 and the second state 1.
            for (std::size_t k = 0; k < inner.size(); ++k)
                state[inner[k]->getIndex()] = (c >> (2 * k)) & 3;
            // The factor 0.25 is the equal probability of each root state. The root has no branch
            // above it, so the loop skips it and this factor stands in its place.
            double product = 0.25;
            for (TreeNode* n : nodes) {
                if (n->isRoot()) continue;
                const int from = state[n->getParent()->getIndex()];
                if (n->isTip()) {
                    // A tip contributes the sum over the states its character admits. A gap admits
                    // all four, so its sum is 1 and the tip drops out; R admits A and G and adds
                    // two probabilities.
                    const std::vector<int> v =
                        alignment.getNucleotideStates(alignment.getNucleotide(n->getIndex(), site));
                    double tipSum = 0.0;
                    for (int s = 0; s < 4; ++s) tipSum += v[s] * p(n, from, s);
                    product *= tipSum;
                } else {
                    product *= p(n, from, state[n->getIndex()]);
                }
            }
            siteSum += product;
        }
        // Sites are independent, so their logarithms add up. An impossible site gives log(0),
        // which makes the total minus infinity.
        total += std::log(siteSum);
    }
    return total;
}

TEST(PhyloCTMC, SmallTreesAgreeWithTheSumOverAllInnerStates) {
    struct Case {
        const char* tree;
        std::vector<std::string> rows;  // in tip-index order
        double clock;
    } cases[] = {
        {"(A:0.1,B:0.1);", {"ACGTAC", "ACGTTT"}, 1.0},
        {"((A:0.2,B:0.2):0.3,C:0.5);", {"AACGTN-", "ACCGT?A", "ATCGARY"}, 1.0},
        {"((A:0.2,B:0.2):0.3,C:0.5);", {"AACGTN-", "ACCGT?A", "ATCGARY"}, 2.0},
        {"((A:0.05,B:0.05):0.4,(C:0.3,D:0.3):0.15);",
         {"ACGTMKSW", "ACGTBDHV", "AAAARRYY", "CGT-N?AC"},
         1.0},
        {"(((A:0.1,B:0.1):0.2,C:0.3):0.4,(D:0.5,E:0.5):0.2);",
         {"ACGTACGTAA", "ACGTACGTCA", "AGGTACCTGA", "TCGTRCGTTA", "ACG-ACNTTT"},
         0.7},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Tree> tree(treeFromNewick(c.tree));
        // Every name is the same placeholder, because rows are matched to tips by index and not by
        // name.
        std::vector<std::string> names(c.rows.size(), "x");
        std::unique_ptr<Alignment> a(alignmentOf(names, c.rows));
        // The brute force sums in a different order, so it can agree only up to rounding, hence
        // the relative tolerance. The reference has to match bit for bit.
        const double fast = lnLikelihood(*tree, *a, &c.clock);
        const double brute = bruteForceLnLikelihood(*tree, *a, c.clock);
        EXPECT_NEAR(fast, brute, 1e-12 * std::fabs(brute)) << c.tree;
        EXPECT_TRUE(sameBits(fast, referenceLnLikelihood(*tree, *a, c.clock, false))) << c.tree;
    }
}

// The sum over the root state joins two branches of 0.1 into one of 0.2, since the process is
// reversible and starts in equilibrium. By hand: e = exp(-0.8/3) is about 0.766, the probability
// of no change 0.8245, and a quarter of that 0.206.
TEST(PhyloCTMC, TwoTipsSeeTheTransitionProbabilityOfTheSummedBranches) {
    std::unique_ptr<Tree> tree(treeFromNewick("(A:0.1,B:0.1);"));
    std::unique_ptr<Alignment> same(alignmentOf({"A", "B"}, {"G", "G"}));
    RateMatrix_JC q;
    // States are numbered in the order A, C, G, T, so [2][2] is G staying G, and [0][3] further
    // down is A changing to T.
    const double expected = std::log(0.25 * q.calculateTransitionProbabilities(0.2, 1.0)[2][2]);
    const double got = lnLikelihood(*tree, *same, nullptr);
    EXPECT_NEAR(got, expected, 1e-14);
    EXPECT_NEAR(got, std::log(0.206), 0.01);
    std::unique_ptr<Alignment> differ(alignmentOf({"A", "B"}, {"A", "T"}));
    EXPECT_NEAR(lnLikelihood(*tree, *differ, nullptr),
                std::log(0.25 * q.calculateTransitionProbabilities(0.2, 1.0)[0][3]), 1e-14);
}

TEST(PhyloCTMC, SpecialSitesAndSpecialClocks) {
    const double inf = std::numeric_limits<double>::infinity();
    std::unique_ptr<Tree> tree(treeFromNewick("((A:0.2,B:0.2):0.3,C:0.5);"));
    struct Case {
        std::vector<std::string> rows;
        double expected;
        double tolerance;
    } cases[] = {
        {{"-N?", "?-N", "N?-"}, 0.0, 1e-14},  // nothing observed: likelihood 1
        {{"", "", ""}, 0.0, 0.0},             // no sites
        {{"AaA", "AAA", "AAA"}, -inf, 0.0},   // lower case admits no state
    };
    for (const Case& c : cases) {
        std::unique_ptr<Alignment> a(alignmentOf({"A", "B", "C"}, c.rows));
        const double got = lnLikelihood(*tree, *a, nullptr);
        // The difference of two infinities is NaN, which no tolerance accepts, so an infinite
        // expectation is compared for equality.
        if (std::isinf(c.expected)) {
            EXPECT_EQ(got, c.expected);
        } else {
            EXPECT_NEAR(got, c.expected, c.tolerance);
        }
    }

    std::unique_ptr<Alignment> a(alignmentOf({"A", "B", "C"}, {"ACGTA", "ACGAA", "TCGAC"}));
    const double one = 1.0, two = 2.0;
    // A null clock must be the same as a clock of exactly 1, down to the last bit.
    EXPECT_TRUE(sameBits(lnLikelihood(*tree, *a, nullptr), lnLikelihood(*tree, *a, &one)));
    std::unique_ptr<Tree> doubled(treeFromNewick("((A:0.4,B:0.4):0.6,C:1.0);"));
    // Equality of bits is a fair demand because doubling a double only raises its exponent: 2
    // times 0.2 is exactly the double nearest 0.4. A factor such as 3 would bring in rounding.
    EXPECT_TRUE(sameBits(lnLikelihood(*tree, *a, &two), lnLikelihood(*doubled, *a, &one)));

    // all branches of length 0: identity matrices
    std::unique_ptr<Tree> flat(treeFromNewick("((A:0,B:0):0,C:0);"));
    // The second site reads C, C, G. With identity matrices all tips must share the root's state,
    // so this site has likelihood 0 and the total is minus infinity. With equal tips each site
    // keeps just the root's 0.25.
    std::unique_ptr<Alignment> agree(alignmentOf({"A", "B", "C"}, {"AC", "AC", "AG"}));
    EXPECT_EQ(lnLikelihood(*flat, *agree, nullptr), -inf);
    std::unique_ptr<Alignment> equal(alignmentOf({"A", "B", "C"}, {"AC", "AC", "AC"}));
    EXPECT_EQ(lnLikelihood(*flat, *equal, nullptr), 2 * std::log(0.25));
}

// With no branches, a site's likelihood is 0.25 times the number of states its character admits: A
// gives 0.25, R gives 0.5, N and the gap give 1, and x gives 0.
TEST(PhyloCTMC, OneTaxonOnARootTip) {
    TreeNode* tip = new TreeNode();
    Tree tree(tip);
    std::unique_ptr<Alignment> a(alignmentOf({"A"}, {"ARN-x"}));
    const double expected =
        (((std::log(0.25) + std::log(0.5)) + std::log(1.0)) + std::log(1.0)) + std::log(0.0);
    EXPECT_EQ(lnLikelihood(tree, *a, nullptr), expected);
    // The x above turns the whole sum into minus infinity and hides the other terms, so the same
    // row without it checks the finite part.
    std::unique_ptr<Alignment> b(alignmentOf({"A"}, {"ARN-"}));
    EXPECT_EQ(lnLikelihood(tree, *b, nullptr), std::log(0.25) + std::log(0.5));
}

TEST(PhyloCTMC, ReadsClockAndAgesAtEveryCall) {
    testing_support::SimulatedData d = simulate(12, 300, 5, 1.0);
    std::unique_ptr<Tree> tree(d.tree);
    std::unique_ptr<Alignment> a(d.alignment);
    RateMatrix_JC q;
    double clock = 1.0;
    PhyloCTMC ctmc(tree.get(), &q, &clock);
    ctmc.setValue(a.get());
    const double first = ctmc.lnProbability();
    // A second call with nothing changed must repeat the first exactly, so an evaluation may not
    // leave anything behind that alters the next one.
    EXPECT_TRUE(sameBits(first, ctmc.lnProbability()));
    clock = 1.7;
    EXPECT_TRUE(sameBits(ctmc.lnProbability(), referenceLnLikelihood(*tree, *a, 1.7, false)));
    TreeNode* root = tree->getRootNode();
    // Raising the root's age lengthens both branches below it without changing the tree's shape,
    // so branch lengths have to be read anew even when the shape is already known.
    root->setAge(root->getAge() * 1.5);
    EXPECT_TRUE(sameBits(ctmc.lnProbability(), referenceLnLikelihood(*tree, *a, 1.7, false)));
    clock = 1.0;
    root->setAge(root->getAge() / 1.5);
    // The clock is back at 1, so a result equal to the one for 1.7 would mean that an old rate was
    // still in use.
    EXPECT_NE(ctmc.lnProbability(), referenceLnLikelihood(*tree, *a, 1.7, false));

    // The single-branch matrix follows the current clock too, which is 1.0 at this point.
    const auto m = ctmc.computeTransitionProbabilityMatrix(root->getLeftChild());
    EXPECT_EQ(m, q.calculateTransitionProbabilities(root->getLeftChild()->getBranchLength(), 1.0));
}

TEST(PhyloCTMC, ChangedTreeShapeIsFollowed) {
    std::unique_ptr<Tree> tree(treeFromNewick("((A:0.2,B:0.2):0.3,(C:0.1,D:0.1):0.4);"));
    std::unique_ptr<Alignment> a(
        alignmentOf({"D", "C", "B", "A"}, {"ACGTTA", "ACGTAA", "AGGTCA", "TCGTAA"}));
    // The null clock corresponds to the 1.0 passed to the reference in the comparisons of this
    // test.
    RateMatrix_JC q;
    PhyloCTMC ctmc(tree.get(), &q, nullptr);
    ctmc.setValue(a.get());
    const double before = ctmc.lnProbability();
    EXPECT_TRUE(sameBits(before, referenceLnLikelihood(*tree, *a, 1.0, false)));
    // The same object takes another shape over the same tips (D, C, B, A keep indices 0 to 3).
    std::unique_ptr<Tree> other(treeFromNewick("(((A:0.1,B:0.1):0.2,C:0.3):0.2,D:0.5);"));
    *tree = *other;
    const double after = ctmc.lnProbability();
    // The two shapes must give different values, otherwise an evaluation that kept the old shape
    // could pass unnoticed.
    EXPECT_NE(before, after);
    EXPECT_TRUE(sameBits(after, referenceLnLikelihood(*tree, *a, 1.0, false)));
    // a subtree on its own: the inner node above A and B holds the values of its two tips
    ctmc.computeLnLikelihoodRecursively(tree->getRootNode()->getLeftChild()->getLeftChild());
    // Evaluating a subtree by itself must not disturb the next full evaluation.
    EXPECT_TRUE(sameBits(ctmc.lnProbability(), after));
}

// A misfit is reported as NaN, which no likelihood can be mistaken for: minus infinity already
// means data that are impossible on the tree. Each case breaks one condition on the numbers of
// tips and taxa, the node indices or the children.
TEST(PhyloCTMC, TreesThatDoNotFitTheAlignmentGiveNaN) {
    RateMatrix_JC q;
    std::unique_ptr<Tree> three(treeFromNewick("((A:0.2,B:0.2):0.3,C:0.5);"));
    PhyloCTMC unattached(three.get(), &q, nullptr);
    EXPECT_TRUE(std::isnan(unattached.lnProbability()));

    std::unique_ptr<Alignment> two(alignmentOf({"A", "B"}, {"AC", "AC"}));
    EXPECT_TRUE(std::isnan(lnLikelihood(*three, *two, nullptr)));  // 3 tips, 2 taxa

    std::unique_ptr<Alignment> a(alignmentOf({"A", "B", "C"}, {"AC", "AC", "AG"}));
    std::unique_ptr<Tree> bad(treeFromNewick("((A:0.2,B:0.2):0.3,C:0.5);"));
    // With three taxa there are 2 * 3 - 1 = 5 nodes, with tips at 0 to 2 and inner nodes at 3 and
    // 4. So 7 lies outside the range, 3 is in range but not a tip's, and 1 already belongs to B.
    bad->getRootNode()->getRightChild()->setIndex(7);  // at or above 2 nT - 1
    EXPECT_TRUE(std::isnan(lnLikelihood(*bad, *a, nullptr)));
    bad->getRootNode()->getRightChild()->setIndex(3);  // a tip index at or above nT
    EXPECT_TRUE(std::isnan(lnLikelihood(*bad, *a, nullptr)));
    bad->getRootNode()->getRightChild()->setIndex(1);  // the index of another tip
    EXPECT_TRUE(std::isnan(lnLikelihood(*bad, *a, nullptr)));
    bad->getRootNode()->getRightChild()->setIndex(0);
    EXPECT_FALSE(std::isnan(lnLikelihood(*bad, *a, nullptr)));  // its own index again

    std::unique_ptr<Tree> ok(treeFromNewick("((A:0.2,B:0.2):0.3,C:0.5);"));
    RateMatrix_JC q2;
    PhyloCTMC ctmc(ok.get(), &q2, nullptr);
    ctmc.setValue(a.get());
    // A valid evaluation comes first, so the broken node is met by an object that already knows
    // the shape. The fit must therefore be checked again at each call and not only at the first.
    EXPECT_FALSE(std::isnan(ctmc.lnProbability()));
    ok->getRootNode()->getLeftChild()->setRightChild(nullptr);  // a node with one child
    EXPECT_TRUE(std::isnan(ctmc.lnProbability()));
}

TEST(PhyloCTMC, MatchesThePlainRulesBitForBitOnGeneratedData) {
    struct Case {
        std::size_t taxa, sites;
        uint32_t seed;
        double birthRate, clock;
    } cases[] = {
        {2, 50, 1, 1.0, 1.0},   {3, 200, 2, 0.5, 1.0},  {8, 300, 3, 1.0, 0.3},
        {20, 500, 4, 2.0, 1.0}, {50, 400, 5, 1.0, 1.9}, {100, 100, 6, 0.2, 1.0},
    };
    for (const Case& c : cases) {
        testing_support::SimulatedData d = simulate(c.taxa, c.sites, c.seed, c.birthRate);
        std::unique_ptr<Tree> tree(d.tree);
        std::unique_ptr<Alignment> a(d.alignment);
        // sprinkle gaps and ambiguity codes over the data
        RandomNumberGenerator g(c.seed);
        // Thirteen characters, matching the factor 13 below. Truncation keeps the index within 0
        // to 12 only as long as uniform01 stays below 1; an index of 13 would pick the terminating
        // null character.
        const char codes[] = "-N?RYKMSWBDHV";
        // As many cells are overwritten as there are sites, at random places, so some columns may
        // get several codes and others none.
        for (int i = 0; i < int(c.sites); ++i) {
            const std::size_t t = std::size_t(g.uniform01() * c.taxa);
            const std::size_t s = std::size_t(g.uniform01() * c.sites);
            a->setNucleotide(codes[std::size_t(g.uniform01() * 13)], t, s);
        }
        const double fast = lnLikelihood(*tree, *a, &c.clock);
        EXPECT_TRUE(sameBits(fast, referenceLnLikelihood(*tree, *a, c.clock, false)))
            << c.taxa << "x" << c.sites << ": " << fast;
        // At these sizes the reference has to give the same bits with rescaling switched on as
        // without it.
        EXPECT_TRUE(sameBits(fast, referenceLnLikelihood(*tree, *a, c.clock, true)));

        // the same columns repeated many times over, in a shuffled order
        std::vector<std::vector<char>> rows(c.taxa);
        for (std::size_t s = 0; s < 5 * c.sites; ++s) {
            // Columns are drawn from the first fifth only. With 50 sites that is 10 source columns
            // for 250 new ones, about 25 copies of each. Any grouping of equal columns must still
            // add the site logarithms so that the bits match the reference.
            const std::size_t from = std::size_t(g.uniform01() * double(c.sites) * 0.2);
            for (std::size_t t = 0; t < c.taxa; ++t) rows[t].push_back(a->getNucleotide(t, from));
        }
        Alignment repeated(c.taxa, 5 * c.sites);
        repeated.setMatrix(rows);
        EXPECT_TRUE(sameBits(lnLikelihood(*tree, repeated, &c.clock),
                             referenceLnLikelihood(*tree, repeated, c.clock, false)));
    }
}

// The same pruning in long double, whose exponent range does not underflow at these sizes.
long double longDoubleLnLikelihood(const Tree& tree, const Alignment& a) {
    const std::size_t nS = a.getNumberOfSites();
    std::vector<std::vector<long double>> table(tree.getNumberOfNodes(),
                                                std::vector<long double>(4 * nS, 0.0L));
    // Works only because children come before their parents in getNodes: an inner node reads the
    // finished tables of both children. Tables hold four entries per site, so state k of site s is
    // at 4 * s + k.
    for (TreeNode* n : tree.getNodes()) {
        const std::size_t i = n->getIndex();
        if (n->isTip()) {
            for (std::size_t s = 0; s < nS; ++s) {
                std::vector<int> v = a.getNucleotideStates(a.getNucleotide(i, s));
                for (int k = 0; k < 4; ++k) table[i][4 * s + k] = v[k];
            }
            continue;
        }
        const TreeNode* kids[2] = {n->getLeftChild(), n->getRightChild()};
        for (std::size_t s = 0; s < nS; ++s) {
            for (int j = 0; j < 4; ++j) {
                long double product = 1.0L;
                for (const TreeNode* kid : kids) {
                    // No clock appears here, so the result compares only with evaluations at rate
                    // 1.
                    const long double e = std::exp(-4.0L * kid->getBranchLength() / 3.0L);
                    long double sum = 0.0L;
                    for (int k = 0; k < 4; ++k) {
                        sum += (j == k ? 0.25L + 0.75L * e : 0.25L - 0.25L * e) *
                               table[kid->getIndex()][4 * s + k];
                    }
                    product *= sum;
                }
                table[i][4 * s + j] = product;
            }
        }
    }
    const std::size_t r = tree.getRootNode()->getIndex();
    long double lnL = 0.0L;
    for (std::size_t s = 0; s < nS; ++s) {
        long double sum = 0.0L;
        // Averages the root's four entries with equal weights of 0.25, as in the pruning under
        // test. The long double must have a wider exponent range than double for this sum to stay
        // above zero on large trees.
        for (int j = 0; j < 4; ++j) sum += table[r][4 * s + j] * 0.25L;
        lnL += std::log(sum);
    }
    return lnL;
}

TEST(PhyloCTMC, LargeTreesDoNotUnderflow) {
    // 600 taxa on long branches: the plain products fall below the smallest double.
    testing_support::SimulatedData d = simulate(600, 100, 99, 0.5);
    std::unique_ptr<Tree> tree(d.tree);
    std::unique_ptr<Alignment> a(d.alignment);
    // Establishes the premise first: without rescaling this data set really does underflow. If it
    // did not, the finite result below would prove nothing.
    EXPECT_EQ(referenceLnLikelihood(*tree, *a, 1.0, false),
              -std::numeric_limits<double>::infinity());
    const double got = lnLikelihood(*tree, *a, nullptr);
    ASSERT_TRUE(std::isfinite(got));
    // The long double value shows that rescaling keeps the likelihood right, and the reference
    // with rescaling on shows that it is done at the same steps, bit for bit.
    const long double exact = longDoubleLnLikelihood(*tree, *a);
    EXPECT_NEAR(got, double(exact), 1e-10 * std::fabs(double(exact)));
    EXPECT_TRUE(sameBits(got, referenceLnLikelihood(*tree, *a, 1.0, true)));
}

// A balanced tree over tips t<lo>..t<hi-1>, every inner node `unit` above its older child.
std::string balancedNewick(int lo, int hi, double unit, double& age) {
    // Needs hi > lo, since an empty range would never reach this case. The age of the subtree goes
    // back through the last parameter, and the text has no closing semicolon, which the caller
    // adds.
    if (hi - lo == 1) {
        age = 0.0;
        return "t" + std::to_string(lo);
    }
    const int mid = (lo + hi) / 2;
    double leftAge = 0.0, rightAge = 0.0;
    const std::string l = balancedNewick(lo, mid, unit, leftAge);
    const std::string r = balancedNewick(mid, hi, unit, rightAge);
    // Taking the older child puts all tips at age 0 even when the halves differ in depth. For
    // three tips and unit 0.1, t0 stands alone and t1 and t2 join at 0.1; the root is at 0.2, so
    // t0 gets a branch of 0.2 and the pair one of 0.1.
    age = std::max(leftAge, rightAge) + unit;
    return "(" + l + ":" + std::to_string(age - leftAge) + "," + r + ":" +
           std::to_string(age - rightAge) + ")";
}

TEST(PhyloCTMC, ValuesFarBelowTwoToTheMinus256ButNormalKeepThePlainBits) {
    // Trees of 150 to 1,000 taxa whose plain entries fall far below 2^-256 yet all stay normal
    // doubles: rescaling there (as a fixed threshold would) changes site logarithms by an ulp.
    struct Case {
        const char* what;
        std::size_t taxa, sites;
        uint32_t seed;
        double birthRate;  // 0: a balanced tree with uniformly random sites
    } cases[] = {
        {"balanced, random sites", 150, 400, 7, 0.0},
        {"pure-birth", 300, 200, 31, 1.0},
        {"pure-birth", 600, 200, 31, 4.0},
        {"pure-birth", 1000, 200, 31, 8.0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Tree> tree;
        std::unique_ptr<Alignment> a;
        // Zero is a mark and not a rate: it selects the balanced tree, and simulate is not called
        // for it.
        if (c.birthRate == 0.0) {
            double age = 0.0;
            tree.reset(treeFromNewick(balancedNewick(0, int(c.taxa), 0.1, age) + ";"));
            RandomNumberGenerator g(c.seed);
            std::vector<std::string> rows(c.taxa, std::string(c.sites, 'A'));
            for (std::string& row : rows) {
                // Truncation picks the letter: a draw of 0.6 gives 2.4, hence index 2 and G.
                for (char& ch : row) ch = "ACGT"[int(g.uniform01() * 4)];
            }
            a.reset(alignmentOf(std::vector<std::string>(c.taxa, "x"), rows));
        } else {
            testing_support::SimulatedData d = simulate(c.taxa, c.sites, c.seed, c.birthRate);
            tree.reset(d.tree);
            a.reset(d.alignment);
        }
        testing_support::ReferencePruning plain(*tree, *a);
        // The plain evaluation has to run before the two checks below, which ask about its
        // entries.
        const double expected = plain.lnLikelihood(1.0, false);
        // These assertions guard the premise: entries below 2^-256, about 8.6e-78, yet none below
        // the smallest normal double, about 2.2e-308. A change to the simulation that left this
        // range would fail here and not pass without testing anything.
        ASSERT_TRUE(plain.allEntriesNormal()) << c.what << " " << c.taxa;
        ASSERT_LT(plain.smallestEntry(), 0x1p-256) << c.what << " " << c.taxa;
        EXPECT_TRUE(sameBits(lnLikelihood(*tree, *a, nullptr), expected))
            << c.what << " " << c.taxa;
        // Switching rescaling on must not alter a bit here, because it may act only when an entry
        // is no longer a normal double.
        EXPECT_TRUE(sameBits(plain.lnLikelihood(1.0, true), expected)) << c.what << " " << c.taxa;
    }
}

TEST(PhyloCTMC, UnderflowingTreesStayFiniteAndExactZerosStayImpossible) {
    // 1,000 taxa whose plain entries turn subnormal and zero: rescaled, finite, and the same
    // bits as the plain rules with the rescaling written out.
    testing_support::SimulatedData d = simulate(1000, 200, 31, 4.0);
    std::unique_ptr<Tree> tree(d.tree);
    std::unique_ptr<Alignment> a(d.alignment);
    testing_support::ReferencePruning plain(*tree, *a);
    plain.lnLikelihood(1.0, false);
    // The counterpart of the premise in the test before: here some plain entries must have left
    // the normal range.
    EXPECT_FALSE(plain.allEntriesNormal());
    const double got = lnLikelihood(*tree, *a, nullptr);
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_TRUE(sameBits(got, plain.lnLikelihood(1.0, true)));
    const long double exact = longDoubleLnLikelihood(*tree, *a);
    EXPECT_NEAR(got, double(exact), 1e-10 * std::fabs(double(exact)));

    // A cherry on branches of length 0 whose tips differ is an exact zero, not an underflow:
    // put one under the same deep tree and the site stays impossible.
    TreeNode* cherry = nullptr;
    // Keeps the last such node found. A tree with two or more tips in which each inner node has
    // two children always has one, so the assertion below fails only if the tree is malformed.
    for (TreeNode* n : tree->getNodes()) {
        if (!n->isTip() && n->getLeftChild()->isTip() && n->getRightChild()->isTip()) cherry = n;
    }
    ASSERT_NE(cherry, nullptr);
    // Age 0 puts the node level with its tips, so both branches below it have length 0 and
    // identity matrices. Each of its four states then contradicts either A or C, and all four
    // entries are exactly zero.
    cherry->setAge(0.0);
    TreeNode* tip = cherry->getLeftChild();
    TreeNode* sibling = cherry->getRightChild();
    a->setNucleotide('A', tip->getIndex(), 0);
    a->setNucleotide('C', sibling->getIndex(), 0);
    // Rescaling must not turn a true zero into something finite. One impossible site is enough to
    // make the whole sum minus infinity.
    EXPECT_EQ(lnLikelihood(*tree, *a, nullptr), -std::numeric_limits<double>::infinity());
}

TEST(PhyloCTMC, AnAlignmentReplacedAfterSetValueLeavesTheRecordedDataInForce) {
    // Replacing the attached alignment through the caller's pointer must neither read past the
    // new one (more sites or taxa) nor mix old and new (fewer): the data recorded by setValue
    // stay in force until the next setValue.
    std::unique_ptr<Tree> tree(treeFromNewick("((A:0.2,B:0.2):0.3,C:0.5);"));
    const std::vector<std::string> rows = {"ACGTAC", "ACGTTT", "AGGTCA"};
    struct Case {
        std::size_t taxa, sites;
    } cases[] = {{3, 2}, {3, 5000}, {2, 6}, {40, 6}, {1, 1}, {0, 0}};
    // The sizes cover fewer and more sites, fewer and more taxa, and an empty alignment. A fresh
    // alignment and PhyloCTMC are made for each, so no case inherits data from the one before.
    for (const Case& c : cases) {
        std::unique_ptr<Alignment> a(alignmentOf({"A", "B", "C"}, rows));
        RateMatrix_JC q;
        PhyloCTMC ctmc(tree.get(), &q, nullptr);
        ctmc.setValue(a.get());
        const double before = ctmc.lnProbability();
        *a = Alignment(c.taxa, c.sites);
        // The assignment above replaces the contents at the same address, so the pointer given to
        // setValue stays valid but now shows other data and other dimensions.
        EXPECT_TRUE(sameBits(ctmc.lnProbability(), before)) << c.taxa << " x " << c.sites;
        ctmc.setValue(a.get());  // now the new data count
        const double after = ctmc.lnProbability();
        if (c.taxa == 3) {
            EXPECT_TRUE(sameBits(after, referenceLnLikelihood(*tree, *a, 1.0, false)));
        } else {
            EXPECT_TRUE(std::isnan(after)) << c.taxa << " taxa on a tree of three tips";
        }
    }
}

TEST(PhyloCTMC, EvaluationsAllocateNothingOnceTheShapeIsKnown) {
    testing_support::SimulatedData d = simulate(40, 300, 9, 1.0);
    std::unique_ptr<Tree> tree(d.tree);
    std::unique_ptr<Alignment> a(d.alignment);
    RateMatrix_JC q;
    double clock = 1.0;
    PhyloCTMC ctmc(tree.get(), &q, &clock);
    ctmc.setValue(a.get());
    // The first evaluation may allocate its working storage, so the count is taken only after it.
    ctmc.lnProbability();
    const uint64_t before = testing_support::allocationCount();
    for (int i = 0; i < 5; ++i) {
        // Clock and root age change in each round so that there is something to recompute. The
        // root only gets older, which keeps the branches below it from turning negative.
        clock *= 1.1;
        tree->getRootNode()->setAge(tree->getRootNode()->getAge() * 1.01);
        ctmc.lnProbability();
    }
    EXPECT_EQ(testing_support::allocationCount(), before);
}

TEST(PhyloCTMC, SimulationDrawsOneHundredSitesPerNodeInTipOrder) {
    for (std::size_t taxa : {2, 3, 10}) {
        testing_support::SimulatedData d = simulate(taxa, 1, 8, 1.0);
        std::unique_ptr<Tree> tree(d.tree);
        std::unique_ptr<Alignment> ignored(d.alignment);
        RateMatrix_JC q;
        double clock = 1.0;
        PhyloCTMC ctmc(tree.get(), &q, &clock);
        // Three generators with one seed: g drives the first simulation, copy counts its draws and
        // again repeats it under another clock.
        RandomNumberGenerator g(3), copy(3), again(3);
        std::unique_ptr<Alignment> a(ctmc.rv(&g));
        // One draw per node and site, the root included: 3 taxa have 5 nodes and so use 500 draws.
        // If the next numbers of g and copy agree, the simulation consumed exactly that many.
        for (std::size_t i = 0; i < 100 * (2 * taxa - 1); ++i) copy.uniform01();
        EXPECT_EQ(g.uniform01(), copy.uniform01()) << taxa;
        ASSERT_EQ(a->getNumberOfTaxa(), taxa);
        ASSERT_EQ(a->getNumberOfSites(), 100u);
        const std::vector<TreeNode*> nodes = tree->getNodes();
        for (std::size_t t = 0; t < taxa; ++t) {
            // Relies on getNodes listing the tips first and in index order, so that row t belongs
            // to nodes[t].
            EXPECT_EQ(a->getTaxonNames()[t], nodes[t]->getName());
            for (std::size_t s = 0; s < 100; ++s) {
                EXPECT_NE(std::string("ACGT").find(a->getNucleotide(t, s)), std::string::npos);
            }
        }
        clock = 5.0;  // the simulation runs at rate 1 whatever the clock says
        std::unique_ptr<Alignment> b(ctmc.rv(&again));
        for (std::size_t t = 0; t < taxa; ++t) {
            for (std::size_t s = 0; s < 100; ++s)
                EXPECT_EQ(a->getNucleotide(t, s), b->getNucleotide(t, s));
        }
    }
}

TEST(PhyloCTMC, SimulationOfZeroBranchesCopiesAndOfAReadTreeFillsRowsByIndex) {
    // A tip on a zero-length branch repeats its parent: here all three tips are equal.
    std::unique_ptr<Tree> flat(treeFromNewick("((A:0,B:0):0,C:0);"));
    RateMatrix_JC q;
    PhyloCTMC ctmc(flat.get(), &q, nullptr);
    RandomNumberGenerator g(12);
    std::unique_ptr<Alignment> a(ctmc.rv(&g));
    // The Newick text names A, B, C, yet the rows run C, B, A, because they follow the tip indices
    // and not the order in the text.
    EXPECT_EQ(a->getTaxonNames(), (std::vector<std::string>{"C", "B", "A"}));
    for (std::size_t s = 0; s < 100; ++s) {
        EXPECT_EQ(a->getNucleotide(0, s), a->getNucleotide(1, s));
        EXPECT_EQ(a->getNucleotide(0, s), a->getNucleotide(2, s));
    }

    TreeNode* tip = new TreeNode();
    tip->setName("solo");
    Tree single(tip);
    PhyloCTMC one(&single, &q, nullptr);
    RandomNumberGenerator h(12), copy(12);
    std::unique_ptr<Alignment> b(one.rv(&h));
    ASSERT_EQ(b->getNumberOfTaxa(), 1u);
    EXPECT_EQ(b->getTaxonNames(), (std::vector<std::string>{"solo"}));
    for (std::size_t s = 0; s < 100; ++s) {
        const double u = copy.uniform01();
        // The draw is cut at 0.25, 0.5 and 0.75 with a strict comparison: 0.6 gives G, and exactly
        // 0.25 gives C and not A.
        EXPECT_EQ(b->getNucleotide(0, s), u < 0.25 ? 'A' : u < 0.5 ? 'C' : u < 0.75 ? 'G' : 'T');
    }
}

TEST(PhyloCTMC, SimulatedStatesAreEquallyFrequent) {
    // Over 40 000 root-like sites (very long branches) each state has probability 1/4: the
    // count's standard deviation is 87; a bias of one threshold (for instance <= in place of <)
    // would not show, but a wrong row or a shifted bound would move a count by thousands.
    std::unique_ptr<Tree> far(treeFromNewick("(A:1000,B:1000);"));
    RateMatrix_JC q;
    PhyloCTMC ctmc(far.get(), &q, nullptr);
    RandomNumberGenerator g(2718);
    int counts[2][4] = {{0}};
    for (int rep = 0; rep < 200; ++rep) {
        std::unique_ptr<Alignment> a(ctmc.rv(&g));
        for (std::size_t t = 0; t < 2; ++t) {
            // The position found is used directly as an array index, so the simulation must yield
            // nothing but these four letters.
            for (std::size_t s = 0; s < 100; ++s)
                ++counts[t][std::string("ACGT").find(a->getNucleotide(t, s))];
        }
    }
    for (auto& tip : counts) {
        // Each tip collects 200 * 100 = 20,000 states, so 5,000 are expected of each kind, with
        // 435 allowed on either side.
        for (int c : tip) EXPECT_NEAR(c, 5000, 5 * 87);
    }
}

}  // namespace

namespace {

// The depth of a caterpillar grows with its number of tips, so one call per level could exhaust
// the stack. Reading the tree, simulating and evaluating must all cope with 100,000 tips.
TEST(PhyloCTMC, DeepCaterpillarsEvaluateAndSimulateWithoutDeepRecursion) {
    const int tips = 100000;
    std::unique_ptr<Tree> tree(treeFromNewick(testing_support::caterpillarNewick(tips, 0.01)));
    RateMatrix_JC q;
    PhyloCTMC ctmc(tree.get(), &q, nullptr);
    RandomNumberGenerator g(1);
    std::unique_ptr<Alignment> a(ctmc.rv(&g));
    ASSERT_EQ(a->getNumberOfTaxa(), std::size_t(tips));
    // The alignment simulated on this tree is scored on the same tree, so its rows already have
    // the right number and order.
    ctmc.setValue(a.get());
    const double lnL = ctmc.lnProbability();
    EXPECT_TRUE(std::isfinite(lnL));
    EXPECT_LT(lnL, 0.0);
}

}  // namespace
