// The posterior's parts by their formulas, their supports, and the caching: a part that reads
// nothing a move changed keeps its value, and restore gives back the values before the move.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "data/Alignment.h"
#include "moves/Move.h"
#include "sampling/Posterior.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "support/TestSupport.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

struct Fixture {
    // ((a:1,b:1):1,c:2): n = 3, ages 1 and 2, T = 1 + 1 + 1 + 2 = 5.
    std::unique_ptr<Alignment> data{
        testing_support::alignmentOf({"a", "b", "c"}, {"ACGTA", "ACGTT", "AGGTA"})};
    TimeTree tree;
    double lambda = 2.0;
    double mu = 1.5;
    Fixture() {
        std::unique_ptr<Tree> t(testing_support::treeFromNewick("((a:1,b:1):1,c:2);"));
        std::string message;
        EXPECT_TRUE(TimeTree::fromTree(*t, data->getTaxonNames(), tree, message));
    }
    double freshLikelihood() {
        Tree copy = tree.toTree();
        RateMatrix_JC q;
        PhyloCTMC ctmc(&copy, &q, &mu);
        ctmc.setValue(data.get());
        return ctmc.lnProbability();
    }
};

TEST(PosteriorTest, PartsFollowTheirFormulas) {
    struct Case {
        const char* what;
        ModelSettings::TreePrior prior;
        bool estimateClock;
        bool calibrated;
        double expectedPrior;  // in the posterior's own order of addition
    };
    const double ln2 = std::log(2.0);
    const Case cases[] = {
        {"yule", ModelSettings::TreePrior::kYule, false, false,
         (2.0 * ln2 - 2.0 * 5.0) + (std::log(3.0) - 3.0 * 2.0)},
        {"branch-exponential", ModelSettings::TreePrior::kBranchExponential, false, false,
         (4.0 * ln2 - 2.0 * 5.0) + (std::log(3.0) - 3.0 * 2.0)},
        {"estimated clock and calibration", ModelSettings::TreePrior::kYule, true, true,
         (2.0 * ln2 - 2.0 * 5.0) + (std::log(3.0) - 3.0 * 2.0) + -std::log(100.0) + -std::log(2.5)},
    };
    for (const Case& c : cases) {
        Fixture f;
        ModelSettings m;
        m.treePrior = c.prior;
        m.birthRatePriorRate = 3.0;
        m.estimateClock = c.estimateClock;
        m.calibrated = c.calibrated;
        m.rootAgeLow = 0.5;
        m.rootAgeHigh = 3.0;
        Posterior p(m, &f.tree, f.data.get(), &f.lambda, &f.mu);
        const double value = p.evaluate();
        EXPECT_EQ(p.lnPrior(), c.expectedPrior) << c.what;
        EXPECT_EQ(p.lnLikelihood(), f.freshLikelihood()) << c.what;
        EXPECT_EQ(value, p.lnLikelihood() + p.lnPrior()) << c.what;
    }
}

// Node calibrations on ((a:1,b:1):1,c:2): a clade's density at its ancestor's age joins the
// root-age part; a calibrated clade that must be one and is not gives prior 0; a free one takes
// the density at the taxa's ancestor wherever they are.
TEST(PosteriorTest, NodeCalibrationsWeighTheAncestorsAgeAndKeepTheirClades) {
    struct Case {
        const char* what;
        std::vector<int> tips;
        bool monophyletic;
        double expectedPart;
    };
    const PriorDistribution density = PriorDistribution::logNormal(0.0, 0.5, 0.25);
    const std::vector<Case> cases = {
        {"the clade ab at age 1", {0, 1}, true, density.lnDensity(1.0)},
        {"the root's clade at age 2", {0, 1, 2}, true, density.lnDensity(2.0)},
        {"ac is no clade", {0, 2}, true, -INFINITY},
        {"ac free: its ancestor, the root", {2, 0}, false, density.lnDensity(2.0)},
    };
    for (const Case& c : cases) {
        Fixture f;
        ModelSettings m;
        ModelSettings::Calibration calibration;
        calibration.name = "x";
        calibration.tips = c.tips;
        calibration.density = density;
        calibration.monophyletic = c.monophyletic;
        m.calibrations.push_back(calibration);
        Posterior p(m, &f.tree, f.data.get(), &f.lambda, &f.mu);
        p.evaluate();
        EXPECT_EQ(p.lnRootAgePriorPart(), c.expectedPart) << c.what;
    }
}

