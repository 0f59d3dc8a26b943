/*
 * Computes a tree's log likelihood under RateMatrix_JC by a post-order walk that fills one table
 * per node: the tips' once, in the constructor, the inner nodes' on each evaluation. lnLikelihood
 * clears the per-site counters and the entry statistics, runs visit from the root, and sums the
 * logarithms of the root's entries weighted by four equal frequencies. The counters link the two:
 * visit counts its multiplications by 2^256 there, and lnLikelihood takes them out again.
 */
#include "support/ReferenceLikelihood.h"

#include <algorithm>
#include <cmath>

#include "data/Alignment.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

namespace testing_support {

// A rooted binary tree of n tips has 2n - 1 nodes, so 4 taxa need 7 tables. Row j fills table j,
// so a tip's index in the tree must equal its row in the alignment.
ReferencePruning::ReferencePruning(const Tree& t, const Alignment& alignment)
    : tree(t),
      tables(2 * alignment.getNumberOfTaxa() - 1,
             std::vector<std::vector<double>>(alignment.getNumberOfSites(),
                                              std::vector<double>(4, 0.0))),
      scalings(alignment.getNumberOfSites(), 0) {
    for (std::size_t j = 0; j < alignment.getNumberOfTaxa(); ++j) {
        for (std::size_t k = 0; k < alignment.getNumberOfSites(); ++k) {
            const std::vector<int> v = alignment.getNucleotideStates(alignment.getNucleotide(j, k));
            for (std::size_t l = 0; l < 4; ++l) tables[j][k][l] = v[l];
        }
    }
}

namespace {

bool holdsNoNormal(const std::vector<double>& v) {
    for (double x : v) {
        // 2^-1022 is the smallest normal double. The negated comparison lets a NaN end the search
        // too, so a NaN never starts a rescaling.
        if (!(std::fabs(x) < 0x1p-1022)) return false;
    }
    return true;
}

// A child's entries multiplied by 2^256 until the largest reaches 2^-256; returns how often.
int raised(std::vector<double>& v) {
    double largest = 0.0;
    for (double x : v) largest = std::max(largest, std::fabs(x));
    int steps = 0;
    // A largest entry of 2^-600 goes to 2^-344 and then 2^-88, which is 2 steps. Without the zero
    // test, four zeros would loop forever.
    while (largest != 0.0 && largest < 0x1p-256) {
        largest *= 0x1p256;
        for (double& x : v) x *= 0x1p256;
        ++steps;
    }
    return steps;
}

}  // namespace

void ReferencePruning::visit(const TreeNode* node, double rate, bool rescale) {
    const TreeNode* left = node->getLeftChild();
    const TreeNode* right = node->getRightChild();
    if (left == nullptr || right == nullptr) return;
    visit(left, rate, rescale);
    visit(right, rate, rescale);
    RateMatrix_JC matrix;
    const auto pl = matrix.calculateTransitionProbabilities(left->getBranchLength(), rate);
    const auto pr = matrix.calculateTransitionProbabilities(right->getBranchLength(), rate);
    const auto& lc = tables[left->getIndex()];
    const auto& rc = tables[right->getIndex()];
    auto& out = tables[node->getIndex()];
    auto step = [&](const std::vector<double>& l, const std::vector<double>& r,
                    std::vector<double>& o) {
        for (std::size_t j = 0; j < 4; ++j) {
            double sl = 0.0;
            for (std::size_t k = 0; k < 4; ++k) sl += pl[j][k] * l[k];
            double sr = 0.0;
            for (std::size_t k = 0; k < 4; ++k) sr += pr[j][k] * r[k];
            o[j] = sl * sr;
        }
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        step(lc[i], rc[i], out[i]);
        for (double x : out[i]) {
            // Taken before any rescaling of this node, so an entry that is rescaled below has
            // already cleared allNormal. The negated form makes a NaN clear it as well.
            if (!(std::fabs(x) >= 0x1p-1022)) allNormal = false;
            if (x > 0.0 && (smallest == 0.0 || x < smallest)) smallest = x;
        }
        if (rescale && holdsNoNormal(out[i])) {
            // Copies, so that the children's tables keep what their own visits stored.
            std::vector<double> l = lc[i], r = rc[i];
            // The product carries both children's factors, so their counts add up.
            scalings[i] += raised(l) + raised(r);
            step(l, r, out[i]);
            // Small transition probabilities can push the new product below the normal range
            // again. Four zeros can't be raised, hence the second condition.
            while (holdsNoNormal(out[i]) &&
                   (out[i][0] != 0.0 || out[i][1] != 0.0 || out[i][2] != 0.0 || out[i][3] != 0.0)) {
                for (double& x : out[i]) x *= 0x1p256;
                ++scalings[i];
            }
        }
    }
}

double ReferencePruning::lnLikelihood(double clockRate, bool rescale) {
    for (int& s : scalings) s = 0;
    smallest = 0.0;
    allNormal = true;
    const TreeNode* root = tree.getRootNode();
    visit(root, clockRate, rescale);
    const auto& rt = tables[root->getIndex()];
    const std::vector<double> frequencies(4, 1.0 / 4.0);
    double lnL = 0.0;
    for (std::size_t i = 0; i < rt.size(); ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < 4; ++j) s += rt[i][j] * frequencies[j];
        double ln = std::log(s);
        if (scalings[i] != 0) ln = ln - scalings[i] * (256.0 * 0.69314718055994530942);
        lnL += ln;
    }
    return lnL;
}

double referenceLnLikelihood(const Tree& tree, const Alignment& alignment, double clockRate,
                             bool rescale) {
    ReferencePruning pruning(tree, alignment);
    return pruning.lnLikelihood(clockRate, rescale);
}

}  // namespace testing_support
