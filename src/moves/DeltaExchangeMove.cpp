/*
 * Passes a random amount between two components of an array it does not own, remembering both old
 * values so that undo can restore them.
 */
#include "moves/DeltaExchangeMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"

DeltaExchangeMove::DeltaExchangeMove(std::string name, double weight, double* v, int n,
                                     unsigned changes, double stepSize)
    : Move(std::move(name), weight, stepSize, true), values(v), count(n), changed(changes) {}

// The member count is declared before weights, so w.size() is read before w is moved from.
DeltaExchangeMove::DeltaExchangeMove(std::string name, double weight, double* v,
                                     std::vector<double> w, unsigned changes, double stepSize)
    : Move(std::move(name), weight, stepSize, true),
      values(v),
      count(static_cast<int>(w.size())),
      weights(std::move(w)),
      changed(changes) {}

double DeltaExchangeMove::propose(ReplayableRandom& random) {
    from = random.index(count);
    to = random.index(count - 1);
    // With count = 4 and from = 1, draws 0, 1, 2 become 0, 2, 3, which skips from without a
    // redraw.
    if (to >= from) ++to;
    oldFrom = values[from];
    oldTo = values[to];
    const double d = stepSize() * random.uniform01();
    if (!weights.empty()) {
        // Weights 2 and 4 with d = 0.04 take away 0.02 and add 0.01; each shifts the weighted sum
        // by 0.04, so it is kept.
        const double x = oldFrom - d / weights[from], y = oldTo + d / weights[to];
        if (!(x > 0.0 && y < INFINITY)) return -INFINITY;
        values[from] = x;
        values[to] = y;
        return 0.0;
    }
    const double x = oldFrom - d, y = oldTo + d;
    if (!(x > 0.0 && y > 0.0 && y < 1.0)) return -INFINITY;
    values[from] = x;
    values[to] = y;
    return 0.0;
}

void DeltaExchangeMove::undo() {
    values[from] = oldFrom;
    values[to] = oldTo;
}
