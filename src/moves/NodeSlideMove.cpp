/*
 * Redraws one inner node's age between its older child's and its parent's. propose picks the node,
 * from the whole tree or from the clades' ancestors, keeps its index and old age in the object,
 * and writes the new age to the shared tree last, so a refused proposal leaves the tree untouched.
 * undo writes that pair back, hence it reverts the latest proposal only.
 */
#include "moves/NodeSlideMove.h"

#include <algorithm>
#include <cmath>

#include "moves/NodeAgeMove.h"
#include "moves/ReplayableRandom.h"
#include "tree/CladeAncestors.h"
#include "tree/TimeTree.h"

NodeSlideMove::NodeSlideMove(double weight, TimeTree* t, double stepSize)
    : Move("node-slide", weight, stepSize, true), tree(t) {}

NodeSlideMove::NodeSlideMove(const std::string& name, double weight, TimeTree* t,
                             std::vector<std::vector<int>> c, double stepSize)
    : Move(name, weight, stepSize, true),
      tree(t),
      clades(std::make_unique<CladeAncestors>(std::move(c), t->numberOfNodes())) {}

// Defined here because unique_ptr needs the complete CladeAncestors to delete it.
NodeSlideMove::~NodeSlideMove() = default;

double NodeSlideMove::propose(ReplayableRandom& random) {
    const int n = tree->numberOfTips();
    // Cleared first, so undo after an early refusal cannot write a stale age.
    node = -1;
    if (n < 3) return -INFINITY;
    double lo = 0.0, hi = 0.0;
    if (!clades) {
        node = NodeAgeMove::drawInnerNode(*tree, random, lo, hi);
    } else {
        const std::vector<int>& ancestors = clades->innerNonRoot(*tree);
        if (ancestors.empty()) return -INFINITY;
        node = ancestors[random.index(static_cast<int>(ancestors.size()))];
        lo = std::max(tree->age(tree->left(node)), tree->age(tree->right(node)));
        hi = tree->age(tree->parent(node));
    }
    old = tree->age(node);
    const double width = hi - lo;
    if (!(width > 0.0)) return -INFINITY;
    const double side = random.uniform01() < 0.5 ? -1.0 : 1.0;
    const double e = kBactrianM * side + std::sqrt(1.0 - kBactrianM * kBactrianM) * random.normal();
    // Unfolded, the walk goes to old + step; reflecting at lo and hi is the same as taking the
    // distance from lo modulo 2 width and mirroring its upper half.
    const double step = stepSize() * width * e;
    // With lo 2, hi 6, old 5, step 3: u is 6, above width 4, so a = 2 + (8 - 6) = 4.
    double u = std::fmod(old - lo + step, 2.0 * width);
    // fmod keeps the dividend's sign: step -4 gives -1, shifted to 7, hence a = 3.
    if (u < 0.0) u += 2.0 * width;
    const double a = lo + (u <= width ? u : 2.0 * width - u);
    if (!(a > lo && a < hi)) return -INFINITY;
    tree->setAge(node, a);
    return 0.0;
}

void NodeSlideMove::undo() {
    if (node >= 0) tree->setAge(node, old);
}
