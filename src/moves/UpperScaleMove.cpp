#include "moves/UpperScaleMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"
#include "tree/CladeAncestors.h"
#include "tree/TimeTree.h"

UpperScaleMove::UpperScaleMove(double weight, TimeTree* t, double stepSize)
    : Move("upper-scale", weight, stepSize, true), tree(t) {}

UpperScaleMove::UpperScaleMove(const std::string& name, double weight, TimeTree* t,
                               std::vector<std::vector<int>> c, double stepSize)
    : Move(name, weight, stepSize, true),
      tree(t),
      clades(std::make_unique<CladeAncestors>(std::move(c), t->numberOfNodes())) {}

UpperScaleMove::~UpperScaleMove() = default;

double UpperScaleMove::propose(ReplayableRandom& random) {
    const int n = tree->numberOfTips();
    oldAges.clear();
    if (n < 3) return -INFINITY;
    for (int w = n; w < tree->numberOfNodes(); ++w) oldAges.push_back(tree->age(w));
    int v;
    if (!clades) {
        // v: one of the n - 2 inner nodes other than the root, each with probability 1 / (n - 2).
        v = n + random.index(n - 2);
        if (v >= tree->root()) ++v;
    } else {
        const std::vector<int>& ancestors = clades->innerNonRoot(*tree);
        if (ancestors.empty()) return -INFINITY;
        const int c = ancestors[random.index(static_cast<int>(ancestors.size()))];
        const int l = tree->left(c), r = tree->right(c);
        v = tree->age(l) >= tree->age(r) ? l : r;
    }
    const double b = tree->age(v);
    // ln m = s (u - 1/2), symmetric (the reverse draws 1 / m with the same density). The reverse
    // picks the same v with the same probability (its age b does not move) and finds the same k
    // ages above b (the map keeps every age on its side of b), so the proposal ratio is 1 and
    // the log Hastings ratio is the Jacobian of the k ages a -> b + m (a - b): k ln m.
    const double lnM = stepSize() * (random.uniform01() - 0.5);
    const double m = std::exp(lnM);
    int k = 0;
    for (int w = n; w < tree->numberOfNodes(); ++w) {
        const double a = oldAges[w - n];
        if (!(a > b)) continue;
        ++k;
        tree->setAge(w, b + m * (a - b));
    }
    // Each step of the map rounds monotonically, so no age passes another; but rounding could
    // tie a parent to a child it was older than: refuse those.
    auto before = [&](int w) { return w < n ? tree->age(w) : oldAges[w - n]; };
    for (int w = 0; w < tree->numberOfNodes(); ++w) {
        if (w == tree->root()) continue;
        const int p = tree->parent(w);
        if (before(w) < before(p) && !(tree->age(w) < tree->age(p))) return -INFINITY;
    }
    return static_cast<double>(k) * lnM;
}

void UpperScaleMove::undo() {
    const int n = tree->numberOfTips();
    for (std::size_t k = 0; k < oldAges.size(); ++k) tree->setAge(n + static_cast<int>(k), oldAges[k]);
}
