#ifndef QUORVANTA_SUBSTITUTION_SUBSTITUTIONMODEL_H
#define QUORVANTA_SUBSTITUTION_SUBSTITUTIONMODEL_H

// A time-reversible model of nucleotide substitution (states A, C, G, T numbered 0 to 3): six
// exchangeabilities r (in the order AC, AG, AT, CG, CT, GT) and four stationary frequencies pi,
// giving the rate matrix Q_ij = r_ij pi_j / mu for i != j, Q_ii = -sum of the row's others, with
// mu chosen so that -sum_i pi_i Q_ii = 1 (branch lengths are expected substitutions per site).
//
// What the likelihood kernel reads: the frequencies, and Q = V diag(lambda) V^-1, found through
// the symmetric matrix S = D^1/2 Q D^-1/2 (D = diag(pi)) by Eigen's SelfAdjointEigenSolver:
// S = U diag(lambda) U^T, V = D^-1/2 U, V^-1 = U^T D^1/2. The eigenvalues are in ascending
// order and the last, which is 0 for every rate matrix, is stored as exactly 0, so that P(t)
// tends to the frequencies' rows for large t and never overflows.
//
// P(t) = exp(Q t) for t >= 0, row-major (p[4 i + j] = P(i -> j)), into a caller's buffer:
// - t = 0 gives exactly the identity, t = infinity the frequencies in every row, NaN NaN;
// - through the eigen decomposition: p[4 i + j] = sum over k ascending of V_ik e^(lambda_k t)
//   V^-1_kj, started from 0.0, an entry below 0 (round-off, of order 1e-17) set to 0;
// - in closed form for the families that have one: JC and F81, P_ij = pi_j + (delta_ij - pi_j)
//   e^(-beta t) with beta = 1 / (1 - sum pi_i^2); K80, HKY and TN93 (one transversion rate,
//   transition rates kappa_R = r_AG / r_AC between purines and kappa_Y = r_CT / r_AC between
//   pyrimidines), with e^(-beta t) for the transversion term and e^(-beta t (Pi kappa + 1 - Pi))
//   for each group (Pi its summed frequency), as Tamura and Nei (1993) write it.
// transitionProbabilities takes the closed form where there is one; both paths agree to about
// 1e-15 (the tests hold them to 1e-14).
//
// Invariants: after a successful setParameters, every array below describes the same
// exchangeabilities and frequencies; before the first one, the model is Jukes-Cantor. Nothing
// is allocated, here or by the solver (all matrices are fixed 4 x 4), so a model may sit in a
// sampler's state and be set again at every proposal. A const model may be read from several
// threads at once.
class SubstitutionModel {
  public:
    enum class Family { kJC, kF81, kK80, kHKY, kTN93, kGTR };

    explicit SubstitutionModel(Family family);

    // Takes new exchangeabilities (AC, AG, AT, CG, CT, GT; only their ratios matter) and
    // frequencies, and computes Q and its decomposition. Returns false, changing nothing, when an
    // exchangeability or a frequency is not positive and finite, the frequencies do not sum to 1
    // within 1e-6, or the exchangeabilities do not fit the family (JC, F81: all equal; K80, HKY:
    // transversions equal, AG = CT; TN93: transversions equal), or JC and K80 get frequencies
    // other than 1/4.
    bool setParameters(const double exchangeabilities[6], const double frequencies[4]);

    Family family() const { return family_; }
    const double* exchangeabilities() const { return exchangeabilities_; }
    const double* frequencies() const { return frequencies_; }
    // Q, row-major, normalised as above.
    const double* rateMatrix() const { return q_; }
    const double* eigenvalues() const { return lambda_; }
    const double* eigenvectors() const { return v_; }          // V, row-major
    const double* inverseEigenvectors() const { return vInverse_; }  // V^-1, row-major
    bool hasClosedForm() const { return family_ != Family::kGTR; }

    // P(t) by the closed form where the family has one, else by the eigen decomposition.
    void transitionProbabilities(double t, double p[16]) const;
    void eigenTransitionProbabilities(double t, double p[16]) const;
    // Only for a family with a closed form.
    void closedFormTransitionProbabilities(double t, double p[16]) const;
    // The same numbers as transitionProbabilities, stored by column as PruningKernel reads a
    // branch: out[4 k + j] = P(j -> k).
    void columnTransitionProbabilities(double t, double out[16]) const;

    // The family's name as the model notation writes it ("HKY").
    static const char* name(Family family);

  private:
    Family family_;
    double exchangeabilities_[6];
    double frequencies_[4];
    double q_[16];
    double lambda_[4];
    double v_[16];
    double vInverse_[16];
    // Closed forms: P_ij = pi_j + shared_j e^(-beta t) + (i == j ? same_j : other_j) e_j, with
    // e_j = e^(-groupRate t) of j's group (purines 0, pyrimidines 1), i and j in one group;
    // pi_j (1 - e^(-beta t)) across the groups.
    double beta_;
    double groupRate_[2];
    double shared_[4];
    double same_[4];
    double other_[4];
};

#endif
