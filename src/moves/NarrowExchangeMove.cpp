#include "moves/NarrowExchangeMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"
#include "tree/CladeAncestors.h"
#include "tree/TimeTree.h"

NarrowExchangeMove::NarrowExchangeMove(double weight, TimeTree* t, bool root)
    : Move(root ? "root-exchange" : "narrow-exchange", weight, 1.0, false), tree(t), atRoot(root) {}

NarrowExchangeMove::NarrowExchangeMove(const std::string& name, double weight, TimeTree* t,
                                       std::vector<int> cladeTips)
    : Move(name, weight, 1.0, false),
      tree(t),
      atRoot(false),
      clade(std::make_unique<CladeAncestors>(std::vector<std::vector<int>>{std::move(cladeTips)},
                                             t->numberOfNodes())) {}

NarrowExchangeMove::~NarrowExchangeMove() = default;

int NarrowExchangeMove::eligibleCount() const {
    if (atRoot || clade) {
        const int g = clade ? clade->find(*tree, 0) : tree->root();
        if (tree->isTip(g)) return 0;
        return tree->isTip(tree->left(g)) && tree->isTip(tree->right(g)) ? 0 : 1;
    }
    int count = 0;
    for (int v = tree->numberOfTips(); v < tree->numberOfNodes(); ++v) {
        if (!tree->isTip(tree->left(v)) || !tree->isTip(tree->right(v))) ++count;
    }
    return count;
}

double NarrowExchangeMove::propose(ReplayableRandom& random) {
    g = -1;
    const int before = eligibleCount();
    if (before == 0) return -INFINITY;
    // g uniform among the G inner nodes with an inner child, then i one of the two children of
    // g's older child p: q(new | old) = 1 / (2 G). The reverse exchange picks g again, then u
    // (now p's child): q(old | new) = 1 / (2 G'), so the log Hastings ratio is ln G - ln G'.
    // At the root G = G' = 1: p stays the root's older child, so the reverse picks it again; so
    // at a monophyletic clade's ancestor (the header says why).
    int v = clade ? clade->find(*tree, 0) : tree->root();
    if (!atRoot && !clade) {
        int k = random.index(before);
        for (v = tree->numberOfTips();; ++v) {
            if (!tree->isTip(tree->left(v)) || !tree->isTip(tree->right(v))) {
                if (k == 0) break;
                --k;
            }
        }
    }
    const int l = tree->left(v), r = tree->right(v);
    const int older = tree->age(l) >= tree->age(r) ? l : r;
    const int other = older == l ? r : l;
    const int child = random.uniform01() < 0.5 ? tree->left(older) : tree->right(older);
    // Equal ages leave no older child to tell the two directions apart: neither u tied with p
    // now nor i tied with p, which would be g's tied children after the exchange.
    if (!(tree->age(other) < tree->age(older)) || !(tree->age(child) < tree->age(older))) {
        return -INFINITY;
    }
    g = v;
    p = older;
    u = other;
    i = child;
    tree->replaceChild(p, i, u);
    tree->replaceChild(g, u, i);
    return std::log(static_cast<double>(before)) - std::log(static_cast<double>(eligibleCount()));
}

void NarrowExchangeMove::undo() {
    if (g < 0) return;
    tree->replaceChild(p, u, i);
    tree->replaceChild(g, i, u);
}
