#include "support/ReferenceLikelihood.h"

#include <cmath>
#include <vector>

#include "data/Alignment.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

namespace testing_support {

namespace {

using Table = std::vector<std::vector<double>>;  // [site][state]

struct Pruning {
    const Alignment& alignment;
    double rate;
    bool rescale;
    RateMatrix_JC matrix;
    std::vector<Table> tables;
    std::vector<int> scalings;

    void visit(const TreeNode* node) {
        const TreeNode* left = node->getLeftChild();
        const TreeNode* right = node->getRightChild();
        if (left == nullptr || right == nullptr) return;
        visit(left);
        visit(right);
        const auto pl = matrix.calculateTransitionProbabilities(left->getBranchLength(), rate);
        const auto pr = matrix.calculateTransitionProbabilities(right->getBranchLength(), rate);
        const Table& lc = tables[left->getIndex()];
        const Table& rc = tables[right->getIndex()];
        Table& out = tables[node->getIndex()];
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
};

}  // namespace

double referenceLnLikelihood(const Tree& tree, const Alignment& alignment, double clockRate,
                             bool rescale) {
    const std::size_t nT = alignment.getNumberOfTaxa();
    const std::size_t nS = alignment.getNumberOfSites();
    Pruning p{alignment, clockRate, rescale, RateMatrix_JC(),
              std::vector<Table>(2 * nT - 1, Table(nS, std::vector<double>(4, 0.0))),
              std::vector<int>(nS, 0)};
    for (std::size_t j = 0; j < nT; ++j) {
        for (std::size_t k = 0; k < nS; ++k) {
            const std::vector<int> v = alignment.getNucleotideStates(alignment.getNucleotide(j, k));
            for (std::size_t l = 0; l < 4; ++l) p.tables[j][k][l] = v[l];
        }
    }
    const TreeNode* root = tree.getRootNode();
    p.visit(root);
    const Table& rt = p.tables[root->getIndex()];
    double lnL = 0.0;
    for (std::size_t i = 0; i < nS; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < 4; ++j) s += rt[i][j] * (1.0 / 4.0);
        double ln = std::log(s);
        if (p.scalings[i] != 0) ln = ln - p.scalings[i] * (256.0 * 0.69314718055994530942);
        lnL += ln;
    }
    return lnL;
}

}  // namespace testing_support
