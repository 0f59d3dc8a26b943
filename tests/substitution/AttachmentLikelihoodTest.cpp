/*
 * Checks the log-likelihoods that AttachmentLikelihood reports for moving a node to other branches
 * against computations over whole trees. For each case, one simulated data set and one clock value
 * feed both sides; for a sample of nodes, each listed place is turned into a real tree and its
 * likelihood compared with the reported one. The same object is then queried on that new tree and
 * has to return the same list and values. A second test covers an alignment without sites and the
 * nodes whose query is refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/Alignment.h"
#include "substitution/AttachmentLikelihood.h"
#include "substitution/MixtureTreeLikelihood.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "substitution/TreeLikelihood.h"
#include "support/SimulatedData.h"
#include "tree/TimeTree.h"

namespace {

using Family = SubstitutionModel::Family;

// One row sets up the data, the models and the reference. The parameters of a plain row still pass
// through setParameters and must be accepted, though its expected values don't come from those
// models.
struct Case {
    const char* what;
    bool plain;  // plain Jukes-Cantor: null models, checked against TreeLikelihood
    Family family;
    double exchangeabilities[6];
    double frequencies[4];
    int categories;
    double alpha, invariable;
    std::size_t taxa, sites;
    uint32_t seed;
    double birthRate, clock;
};

const Case kCases[] = {
    {"JC", true, Family::kJC, {1, 1, 1, 1, 1, 1}, {0.25, 0.25, 0.25, 0.25}, 1, 1.0, 0.0, 14, 300,
     31, 1.0, 0.8},
    {"HKY+G4", false, Family::kHKY, {1, 4, 1, 1, 4, 1}, {0.35, 0.15, 0.2, 0.3}, 4, 0.5, 0.0, 20,
     300, 32, 1.0, 0.7},
    {"GTR+G4+I", false, Family::kGTR, {1.2, 4.1, 0.7, 0.9, 5.3, 1}, {0.1, 0.4, 0.3, 0.2}, 4, 0.8,
     0.2, 16, 300, 33, 5.0, 1.3},
    // Deep enough that no pattern's likelihood is a normal double unscaled.
    {"HKY+I, 300 tips", false, Family::kHKY, {1, 4, 1, 1, 4, 1}, {0.35, 0.15, 0.2, 0.3}, 1, 1.0,
     0.1, 300, 40, 34, 0.5, 1.0},
};

// The tree with v's parent moved onto x's branch at its own age, as RegraftMove makes it.
TimeTree regrafted(TimeTree tree, int v, int x) {
    // All four neighbours are read before the first replaceChild, which changes the links they
    // come from. v's parent must not be the root, since g takes p's place over s, and x must not
    // be s: y would then be p, and p would become its own child.
    const int p = tree.parent(v), s = tree.sibling(v), g = tree.parent(p), y = tree.parent(x);
    tree.replaceChild(g, p, s);
    tree.replaceChild(y, x, p);
    tree.replaceChild(p, s, x);
    return tree;
}

// Every place's value is the log-likelihood of the tree it makes, as the likelihood classes
// compute it afresh; s's place is the tree itself; and from every tree made, the same node sees
// the same places with the same values, bit for bit (which the move's Hastings ratio needs).
TEST(AttachmentLikelihood, EveryPlaceIsTheLikelihoodOfItsTreeAndTheWayBackSeesTheSame) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        testing_support::SimulatedTimeTree d = testing_support::simulateWithAmbiguities(
            c.taxa, c.sites, c.seed, c.birthRate, c.sites / 5);
        SubstitutionModel model(c.family);
        ASSERT_TRUE(model.setParameters(c.exchangeabilities, c.frequencies));
        SiteModel sites;
        ASSERT_TRUE(sites.setParameters(c.categories, c.alpha, c.invariable));
        double clock = c.clock;
        AttachmentLikelihood places(d.alignment.get(), &clock, c.plain ? nullptr : &model,
                                    c.plain ? nullptr : &sites);
        // Both reference likelihoods hold a pointer to probe, so assigning a tree to it is enough
        // to make them compute that tree.
        TimeTree probe = d.tree;
        MixtureTreeLikelihood mixture(&probe, d.alignment.get(), &clock, &model, &sites);
        TreeLikelihood plain(&probe, d.alignment.get(), &clock);
        auto fresh = [&](const TimeTree& t) {
            probe = t;
            return c.plain ? plain.lnLikelihood() : mixture.lnLikelihood();
        };

        const TimeTree& tree = d.tree;
        int checkedPlaces = 0;
        // About a dozen nodes per case: 300 tips give 599 nodes and a step of 49. The lower bound
        // of 1 keeps the loop advancing on a tree of fewer than 12 nodes.
        const int step = std::max(1, tree.numberOfNodes() / 12);
        for (int v = 0; v < tree.numberOfNodes(); v += step) {
            if (v == tree.root() || tree.parent(v) == tree.root()) continue;
            std::vector<int> candidates, listed;
            std::vector<double> lnL;
            ASSERT_TRUE(places.attachments(tree, v, candidates, lnL));
            AttachmentLikelihood::candidatesOf(tree, v, listed);
            EXPECT_EQ(candidates, listed);
            ASSERT_EQ(candidates.size(), lnL.size());
            const int s = tree.sibling(v);
            ASSERT_NE(std::find(candidates.begin(), candidates.end(), s), candidates.end());
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                const int x = candidates[k];
                const TimeTree made = x == s ? tree : regrafted(tree, v, x);
                ASSERT_TRUE(made.isValid());
                const double expected = fresh(made);
                EXPECT_NEAR(lnL[k], expected, 1e-10 * std::fabs(expected)) << "v " << v << " x " << x;
                std::vector<int> back;
                std::vector<double> backLnL;
                // The move keeps v under the same parent at the same age, so taking both out of
                // either tree leaves the same remainder. The comparison is exact, and a NaN would
                // fail it too.
                ASSERT_TRUE(places.attachments(made, v, back, backLnL));
                EXPECT_EQ(back, candidates);
                EXPECT_EQ(backLnL, lnL);
                ++checkedPlaces;
            }
        }
        // Keeps the case from passing with hardly any place compared.
        EXPECT_GT(checkedPlaces, 20);
    }
}

TEST(AttachmentLikelihood, WithoutSitesEveryPlaceWeighsTheSameAndTheRootIsRefused) {
    testing_support::SimulatedTimeTree d = testing_support::simulateWithAmbiguities(8, 0, 5, 1.0, 0);
    AttachmentLikelihood places(d.alignment.get(), nullptr, nullptr, nullptr);
    const TimeTree& tree = d.tree;
    std::vector<int> candidates;
    std::vector<double> lnL;
    EXPECT_FALSE(places.attachments(tree, tree.root(), candidates, lnL));
    EXPECT_FALSE(places.attachments(tree, tree.left(tree.root()), candidates, lnL));
    for (int v = 0; v < tree.numberOfNodes(); ++v) {
        if (v == tree.root() || tree.parent(v) == tree.root()) continue;
        ASSERT_TRUE(places.attachments(tree, v, candidates, lnL));
        EXPECT_FALSE(candidates.empty());
        // A sum over no sites is exactly zero, so no tolerance is needed.
        for (double l : lnL) EXPECT_EQ(l, 0.0);
    }
}

}  // namespace
