#include "support/ReferenceLikelihood.h"

#include <cmath>

#include "data/Alignment.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

namespace testing_support {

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
    for (std::size_t i = 0; i < out.size(); ++i) {
        bool tiny = rescale;
        bool positive = false;
        for (std::size_t j = 0; j < 4; ++j) {
            double sl = 0.0;
            for (std::size_t k = 0; k < 4; ++k) sl += pl[j][k] * lc[i][k];
            double sr = 0.0;
            for (std::size_t k = 0; k < 4; ++k) sr += pr[j][k] * rc[i][k];
            out[i][j] = sl * sr;
            if (!(out[i][j] < 0x1p-256)) tiny = false;
            if (out[i][j] > 0.0) positive = true;
        }
        if (tiny && positive) {
            for (std::size_t j = 0; j < 4; ++j) out[i][j] *= 0x1p256;
            ++scalings[i];
        }
    }
}

double ReferencePruning::lnLikelihood(double clockRate, bool rescale) {
    for (int& s : scalings) s = 0;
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
