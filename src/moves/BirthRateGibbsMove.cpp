/*
 * Replaces the birth rate by a Gamma draw given the current tree length, keeping the previous
 * value for undo.
 */
#include "moves/BirthRateGibbsMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"
#include "tree/TimeTree.h"

BirthRateGibbsMove::BirthRateGibbsMove(double weight, double* lambda, const TimeTree* t,
                                       double power, double rate, double priorShape)
    : Move("birth-rate", weight, 1.0, false),
      birthRate(lambda),
      tree(t),
      shape(power + priorShape),
      priorRate(rate) {}

double BirthRateGibbsMove::propose(ReplayableRandom& random) {
    // Saved before any refusal, so undo after a -INFINITY return writes back the unchanged value.
    old = *birthRate;
    const double rate = priorRate + tree->length();
    // The negated comparisons also refuse NaN, and old must be positive for its logarithm below.
    if (!(rate > 0.0 && rate < INFINITY) || !(old > 0.0)) return -INFINITY;
    const double next = random.gamma(shape) / rate;
    if (!(next > 0.0 && next < INFINITY)) return -INFINITY;
    *birthRate = next;
    // q(x) ∝ x^(shape - 1) exp(-rate x); the normalising constants cancel in q(old) / q(new).
    return (shape - 1.0) * (std::log(old) - std::log(next)) - rate * (old - next);
}

void BirthRateGibbsMove::undo() { *birthRate = old; }
