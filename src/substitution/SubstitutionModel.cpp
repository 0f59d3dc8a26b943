/*
 * Builds a normalised nucleotide rate matrix from exchangeabilities and frequencies and turns it
 * into transition probabilities for a time t. setParameters does the costly work once: it checks
 * the input against the family, then fills the rate matrix, its eigen decomposition and, except
 * for GTR, the constants of the closed forms. The probability methods only combine these stored
 * numbers with exponentials of t.
 */
#include "substitution/SubstitutionModel.h"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <cmath>

namespace {

// The order of the six exchangeabilities: the pair (from, to) of each.
constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
constexpr bool kPurine[4] = {true, false, true, false};

bool positiveFinite(double x) { return x > 0.0 && std::isfinite(x); }

void identity(double p[16]) {
    for (int i = 0; i < 16; ++i) p[i] = i % 5 == 0 ? 1.0 : 0.0;
}

}  // namespace

// Equal exchangeabilities and frequencies of 1/4 meet the conditions of each family, so this call
// is accepted whatever the family.
SubstitutionModel::SubstitutionModel(Family family) : family_(family) {
    const double ones[6] = {1, 1, 1, 1, 1, 1};
    const double quarters[4] = {0.25, 0.25, 0.25, 0.25};
    setParameters(ones, quarters);
}

bool SubstitutionModel::setParameters(const double exchangeabilities[6],
                                      const double frequencies[4]) {
    const double* r = exchangeabilities;
    const double* pi = frequencies;
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        if (!positiveFinite(pi[i])) return false;
        sum += pi[i];
    }
    if (!(std::fabs(sum - 1.0) <= 1e-6)) return false;
    for (int i = 0; i < 6; ++i) {
        if (!positiveFinite(r[i])) return false;
    }
    // Entries 1 and 4 are the transitions A-G and C-T; the other four are transversions.
    const bool transversionsEqual = r[0] == r[2] && r[0] == r[3] && r[0] == r[5];
    switch (family_) {
        case Family::kJC:
        case Family::kF81:
            if (!(transversionsEqual && r[1] == r[0] && r[4] == r[0])) return false;
            break;
        case Family::kK80:
        case Family::kHKY:
            if (!(transversionsEqual && r[1] == r[4])) return false;
            break;
        case Family::kTN93:
            if (!transversionsEqual) return false;
            break;
        case Family::kGTR:
            break;
    }
    if (family_ == Family::kJC || family_ == Family::kK80) {
        for (int i = 0; i < 4; ++i) {
            if (pi[i] != 0.25) return false;
        }
    }
    // No check follows, so the members are overwritten only by parameters that passed.
    for (int i = 0; i < 6; ++i) exchangeabilities_[i] = r[i];
    for (int i = 0; i < 4; ++i) frequencies_[i] = pi[i];

    // Q, normalised to one expected substitution per unit of time.
    double pairRate[16] = {};  // r_ij, symmetric
    double unscaled[16] = {};  // r_ij pi_j
    for (int k = 0; k < 6; ++k) {
        const int i = kPairs[k][0], j = kPairs[k][1];
        pairRate[4 * i + j] = pairRate[4 * j + i] = r[k];
        unscaled[4 * i + j] = r[k] * pi[j];
        unscaled[4 * j + i] = r[k] * pi[i];
    }
    // mu is the mean rate of leaving a state at equilibrium. With exchangeabilities 1 and
    // frequencies 1/4, each row sums to 0.75, so mu = 0.75, the entries off the diagonal become
    // 1/3 and those on it -1.
    double mu = 0.0;
    for (int i = 0; i < 4; ++i) {
        double row = 0.0;
        for (int j = 0; j < 4; ++j) {
            if (j != i) row += unscaled[4 * i + j];
        }
        mu += pi[i] * row;
    }
    for (int i = 0; i < 4; ++i) {
        double row = 0.0;
        for (int j = 0; j < 4; ++j) {
            if (j == i) continue;
            q_[4 * i + j] = unscaled[4 * i + j] / mu;
            row += q_[4 * i + j];
        }
        q_[4 * i + i] = -row;
    }

    // The symmetric form S = D^1/2 Q D^-1/2: S_ij = sqrt(pi_i pi_j) r_ij / mu off the diagonal.
    double root[4];
    for (int i = 0; i < 4; ++i) root[i] = std::sqrt(pi[i]);
    Eigen::Matrix4d s;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            s(i, j) = i == j ? q_[4 * i + i] : root[i] * root[j] * pairRate[4 * i + j] / mu;
    }
    // S is symmetric and has the eigenvalues of Q, so they are real, and its eigenvectors are
    // orthonormal: the inverse of V needs only a transpose and a scaling, not a matrix inversion.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(s);
    const Eigen::Matrix4d& u = solver.eigenvectors();
    for (int k = 0; k < 4; ++k) lambda_[k] = solver.eigenvalues()(k);
    lambda_[3] = 0.0;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            v_[4 * i + k] = u(i, k) / root[i];
            vInverse_[4 * k + i] = u(i, k) * root[i];
        }
    }

    // The constants of the closed forms.
    if (family_ == Family::kJC || family_ == Family::kF81) {
        double squares = 0.0;
        for (int i = 0; i < 4; ++i) squares += pi[i] * pi[i];
        // For equal frequencies, squares = 0.25 and beta_ = 4/3.
        beta_ = 1.0 / (1.0 - squares);
    } else if (family_ != Family::kGTR) {
        const double kappaR = r[1] / r[0];
        const double kappaY = r[4] / r[0];
        const double piR = pi[0] + pi[2];
        const double piY = pi[1] + pi[3];
        // The divisor is the mean rate in units of r[0]. With frequencies 1/4 and both kappas 2,
        // the bracket is 0.125 + 0.125 + 0.25 = 0.5, so beta_ = 1 and both group rates are 0.5 * 2
        // + 0.5 = 1.5.
        beta_ = 1.0 / (2.0 * (kappaR * pi[0] * pi[2] + kappaY * pi[1] * pi[3] + piR * piY));
        groupRate_[0] = beta_ * (piR * kappaR + piY);
        groupRate_[1] = beta_ * (piY * kappaY + piR);
        for (int j = 0; j < 4; ++j) {
            const double group = kPurine[j] ? piR : piY;
            const double otherGroup = kPurine[j] ? piY : piR;
            // At t = 0 these combine to the identity: with frequencies 1/4, shared_ = 0.25, same_
            // = 0.5 and other_ = -0.5, so the diagonal is 0.25 + 0.25 + 0.5 = 1 and the other
            // member of the group 0.25 + 0.25 - 0.5 = 0.
            shared_[j] = pi[j] * (otherGroup / group);
            same_[j] = (group - pi[j]) / group;
            other_[j] = -(pi[j] / group);
        }
    }
    return true;
}

