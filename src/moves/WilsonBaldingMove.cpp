#include "moves/WilsonBaldingMove.h"

#include <algorithm>
#include <cmath>

#include "moves/ReplayableRandom.h"

WilsonBaldingMove::WilsonBaldingMove(double weight, TimeTree* t)
    : Move("wilson-balding", weight, 1.0, false), tree(t) {}

double WilsonBaldingMove::propose(ReplayableRandom& random) {
    saved = *tree;
    const int nodes = tree->numberOfNodes();
    if (tree->numberOfTips() < 3) return -INFINITY;
    // i uniform among the 2n - 2 non-root nodes, j uniform among all 2n - 1 nodes; pairs that
    // do not give a new tree are rejected as proposals. The reverse move picks the same i and
    // j' = i's old sibling s with the same probabilities.
    int i = random.index(nodes - 1);
    if (i >= tree->root()) ++i;
    const int j = random.index(nodes);
    const int p = tree->parent(i);
    if (p == tree->root() || j == tree->root() || j == p || tree->isDescendant(j, i)) {
        return -INFINITY;
    }
    const int s = tree->sibling(i);
    if (j == s) return -INFINITY;
    const int g = tree->parent(p);
    const int jp = tree->parent(j);
    const double lower = std::max(tree->age(i), tree->age(j));
    const double oldLower = std::max(tree->age(i), tree->age(s));
    const double newRange = tree->age(jp) - lower;
    const double oldRange = tree->age(g) - oldLower;
    // An empty range either way (tied ages) leaves no way there or no way back.
    if (!(newRange > 0.0) || !(oldRange > 0.0)) return -INFINITY;
    // p's new age is uniform on (lower, age(jp)): q(new | old) has the factor 1 / newRange and
    // the reverse q(old | new) the factor 1 / oldRange, the range on i's old branch; the log
    // Hastings ratio is ln newRange - ln oldRange.
    const double a = lower + random.uniform01() * newRange;
    if (!(a > lower && a < tree->age(jp))) return -INFINITY;
    tree->replaceChild(g, p, s);
    tree->replaceChild(jp, j, p);
    tree->replaceChild(p, s, j);
    tree->setAge(p, a);
    return std::log(newRange) - std::log(oldRange);
}

void WilsonBaldingMove::undo() { *tree = saved; }