// The yule prior is BEAST 2's YuleModel with conditionalOnRoot false, constant included:
// `beast2-mcmc beast_yule.xml` (BEAST v2.7.3, Debian beast2-mcmc) logged -10.418574481899483
// for this tree at the birth rate below (its state 0).
TEST(PosteriorTest, YulePriorAgreesWithBeast2) {
    std::unique_ptr<Alignment> data(
        testing_support::alignmentOf({"a", "b", "c", "d", "e"}, {"A", "A", "A", "A", "A"}));
    std::unique_ptr<Tree> t(
        testing_support::treeFromNewick("(((a:0.5,b:0.5):0.75,c:1.25):1.5,(d:0.25,e:0.25):2.5);"));
    TimeTree tree;
    std::string message;
    ASSERT_TRUE(TimeTree::fromTree(*t, data->getTaxonNames(), tree, message)) << message;
    double lambda = 1.6591836350843179, mu = 1.0;
    Posterior p(ModelSettings{}, &tree, data.get(), &lambda, &mu);
    p.evaluate();
    EXPECT_NEAR(p.lnTreePriorPart(), -10.418574481899483, 1e-12);
}

TEST(PosteriorTest, OutsideASupportIsMinusInfinity) {
    ModelSettings m;
    m.estimateClock = true;
    m.calibrated = true;
    m.rootAgeLow = 0.5;
    m.rootAgeHigh = 3.0;
    Fixture f;
    Posterior p(m, &f.tree, f.data.get(), &f.lambda, &f.mu);
    ASSERT_TRUE(std::isfinite(p.evaluate()));
    f.mu = 100.5;  // above the clock rate's uniform prior
    EXPECT_EQ(p.evaluate(), -INFINITY);
    f.mu = 1.0;
    f.tree.setAge(f.tree.root(), 3.5);  // the root above its calibration
    EXPECT_EQ(p.evaluate(), -INFINITY);
    f.tree.setAge(f.tree.root(), 3.0);  // the bounds belong to the support
    EXPECT_TRUE(std::isfinite(p.evaluate()));
}

TEST(PosteriorTest, UpdateRecomputesWhatAMoveChangedAndRestoreUndoesIt) {
    ModelSettings m;
    m.estimateClock = true;
    Fixture f;
    Posterior p(m, &f.tree, f.data.get(), &f.lambda, &f.mu);
    const double before = p.evaluate();
    const double likelihoodBefore = p.lnLikelihood();

    // The birth rate reaches only the tree prior and its own prior.
    p.store(Move::kBirthRate);
    f.lambda = 0.7;
    const double after = p.update(Move::kBirthRate);
    EXPECT_EQ(p.lnLikelihood(), likelihoodBefore);
    Posterior fresh(m, &f.tree, f.data.get(), &f.lambda, &f.mu);
    EXPECT_EQ(after, fresh.evaluate());
    f.lambda = 2.0;
    p.restore(Move::kBirthRate);
    EXPECT_EQ(p.value(), before);

    // The clock rate reaches the likelihood.
    p.store(Move::kClockRate);
    f.mu = 3.0;
    EXPECT_EQ(p.update(Move::kClockRate), fresh.evaluate());
    EXPECT_NE(p.lnLikelihood(), likelihoodBefore);
    p.accept(Move::kClockRate);
    EXPECT_EQ(p.value(), fresh.evaluate());
}

}  // namespace
