#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "data/Alignment.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/PruningKernel.h"
#include "substitution/RateMatrix_JC.h"
#include "substitution/TreeLikelihood.h"
#include "support/ReferenceLikelihood.h"
#include "support/SimulatedData.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(PruningKernel, PortableAndVectorStepsGiveTheSameBits) {
    // Both forms of the plain step, through both likelihoods (children read contiguously,
    // gathered and as formed sums), on data that stays normal and on data that underflows (the
    // rescaled patterns): a lane order, a fused multiply-add or a different scaling test in one
    // form would show as a difference from the plain rules.
    struct Case {
        std::size_t taxa, sites;
        uint32_t seed;
        double birthRate;
    } cases[] = {{8, 300, 3, 1.0}, {60, 500, 4, 1.0}, {1000, 100, 31, 4.0}};
    for (const Case& c : cases) {
        testing_support::SimulatedData d =
            testing_support::simulate(c.taxa, c.sites, c.seed, c.birthRate);
        std::unique_ptr<Tree> tree(d.tree);
        std::unique_ptr<Alignment> a(d.alignment);
        const double expected = testing_support::referenceLnLikelihood(*tree, *a, 1.0, true);
        TimeTree flat;
        std::string message;
        ASSERT_TRUE(TimeTree::fromTree(*tree, a->getTaxonNames(), flat, message));
        for (bool portable : {true, false}) {
            if (!PruningKernel::usePortableSteps(portable)) continue;  // no vector form here
            RateMatrix_JC q;
            PhyloCTMC ctmc(tree.get(), &q, nullptr);
            ctmc.setValue(a.get());
            EXPECT_TRUE(sameBits(ctmc.lnProbability(), expected)) << c.taxa << " " << portable;
            TreeLikelihood likelihood(&flat, a.get(), nullptr);
            EXPECT_TRUE(sameBits(likelihood.lnLikelihood(), expected)) << c.taxa << " " << portable;
        }
        PruningKernel::usePortableSteps(false);
    }
}

}  // namespace
