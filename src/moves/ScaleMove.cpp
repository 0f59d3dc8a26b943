#include "moves/ScaleMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"

ScaleMove::ScaleMove(std::string name, double weight, double* v, unsigned changes, double stepSize)
    : Move(std::move(name), weight, stepSize, true), value(v), changed(changes) {}

double ScaleMove::propose(ReplayableRandom& random) {
    old = *value;
    // x' = m x with ln m = s (u - 1/2), u ~ U(0, 1): a symmetric step in ln x, whose reverse is
    // the step -ln m, drawn with the same density. Back on the scale
    // of x the proposal density carries the Jacobian |dx'/d ln x'| = x', so
    // q(x | x') / q(x' | x) = x' / x = m, and the log Hastings ratio is ln m.
    const double lnM = stepSize() * (random.uniform01() - 0.5);
    *value = old * std::exp(lnM);
    return lnM;
}

void ScaleMove::undo() { *value = old; }
