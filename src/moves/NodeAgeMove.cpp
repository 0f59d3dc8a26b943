#include "moves/NodeAgeMove.h"

#include <algorithm>
#include <cmath>

#include "moves/ReplayableRandom.h"
#include "tree/TimeTree.h"

NodeAgeMove::NodeAgeMove(double weight, TimeTree* t)
    : Move("node-age", weight, 1.0, false), tree(t) {}

double NodeAgeMove::propose(ReplayableRandom& random) {
    const int n = tree->numberOfTips();
    node = -1;
    if (n < 3) return -INFINITY;
    double lo = 0.0, hi = 0.0;
    node = drawInnerNode(*tree, random, lo, hi);
    old = tree->age(node);
    // a' ~ U(lo, hi) with lo = the older child's age and hi = the parent's age, both untouched by
    // the move: q(a' | a) = q(a | a') = 1 / (hi - lo), the reverse being a draw of the old age from
    // the same interval, so the log Hastings ratio is 0.
    const double a = lo + random.uniform01() * (hi - lo);
    if (!(a > lo && a < hi)) return -INFINITY;  // an interval too narrow to hold a new age
    tree->setAge(node, a);
    return 0.0;
}

int NodeAgeMove::drawInnerNode(const TimeTree& tree, ReplayableRandom& random, double& lo,
                               double& hi) {
    const int n = tree.numberOfTips();
    int v = n + random.index(n - 2);
    if (v >= tree.root()) ++v;
    lo = std::max(tree.age(tree.left(v)), tree.age(tree.right(v)));
    hi = tree.age(tree.parent(v));
    return v;
}

void NodeAgeMove::undo() {
    if (node >= 0) tree->setAge(node, old);
}
