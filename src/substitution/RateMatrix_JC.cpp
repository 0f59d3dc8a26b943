/*
 * Derives all sixteen probabilities from one exponential; the nested-vector form only copies the
 * flat row-by-row array, so both give the same bits.
 */
#include "substitution/RateMatrix_JC.h"

#include <cmath>

RateMatrix_JC::RateMatrix_JC() {}

RateMatrix_JC::~RateMatrix_JC() {}

std::vector<std::vector<double>> RateMatrix_JC::calculateTransitionProbabilities(double t,
                                                                                 double r) const {
    double p[16];
    fillTransitionProbabilities(t, r, p);
    std::vector<std::vector<double>> m(4, std::vector<double>(4, 0.0));
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) m[i][j] = p[4 * i + j];
    }
    return m;
}

void RateMatrix_JC::fillTransitionProbabilities(double t, double r, double p[16]) const {
    const double e = std::exp((t * r) / -0.75);
    const double pSame = 0.75 * e + 0.25;
    // With e = 0.5 this is 0.125 and pSame is 0.625, so a row sums to 0.625 + 3 * 0.125 = 1.
    const double pDiff = 0.25 - 0.25 * e;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) p[4 * i + j] = i == j ? pSame : pDiff;
    }
}
