/*
 * Checks SubstitutionModel from three sides: algebraic laws its matrices must obey, reference
 * numbers from phangorn, and its refusal of parameters that do not fit the family. The accepted
 * cases come from one table, kModels, and pass through made(), which sets the parameters before a
 * test reads any matrix. Matrices are flat arrays of 16 in row-major order, so entry 4 * i + j
 * belongs to the change from state i to state j, with states in the order A, C, G, T. Some tests
 * pick a table row by its index, so reordering kModels changes what they compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "substitution/RateMatrix_JC.h"
#include "substitution/SubstitutionModel.h"

namespace {

using Family = SubstitutionModel::Family;

// These sum to 1 and are all different, so a swapped row and column or a misplaced frequency shows
// up in the results, which equal frequencies could hide.
const double kFrequencies[4] = {0.1, 0.2, 0.3, 0.4};
const double kQuarters[4] = {0.25, 0.25, 0.25, 0.25};

struct ModelCase {
    Family family;
    // The pairs run AC, AG, AT, CG, CT, GT, so indices 1 and 4 are the transitions. K80 and HKY
    // need these two equal, while TN93 lets them differ, as in {1, 2, 1, 1, 3, 1}.
    double exchangeabilities[6];
    // Not owned: it points at one of the constant arrays above, which outlive every case.
    const double* frequencies;
};

// One model of each family, with unequal frequencies wherever the family allows them.
const ModelCase kModels[] = {
    {Family::kJC, {1, 1, 1, 1, 1, 1}, kQuarters},
    {Family::kF81, {1, 1, 1, 1, 1, 1}, kFrequencies},
    {Family::kK80, {1, 3.5, 1, 1, 3.5, 1}, kQuarters},
    {Family::kHKY, {1, 4, 1, 1, 4, 1}, kFrequencies},
    {Family::kTN93, {1, 2, 1, 1, 3, 1}, kFrequencies},
    {Family::kTN93, {0.5, 1, 0.5, 0.5, 1.5, 0.5}, kFrequencies},  // the same, scaled
    {Family::kGTR, {1.2, 4.1, 0.7, 0.9, 5.3, 1}, kFrequencies},
};

// EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. After a
// refusal the test therefore carries on, with the failure recorded, using whatever parameters the
// model held before.
SubstitutionModel made(const ModelCase& c) {
    SubstitutionModel model(c.family);
    EXPECT_TRUE(model.setParameters(c.exchangeabilities, c.frequencies));
    return model;
}

TEST(SubstitutionModel, RateMatrixIsNormalisedAndDecomposed) {
    for (const ModelCase& c : kModels) {
        const SubstitutionModel model = made(c);
        const double* q = model.rateMatrix();
        double rate = 0.0;
        for (int i = 0; i < 4; ++i) {
            double row = 0.0;
            for (int j = 0; j < 4; ++j) row += q[4 * i + j];
            EXPECT_NEAR(row, 0.0, 1e-15);
            // The diagonal is minus the rate of leaving state i, so subtracting pi_i q_ii adds up
            // the mean substitution rate. For Jukes-Cantor each diagonal entry is -1, and four
            // times 0.25 gives 1. This scaling is what makes t count expected substitutions per
            // site.
            rate -= c.frequencies[i] * q[4 * i + i];
        }
        EXPECT_NEAR(rate, 1.0, 1e-15) << SubstitutionModel::name(c.family);
        // V diag(lambda) V^-1 gives Q back, and V^-1 V is the identity
        const double* v = model.eigenvectors();
        const double* w = model.inverseEigenvectors();
        const double* lambda = model.eigenvalues();
        // The zero eigenvalue belongs to the stationary distribution and must come last and be
        // exactly zero. The other three must be clearly negative, so that their terms die away as
        // t grows.
        EXPECT_EQ(lambda[3], 0.0);
        for (int k = 0; k < 3; ++k) EXPECT_LT(lambda[k], -1e-3);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                double qij = 0.0, identity = 0.0;
                for (int k = 0; k < 4; ++k) {
                    // Eigenvectors are the columns of v and the rows of w, hence k is the second
                    // index in v and the first in w. Swapping either layout would break both sums.
                    qij += v[4 * i + k] * lambda[k] * w[4 * k + j];
                    identity += w[4 * i + k] * v[4 * k + j];
                }
                EXPECT_NEAR(qij, q[4 * i + j], 1e-14);
                EXPECT_NEAR(identity, i == j ? 1.0 : 0.0, 1e-14);
            }
        }
    }
}

TEST(SubstitutionModel, TransitionProbabilitiesKeepTheirLaws) {
    for (const ModelCase& c : kModels) {
        const SubstitutionModel model = made(c);
        const char* name = SubstitutionModel::name(c.family);
        // The list runs from no change to full equilibrium. At infinite t a plain product with the
        // zero eigenvalue would be NaN, and NaN fails the comparisons below, so that term must
        // still come out as 1. The cast is needed because INFINITY is a float and the list must
        // hold a single type.
        for (double t : {0.0, 1e-9, 0.01, 0.3, 2.0, 40.0, 1e6, double(INFINITY)}) {
            double eigen[16], closed[16];
            model.eigenTransitionProbabilities(t, eigen);
            if (model.hasClosedForm()) {
                model.closedFormTransitionProbabilities(t, closed);
                for (int i = 0; i < 16; ++i) EXPECT_NEAR(closed[i], eigen[i], 1e-14) << name << " t " << t;
            }
            double p[16];
            model.transitionProbabilities(t, p);
            if (t == 0.0) {
                for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], i % 5 == 0 ? 1.0 : 0.0);
            }
            for (int i = 0; i < 4; ++i) {
                double row = 0.0;
                for (int j = 0; j < 4; ++j) {
                    // No tolerance here: a tiny negative entry left by cancellation at small t,
                    // such as 1e-9, would fail the test.
                    EXPECT_GE(p[4 * i + j], 0.0);
                    row += p[4 * i + j];
                    // detailed balance: pi_i P_ij = pi_j P_ji
                    EXPECT_NEAR(c.frequencies[i] * p[4 * i + j], c.frequencies[j] * p[4 * j + i], 1e-15)
                        << name << " t " << t;
                }
                EXPECT_NEAR(row, 1.0, 1e-14) << name << " t " << t;
            }
            if (t >= 1e6) {  // at t = 40 the slowest decays are still of order 1e-12
                // In the long run the starting state is forgotten, so every row becomes the
                // frequencies; i % 4 is the column of entry i.
                for (int i = 0; i < 16; ++i) EXPECT_NEAR(p[i], c.frequencies[i % 4], 1e-14);
            }
            double column[16];
            // This form stores the transpose: P_jk sits at 4 * k + j, so each group of four holds
            // one column. Equality is exact, so both forms must give the same values and not
            // merely close ones.
            model.columnTransitionProbabilities(t, column);
            for (int j = 0; j < 4; ++j) {
                for (int k = 0; k < 4; ++k) EXPECT_EQ(column[4 * k + j], p[4 * j + k]);
            }
        }
    }
}

// Transition probabilities from phangorn 2.11, getP(t, edQt(Q, bf)) with bf (0.1, 0.2, 0.3,
// 0.4) (validation/models/peers.R; phangorn normalises Q to one substitution per unit of time
// as this class does), row by row.
TEST(SubstitutionModel, TransitionProbabilitiesAgreeWithPhangorn) {
    struct Case {
        int model;  // index into kModels
        double t;
        double p[16];
    } cases[] = {
        {3, 0.05, {0.9363120798047041, 0.007219418129346733, 0.042029665807255701, 0.014438836258693244,
                   0.0036097090646733804, 0.92997374880368755, 0.010829127194020072, 0.055587414937618707,
                   0.01400988860241853, 0.0072194181293467607, 0.96433185700954138, 0.014438836258693355,
                   0.0036097090646733804, 0.027793707468809464, 0.010829127194020127, 0.95776745627249693}},
        {4, 0.05, {0.94614461215026113, 0.0090481942574698326, 0.026710805077329258, 0.018096388514939832,
                   0.0045240971287348747, 0.92941009965165899, 0.013572291386204749, 0.052493511833401174,
                   0.0089036016924430306, 0.0090481942574698604, 0.9639518155351473, 0.018096388514939832,
                   0.0045240971287349024, 0.02624675591670067, 0.013572291386204804, 0.95565685556835955}},
        {6, 0.05, {0.9452503666456944, 0.0075074144967313683, 0.038137036798779944, 0.0091051820587942922,
                   0.0037537072483656703, 0.92316656778860207, 0.0086462864992120636, 0.064433438463819992,
                   0.012712345599593236, 0.0057641909994746998, 0.96882903862649594, 0.012694424774435942,
                   0.0022762955146986008, 0.032216719231910051, 0.0095208185808269841, 0.95598616667256442}},
        {3, 0.7, {0.43135700715045294, 0.08046472881335423, 0.32724880640948378, 0.16092945762670846,
                  0.040232364406677157, 0.437456303485805, 0.12069709322003166, 0.40161423888748587,
                  0.109082935469828, 0.080464728813354341, 0.649522878090109, 0.16092945762670877,
                  0.040232364406677164, 0.20080711944374327, 0.1206970932200318, 0.63826342292954819}},
        {4, 0.7, {0.48112888307060697, 0.095397315221501064, 0.2326791712648901, 0.19079463044300216,
                  0.047698657610750553, 0.42992570535477309, 0.14309597283225145, 0.37927966420222453,
                  0.077559723754963367, 0.095397315221501161, 0.63624833058053354, 0.19079463044300232,
                  0.047698657610750664, 0.18963983210111246, 0.14309597283225164, 0.6195655374558855}},
        {6, 0.7, {0.48332247808770923, 0.074738862698847858, 0.31868751822766966, 0.12325114098577272,
                  0.037369431349423957, 0.41834589613063738, 0.10382787145835476, 0.44045680106158358,
                  0.10622917274255674, 0.06921858097223646, 0.68212680025042516, 0.14242544603478174,
                  0.030812785246443194, 0.22022840053079179, 0.10681908452608624, 0.64213972969667887}},
    };
    for (const Case& c : cases) {
        const SubstitutionModel model = made(kModels[c.model]);
        double p[16], scaled[16];
        model.transitionProbabilities(c.t, p);
        // In the first case entry 2 (A to G) is about 0.042 and entry 1 (A to C) about 0.0072. The
        // rates differ by a factor of 4 * 0.3 / (1 * 0.2) = 6, and over so short a time the
        // probabilities nearly keep that ratio.
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(p[i], c.p[i], 1e-14) << c.model << " t " << c.t << " entry " << i;
        // the TN93 case scaled by one half is the same model
        if (c.model == 4) {
            // Normalising the rate matrix cancels any common factor in the exchangeabilities, so
            // only their ratios matter.
            made(kModels[5]).transitionProbabilities(c.t, scaled);
            for (int i = 0; i < 16; ++i) EXPECT_NEAR(scaled[i], p[i], 1e-15);
        }
    }
}

// Jukes-Cantor by hand: P_ii = 1/4 + 3/4 e^(-4t/3), P_ij = 1/4 - 1/4 e^(-4t/3), the fixed
// program's RateMatrix_JC computed another way.
TEST(SubstitutionModel, JukesCantorIsTheFixedProgramsModel) {
    const SubstitutionModel model = made(kModels[0]);
    RateMatrix_JC jc;
    for (double t : {0.01, 0.2, 1.5}) {
        double p[16], q[16];
        model.transitionProbabilities(t, p);
        jc.fillTransitionProbabilities(t, 1.0, q);
        // Neighbouring doubles between 0.5 and 1 are about 1.1e-16 apart, so this tolerance
        // demands equal diagonals at t = 0.01 and 0.2. At t = 1.5 the diagonal is about 0.35,
        // where a last-bit difference still passes.
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(p[i], q[i], 1e-16);
    }
}

// The log-likelihood of two sequences at distance t is the sum over sites of ln(pi_x P_xy(t)).
// phangorn 2.11's pml on the tree (a:0.1,b:0.25) of the sequences below (GTR, exchangeabilities
// and frequencies as kModels[6]): validation/models/peers.R.
TEST(SubstitutionModel, TwoTaxonLogLikelihoodAgreesWithPhangorn) {
    const char* a = "AACGTTGCAAGT";
    const char* b = "AGCGTCGTAACT";
    auto state = [](char c) { return static_cast<int>(std::strchr("ACGT", c) - "ACGT"); };
    const SubstitutionModel model = made(kModels[6]);
    double p[16];
    // The model is reversible, so the root can slide to one tip and the branches 0.1 and 0.25 act
    // as a single one of 0.35.
    model.transitionProbabilities(0.35, p);
    double lnL = 0.0;
    for (int s = 0; a[s] != '\0'; ++s) {
        const int x = state(a[s]), y = state(b[s]);
        lnL += std::log(kFrequencies[x] * p[4 * x + y]);
    }
    EXPECT_NEAR(lnL, -29.218083494515888, 1e-12);
}

// Each pair breaks one rule: unequal frequencies for JC and K80, unequal exchangeabilities for JC
// and F81, two different transition rates for HKY, unequal transversions for TN93. The GTR rows
// cover values no family can use: a zero or infinite rate, and frequencies that are zero, NaN or
// sum to 1.1.
TEST(SubstitutionModel, RefusesParametersThatDoNotFit) {
    const double ones[6] = {1, 1, 1, 1, 1, 1};
    const double kappa[6] = {1, 4, 1, 1, 4, 1};
    const double tn[6] = {1, 2, 1, 1, 3, 1};
    const double zero[6] = {1, 0, 1, 1, 1, 1};
    const double infinite[6] = {1, INFINITY, 1, 1, 1, 1};
    const double gtr[6] = {1.2, 4.1, 0.7, 0.9, 5.3, 1};
    const double notSummingToOne[4] = {0.1, 0.2, 0.3, 0.5};
    const double zeroFrequency[4] = {0.0, 0.3, 0.3, 0.4};
    const double nanFrequency[4] = {NAN, 0.3, 0.3, 0.4};
    struct Case {
        Family family;
        const double* r;
        const double* pi;
    } cases[] = {
        {Family::kJC, ones, kFrequencies},     {Family::kJC, kappa, kQuarters},
        {Family::kK80, kappa, kFrequencies},   {Family::kF81, kappa, kFrequencies},
        {Family::kHKY, tn, kFrequencies},      {Family::kTN93, gtr, kFrequencies},
        {Family::kGTR, zero, kFrequencies},    {Family::kGTR, infinite, kFrequencies},
        {Family::kGTR, gtr, notSummingToOne},  {Family::kGTR, gtr, zeroFrequency},
        {Family::kGTR, gtr, nanFrequency},
    };
    for (const Case& c : cases) {
        SubstitutionModel model(c.family);
        double before[16], after[16];
        // Taken before any successful setParameters, so a newly built model must already give
        // probabilities. The later byte comparison shows that a refused call leaves the model as
        // it was, with nothing half written.
        model.transitionProbabilities(0.5, before);
        EXPECT_FALSE(model.setParameters(c.r, c.pi)) << SubstitutionModel::name(c.family);
        model.transitionProbabilities(0.5, after);
        EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
    }
}

}  // namespace
