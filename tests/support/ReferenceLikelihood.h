#ifndef QUORVANTA_TESTS_SUPPORT_REFERENCELIKELIHOOD_H
#define QUORVANTA_TESTS_SUPPORT_REFERENCELIKELIHOOD_H

#include <vector>

class Alignment;
class Tree;
class TreeNode;

namespace testing_support {

// The pruning rules written out plainly, with nested vectors and every site on its own: the
// result the fast likelihood must give to the last bit, and the baseline it is measured
// against. The store is sized and the tips loaded once, by the constructor; each evaluation
// recomputes every inner node. With rescale, a node's four entries at a site are multiplied by
// 2^256 when all fall below 2^-256, and ln(2^256) is taken back out of that site's logarithm
// once per such step.
class ReferencePruning {
  public:
    ReferencePruning(const Tree& tree, const Alignment& alignment);
    double lnLikelihood(double clockRate, bool rescale);

  private:
    void visit(const TreeNode* node, double clockRate, bool rescale);

    const Tree& tree;
    std::vector<std::vector<std::vector<double>>> tables;  // [node][site][state]
    std::vector<int> scalings;                             // per site
};

double referenceLnLikelihood(const Tree& tree, const Alignment& alignment, double clockRate,
                             bool rescale);

}  // namespace testing_support

#endif
