#include "moves/RootAgeMove.h"

#include <algorithm>
#include <cmath>

#include "moves/ReplayableRandom.h"
#include "tree/TimeTree.h"

RootAgeMove::RootAgeMove(double weight, TimeTree* t, double window)
    : Move("root-age", weight, window, true), tree(t) {}

double RootAgeMove::propose(ReplayableRandom& random) {
    const int r = tree->root();
    old = tree->age(r);
    // a' = a + w (u - 1/2), and a' = 2 lo - a' where that falls below lo, the older child's age.
    // The density of a' given a is f(a' - a) + f(2 lo - a' - a) with f the uniform window
    // density, which is symmetric in a and a' (the reverse is the step back, or its
    // reflection): the log Hastings ratio is 0.
    const double lo = std::max(tree->age(tree->left(r)), tree->age(tree->right(r)));
    double a = old + stepSize() * (random.uniform01() - 0.5);
    if (a < lo) a = lo + (lo - a);
    if (!(a > lo)) return -INFINITY;
    tree->setAge(r, a);
    return 0.0;
}

void RootAgeMove::undo() { tree->setAge(tree->root(), old); }