void SubstitutionModel::transitionProbabilities(double t, double p[16]) const {
    if (hasClosedForm()) {
        closedFormTransitionProbabilities(t, p);
    } else {
        eigenTransitionProbabilities(t, p);
    }
}

void SubstitutionModel::eigenTransitionProbabilities(double t, double p[16]) const {
    // The sum below would in general only come within round-off of the identity, so t = 0 is
    // answered exactly.
    if (t == 0.0) return identity(p);
    // The last eigenvalue is exactly 0: its term is e^0 = 1, and no exponential is needed.
    const double e[4] = {std::exp(lambda_[0] * t), std::exp(lambda_[1] * t), std::exp(lambda_[2] * t), 1.0};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += v_[4 * i + k] * e[k] * vInverse_[4 * k + j];
            // A NaN is not below 0, so it passes through to the caller.
            p[4 * i + j] = sum < 0.0 ? 0.0 : sum;
        }
    }
}

// For GTR, setParameters leaves beta_ and the group constants unset, so this must not be called
// there.
void SubstitutionModel::closedFormTransitionProbabilities(double t, double p[16]) const {
    if (t == 0.0) return identity(p);
    const double* pi = frequencies_;
    const double e = std::exp(-beta_ * t);
    if (family_ == Family::kJC || family_ == Family::kF81) {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) p[4 * i + j] = pi[j] + ((i == j ? 1.0 : 0.0) - pi[j]) * e;
        }
        return;
    }
    const double eGroup[2] = {std::exp(-groupRate_[0] * t), std::exp(-groupRate_[1] * t)};
    // The outer loop runs over target states because these three terms depend on j alone.
    for (int j = 0; j < 4; ++j) {
        const double shared = pi[j] + shared_[j] * e;
        const double decay = eGroup[kPurine[j] ? 0 : 1];
        const double across = pi[j] * (1.0 - e);
        for (int i = 0; i < 4; ++i) {
            if (kPurine[i] != kPurine[j]) {
                p[4 * i + j] = across;
            } else {
                p[4 * i + j] = shared + (i == j ? same_[j] : other_[j]) * decay;
            }
        }
    }
}

void SubstitutionModel::columnTransitionProbabilities(double t, double out[16]) const {
    double p[16];
    transitionProbabilities(t, p);
    for (int j = 0; j < 4; ++j) {
        // Row and column swap places: P(0 -> 1) is read from p[1] and stored in out[4].
        for (int k = 0; k < 4; ++k) out[4 * k + j] = p[4 * j + k];
    }
}

const char* SubstitutionModel::name(Family family) {
    switch (family) {
        case Family::kJC:
            return "JC";
        case Family::kF81:
            return "F81";
        case Family::kK80:
            return "K80";
        case Family::kHKY:
            return "HKY";
        case Family::kTN93:
            return "TN93";
        case Family::kGTR:
            return "GTR";
    }
    return "";
}
