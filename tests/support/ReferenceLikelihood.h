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
// recomputes every inner node.
//
// With rescale, a node's four entries at a site that hold no normal double (all subnormal or
// zero) are computed again from its children's entries, each child's four multiplied by 2^256
// until their largest is at least 2^-256 (unless all are zero); a result that still holds no
// normal double but is not all zero is multiplied by 2^256 until it does. ln(2^256) is taken
// back out of that site's logarithm once per multiplication.
class ReferencePruning {
  public:
    ReferencePruning(const Tree& tree, const Alignment& alignment);
    double lnLikelihood(double clockRate, bool rescale);

    // Over the inner nodes' entries of the last evaluation: the smallest positive one, and
    // whether every entry was a normal double (no zero, no subnormal, none rescaled).
    double smallestEntry() const { return smallest; }
    bool allEntriesNormal() const { return allNormal; }

  private:
    void visit(const TreeNode* node, double clockRate, bool rescale);

    const Tree& tree;
    std::vector<std::vector<std::vector<double>>> tables;  // [node][site][state]
    std::vector<int> scalings;                             // per site
    double smallest = 0.0;
    bool allNormal = true;
};

double referenceLnLikelihood(const Tree& tree, const Alignment& alignment, double clockRate,
                             bool rescale);

}  // namespace testing_support

#endif
