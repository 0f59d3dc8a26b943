#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/AgeGradient.h"
#include "substitution/AllocationCount.h"
#include "substitution/MixtureAgeGradient.h"
#include "substitution/MixtureTreeLikelihood.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "substitution/TreeChanges.h"
#include "support/GradientDeviation.h"
#include "support/SimulatedData.h"
#include "tree/TimeTree.h"

namespace {

using Family = SubstitutionModel::Family;
using Data = testing_support::SimulatedTimeTree;

struct ModelCase {
    const char* what;
    Family family;
    double exchangeabilities[6];
    double frequencies[4];
    int categories;
    double alpha, invariable;
    std::size_t taxa, sites;
    uint32_t seed;
    double birthRate, clock;
    int checkedNodes;  // 0: all
    bool cloned;       // the tips of the root's larger subtree share one sequence
};

const ModelCase kModels[] = {
    {"F81", Family::kF81, {1, 1, 1, 1, 1, 1}, {0.1, 0.2, 0.3, 0.4}, 1, 1.0, 0.0, 12, 300, 21, 1.0,
     1.0, 0, false},
    {"HKY+G4", Family::kHKY, {1, 4, 1, 1, 4, 1}, {0.35, 0.15, 0.2, 0.3}, 4, 0.5, 0.0, 20, 300, 22,
     1.0, 0.7, 0, false},
    {"GTR+G4+I", Family::kGTR, {1.2, 4.1, 0.7, 0.9, 5.3, 1}, {0.1, 0.4, 0.3, 0.2}, 4, 0.8, 0.2,
     16, 300, 23, 5.0, 1.3, 0, false},
    {"TN93+I", Family::kTN93, {1, 3, 1, 1, 6, 1}, {0.3, 0.2, 0.25, 0.25}, 1, 1.0, 0.3, 10, 200,
     24, 1.0, 0.5, 0, false},
    // Every pattern's likelihood is far below the smallest double: nothing survives unscaled.
    {"HKY+G4+I, 600 tips", Family::kHKY, {1, 4, 1, 1, 4, 1}, {0.35, 0.15, 0.2, 0.3}, 4, 0.5, 0.1,
     600, 40, 25, 0.5, 1.0, 10, false},
    // A clade of well over a hundred tips with one sequence: its subtrees show few patterns of
    // their own, and (in one rate class, where no other class takes over the weight) their
    // partial likelihoods fall below 2^-256 within the clade, so the rescaled values' factors
    // have to reach the terms below them.
    {"HKY, 300 tips, a clade of clones", Family::kHKY, {1, 4, 1, 1, 4, 1},
     {0.35, 0.15, 0.2, 0.3}, 1, 1.0, 0.0, 300, 400, 26, 0.5, 1.0, 0, true},
};

struct Models {
    SubstitutionModel model;
    SiteModel sites;
};

Models modelsOf(const ModelCase& c) {
    Models m{SubstitutionModel(c.family), SiteModel()};
    EXPECT_TRUE(m.model.setParameters(c.exchangeabilities, c.frequencies));
    EXPECT_TRUE(m.sites.setParameters(c.categories, c.alpha, c.invariable));
    return m;
}

// A pure-birth tree and an alignment along it, with gaps and ambiguity codes sprinkled over
// and a first column of gaps only.
Data simulated(std::size_t taxa, std::size_t sites, uint32_t seed, double birthRate) {
    Data d = testing_support::simulateWithAmbiguities(taxa, sites, seed, birthRate, sites / 5);
    for (std::size_t t = 0; t < taxa; ++t) d.alignment->setNucleotide('-', t, 0);
    return d;
}

// Every tip below the root's larger child gets the sequence of the first of them.
void cloneLargerSubtree(Data& d) {
    const TimeTree& t = d.tree;
    std::vector<int> below[2];
    for (int tip = 0; tip < t.numberOfTips(); ++tip) {
        int v = tip;
        while (t.parent(v) != t.root()) v = t.parent(v);
        below[v == t.left(t.root()) ? 0 : 1].push_back(tip);
    }
    const std::vector<int>& clade = below[0].size() > below[1].size() ? below[0] : below[1];
    ASSERT_GT(clade.size(), 150u);
    for (int tip : clade) {
        for (std::size_t s = 0; s < d.alignment->getNumberOfSites(); ++s) {
            d.alignment->setNucleotide(d.alignment->getNucleotide(std::size_t(clade[0]), s),
                                       std::size_t(tip), s);
        }
    }
}

double lnLAt(MixtureTreeLikelihood& likelihood, TimeTree& tree, int v, double age) {
    const double old = tree.age(v);
    tree.setAge(v, age);
    const double lnL = likelihood.lnLikelihood();
    tree.setAge(v, old);
    return lnL;
}

// The fourth-order central difference (f(x - 2h) - 8 f(x - h) + 8 f(x + h) - f(x + 2h)) / 12h.
template <typename F>
double centralDifference(F f, double x, double h) {
    return (f(x - 2 * h) - 8 * f(x - h) + 8 * f(x + h) - f(x + 2 * h)) / (12 * h);
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(MixtureAgeGradient, AgreesWithFiniteDifferencesOfTheMixtureLikelihood) {
    // Each inner age (a sample of them on the deep tree) and the clock rate, against the
    // fourth-order central difference of MixtureTreeLikelihood's lnL with a step of 1e-3 of the
    // shorter branch at the node (at most 1e-4). The difference's own error is of order
    // eps |lnL| / h (rounding, below 1e-8 of the gradient's norm here) plus h^4 times the fifth
    // derivative; the largest deviation seen is 4e-9, and the test holds it to 1e-7 of the
    // gradient's norm. A missing class weight, a wrong posterior class
    // weight gamma, an invariable class counted in the derivative, a transposed P or P', a
    // rescaling that does not cancel or a tip's code read from the wrong table are all off by
    // far more. Also: the portable kernel gives the AVX2 one's bits.
    const double kTolerance = 1e-7;
    const bool vector = MixtureAgeGradient::usePortableKernel(false);
    for (const ModelCase& c : kModels) {
        SCOPED_TRACE(c.what);
        Data d = simulated(c.taxa, c.sites, c.seed, c.birthRate);
        TimeTree& t = d.tree;
        if (c.cloned) cloneLargerSubtree(d);
        Models m = modelsOf(c);
        double clock = c.clock;
        MixtureTreeLikelihood likelihood(&t, d.alignment.get(), &clock, &m.model, &m.sites);
        const double lnL = likelihood.lnLikelihood();
        ASSERT_TRUE(std::isfinite(lnL));
        if (c.taxa >= 600) {
            ASSERT_LT(lnL / double(c.sites), -745.2);  // below 2^-1074 per site
        }

        MixtureAgeGradient gradient(&t, d.alignment.get(), &clock, &m.model, &m.sites);
        std::vector<double> got;
        ASSERT_TRUE(gradient.gradient(got));
        ASSERT_EQ(got.size(), std::size_t(t.numberOfNodes()));
        EXPECT_GT(gradient.smallNodes(), 0);  // the subtrees near the tips go their own way
        for (int v = 0; v < t.numberOfTips(); ++v) EXPECT_EQ(got[v], 0.0);

        std::vector<double> expected, checked;
        const int inner = t.numberOfTips() - 1;
        const int step = c.checkedNodes == 0 ? 1 : inner / c.checkedNodes;
        for (int v = t.numberOfTips(); v < t.numberOfNodes(); v += step) {
            double room = t.age(v) - std::max(t.age(t.left(v)), t.age(t.right(v)));
            if (v != t.root()) room = std::min(room, t.branchLength(v));
            const double h = std::min(1e-4, 1e-3 * room);
            expected.push_back(centralDifference(
                [&](double a) { return lnLAt(likelihood, t, v, a); }, t.age(v), h));
            checked.push_back(got[v]);
        }
        const double rateDifference = centralDifference(
            [&](double r) {
                const double old = clock;
                clock = r;
                const double value = likelihood.lnLikelihood();
                clock = old;
                return value;
            },
            c.clock, 1e-5 * c.clock);
        expected.push_back(rateDifference);
        checked.push_back(gradient.clockRateDerivative());
        EXPECT_LT(testing_support::gradientDeviation(checked, expected), kTolerance);

        if (vector) {
            MixtureAgeGradient::usePortableKernel(true);
            std::vector<double> portable;
            ASSERT_TRUE(gradient.gradient(portable));
            MixtureAgeGradient::usePortableKernel(false);
            EXPECT_TRUE(sameBits(portable, got));
        }
    }
}

TEST(MixtureAgeGradient, UnderJukesCantorAgreesWithAgeGradient) {
    // The same derivative by two independent computations: the mixture's eigen-decomposed P'
    // and outside vectors against AgeGradient's closed form, on a tree with ambiguity codes and
    // a deep one that both have to rescale. Both are exact up to round-off, so 1e-12.
    struct Case {
        std::size_t taxa, sites;
        uint32_t seed;
        double clock;
    };
    for (const Case& c : {Case{30, 300, 31, 0.8}, Case{600, 100, 32, 1.0}}) {
        SCOPED_TRACE(c.taxa);
        Data d = simulated(c.taxa, c.sites, c.seed, 1.0);
        const double r[6] = {1, 1, 1, 1, 1, 1}, pi[4] = {0.25, 0.25, 0.25, 0.25};
        SubstitutionModel jc(Family::kJC);
        ASSERT_TRUE(jc.setParameters(r, pi));
        SiteModel one;
        double clock = c.clock;
        AgeGradient closedForm(&d.tree, d.alignment.get(), &clock);
        MixtureAgeGradient mixture(&d.tree, d.alignment.get(), &clock, &jc, &one);
        std::vector<double> expected, got;
        ASSERT_TRUE(closedForm.gradient(expected));
        ASSERT_TRUE(mixture.gradient(got));
        EXPECT_LT(testing_support::gradientDeviation(got, expected), 1e-12);
        EXPECT_NEAR(mixture.clockRateDerivative(), closedForm.clockRateDerivative(),
                    1e-12 * std::fabs(closedForm.clockRateDerivative()));
        // Called again on a changed tree, the object allocates nothing.
        d.tree.setAge(d.tree.root(), d.tree.age(d.tree.root()) * 1.1);
        const uint64_t before = testing_support::allocationCount();
        ASSERT_TRUE(mixture.gradient(got));
        EXPECT_EQ(testing_support::allocationCount() - before, 0u);
    }
}

TEST(MixtureAgeGradient, ReusedAcrossChangesItAllocatesNothingAndGivesAFreshObjectsBits) {
    // One object through changes of ages, of the clock rate, of the model's parameters and of
    // the topology (which changes which subtrees are computed per pattern of their own): after
    // each, the bits of a fresh object on the same tree, so nothing stale is carried over from
    // an earlier call, and no allocation after the first call.
    Data d = simulated(40, 500, 9, 1.0);
    Models m = modelsOf(kModels[2]);  // GTR+G4+I
    double clock = 0.8;
    MixtureAgeGradient reused(&d.tree, d.alignment.get(), &clock, &m.model, &m.sites);
    std::vector<double> got, fresh;
    ASSERT_TRUE(reused.gradient(got));
    RandomNumberGenerator g(10);
    uint64_t allocated = 0;
    int topologies = 0;
    for (int k = 0; k < 40; ++k) {
        if (g.uniform01() < 0.2) {
            ASSERT_TRUE(m.sites.setParameters(4, 0.5 + g.uniform01(), 0.3 * g.uniform01()));
        } else {
            topologies += testing_support::randomChange(g, d.tree, clock);
        }
        const uint64_t before = testing_support::allocationCount();
        ASSERT_TRUE(reused.gradient(got));
        allocated += testing_support::allocationCount() - before;
        MixtureAgeGradient once(&d.tree, d.alignment.get(), &clock, &m.model, &m.sites);
        ASSERT_TRUE(once.gradient(fresh));
        ASSERT_TRUE(sameBits(got, fresh)) << "step " << k;
        ASSERT_GT(reused.smallNodes(), 0);
    }
    EXPECT_GT(topologies, 5);
    EXPECT_EQ(allocated, 0u);
}

TEST(MixtureAgeGradient, ImpossibleDataGiveNaNAndTreesThatDoNotFitAreRefused) {
    Data d = simulated(6, 40, 33, 1.0);
    const ModelCase& c = kModels[2];  // GTR+G4+I
    Models m = modelsOf(c);
    MixtureAgeGradient gradient(&d.tree, d.alignment.get(), nullptr, &m.model, &m.sites);
    std::vector<double> got;
    ASSERT_TRUE(gradient.gradient(got));
    for (int v = d.tree.numberOfTips(); v < d.tree.numberOfNodes(); ++v) {
        EXPECT_TRUE(std::isfinite(got[v]));
    }

    Data other = simulated(7, 40, 34, 1.0);
    MixtureAgeGradient wrongTips(&other.tree, d.alignment.get(), nullptr, &m.model, &m.sites);
    EXPECT_FALSE(wrongTips.gradient(got));
    SiteModel fewer;  // one class where the gradient was made for four
    MixtureAgeGradient changed(&d.tree, d.alignment.get(), nullptr, &m.model, &m.sites);
    m.sites = fewer;
    EXPECT_FALSE(changed.gradient(got));
    m = modelsOf(c);

    // A cherry at age 0 whose tips differ at one site: that site is impossible in every class,
    // and not invariable either.
    int cherry = -1;
    for (int v = d.tree.numberOfTips(); v < d.tree.numberOfNodes(); ++v) {
        if (d.tree.isTip(d.tree.left(v)) && d.tree.isTip(d.tree.right(v))) cherry = v;
    }
    ASSERT_GE(cherry, 0);
    d.tree.setAge(cherry, 0.0);
    d.alignment->setNucleotide('A', std::size_t(d.tree.left(cherry)), 3);
    d.alignment->setNucleotide('C', std::size_t(d.tree.right(cherry)), 3);
    MixtureAgeGradient impossible(&d.tree, d.alignment.get(), nullptr, &m.model, &m.sites);
    ASSERT_TRUE(impossible.gradient(got));
    for (int v = d.tree.numberOfTips(); v < d.tree.numberOfNodes(); ++v) {
        EXPECT_TRUE(std::isnan(got[v])) << v;
    }
    EXPECT_TRUE(std::isnan(impossible.clockRateDerivative()));
}

}  // namespace
