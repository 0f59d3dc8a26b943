#include "moves/DeltaExchangeMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"

DeltaExchangeMove::DeltaExchangeMove(std::string name, double weight, double* v, int n,
                                     unsigned changes, double stepSize)
    : Move(std::move(name), weight, stepSize, true), values(v), count(n), changed(changes) {}

double DeltaExchangeMove::propose(ReplayableRandom& random) {
    from = random.index(count);
    to = random.index(count - 1);
    if (to >= from) ++to;
    oldFrom = values[from];
    oldTo = values[to];
    const double d = stepSize() * random.uniform01();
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
