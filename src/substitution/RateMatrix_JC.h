#ifndef QUORVANTA_SUBSTITUTION_RATEMATRIX_JC_H
#define QUORVANTA_SUBSTITUTION_RATEMATRIX_JC_H

#include <vector>

// The Jukes-Cantor model of nucleotide substitution: one rate between every pair of the states
// A, C, G, T (numbered 0 to 3) and equal stationary frequencies.
//
// With e = exp((t * r) / -0.75), a branch keeps its state with probability 0.75 * e + 0.25 and
// moves to each other state with probability 0.25 - 0.25 * e. The division by -0.75 (rather
// than a multiplication by -4/3) fixes the last bits; t * r = 0 gives exactly the identity and an
// underflowing e exactly 0.25 everywhere.
class RateMatrix_JC {
  public:
    RateMatrix_JC();
    virtual ~RateMatrix_JC();

    // The 4 x 4 transition probabilities over time t at rate r, indexed [from][to].
    std::vector<std::vector<double>> calculateTransitionProbabilities(double t, double r) const;
    // The same sixteen numbers, row by row, into p; allocates nothing.
    void fillTransitionProbabilities(double t, double r, double p[16]) const;
};

#endif
