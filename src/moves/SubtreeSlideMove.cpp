#include "moves/SubtreeSlideMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"

SubtreeSlideMove::SubtreeSlideMove(double weight, TimeTree* t, double window)
    : Move("subtree-slide", weight, window, true), tree(t) {}

void SubtreeSlideMove::crossing(int top, double h, std::vector<int>& result) {
    result.clear();
    std::vector<int>& todo = stack;
    todo.clear();
    todo.push_back(top);
    while (!todo.empty()) {
        const int v = todo.back();
        todo.pop_back();
        if (tree->isTip(v) || tree->age(v) <= h) continue;
        // v is above h: a child whose own age is below h has a branch crossing it.
        for (int c : {tree->left(v), tree->right(v)}) {
            if (tree->age(c) < h) {
                result.push_back(c);
            } else {
                todo.push_back(c);
            }
        }
    }
}

double SubtreeSlideMove::propose(ReplayableRandom& random) {
    saved = *tree;
    const int nodes = tree->numberOfNodes();
    if (nodes < 3) return -INFINITY;
    int i = random.index(nodes - 1);
    if (i >= tree->root()) ++i;
    const int p = tree->parent(i);
    const int s = tree->sibling(i);
    const int g = tree->parent(p);
    const double h = tree->age(p);
    // The step delta = w (u - 1/2) is symmetric; the reverse move picks the same i and -delta.
    const double delta = stepSize() * (random.uniform01() - 0.5);
    const double h2 = h + delta;

    if (delta > 0.0) {
        if (g < 0 || tree->age(g) >= h2) {
            tree->setAge(p, h2);  // no node passed: q(new | old) = q(old | new)
            return 0.0;
        }
        // Up: climb to the branch newChild -> newParent that crosses h2 (newParent -1: p becomes
        // the root above the old root). That branch is the only one on p's way up, so
        // q(new | old) = density(delta); the reverse slide down from h2 must pick the old branch
        // among the k branches below newChild that cross h, so q(old | new) = density(delta) / k
        // and the log Hastings ratio is -ln k.
        int newChild = g;
        int newParent = tree->parent(g);
        while (newParent >= 0 && tree->age(newParent) < h2) {
            newChild = newParent;
            newParent = tree->parent(newParent);
        }
        tree->replaceChild(g, p, s);
        if (newParent >= 0) {
            tree->replaceChild(newParent, newChild, p);
        } else {
            tree->setRoot(p);
        }
        tree->replaceChild(p, s, newChild);
        tree->setAge(p, h2);
        crossing(newChild, h, found);
        // Where p starts at the age of the node it passes (tied ages of a given start tree) no
        // branch crosses its old age, so the slide back down is impossible: refuse this one too.
        if (found.empty()) return -INFINITY;
        return -std::log(static_cast<double>(found.size()));
    }

    if (!(h2 > tree->age(i))) return -INFINITY;  // p would fall below the subtree it carries
    if (tree->age(s) < h2) {
        tree->setAge(p, h2);
        return 0.0;
    }
    // Down: p passes its sibling s and lands on one of the k branches below s that cross h2,
    // each with probability 1 / k; the reverse slide up is the only way back, so the log
    // Hastings ratio is ln k.
    crossing(s, h2, found);
    if (found.empty()) return -INFINITY;
    const int j = found[static_cast<std::size_t>(random.index(static_cast<int>(found.size())))];
    const double k = static_cast<double>(found.size());
    if (g >= 0) {
        tree->replaceChild(g, p, s);
    } else {
        tree->setRoot(s);
    }
    const int jp = tree->parent(j);
    tree->replaceChild(jp, j, p);
    tree->replaceChild(p, s, j);
    tree->setAge(p, h2);
    return std::log(k);
}

void SubtreeSlideMove::undo() { *tree = saved; }
