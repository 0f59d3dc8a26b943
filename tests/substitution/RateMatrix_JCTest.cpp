/*
 * Tests the Jukes-Cantor transition matrix for exact equality where the arithmetic is fixed, and
 * within small tolerances against the closed form. The nested-vector result is the main subject;
 * the flat 16-entry form is then held equal to it, entry i being row i / 4, column i % 4.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "substitution/RateMatrix_JC.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

void expectEveryEntry(const Matrix& m, double same, double different) {
    ASSERT_EQ(m.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(m[i].size(), 4u);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(m[i][j], i == j ? same : different) << i << j;
    }
}

// With t = 800 the exponent is -800 / 0.75, about -1067, far below where a double exponential
// underflows to zero, so 0.25 is expected exactly and needs no tolerance.
TEST(RateMatrix_JC, ExactEntriesAtTheEnds) {
    const double inf = std::numeric_limits<double>::infinity();
    RateMatrix_JC q;
    struct Case {
        double t, r, same, different;
    } cases[] = {
        {0.0, 1.0, 1.0, 0.0},   {1.0, 0.0, 1.0, 0.0},   {0.0, 0.0, 1.0, 0.0},
        {1e6, 1.0, 0.25, 0.25}, {inf, 1.0, 0.25, 0.25}, {800.0, 1.0, 0.25, 0.25},
    };
    for (const Case& c : cases)
        expectEveryEntry(q.calculateTransitionProbabilities(c.t, c.r), c.same, c.different);
}

TEST(RateMatrix_JC, FollowsTheStatedOrderOfOperations) {
    RateMatrix_JC q;
    for (double x : {0.1, 1.0, 0.037, 2.5}) {
        // The product comes first, then the division by -0.75; another order may round differently
        // and fail the exact comparison. For x = 0.1, e is about 0.8752, giving 0.9064 on the
        // diagonal and 0.0312 elsewhere.
        const double e = std::exp((x * 1.0) / -0.75);
        expectEveryEntry(q.calculateTransitionProbabilities(x, 1.0), 0.75 * e + 0.25,
                         0.25 - 0.25 * e);
        // the closed form 1/4 + 3/4 exp(-4x/3), computed another way
        const Matrix m = q.calculateTransitionProbabilities(x, 1.0);
        EXPECT_NEAR(m[0][0], 0.25 + 0.75 * std::exp(-4.0 * x / 3.0), 1e-15);
        EXPECT_NEAR(m[0][1] * 3.0 + m[0][0], 1.0, 1e-15);
    }
    const Matrix m = q.calculateTransitionProbabilities(0.1, 1.0);
    EXPECT_NEAR(m[0][0], 0.906, 0.0005);
    EXPECT_NEAR(m[2][3], 0.031, 0.0005);
}

TEST(RateMatrix_JC, OnlyTheProductCountsAndSignAndNaNPassThrough) {
    RateMatrix_JC q;
    EXPECT_EQ(q.calculateTransitionProbabilities(0.3, 2.0),
              q.calculateTransitionProbabilities(2.0, 0.3));
    // No clamping is expected: e^(0.5/0.75) is about 1.948, so the diagonal is about 1.711 and the
    // other entries about -0.237.
    const Matrix negative = q.calculateTransitionProbabilities(-0.5, 1.0);
    EXPECT_GT(negative[0][0], 1.0);
    EXPECT_LT(negative[0][1], 0.0);
    for (const Matrix& m : {q.calculateTransitionProbabilities(std::nan(""), 1.0),
                            q.calculateTransitionProbabilities(1.0, std::nan(""))}) {
        for (const auto& row : m) {
            for (double v : row) EXPECT_TRUE(std::isnan(v));
        }
    }
    double p[16];
    q.fillTransitionProbabilities(0.42, 1.7, p);
    const Matrix m = q.calculateTransitionProbabilities(0.42, 1.7);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], m[i / 4][i % 4]);
}

}  // namespace
