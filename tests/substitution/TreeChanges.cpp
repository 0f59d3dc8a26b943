/*
 * Applies random changes to a TimeTree in place, for tests that need many different trees. Each
 * move returns the inner nodes whose age or children it changed, or an empty list when the draw
 * does not fit; that is decided before anything is written, so the tree is then untouched.
 */
#include "substitution/TreeChanges.h"

#include <algorithm>

#include "distributions/RandomNumberGenerator.h"
#include "tree/TimeTree.h"

namespace testing_support {

namespace {

// Gives 0 to n - 1 as long as the draw stays below 1.
int pick(RandomNumberGenerator& g, int n) { return int(g.uniform01() * n); }

// Relies on inner nodes being numbered straight after the tips: with 5 tips they are 5 to 8.
int randomInner(RandomNumberGenerator& g, const TimeTree& t) {
    return t.numberOfTips() + pick(g, t.numberOfTips() - 1);
}

}  // namespace

std::vector<int> changeAge(RandomNumberGenerator& g, TimeTree& t) {
    if (t.numberOfTips() < 2) return {};
    const int v = randomInner(g, t);
    const double low = std::max(t.age(t.left(v)), t.age(t.right(v)));
    const double high = t.parent(v) < 0 ? t.age(v) * 1.5 : t.age(t.parent(v));
    t.setAge(v, low + g.uniform01() * (high - low));
    return {v};
}

std::vector<int> exchange(RandomNumberGenerator& g, TimeTree& t) {
    if (t.numberOfTips() < 2) return {};
    const int v = randomInner(g, t);
    const int p = t.parent(v);
    if (p < 0) return {};
    const int uncle = t.sibling(v);
    const int child = g.uniform01() < 0.5 ? t.left(v) : t.right(v);
    // The uncle is about to become a child of v, so it must be younger than v.
    if (t.age(uncle) >= t.age(v)) return {};
    t.replaceChild(p, uncle, child);
    t.replaceChild(v, child, uncle);
    return {v, p};
}

std::vector<int> pruneAndRegraft(RandomNumberGenerator& g, TimeTree& t) {
    const int s = pick(g, t.numberOfNodes());
    const int p = t.parent(s);
    if (p < 0) return {};
    const int x = pick(g, t.numberOfNodes());
    if (x == p || t.isDescendant(x, s) || x == t.sibling(s)) return {};
    const int q = t.sibling(s), grand = t.parent(p);
    std::vector<int> changed = {p};
    if (grand < 0) {
        t.setRoot(q);
    } else {
        t.replaceChild(grand, p, q);
        changed.push_back(grand);
    }
    const int above = t.parent(x);
    const double low = std::max(t.age(s), t.age(x));
    const double high = above < 0 ? low + 1.0 : t.age(above);
    t.setAge(p, low + (0.1 + 0.8 * g.uniform01()) * (high - low));
    if (above < 0) {
        t.setChildren(p, s, x);
        t.setRoot(p);
    } else {
        t.replaceChild(above, x, p);
        t.setChildren(p, s, x);
        // The same node can be listed twice: if x was the sibling of p, above equals grand.
        changed.push_back(above);
    }
    return changed;
}

// Returns true only when the branching order was rearranged; age and clock rate changes return
// false, as does a move that did not fit.
bool randomChange(RandomNumberGenerator& g, TimeTree& t, double& clockRate) {
    const double u = g.uniform01();
    if (u < 0.3) {
        changeAge(g, t);
        return false;
    }
    if (u < 0.5) {
        clockRate *= 1.01;
        return false;
    }
    return !(u < 0.75 ? exchange(g, t) : pruneAndRegraft(g, t)).empty();
}

}  // namespace testing_support
