#include "moves/IntervalWindowMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"

IntervalWindowMove::IntervalWindowMove(std::string name, double weight, double* v, double lo,
                                       double hi, unsigned changes, double stepSize)
    : Move(std::move(name), weight, stepSize, true),
      value(v),
      lower(lo),
      upper(hi),
      changed(changes) {}

double IntervalWindowMove::propose(ReplayableRandom& random) {
    old = *value;
    double y = old + stepSize() * (random.uniform01() - 0.5);
    // Fold y into [lower, upper]: the distance into a period of twice the width, mirrored in its
    // second half. A window wider than the interval folds more than once, still symmetrically.
    const double width = upper - lower;
    double d = std::fmod(y - lower, 2.0 * width);
    if (d < 0.0) d += 2.0 * width;
    y = d <= width ? lower + d : lower + (2.0 * width - d);
    if (!(y >= lower && y < upper)) return -INFINITY;
    *value = y;
    return 0.0;
}

void IntervalWindowMove::undo() { *value = old; }
